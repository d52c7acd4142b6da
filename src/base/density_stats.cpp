#include "density_stats.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace dorvex {
namespace {

// The standard deviation in units, before it is rounded to single
// precision: the exact sum of squared deviations, and only the last steps
// in long double.
long double deviation_units(wide_uint total, wide_uint sum_of_squares, std::uint64_t count) {
    const squared_deviations sum = sum_of_squared_deviations(total, sum_of_squares, count);
    const long double fraction = static_cast<long double>(sum.remainder) / static_cast<long double>(count);
    const long double squared = static_cast<long double>(sum.whole) - fraction;
    return std::sqrt(squared / static_cast<long double>(count));
}

// A value of `units` / `divisor` rounded once to single precision. The
// quotient's binary expansion never holds the long run of equal bits that
// could make the double's rounding and the single's disagree.
float units_value(std::uint64_t units, std::uint32_t divisor) noexcept {
    return divisor == 1 ? static_cast<float>(units)
                        : static_cast<float>(static_cast<double>(units) / static_cast<double>(divisor));
}

}  // namespace

squared_deviations sum_of_squared_deviations(wide_uint total, wide_uint sum_of_squares, std::uint64_t count) noexcept {
    const wide_uint n = count;
    const wide_uint q = total / n;
    const wide_uint r = total % n;
    const wide_uint r_squared = r * r;
    return {sum_of_squares - q * q * n - 2 * q * r - r_squared / n, r_squared % n};
}

float pixel_deviation(wide_uint total, wide_uint sum_of_squares, std::uint64_t count) {
    if (count == 0) {
        return -1.0F;
    }
    return static_cast<float>(deviation_units(total, sum_of_squares, count));
}

void finish_statistics(std::int32_t ny, density_stats& stats) {
    if (stats.pixel_count == 0) {
        // No row: 0.0f / ny, that is a quiet NaN for 0 and a negative zero
        // for a negative count.
        stats.min_value = 32767.0F;
        stats.max_value = -32768.0F;
        stats.mean_value = ny == 0 ? std::numeric_limits<float>::quiet_NaN() : -0.0F;
        stats.rms = -1.0F;
        return;
    }
    stats.min_value = units_value(stats.min_units, stats.divisor);
    stats.max_value = units_value(stats.max_units, stats.divisor);
    stats.mean_value =
        static_cast<float>(static_cast<double>(stats.total) / (static_cast<double>(stats.pixel_count) * stats.divisor));
    // The deviation in units over the divisor, rounded to single precision
    // only at the end.
    stats.rms = static_cast<float>(deviation_units(stats.total, stats.square_total, stats.pixel_count) /
                                   static_cast<long double>(stats.divisor));
}

}  // namespace dorvex
