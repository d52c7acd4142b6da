// The optional power spectrum: the average power spectrum of the output image
// over square tiles, built from the output rows as they pass (the image is
// still read once), as an 8-bit greyscale PNG to judge drift, astigmatism
// and the Thon rings by.
//
// Tiles: squares of T = 512 pixels, or for an image smaller than that on a
// side the largest power of two that fits its shorter side (16 at the
// least; a smaller image has no spectrum). They lie side by side from the
// image's first pixel, without overlap; the pixels right of the last whole
// tile and below the last whole band of tiles are left out.
//
// What it is: each tile t, its mean removed, has the discrete Fourier
// transform F_t(u, v) = sum over x, y of (f(x, y) - mean_t) exp(-2 pi i
// (u x + v y) / T), with x the column and y the row of the output image (row
// 0 first, as the MRC file stores it). The spectrum is the average over the
// tiles of |F_t(u, v)|^2; its zero frequency is exactly 0.
//
// Orientation: PNG pixel (x, y), y = 0 the top row, shows the frequency
// (u, v) = (x - T/2, y - T/2) cycles per tile, so the zero frequency is at
// (T/2, T/2) and a grating of period p pixels along x peaks at
// (T/2 +- T/p, T/2), one along y at (T/2, T/2 +- T/p).
//
// Grey levels: logarithmic, stretched between percentiles away from the
// centre (spectrum_picture.hpp).
//
// Memory: two bands of T rows of the image (one filled by the row loop, one
// transformed; 16-bit values, or 32-bit ones for binned reals), a tile, its
// transform and its power for each of the two threads, the T x (T/2 + 1)
// sums of the powers, and the PNG.
//
// Threads: the transforms are done on a worker thread beside the row loop
// (band_worker), helped by the row thread when it is ahead, or inline;
// either way each tile is transformed by the same code and the tiles' powers
// are summed (and handed to the sink) in the same order, so the spectrum is
// the same to the bit. The PNG is made on the worker once the last tile is
// in, while the row thread finishes the MRC file.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <memory_resource>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "band_worker.hpp"
#include "row_stages.hpp"
#include "scan_shapes.hpp"

namespace dorvex {

// Receives the power of each tile as the spectrum transforms it, for work
// that needs more than the average (the CTF estimate weighs tiles by their
// variance). The power is |F_t(u, v)|^2 of one tile less its mean, in
// FFTW's half spectrum: T rows v = 0 to T - 1 of T/2 + 1 values u = 0 to
// T/2, row v holding the frequency v (v <= T/2) or v - T (v > T/2) along y.
//
// Each tile is first measured, on whichever thread transformed it (two
// tiles may be measured at once: the measure reads only the power), then
// taken with its measure, tile after tile in order, one call at a time.
// What depends on the tile alone goes into the measure, so that it is done
// beside the other thread's work rather than in the ordered step.
class tile_power_sink {
public:
    tile_power_sink() = default;
    tile_power_sink(const tile_power_sink&) = delete;
    tile_power_sink& operator=(const tile_power_sink&) = delete;
    virtual ~tile_power_sink() = default;

    // A figure of one tile's power alone; 0 unless the sink has one.
    [[nodiscard]] virtual double measure_tile(std::span<const float> /*power*/) const { return 0.0; }
    // The tile's power and its measure, in order.
    virtual void take_tile_power(std::span<const float> power, double measure) = 0;

    // Both at once, on one thread.
    void measure_and_take(std::span<const float> power) { take_tile_power(power, measure_tile(power)); }
};

inline constexpr std::int32_t spectrum_tile_max = 512;
inline constexpr std::int32_t spectrum_tile_min = 16;

// The tile side for an image of this shape, or 0 when it is too small for
// one (a side below 16 pixels).
std::int32_t spectrum_tile_side(const output_geometry& geometry) noexcept;

class power_spectrum final : public output_row_stage {
public:
    // The image must have room for a tile (spectrum_tile_side not 0). The
    // transforms are done as `threading` says. Throws std::bad_alloc.
    explicit power_spectrum(const output_geometry& geometry, band_threading threading = band_threading::automatic);
    // Stops the worker first (stop_worker), then the arrays it works in go.
    ~power_spectrum() override;
    power_spectrum(const power_spectrum&) = delete;
    power_spectrum& operator=(const power_spectrum&) = delete;

