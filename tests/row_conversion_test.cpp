/*
 * Checks the per-row steps of a conversion against small rows worked out by hand: turning a row
 * round, gathering its statistics, closing them, and the progress percentage. The statistics tests
 * follow the order these functions need: a fresh density_stats takes the output rows one after
 * another through add_row_statistics, and finish_statistics then runs once before the values are
 * read. A small helper supplies the geometry that the row functions share. Means are compared bit
 * by bit, so a differently rounded result fails even when it looks the same in print.
 */
#include "row_conversion.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <string>
#include <vector>

#include "scan_fixture.hpp"

namespace {

using dorvex::density_stats;
using dorvex::raster_geometry;
using dorvex::testing::mrc_data_bytes;
using dorvex::testing::pixel_rows;

// Both byte counts are 2 * nx, two bytes to a pixel, so these rows have no filler at their end.
// For nx = 3 that is 6 and 6.
raster_geometry geometry_for(std::int32_t nx, std::int32_t ny) {
    return {nx, ny, 2 * nx, 2 * nx};
}

// The iterator range is copied char by char into unsigned char, which keeps byte values above 127
// as they are even where char is signed.
std::vector<unsigned char> bytes_of(const std::string& text) {
    return {text.begin(), text.end()};
}

// --- orient_row -----------------------------------------------------------

struct orient_case {
    const char* name;
    char scan_type;
    std::int32_t row;
    bool reversed;
};

// gtest finds this overload through the argument's type and shows the case's name in a failure
// message, where it would otherwise print the raw bytes of the struct.
void PrintTo(const orient_case& c, std::ostream* os) {
    *os << c.name;
}

class orient_row_test : public ::testing::TestWithParam<orient_case> {};

TEST_P(orient_row_test, reverses_only_odd_raster_rows) {
    const orient_case& c = GetParam();
    // Pixels 258, 772 and 1286, most significant byte first.
    const std::vector<unsigned char> exchanged{0x01, 0x02, 0x03, 0x04, 0x05, 0x06};
    const std::vector<unsigned char> reversed{0x05, 0x06, 0x03, 0x04, 0x01, 0x02};
    std::vector<unsigned char> output(6, 0xAA);
    // The output buffer has exactly the 6 bytes that this geometry gives a row of three pixels.
    dorvex::orient_row(c.scan_type, c.row, exchanged.data(), output.data(), geometry_for(3, 4));
    EXPECT_EQ(output, c.reversed ? reversed : exchanged);
}

INSTANTIATE_TEST_SUITE_P(
    cases, orient_row_test,
    ::testing::Values(orient_case{"raster_row_0", 'R', 0, false}, orient_case{"raster_row_1", 'R', 1, true},
                      orient_case{"raster_row_2", 'R', 2, false}, orient_case{"raster_row_3", 'R', 3, true},
                      orient_case{"edge_row_1", 'E', 1, false}, orient_case{"flip_row_1", 'F', 1, false}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(orient_row, reverses_one_pixel_and_even_widths) {
    const std::vector<unsigned char> one{0xAB, 0xCD};
    std::vector<unsigned char> out_one(2);
    dorvex::orient_row('R', 1, one.data(), out_one.data(), geometry_for(1, 2));
    EXPECT_EQ(out_one, one);

    const std::vector<unsigned char> four{1, 2, 3, 4, 5, 6, 7, 8};
    std::vector<unsigned char> out_four(8);
    // The row has no middle pixel, so pixels 0 and 3 and pixels 1 and 2 change places, each
    // keeping its own byte order.
    dorvex::orient_row('R', 1, four.data(), out_four.data(), geometry_for(4, 2));
    EXPECT_EQ(out_four, (std::vector<unsigned char>{7, 8, 5, 6, 3, 4, 1, 2}));
}

// --- add_row_statistics and finish_statistics ---------------------------

struct statistics_case {
    const char* name;
    // The rows must not be empty and must share one width, because the test takes nx from the
    // first row and ny from the number of rows.
    pixel_rows rows;  // output order
    std::int32_t expected_min;
    std::int32_t expected_max;
    float expected_mean;
};

void PrintTo(const statistics_case& c, std::ostream* os) {
    *os << c.name;
}

class statistics_test : public ::testing::TestWithParam<statistics_case> {};

TEST_P(statistics_test, true_extremes_and_exact_mean) {
    const statistics_case& c = GetParam();
    const auto nx = static_cast<std::int32_t>(c.rows.front().size());
    const raster_geometry geometry = geometry_for(nx, static_cast<std::int32_t>(c.rows.size()));
    density_stats stats;
    for (const auto& row : c.rows) {
        // Each row is turned into output bytes on its own, since add_row_statistics takes one row
        // at a time and carries its totals in stats.
        const std::vector<unsigned char> output = bytes_of(mrc_data_bytes({row}));
        dorvex::add_row_statistics(output.data(), geometry, stats);
    }
    // The mean can only be formed once the last row is in, so this call stands after the loop and
    // not inside it.
    dorvex::finish_statistics(geometry, stats);
    EXPECT_EQ(stats.min_value, c.expected_min);
    EXPECT_EQ(stats.max_value, c.expected_max);
    // Comparing the bits asks for the exact float: a neighbouring value fails, and so would minus
    // zero in place of zero.
    EXPECT_EQ(std::bit_cast<std::uint32_t>(stats.mean_value), std::bit_cast<std::uint32_t>(c.expected_mean))
        << stats.mean_value << " != " << c.expected_mean;
}

pixel_rows filled(std::size_t nx, std::size_t ny, std::uint16_t value) {
    // Parentheses: ny copies of the row, not a list of rows.
    return pixel_rows(ny, std::vector<std::uint16_t>(nx, value));  // NOLINT(modernize-return-braced-init-list)
}

// The expected means are plain sums over the pixel count: (1 + 2 + 4 + 4) / 4 is 2.75, and (500 +
// 600 + 9000 + 7) / 4 is 2526.75. In the case of 40000, a minimum that simply started at 32767
// would never rise to the true one.
INSTANTIATE_TEST_SUITE_P(cases, statistics_test,
                         ::testing::Values(
                             // The mean of all pixels, not of truncated row means (which gives 2.5).
                             statistics_case{"mean_of_pixels_not_of_rows", {{1, 2}, {4, 4}}, 1, 4, 2.75F},
                             statistics_case{"minimum_above_32767", filled(3, 2, 40000), 40000, 40000, 40000.0F},
                             statistics_case{"full_unsigned_range", {{65535, 0}}, 0, 65535, 32767.5F},
                             statistics_case{"extremes_in_later_rows", {{500, 600}, {9000, 7}}, 7, 9000, 2526.75F},
                             statistics_case{"mean_rounded_once", {{1, 1, 2}}, 1, 2, static_cast<float>(4.0 / 3.0)},
                             // A single-precision running sum ends above the maximum here.
                             statistics_case{"thousand_rows_of_65535", filled(2, 1000, 65535), 65535, 65535, 65535.0F},
                             // A 32-bit row sum would wrap past 65537 pixels.
                             statistics_case{"row_of_65538_pixels_of_65535", filled(65538, 1, 65535), 65535, 65535,
                                             65535.0F},
                             statistics_case{"wide_row_mean_near_top",
                                             {[] {
                                                 // The row holds 69999 pixels of 65535 and a final 0,
                                                 // so the minimum depends on the very last pixel. Its
                                                 // sum is 4587384465, past what 32 bits hold, and the
                                                 // mean is about 65534.06, which a float can still
                                                 // tell from 65535.
                                                 std::vector<std::uint16_t> row(70000, 65535);
                                                 row.back() = 0;
                                                 return row;
                                             }()},
                                             0,
                                             65535,
                                             static_cast<float>(65535.0 * 69999.0 / 70000.0)}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// Without rows there are no pixels, and zero divided by zero is NaN. The extremes stay at their
// starting values, with the minimum above the maximum, so they cannot be mistaken for real
// densities.
TEST(finish_statistics, no_rows_keeps_starting_values_and_nan_mean) {
    density_stats stats;
    dorvex::finish_statistics(geometry_for(4, 0), stats);
    EXPECT_EQ(stats.min_value, 32767);
    EXPECT_EQ(stats.max_value, -32768);
    EXPECT_TRUE(std::isnan(stats.mean_value));
}

TEST(finish_statistics, negative_row_count_gives_negative_zero_mean) {
    density_stats stats;
    dorvex::finish_statistics(geometry_for(4, -2), stats);
    EXPECT_EQ(stats.min_value, 32767);
    EXPECT_EQ(stats.max_value, -32768);
    // Zero divided by a negative count is minus zero, whose only set bit is the sign. An ordinary
    // comparison treats it as equal to zero, so the bits are compared.
    EXPECT_EQ(std::bit_cast<std::uint32_t>(stats.mean_value), 0x80000000U);
}

// --- progress_percent ---------------------------------------------------

struct progress_case {
    std::int32_t row;
    std::int32_t ny;
    int expected;
};

class progress_percent_test : public ::testing::TestWithParam<progress_case> {};

TEST_P(progress_percent_test, single_precision_percentage) {
    const progress_case& c = GetParam();
    EXPECT_EQ(dorvex::progress_percent(c.row, c.ny), c.expected);
}

// The fraction is cut off, not rounded: 2 of 3 is 66.67 and shows 66. 16777215 is the last row of
// 16777216 and must still show 99, so the line does not reach 100 before the end.
INSTANTIATE_TEST_SUITE_P(cases, progress_percent_test,
                         ::testing::Values(progress_case{0, 1, 0}, progress_case{0, 3, 0}, progress_case{1, 3, 33},
                                           progress_case{2, 3, 66}, progress_case{53, 100, 52},
                                           progress_case{59, 100, 58}, progress_case{99, 100, 99},
                                           progress_case{16777215, 16777216, 99}),
                         [](const auto& param_info) {
                             return "row_" + std::to_string(param_info.param.row) + "_of_" +
                                    std::to_string(param_info.param.ny);
                         });

TEST(progress_percent, hundred_rows_show_their_index_except_53_and_59) {
    for (std::int32_t row = 0; row < 100; ++row) {
        // The two exceptions pin the arithmetic to single precision: the quotients for 53 and 59
        // lie slightly low there, and cutting off the fraction loses a whole percent.
        const int expected = row == 53 || row == 59 ? row - 1 : row;
        EXPECT_EQ(dorvex::progress_percent(row, 100), expected) << "row " << row;
    }
}

}  // namespace
