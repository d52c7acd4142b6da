// The rms deviation of the MRC2014 header from exact sums, including counts
// whose squared total no longer fits 128 bits.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "case_table.hpp"
#include "density_stats.hpp"

namespace {

using dorvex::testing::case_name;
using dorvex::testing::PrintTo;

using dorvex::wide_uint;

struct deviation_case {
    std::string name;
    std::uint64_t total;
    wide_uint sum_of_squares;
    std::uint64_t count;
    long double expected;
};

constexpr std::uint64_t two_40 = std::uint64_t{1} << 40U;

std::vector<deviation_case> deviation_cases() {
    const wide_uint top = 65535;
    return {
        {"no_pixel_is_undetermined", 0, 0, 0, -1.0L},
        {"one_pixel", 65535, top * top, 1, 0.0L},
        {"equal_pixels", 7 * 1000, wide_uint{49} * 1000, 1000, 0.0L},
        // 1, 2, 3, 4: mean 2.5, squared deviations 5 over 4.
        {"small_integers", 10, 30, 4, std::sqrt(1.25L)},
        // Half 0, half 65535 over 2^40 pixels: exactly half the range. The
        // squared total (2^110) still fits, its count times the sum of
        // squares (2^111 * 65535^2) does not.
        {"half_black_half_white", (two_40 / 2) * 65535, wide_uint{two_40 / 2} * top * top, two_40, 32767.5L},
        // 2^40 - 1 pixels of 65535 and one of 65534: the deviation is
        // sqrt(n - 1) / n, far below what subtracting the squared mean from
        // the mean square in floating point can resolve.
        {"one_pixel_off_among_2_40", two_40 * 65535 - 1, wide_uint{two_40} * top * top - 2 * top + 1, two_40,
         std::sqrt(static_cast<long double>(two_40 - 1)) / static_cast<long double>(two_40)},
    };
}

class pixel_deviation : public ::testing::TestWithParam<deviation_case> {};

TEST_P(pixel_deviation, is_exact_to_single_precision) {
    const deviation_case& c = GetParam();
    EXPECT_EQ(dorvex::pixel_deviation(c.total, c.sum_of_squares, c.count), static_cast<float>(c.expected));
}

INSTANTIATE_TEST_SUITE_P(rms, pixel_deviation, ::testing::ValuesIn(deviation_cases()), case_name<deviation_case>);

}  // namespace
