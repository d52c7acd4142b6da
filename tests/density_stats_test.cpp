/*
 * Checks the minimum, maximum, mean and rms that are gathered row by row and then finished once
 * per image. One parameterised suite sends 16-bit pixel rows through the real row kernel and folds
 * each summary into a running density_stats. The other builds a single summary by hand, which lets
 * it use units above 16 bits together with a divisor. Both call finish_statistics after the last
 * fold and compare the floats exactly, without a tolerance. Two plain tests finish without folding
 * in a row and pin down what is left.
 */
#include "density_stats.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <string>
#include <vector>

#include "case_table.hpp"
#include "row_kernel.hpp"
#include "scan_fixture.hpp"

namespace {

using dorvex::testing::case_name;
using dorvex::testing::PrintTo;

using dorvex::density_stats;
using dorvex::testing::image_bytes;
using dorvex::testing::pixel_rows;

// The statistics of rows gathered as a conversion gathers them: each row
// through the kernel (with squares) and its summary folded in.
density_stats statistics_of(const pixel_rows& rows, std::uint32_t divisor = 1) {
    density_stats stats;
    stats.divisor = divisor;
    for (const auto& row : rows) {
        // Two bytes a pixel, so a row of 3 pixels asks for 6. The string is not const because the
        // kernel takes a pointer to mutable bytes.
        std::string bytes = image_bytes({row}, static_cast<std::int32_t>(2 * row.size()));
        const dorvex::row_summary summary =
            dorvex::convert_row_pixels(reinterpret_cast<unsigned char*>(bytes.data()), row.size(), {.squares = true});
        dorvex::add_row_summary(summary, static_cast<std::int32_t>(row.size()), stats);
    }
    return stats;
}

// --- add_row_summary and finish_statistics ---------------------------

struct statistics_case {
    const char* name;
    pixel_rows rows;  // output order
    std::int32_t expected_min;
    std::int32_t expected_max;
    float expected_mean;
};

class statistics_test : public ::testing::TestWithParam<statistics_case> {};

TEST_P(statistics_test, true_extremes_and_exact_mean) {
    const statistics_case& c = GetParam();
    density_stats stats = statistics_of(c.rows);
    dorvex::finish_statistics(static_cast<std::int32_t>(c.rows.size()), stats);
    EXPECT_EQ(stats.min_value, static_cast<float>(c.expected_min));
    EXPECT_EQ(stats.max_value, static_cast<float>(c.expected_max));
    // Comparing bit patterns fails a mean that is off by one unit in the last place, and also
    // tells -0.0 from 0.0, which == does not.
    EXPECT_EQ(std::bit_cast<std::uint32_t>(stats.mean_value), std::bit_cast<std::uint32_t>(c.expected_mean))
        << stats.mean_value << " != " << c.expected_mean;
}

pixel_rows filled(std::size_t nx, std::size_t ny, std::uint16_t value) {
    // Parentheses: ny copies of the row, not a list of rows.
    return pixel_rows(ny, std::vector<std::uint16_t>(nx, value));  // NOLINT(modernize-return-braced-init-list)
}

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
                                                 // An immediately called lambda builds the row, too
                                                 // long to write as a list: 69999 pixels of 65535 and
                                                 // a last one of 0. Their sum, 4587384465, is already
                                                 // past 2^32.
                                                 std::vector<std::uint16_t> row(70000, 65535);
                                                 row.back() = 0;
                                                 return row;
                                             }()},
                                             0,
                                             65535,
                                             static_cast<float>(65535.0 * 69999.0 / 70000.0)}),
                         case_name<statistics_case>);

// The minimum stays above the maximum when no row was folded in. The mean needs isnan because a
// NaN compares unequal even to itself.
TEST(finish_statistics, no_rows_keeps_starting_values_and_nan_mean) {
    density_stats stats;
    dorvex::finish_statistics(0, stats);
    EXPECT_EQ(stats.min_value, 32767.0F);
    EXPECT_EQ(stats.max_value, -32768.0F);
    EXPECT_TRUE(std::isnan(stats.mean_value));
    EXPECT_EQ(stats.rms, -1.0F);
}

TEST(finish_statistics, negative_row_count_gives_negative_zero_mean) {
    density_stats stats;
    dorvex::finish_statistics(-2, stats);
    EXPECT_EQ(stats.min_value, 32767.0F);
    EXPECT_EQ(stats.max_value, -32768.0F);
    // 0x80000000 is the bit pattern of -0.0F; a plain float comparison would accept +0.0 as well.
    EXPECT_EQ(std::bit_cast<std::uint32_t>(stats.mean_value), 0x80000000U);
    EXPECT_EQ(stats.rms, -1.0F);
}

// Binned real pixels: every value is units / divisor, and the extremes,
// mean and rms are the exact values rounded once.
struct divisor_case {
    const char* name;
    std::uint32_t divisor;
    std::vector<std::uint32_t> units;
};

class divisor_statistics : public ::testing::TestWithParam<divisor_case> {};

// The reference is worked out in long double and cast to float at the very end, so an extra
// rounding on the way in the tested code can show up as a mismatch.
TEST_P(divisor_statistics, exact_values_rounded_once) {
    const divisor_case& c = GetParam();
    density_stats stats;
    stats.divisor = c.divisor;
    dorvex::row_summary summary;
    long double total = 0.0L;
    long double squares = 0.0L;
    for (const std::uint32_t units : c.units) {
        summary.min_value = std::min(summary.min_value, units);
        summary.max_value = std::max(summary.max_value, units);
        summary.total += units;
        // Widening comes before the multiplication, since a 32-bit product would wrap. In
        // bin_256_top_of_32_bits two squares just under 2^64 are added, so their sum needs more
        // than 64 bits.
        summary.square_total += dorvex::wide_uint{units} * units;
        total += units;
        squares += static_cast<long double>(units) * units;
    }
    dorvex::add_row_summary(summary, static_cast<std::int32_t>(c.units.size()), stats);
    // The whole list of units counts as one row, hence a row count of 1.
    dorvex::finish_statistics(1, stats);

    const auto count = static_cast<long double>(c.units.size());
    const auto divisor = static_cast<long double>(c.divisor);
    const long double mean_units = total / count;
    EXPECT_EQ(stats.min_value, static_cast<float>(static_cast<long double>(summary.min_value) / divisor));
    EXPECT_EQ(stats.max_value, static_cast<float>(static_cast<long double>(summary.max_value) / divisor));
    EXPECT_EQ(stats.mean_value, static_cast<float>(mean_units / divisor));
    // The rms is the deviation about the mean. For units 1, 2, 7 and divisor 4: the mean square is
    // 54 / 3 = 18, the squared mean 11.11, the root of the difference 2.625, and the result 0.656.
    EXPECT_EQ(stats.rms, static_cast<float>(std::sqrt(squares / count - mean_units * mean_units) / divisor));
}

// 9 * 65535 is the largest sum of nine 16-bit pixels, and 65536 * 65535 = 4294901760 still fits in
// 32 bits. The flat case must give an rms of exactly 0: 300 / 3 - 10 * 10.
INSTANTIATE_TEST_SUITE_P(
    cases, divisor_statistics,
    ::testing::Values(divisor_case{"bin_2_quarters", 4, {1, 2, 7}},
                      divisor_case{"bin_3_ninths", 9, {0, 5, 9 * 65535, 100000, 7}},
                      divisor_case{"bin_3_flat", 9, {10, 10, 10}},
                      divisor_case{"bin_256_top_of_32_bits", 65536, {65536U * 65535U, 65536U * 65535U - 1, 12345}}),
    case_name<divisor_case>);

}  // namespace
