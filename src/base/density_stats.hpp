// The density statistics of a conversion: what each row adds, and the
// minimum, maximum, mean and rms deviation the MRC header records.
#pragma once

#include <algorithm>
#include <cstdint>

namespace dorvex {

// Sums of squares of pixel values need more than 64 bits.
using wide_uint = __uint128_t;

// What one row adds to the density statistics: its smallest and largest
// value, the exact sum of its values and, on request, of their squares
// (values in units: whole pixel values, or box sums when binned reals).
struct row_summary {
    std::uint32_t min_value = 65535;
    std::uint32_t max_value = 0;
    std::uint64_t total = 0;
    wide_uint square_total = 0;
};

// Density statistics over every pixel of the MRC data area. A pixel's value
// is units / divisor: the divisor is 1 for whole values, and N * N when the
// exact mean of an N x N box is written as a real. Until a pixel is added,
// min_value and max_value hold 32767 and -32768, which is what the MRC header
// records for an image without rows.
struct density_stats {
    std::uint32_t divisor = 1;
    std::uint64_t pixel_count = 0;          // pixels added so far
    std::uint32_t min_units = 0xFFFFFFFFU;  // smallest pixel, in units
    std::uint32_t max_units = 0;            // largest pixel, in units
    wide_uint total = 0;                    // exact sum of all pixels, in units
    wide_uint square_total = 0;             // exact sum of their squares, in units squared
    // Set once, after the last row.
    float min_value = 32767.0F;
    float max_value = -32768.0F;
    float mean_value = 0.0F;
    float rms = -1.0F;  // standard deviation from the mean; -1 with no pixel
};

// Folds the summary of one row of nx pixels into the statistics (inline:
// it is done once per row, for rows of a few pixels too).
inline void add_row_summary(const row_summary& summary, std::int32_t nx, density_stats& stats) noexcept {
    stats.min_units = std::min(stats.min_units, summary.min_value);
    stats.max_units = std::max(stats.max_units, summary.max_value);
    stats.total += summary.total;
    stats.square_total += summary.square_total;
    stats.pixel_count += static_cast<std::uint64_t>(nx);
}

// The sum of the squared deviations of `count` values (not 0) from their
// mean, exactly: whole - remainder / count, with remainder below count.
// total^2 may not fit 128 bits, so with total = q * count + r (q, the whole
// mean, below 2^32) and r^2 = a * count + b the sum is
//   sum_of_squares - q^2 * count - 2 * q * r - a  -  b / count.
struct squared_deviations {
    wide_uint whole;
    wide_uint remainder;
};
squared_deviations sum_of_squared_deviations(wide_uint total, wide_uint sum_of_squares, std::uint64_t count) noexcept;

// The standard deviation of `count` values from their mean, from their exact
// total and sum of squares, rounded once to single precision; -1.0 (not
// determined) when there is none.
float pixel_deviation(wide_uint total, wide_uint sum_of_squares, std::uint64_t count);

// Minimum, maximum, mean and rms once every row is in: the exact values
// (units / divisor) rounded once to single precision; for no pixel at all
// 32767, -32768, and 0.0f / ny for the mean (a quiet NaN for 0, a negative
// zero below).
void finish_statistics(std::int32_t ny, density_stats& stats);

}  // namespace dorvex
