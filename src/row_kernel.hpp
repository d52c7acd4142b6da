// The per-row work in one pass: each pixel taken from the image file's byte
// order into the byte order the output wants, the pixel order of a reversed
// row put right, the contrast inverted on request, and the row's share of
// the density statistics.
#pragma once

#include <cstddef>
#include <cstdint>

#include "byte_order.hpp"
#include "records.hpp"

namespace dorvex {

// What one row adds to the density statistics: its smallest and largest
// pixel value, the exact sum of its values and, on request, of their squares.
struct row_summary {
    std::uint32_t min_value = 65535;
    std::uint32_t max_value = 0;
    std::uint64_t total = 0;
    wide_uint square_total = 0;
};

// What the kernel does to the pixels of one row besides reading them as the
// image file stores them (least significant byte first).
struct pixel_transform {
    byte_order target = byte_order::big_endian;  // how the pixels are left in the row
    bool reverse = false;                        // the row is stored in reverse pixel order
    bool invert = false;                         // each value v becomes 65535 - v
    bool squares = false;                        // also add up the squares of the values
};

// Converts the nx pixels at the start of `row` in place and returns their
// summary, taken from the values as converted (inverted, if asked). Uses the
// widest vector instructions the processor offers.
row_summary convert_row_pixels(unsigned char* row, std::size_t nx, const pixel_transform& transform) noexcept;

// The same on the instruction set every processor of the build target has
// (what convert_row_pixels falls back to), for tests on any machine.
row_summary convert_row_pixels_portable(unsigned char* row, std::size_t nx, const pixel_transform& transform) noexcept;

}  // namespace dorvex
