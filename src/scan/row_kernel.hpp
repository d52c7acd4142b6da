// The per-row work in one pass: each pixel taken from the image file's byte
// order into the byte order the output wants, the pixel order of a reversed
// row put right, the contrast inverted on request, and the row's share of
// the density statistics.
#pragma once

#include <cstddef>
#include <cstdint>

#include "byte_order.hpp"
#include "density_stats.hpp"

namespace dorvex {

// What the kernel does to the pixels of one row besides reading them as the
// image file stores them (least significant byte first).
struct pixel_transform {
    byte_order target = byte_order::big_endian;  // how the pixels are left in the row
    bool reverse = false;                        // the row is stored in reverse pixel order
    bool invert = false;                         // each value v becomes 65535 - v
    bool squares = false;                        // also add up the squares of the values
};

// Converts the nx pixels at the start of `row` where they lie and returns their
// summary, taken from the values as converted (inverted, if asked). Uses the
// widest vector instructions the processor offers.
row_summary convert_row_pixels(unsigned char* row, std::size_t nx, const pixel_transform& transform) noexcept;

// The same on the instruction set every processor of the build target has
// (what convert_row_pixels falls back to), for tests on any machine.
row_summary convert_row_pixels_portable(unsigned char* row, std::size_t nx, const pixel_transform& transform) noexcept;

}  // namespace dorvex
