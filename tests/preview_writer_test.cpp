// The preview: its size for each shape, the grey level of each box after
// averaging and stretching, and the flat and empty images. Every preview is
// written as a PNG and decoded again with libpng, as a viewer would.
#include "preview_writer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <ostream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "case_table.hpp"
#include "png_reader.hpp"
#include "process_runner.hpp"
#include "scan_fixture.hpp"

namespace {

using dorvex::preview_writer;
using namespace dorvex::testing;

// Feeds `ny` output rows, given pixel by pixel, with the statistics a
// conversion gathers from them, and returns the decoded PNG.
template <typename Pixel>
grey_image preview_of(std::int32_t nx, std::int32_t ny, Pixel pixel, std::int32_t* scale = nullptr) {
    const dorvex::output_geometry geometry{nx, ny, 2 * static_cast<std::size_t>(nx)};
    preview_writer preview(geometry);
    dorvex::density_stats stats;
    for (std::int32_t y = 0; y < ny; ++y) {
        std::vector<std::uint32_t> units(static_cast<std::size_t>(nx));
        dorvex::row_summary summary;
        for (std::int32_t x = 0; x < nx; ++x) {
            const std::uint16_t value = pixel(x, y);
            units[static_cast<std::size_t>(x)] = value;
            summary.min_value = std::min<std::uint32_t>(summary.min_value, value);
            summary.max_value = std::max<std::uint32_t>(summary.max_value, value);
            summary.total += value;
        }
        preview.take_output_row({y, units, 1});
        dorvex::add_row_summary(summary, nx, stats);
    }
    dorvex::finish_statistics(ny, stats);
    if (scale != nullptr) {
        *scale = dorvex::preview_scale(geometry);
    }
    scratch_dir dir;
    std::FILE* file = std::fopen((dir / "preview.png").c_str(), "wb");
    if (file == nullptr) {
        throw std::runtime_error("cannot create preview.png");
    }
    preview.write_png(file, stats);
    (void)std::fclose(file);
    return read_grey_png(dir / "preview.png");
}

struct shape_case {
    const char* name;
    std::int32_t nx, ny;
    std::int32_t scale, width, height;
    friend void PrintTo(const shape_case& c, std::ostream* os) { *os << c.nx << " x " << c.ny; }
};

class preview_shape : public ::testing::TestWithParam<shape_case> {};

TEST_P(preview_shape, longer_side_at_most_1024_by_smallest_whole_factor) {
    const shape_case& c = GetParam();
    std::int32_t scale = 0;
    const grey_image image = preview_of(
        c.nx, c.ny, [](std::int32_t x, std::int32_t y) { return static_cast<std::uint16_t>(x ^ y); }, &scale);
    EXPECT_EQ(scale, c.scale);
    EXPECT_EQ(image.width, static_cast<std::uint32_t>(c.width));
    EXPECT_EQ(image.height, static_cast<std::uint32_t>(c.height));
}

INSTANTIATE_TEST_SUITE_P(shapes, preview_shape,
                         ::testing::Values(shape_case{"smaller_than_1024_kept", 300, 200, 1, 300, 200},
                                           shape_case{"exactly_1024_kept", 1024, 1024, 1, 1024, 1024},
                                           shape_case{"one_over_1024_halved", 1025, 5, 2, 513, 3},
                                           shape_case{"wide_divisible", 4096, 8, 4, 1024, 2},
                                           shape_case{"wide_not_divisible", 3000, 7, 3, 1000, 3},
                                           shape_case{"tall_divisible", 2, 2048, 2, 1, 1024},
                                           shape_case{"tall_not_divisible", 5, 2500, 3, 2, 834},
                                           shape_case{"single_pixel", 1, 1, 1, 1, 1}),
                         case_name<shape_case>);

// 2047 x 3 pixels shrink by 2 to 1024 x 2 boxes: full boxes of 2 x 2, the
// right column's boxes 1 pixel wide (x = 2046), the bottom band 1 row high
// (y = 2). Background 1000, brightest 26500: grey = (mean - 1000) / 100.
TEST(preview_grey, box_means_stretched_from_minimum_to_maximum) {
    std::map<std::pair<std::int32_t, std::int32_t>, std::uint16_t> pixels = {
        {{1, 1}, 26500},                                                        // box (0,0): mean 7375 -> 63.75
        {{3, 1}, 1198},                                                         // box (1,0): mean 1049.5 -> 0.495
        {{5, 0}, 1200},                                                         // box (2,0): mean 1050 -> 0.5
        {{6, 0}, 26500},    {{7, 0}, 26500}, {{6, 1}, 26500}, {{7, 1}, 26500},  // box (3,0): all brightest
        {{2046, 1}, 26500},                   // box (1023,0), 1 x 2: mean 13750 -> 127.5
        {{0, 2}, 26500},    {{1, 2}, 26500},  // box (0,1), 2 x 1: all brightest
        {{3, 2}, 6100},                       // box (1,1), 2 x 1: mean 3550 -> 25.5
        {{2046, 2}, 11000},                   // box (1023,1), 1 x 1: 100
    };
    const grey_image image = preview_of(2047, 3, [&](std::int32_t x, std::int32_t y) {
        const auto found = pixels.find({x, y});
        return found == pixels.end() ? std::uint16_t{1000} : found->second;
    });
    ASSERT_EQ(image.width, 1024U);
    ASSERT_EQ(image.height, 2U);
    // Box (1,0) is stretched from its exact mean, 0.495 -> 0; a mean rounded
    // to a whole value first would give 0.5 -> 1.
    const std::vector<unsigned char> top = {64, 0, 1, 255, 0};
    const std::vector<unsigned char> bottom = {255, 26, 0, 0, 0};
    EXPECT_EQ(std::vector<unsigned char>(image.rows[0].begin(), image.rows[0].begin() + 5), top);
    EXPECT_EQ(std::vector<unsigned char>(image.rows[1].begin(), image.rows[1].begin() + 5), bottom);
    EXPECT_EQ(image.rows[0][1023], 128);
    EXPECT_EQ(image.rows[1][1023], 100);
}

struct flat_case {
    const char* name;
    std::int32_t nx, ny;
    std::uint16_t value;
    std::uint32_t width, height;
    friend void PrintTo(const flat_case& c, std::ostream* os) { *os << c.nx << " x " << c.ny << " of " << c.value; }
};

class preview_flat : public ::testing::TestWithParam<flat_case> {};

TEST_P(preview_flat, is_mid_grey) {
    const flat_case& c = GetParam();
    const grey_image image = preview_of(c.nx, c.ny, [&](std::int32_t, std::int32_t) { return c.value; });
    ASSERT_EQ(image.width, c.width);
    ASSERT_EQ(image.height, c.height);
    for (const auto& row : image.rows) {
        EXPECT_EQ(row, std::vector<unsigned char>(c.width, 128));
    }
}

INSTANTIATE_TEST_SUITE_P(flat, preview_flat,
                         ::testing::Values(flat_case{"zero", 5, 4, 0, 5, 4},
                                           flat_case{"above_32767", 3, 2, 40000, 3, 2},
                                           flat_case{"largest_value_shrunk", 2000, 3, 65535, 1000, 2},
                                           flat_case{"no_rows_one_pixel", 7, 0, 0, 1, 1},
                                           flat_case{"negative_rows_one_pixel", 7, -2, 0, 1, 1}),
                         case_name<flat_case>);

}  // namespace
