/*
 * Converts one row of 16-bit pixels in separate passes: swap bytes, restore pixel order,
 * optionally invert, then gather statistics. The swap has to precede the last two, which read each
 * pixel high byte first. Rows share nothing but the statistics object the caller passes along.
 */
#include "reference_conversion.hpp"

#include <algorithm>
#include <cstring>

namespace dorvex::reference {
namespace {

std::uint32_t big_endian_pixel(const unsigned char* row, std::size_t p) noexcept {
    return (std::uint32_t{row[2 * p]} << 8U) | std::uint32_t{row[2 * p + 1]};
}

}  // namespace

// row_bytes must be even, and the buffers must not overlap: in place, the first store would
// overwrite the byte the second still needs.
void exchange_byte_pairs(const unsigned char* stored, unsigned char* exchanged, std::size_t row_bytes) noexcept {
    for (std::size_t k = 0; k < row_bytes; k += 2) {
        exchanged[k] = stored[k + 1];
        exchanged[k + 1] = stored[k];
    }
}

void orient_row(char scan_type, std::int32_t row, const unsigned char* exchanged, unsigned char* oriented,
                std::int32_t nx) noexcept {
    const std::size_t row_bytes = 2 * static_cast<std::size_t>(nx);
    if (scan_type == 'R' && row % 2 != 0) {
        for (std::size_t p = 0; p < row_bytes; p += 2) {
            // Pixels swap places but the two bytes within each keep their order. For nx = 3, p = 0
            // takes bytes 4 and 5, and p = 4 takes bytes 0 and 1.
            oriented[p] = exchanged[row_bytes - p - 2];
            oriented[p + 1] = exchanged[row_bytes - p - 1];
        }
    } else {
        std::memcpy(oriented, exchanged, row_bytes);
    }
}

void invert_row(unsigned char* oriented, std::int32_t nx) noexcept {
    for (std::size_t p = 0; p < static_cast<std::size_t>(nx); ++p) {
        // Pixel 258 (bytes 01 02) becomes 65277 (FE FD); a second pass restores it.
        const std::uint32_t inverted = 65535U - big_endian_pixel(oriented, p);
        oriented[2 * p] = static_cast<unsigned char>(inverted >> 8U);
        oriented[2 * p + 1] = static_cast<unsigned char>(inverted & 0xFFU);
    }
}

void add_row_statistics(const unsigned char* oriented, std::int32_t nx, bool squares, density_stats& stats) noexcept {
    for (std::size_t p = 0; p < static_cast<std::size_t>(nx); ++p) {
        const std::uint32_t value = big_endian_pixel(oriented, p);
        stats.min_units = std::min(stats.min_units, value);
        stats.max_units = std::max(stats.max_units, value);
        stats.total += value;
        if (squares) {
            // Widened before multiplying: 65535 squared still fits 32 bits, but the sum of two
            // such squares does not.
            stats.square_total += wide_uint{value} * value;
        }
        ++stats.pixel_count;
    }
}

}  // namespace dorvex::reference
