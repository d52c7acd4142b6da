// The scan's verdict from its rows as the kernel converts them: the counts at
// 0 and 65535 (the scan's own, whatever the inversion and byte order), each
// flag on a scan made for it and on no other, and the exact threshold of the
// deviation against its definition, n sum(x^2) - sum(x)^2 < L^2 n^2.
#include "scan_quality.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string_view>
#include <vector>

#include "byte_order.hpp"
#include "case_table.hpp"
#include "row_kernel.hpp"
#include "scan_shapes.hpp"

namespace {

using dorvex::testing::case_name;
using dorvex::testing::PrintTo;
using flag_list = std::vector<std::string_view>;

using pixel_rows = std::vector<std::vector<std::uint16_t>>;

// Rows of varied values (spread far beyond the blank threshold), clear of
// both limits.
pixel_rows clean_rows(std::size_t nx, std::size_t ny) {
    std::mt19937 random(17);
    std::uniform_int_distribution<int> values(1000, 60000);
    pixel_rows rows(ny, std::vector<std::uint16_t>(nx));
    for (auto& row : rows) {
        for (auto& value : row) {
            value = static_cast<std::uint16_t>(values(random));
        }
    }
    return rows;
}

struct quality_case {
    const char* name;
    pixel_rows scan;  // the scan's values, row by row
    std::int32_t lines;
    std::int32_t lines_done;
    std::uint64_t at_zero;
    std::uint64_t at_full;
    flag_list flags;
};

// The rows as the file stores them, through the kernel as the row loop
// calls it, into the scan quality.
dorvex::quality_report judge(const quality_case& c, bool invert, dorvex::byte_order target, bool reverse) {
    dorvex::scan_header header;
    header.lines = c.lines;
    header.pixels_per_line = c.scan.empty() ? 1 : static_cast<std::int32_t>(c.scan[0].size());
    header.scan_axis = 'Y';
    header.lines_done = c.lines_done;
    dorvex::scan_quality quality(header, invert);
    for (const auto& values : c.scan) {
        std::vector<unsigned char> row(2 * values.size());
        for (std::size_t p = 0; p < values.size(); ++p) {
            dorvex::put_le16(row.data(), 2 * p, values[p]);
        }
        dorvex::pixel_transform transform;
        transform.target = target;
        transform.invert = invert;
        transform.reverse = reverse;
        transform.squares = true;
        const dorvex::row_summary summary = dorvex::convert_row_pixels(row.data(), values.size(), transform);
        quality.add_row(row.data(), values.size(), summary);
    }
    return quality.report();
}

quality_case with_values(const char* name, pixel_rows scan, std::uint64_t at_zero, std::uint64_t at_full,
                         flag_list flags) {
    const auto lines = static_cast<std::int32_t>(scan.size());
    return {name, std::move(scan), lines, lines, at_zero, at_full, std::move(flags)};
}

// 1000 pixels (40 x 25) with `zeros` at 0 and `fulls` at 65535 spread over
// them; 0.1% of 1000 is one pixel.
pixel_rows with_limits(std::size_t nx, std::size_t ny, std::size_t zeros, std::size_t fulls) {
    pixel_rows rows = clean_rows(nx, ny);
    for (std::size_t k = 0; k < zeros + fulls; ++k) {
        // Every 7th pixel, across row ends and vector edges.
        const std::size_t p = 7 * k + 3;
        rows[p / nx % ny][p % nx] = k < zeros ? 0 : 65535;
    }
    return rows;
}

// Half the pixels at mean - d, half at mean + d: the deviation is exactly d.
pixel_rows two_levels(std::uint16_t mean, std::uint16_t d) {
    pixel_rows rows(6, std::vector<std::uint16_t>(34));
    for (std::size_t y = 0; y < rows.size(); ++y) {
        for (std::size_t x = 0; x < rows[y].size(); ++x) {
            rows[y][x] = static_cast<std::uint16_t>((x + y) % 2 == 0 ? mean - d : mean + d);
        }
    }
    return rows;
}

std::vector<quality_case> quality_cases() {
    std::vector<quality_case> cases;
    cases.push_back(with_values("clean", clean_rows(40, 25), 0, 0, {}));
    cases.push_back(with_values("one_in_a_thousand_at_full", with_limits(40, 25, 0, 1), 0, 1, {"saturated"}));
    cases.push_back(with_values("one_in_a_thousand_at_zero", with_limits(40, 25, 1, 0), 1, 0, {"saturated"}));
    cases.push_back(with_values("one_in_two_thousand", with_limits(40, 50, 1, 0), 1, 0, {}));
    cases.push_back(with_values("both_limits_below_the_share", with_limits(100, 50, 2, 2), 2, 2, {}));
    cases.push_back(with_values("both_limits_at_the_share", with_limits(100, 50, 2, 3), 2, 3, {"saturated"}));
    cases.push_back(with_values("deviation_of_328", two_levels(30000, 328), 0, 0, {}));
    cases.push_back(with_values("deviation_of_327", two_levels(30000, 327), 0, 0, {"blank"}));
    cases.push_back(with_values("flat", pixel_rows(3, std::vector<std::uint16_t>(17, 12345)), 0, 0, {"blank"}));
    // Every pixel at the limit: saturated and, flat, blank.
    cases.push_back(
        with_values("flat_at_zero", pixel_rows(2, std::vector<std::uint16_t>(19, 0)), 38, 0, {"saturated", "blank"}));
    quality_case incomplete = with_values("incomplete", clean_rows(40, 25), 0, 0, {"incomplete"});
    incomplete.lines = 30;
    cases.push_back(incomplete);
    // More lines done than lines: not stopped early.
    quality_case overrun = with_values("more_done_than_lines", clean_rows(40, 25), 0, 0, {});
    overrun.lines = 24;
    cases.push_back(overrun);
    cases.push_back({"no_rows_done", {}, 30, 0, 0, 0, {"incomplete", "blank"}});
    return cases;
}

class scan_quality_flags : public ::testing::TestWithParam<quality_case> {};

TEST_P(scan_quality_flags, counts_and_flags_are_the_scans_own_in_every_conversion) {
    const quality_case& c = GetParam();
    for (const bool invert : {false, true}) {
        for (const auto target : {dorvex::byte_order::big_endian, dorvex::byte_order::little_endian}) {
            for (const bool reverse : {false, true}) {
                SCOPED_TRACE(::testing::Message()
                             << "invert " << invert << ", big-endian " << (target == dorvex::byte_order::big_endian)
                             << ", reverse " << reverse);
                const dorvex::quality_report report = judge(c, invert, target, reverse);
                EXPECT_EQ(report.at_zero, c.at_zero);
                EXPECT_EQ(report.at_full, c.at_full);
                EXPECT_EQ(report.flags(), c.flags);
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(cases, scan_quality_flags, ::testing::ValuesIn(quality_cases()), case_name<quality_case>);

TEST(scan_quality, rms_is_the_deviation_of_the_scans_values_and_absent_without_pixels) {
    const quality_case two = with_values("two", two_levels(30000, 328), 0, 0, {});
    EXPECT_EQ(judge(two, true, dorvex::byte_order::big_endian, false).rms, 328.0F);
    const quality_case none{"none", {}, 1, 0, 0, 0, {}};
    EXPECT_FALSE(judge(none, false, dorvex::byte_order::big_endian, false).rms.has_value());
}

TEST(scan_quality, scan_axis_x_is_incomplete_against_its_pixels_per_line) {
    // Axis X: the rows are the header's pixels per line.
    dorvex::scan_header header;
    header.scan_axis = 'X';
    header.lines = 10;
    header.pixels_per_line = 8;
    header.lines_done = 8;
    EXPECT_FALSE(dorvex::scan_quality(header, false).report().incomplete);
    header.lines_done = 7;
    EXPECT_TRUE(dorvex::scan_quality(header, false).report().incomplete);
}

// The definition, exact in 128 bits for these counts.
bool below_by_definition(const std::vector<std::uint64_t>& values, std::uint32_t levels) {
    dorvex::wide_uint total = 0;
    dorvex::wide_uint squares = 0;
    for (const std::uint64_t v : values) {
        total += v;
        squares += dorvex::wide_uint{v} * v;
    }
    const dorvex::wide_uint n = values.size();
    return n * squares - total * total < dorvex::wide_uint{levels} * levels * n * n;
}

TEST(deviation_below, agrees_with_the_definition_at_and_around_the_threshold) {
    std::mt19937 random(5);
    for (int trial = 0; trial < 4000; ++trial) {
        // Few values close together, so that the deviation often lands on
        // or next to a whole threshold, fractions of the mean included.
        const std::size_t count = 1 + static_cast<std::size_t>(random() % 7);
        const std::uint64_t base = random() % 65536;
        std::vector<std::uint64_t> values(count);
        dorvex::wide_uint total = 0;
        dorvex::wide_uint squares = 0;
        for (auto& v : values) {
            v = std::min<std::uint64_t>(65535, base + random() % 9);
            total += v;
            squares += dorvex::wide_uint{v} * v;
        }
        for (std::uint32_t levels = 0; levels <= 5; ++levels) {
            EXPECT_EQ(dorvex::deviation_below(total, squares, count, levels), below_by_definition(values, levels))
                << "trial " << trial << ", levels " << levels;
        }
    }
}

TEST(deviation_below, holds_exactly_for_counts_whose_square_sums_need_128_bits) {
    // 2^36 pixels, half at 30000 - d and half at 30000 + d: deviation d.
    const std::uint64_t half = std::uint64_t{1} << 35;
    for (const std::uint32_t d : {327U, 328U, 329U}) {
        const dorvex::wide_uint low = 30000 - d;
        const dorvex::wide_uint high = 30000 + d;
        const dorvex::wide_uint total = half * (low + high);
        const dorvex::wide_uint squares = half * (low * low + high * high);
        EXPECT_EQ(dorvex::deviation_below(total, squares, 2 * half, 328), d < 328) << d;
    }
}

}  // namespace
