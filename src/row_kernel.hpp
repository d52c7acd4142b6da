// The per-row work in one pass: byte pairs exchanged, the pixel order of a
// reversed row put right, and the row's share of the density statistics.
#pragma once

#include <cstddef>
#include <cstdint>

namespace dorvex {

// What one row adds to the density statistics: its smallest and largest
// pixel value and the exact sum of its values.
struct row_summary {
    std::uint32_t min_value = 65535;
    std::uint32_t max_value = 0;
    std::uint64_t total = 0;
};

// Converts the nx pixels at the start of `row` in place, from least
// significant byte first (as the image file holds them) to most significant
// byte first, and into reverse order when `reverse` is set; returns their
// summary. Uses the widest vector instructions the processor offers.
row_summary convert_row_pixels(unsigned char* row, std::size_t nx, bool reverse) noexcept;

// The same on the instruction set every processor of the build target has
// (what convert_row_pixels falls back to), for tests on any machine.
row_summary convert_row_pixels_portable(unsigned char* row, std::size_t nx, bool reverse) noexcept;

}  // namespace dorvex
