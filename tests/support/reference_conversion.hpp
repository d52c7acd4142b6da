// The row conversion one step at a time, each step into its own buffer or
// over the row once more: what the one-pass kernel (convert_row_pixels) is
// tested and benchmarked against. Plain loops over bytes, nothing shared
// with the kernel.
#pragma once

#include <cstddef>
#include <cstdint>

#include "density_stats.hpp"

namespace dorvex::reference {

// Copies the first row_bytes bytes of `stored` to `exchanged` with each
// byte pair exchanged: little-endian pixels to big-endian ones, and back.
void exchange_byte_pairs(const unsigned char* stored, unsigned char* exchanged, std::size_t row_bytes) noexcept;

// Fills `oriented` from `exchanged` (nx pixels in stored order): odd rows of
// a raster (R) scan are stored reversed and are put back in order; other
// rows are copied.
void orient_row(char scan_type, std::int32_t row, const unsigned char* exchanged, unsigned char* oriented,
                std::int32_t nx) noexcept;

// Turns each of nx big-endian pixels v into 65535 - v.
void invert_row(unsigned char* oriented, std::int32_t nx) noexcept;

// Folds nx big-endian pixels into the statistics: smallest, largest, total,
// count and, with `squares`, the sum of squares.
void add_row_statistics(const unsigned char* oriented, std::int32_t nx, bool squares, density_stats& stats) noexcept;

}  // namespace dorvex::reference
