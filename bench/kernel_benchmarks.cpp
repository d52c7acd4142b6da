// Throughput of the per-row kernels on rows of random pixels, in bytes of
// pixels per second. The argument is the row length in pixels.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "records.hpp"
#include "row_conversion.hpp"
#include "row_input.hpp"
#include "row_kernel.hpp"

namespace {

struct row_fixture {
    explicit row_fixture(std::int32_t nx)
        : geometry{nx, 1, 2 * nx, 2 * nx}, stored(2 * static_cast<std::size_t>(nx)), output(stored.size()) {
        std::mt19937 random(42);
        for (auto& byte : stored) {
            byte = static_cast<unsigned char>(random());
        }
    }
    dorvex::raster_geometry geometry;
    std::vector<unsigned char> stored;
    std::vector<unsigned char> output;
};

void set_bytes(benchmark::State& state, const row_fixture& row) {
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(row.stored.size()));
}

void exchange_byte_pairs(benchmark::State& state) {
    row_fixture row(static_cast<std::int32_t>(state.range(0)));
    for (auto _ : state) {
        dorvex::exchange_byte_pairs(row.stored.data(), row.output.data(), row.stored.size());
        benchmark::DoNotOptimize(row.output.data());
        benchmark::ClobberMemory();
    }
    set_bytes(state, row);
}

void orient_reversed_row(benchmark::State& state) {
    row_fixture row(static_cast<std::int32_t>(state.range(0)));
    for (auto _ : state) {
        dorvex::orient_row('R', 1, row.stored.data(), row.output.data(), row.geometry);
        benchmark::DoNotOptimize(row.output.data());
        benchmark::ClobberMemory();
    }
    set_bytes(state, row);
}

void add_row_statistics(benchmark::State& state) {
    row_fixture row(static_cast<std::int32_t>(state.range(0)));
    dorvex::density_stats stats;
    for (auto _ : state) {
        dorvex::add_row_statistics(row.stored.data(), row.geometry, stats);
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
        dorvex::exchange_byte_pairs(row.stored.data(), swapped.data(), row.stored.size());
        dorvex::orient_row('R', 1, swapped.data(), row.output.data(), row.geometry);
        dorvex::add_row_statistics(row.output.data(), row.geometry, stats);
        benchmark::DoNotOptimize(stats);
    }
    set_bytes(state, row);
}

// In place, as the program converts: each pass converts the previous one's
// result, which takes the same time.
template <dorvex::row_summary (*convert)(unsigned char*, std::size_t, bool) noexcept, bool reverse>
void one_pass(benchmark::State& state) {
    row_fixture row(static_cast<std::int32_t>(state.range(0)));
    for (auto _ : state) {
        benchmark::DoNotOptimize(convert(row.stored.data(), row.stored.size() / 2, reverse));
        benchmark::ClobberMemory();
    }
    set_bytes(state, row);
}

void row_lengths(benchmark::internal::Benchmark* benchmark) {
    for (const std::int64_t nx : {64, 1000, 8192, 200000}) {
        benchmark->Arg(nx);
    }
}

}  // namespace

BENCHMARK(exchange_byte_pairs)->Apply(row_lengths);
BENCHMARK(orient_reversed_row)->Apply(row_lengths);
BENCHMARK(add_row_statistics)->Apply(row_lengths);
BENCHMARK(separate_passes)->Apply(row_lengths);
BENCHMARK(one_pass<dorvex::convert_row_pixels, false>)->Name("one_pass")->Apply(row_lengths);
BENCHMARK(one_pass<dorvex::convert_row_pixels, true>)->Name("one_pass_reversed")->Apply(row_lengths);
BENCHMARK(one_pass<dorvex::convert_row_pixels_portable, false>)->Name("one_pass_portable")->Apply(row_lengths);
BENCHMARK(one_pass<dorvex::convert_row_pixels_portable, true>)->Name("one_pass_reversed_portable")->Apply(row_lengths);
