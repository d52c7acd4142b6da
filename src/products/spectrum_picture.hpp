// The power spectrum's picture: the PNG's grey levels from the average power
// of each frequency (power_spectrum.hpp averages the tiles' powers; this
// unit takes their logarithms, stretches them, and lays the levels out in
// the picture's rows).
//
// Orientation: PNG pixel (x, y), y = 0 the top row, shows the frequency
// (u, v) = (x - T/2, y - T/2) cycles per tile, so the zero frequency is at
// (T/2, T/2).
//
// Grey levels: logarithmic. With L = ln(power), lo and hi are the 1st and
// the 99th percentile of L over the frequencies at least T/32 cycles from
// the zero frequency whose power is not 0 (the lower value of the sorted
// list at index floor(p (n - 1) / 100)); the centre, whose few strong
// frequencies would take the whole scale, is left out. A frequency shows
// round(255 (L - lo) / (hi - lo)), halves up, clipped to 0 and 255 (power 0
// is black); when hi <= lo every pixel is mid grey, 128.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory_resource>
#include <span>
#include <vector>

namespace dorvex {

// Where the frequency shown at PNG pixel (x, y) is kept in FFTW's half
// spectrum of a real image, T = side rows of T/2 + 1: u from 0 to T/2; the
// rest is the mirror, |F(u, v)| = |F(-u, -v)|.
[[nodiscard]] std::size_t half_spectrum_index(std::int32_t x, std::int32_t y, std::int32_t side) noexcept;

// The PNG's side x side grey levels, row by row, from the average power of
// each frequency in FFTW's half spectrum (side rows of side/2 + 1 values, as
// tile_power_sink has them; the zero frequency's value is shown but takes no
// part in the stretch). side: a tile side, a power of two from 16 to 512.
// Throws std::bad_alloc.
[[nodiscard]] std::vector<unsigned char> spectrum_grey_levels(std::span<const double> half_power, std::int32_t side);

// The same, every array from `memory`; `half_power` becomes the
// logarithms.
[[nodiscard]] std::pmr::vector<unsigned char> spectrum_grey_levels_in(std::pmr::vector<double> half_power,
                                                                      std::int32_t side,
                                                                      std::pmr::memory_resource* memory);

}  // namespace dorvex