    // Rows must come in output order, 0 to ny - 1, each once. The row that
    // completes the last whole band of tiles returns once every tile is
    // transformed (and handed to the sink), except when the PNG is made
    // early and there is no sink: then the worker finishes the tiles, and
    // wait_for_png waits for them too. Throws std::bad_alloc, and rethrows,
    // once, a failure of the transforms or of the sink.
    void take_output_row(const output_row& output) override;

    // Hands every tile's power to `sink` as well (nullptr: to none), before
    // the first row. The sink must outlive the rows. Throws std::bad_alloc.
    void set_tile_sink(tile_power_sink* sink);

    // Stops the worker, if there is one, once the tile (or the PNG) it is on
    // is done: nothing is handed to the sink after it returns, and no row may
    // follow. For whoever owns the sink, before the sink goes.
    void stop_worker() noexcept;

    // Has the PNG made as soon as the last tile is in (on the worker, while
    // the row thread goes on), before the first row.
    void make_png_early() noexcept { png_early_ = true; }

    // Waits until the PNG is made (and every tile transformed), when it is
    // made early, helping with the tiles left. Rethrows, once, a failure of
    // the transforms or of making the PNG (std::bad_alloc).
    void wait_for_png();

    // Once the rows are in, with a sink: memory no longer used, faulted in
    // already, that the sink's work may use until the spectrum goes (the
    // bands; empty spans without them).
    [[nodiscard]] std::array<std::span<std::byte>, 2> idle_memory() noexcept;

    [[nodiscard]] std::int32_t tile() const noexcept { return tile_; }
    // The tiles transformed, once every row is in (and wait_for_png has
    // returned, when the PNG is made early).
    [[nodiscard]] std::uint64_t tiles() const noexcept { return tiles_done_; }

    // The average power at PNG pixel (x, y), in the rows' units squared,
    // once every row is in; row by row, T x T.
    [[nodiscard]] std::vector<double> centred_power() const;

    // The PNG's T x T grey levels, row by row, from the average power
    // (spectrum_grey_levels, spectrum_picture.hpp).
    [[nodiscard]] std::vector<unsigned char> grey_levels() const;

    // Writes the PNG to `file` once every row is in (and wait_for_png has
    // returned). Throws fatal_error when it cannot be written; the caller
    // closes the file.
    void write_png(std::FILE* file) const;

private:
    struct fft_buffers;

    // The average power of each frequency in FFTW's half spectrum (see
    // tile_power_sink), the zero frequency 0.
    [[nodiscard]] std::pmr::vector<double> average_power(std::pmr::memory_resource* memory) const;

    // Tile `column` of the band transformed, its power and the sink's
    // measure of it, in `lane`'s buffers.
    template <typename unit>
    void transform_tile(const unit* band, std::size_t column, std::size_t lane);
    // The power in `lane` added to the sums and handed to the sink with its
    // measure: tile
    // after tile, in order.
    void add_tile(std::size_t lane);
    // The PNG's bytes, with libpng; nullopt when libpng fails.
    [[nodiscard]] std::optional<std::string> png_bytes() const;

    std::int32_t tile_;
    std::size_t columns_;  // tiles across
    std::int32_t rows_;    // image rows in whole bands of tiles
    band_threading threading_;
    std::unique_ptr<fft_buffers> fft_;
    // T rows of T/2 + 1 sums of |F|^2 in single precision, each with its
    // compensation (Kahan's summation): the sum is power_sums_ less
    // power_errors_, good to a few units in the last place whatever the
    // number of tiles.
    std::span<float> power_sums_;
    std::span<float> power_errors_;
    std::uint64_t tiles_done_ = 0;
    tile_power_sink* sink_ = nullptr;
    bool png_early_ = false;
    std::optional<std::string> png_;  // made early: the PNG, or nullopt when libpng failed
    // The bands, made at the first row, 16-bit values when its divisor is 1
    // (whole values), else 32-bit ones; their worker is stopped by the
    // destructor before any other member goes.
    std::size_t unit_bytes_ = 0;
    std::unique_ptr<band_worker> bands_;
};

}  // namespace dorvex
