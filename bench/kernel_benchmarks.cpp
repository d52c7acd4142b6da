// Throughput of the per-row kernels on rows of random pixels, in bytes of
// pixels per second. The argument is the row length in pixels. And the
// power spectrum's grey levels, once a scan: those of a 512 spectrum.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "density_stats.hpp"
#include "power_spectrum.hpp"
#include "reference_conversion.hpp"
#include "row_kernel.hpp"

namespace {

struct row_fixture {
    explicit row_fixture(std::int32_t pixels)
        : nx(pixels), stored(2 * static_cast<std::size_t>(nx)), output(stored.size()) {
        std::mt19937 random(42);
        for (auto& byte : stored) {
            byte = static_cast<unsigned char>(random());
        }
    }
    std::int32_t nx;
    std::vector<unsigned char> stored;
    std::vector<unsigned char> output;
};

void set_bytes(benchmark::State& state, const row_fixture& row) {
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(row.stored.size()));
}

void exchange_byte_pairs(benchmark::State& state) {
    row_fixture row(static_cast<std::int32_t>(state.range(0)));
    for (auto _ : state) {
        dorvex::reference::exchange_byte_pairs(row.stored.data(), row.output.data(), row.stored.size());
        benchmark::DoNotOptimize(row.output.data());
        benchmark::ClobberMemory();
    }
    set_bytes(state, row);
}

void orient_reversed_row(benchmark::State& state) {
    row_fixture row(static_cast<std::int32_t>(state.range(0)));
    for (auto _ : state) {
        dorvex::reference::orient_row('R', 1, row.stored.data(), row.output.data(), row.nx);
        benchmark::DoNotOptimize(row.output.data());
        benchmark::ClobberMemory();
    }
    set_bytes(state, row);
}

void add_row_statistics(benchmark::State& state) {
    row_fixture row(static_cast<std::int32_t>(state.range(0)));
    dorvex::density_stats stats;
    for (auto _ : state) {
        dorvex::reference::add_row_statistics(row.stored.data(), row.nx, false, stats);
        benchmark::DoNotOptimize(stats);
    }
    set_bytes(state, row);
}

// The reference the one-pass kernel is checked against: the three steps one
// after another, each into its own buffer.
void separate_passes(benchmark::State& state) {
    row_fixture row(static_cast<std::int32_t>(state.range(0)));
    std::vector<unsigned char> swapped(row.stored.size());
    dorvex::density_stats stats;
    for (auto _ : state) {
        dorvex::reference::exchange_byte_pairs(row.stored.data(), swapped.data(), row.stored.size());
        dorvex::reference::orient_row('R', 1, swapped.data(), row.output.data(), row.nx);
        dorvex::reference::add_row_statistics(row.output.data(), row.nx, false, stats);
        benchmark::DoNotOptimize(stats);
    }
    set_bytes(state, row);
}

// The one-pass kernel's variants: reversed rows, the little-endian target
// (MRC2014), inversion, and the sums of squares the rms needs.
enum variant : unsigned { plain = 0, reversed = 1, little_endian = 2, inverted = 4, squares = 8 };

constexpr dorvex::pixel_transform transform_of(unsigned flags) {
    return {(flags & little_endian) != 0 ? dorvex::byte_order::little_endian : dorvex::byte_order::big_endian,
            (flags & reversed) != 0, (flags & inverted) != 0, (flags & squares) != 0};
}

// In place, as the program converts: each pass converts the previous one's
// result, which takes the same time.
template <dorvex::row_summary (*convert)(unsigned char*, std::size_t, const dorvex::pixel_transform&) noexcept,
          unsigned flags>
void one_pass(benchmark::State& state) {
    row_fixture row(static_cast<std::int32_t>(state.range(0)));
    constexpr dorvex::pixel_transform transform = transform_of(flags);
    for (auto _ : state) {
        benchmark::DoNotOptimize(convert(row.stored.data(), row.stored.size() / 2, transform));
        benchmark::ClobberMemory();
    }
    set_bytes(state, row);
}

// The grey levels of the spectrum of a 2048 x 2048 image of noise, 16 tiles
// of 512: the logarithms, the two percentiles and the picture.
void spectrum_grey_levels(benchmark::State& state) {
    constexpr std::int32_t side = 2048;
    dorvex::power_spectrum spectrum({side, side, 2 * static_cast<std::size_t>(side)},
                                    dorvex::band_threading::inline_work);
    std::mt19937 random(42);
    std::vector<std::uint32_t> units(static_cast<std::size_t>(side));
    for (std::int32_t y = 0; y < side; ++y) {
        for (auto& unit : units) {
            unit = static_cast<std::uint32_t>(20000 + random() % 20000);
        }
        spectrum.take_output_row({y, units, 1});
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(spectrum.grey_levels());
    }
}

void row_lengths(benchmark::internal::Benchmark* benchmark) {
    for (const std::int64_t nx : {64, 1000, 8192, 200000}) {
        benchmark->Arg(nx);
    }
}

}  // namespace

BENCHMARK(spectrum_grey_levels)->Unit(benchmark::kMicrosecond);
BENCHMARK(exchange_byte_pairs)->Apply(row_lengths);
BENCHMARK(orient_reversed_row)->Apply(row_lengths);
BENCHMARK(add_row_statistics)->Apply(row_lengths);
BENCHMARK(separate_passes)->Apply(row_lengths);
BENCHMARK(one_pass<dorvex::convert_row_pixels, plain>)->Name("one_pass")->Apply(row_lengths);
BENCHMARK(one_pass<dorvex::convert_row_pixels, reversed>)->Name("one_pass_reversed")->Apply(row_lengths);
BENCHMARK(one_pass<dorvex::convert_row_pixels, inverted>)->Name("one_pass_inverted")->Apply(row_lengths);
BENCHMARK(one_pass<dorvex::convert_row_pixels, little_endian | squares>)
    ->Name("one_pass_little_endian_squares")
    ->Apply(row_lengths);
BENCHMARK(one_pass<dorvex::convert_row_pixels, reversed | little_endian | inverted | squares>)
    ->Name("one_pass_little_endian_reversed_inverted_squares")
    ->Apply(row_lengths);
BENCHMARK(one_pass<dorvex::convert_row_pixels_portable, plain>)->Name("one_pass_portable")->Apply(row_lengths);
BENCHMARK(one_pass<dorvex::convert_row_pixels_portable, reversed>)
    ->Name("one_pass_reversed_portable")
    ->Apply(row_lengths);
BENCHMARK(one_pass<dorvex::convert_row_pixels_portable, inverted>)
    ->Name("one_pass_inverted_portable")
    ->Apply(row_lengths);
BENCHMARK(one_pass<dorvex::convert_row_pixels_portable, little_endian | squares>)
    ->Name("one_pass_little_endian_squares_portable")
    ->Apply(row_lengths);
