// The CTF estimate's own cost beyond the spectrum: each tile's variance and
// keeping every tile's power by it (the 256 tiles of an 8192 x 8192 scan),
// and the estimate from the average of a synthetic micrograph's tiles at 1
// and 3 Å per pixel (the first argument, in tenths of Å), on one thread and
// on two: the fit range, and so the work of the 2D refinement, grows with
// the pixel size. The estimate's times are wall times.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "ctf_estimate.hpp"
#include "ctf_micrograph.hpp"
#include "power_spectrum.hpp"

namespace {

constexpr std::int32_t tile = 512;

std::vector<float> tile_power() {
    std::vector<float> power(static_cast<std::size_t>(tile) * (tile / 2 + 1));
    for (std::size_t k = 0; k < power.size(); ++k) {
        power[k] = static_cast<float>(1 + k % 97);
    }
    return power;
}

constexpr int tile_count = 256;

// The tiles' variances: done on whichever thread transformed each tile.
void measure_tiles(benchmark::State& state) {
    const std::vector<float> power = tile_power();
    const dorvex::ctf_tile_power kept(tile);
    for (auto _ : state) {
        for (int t = 0; t < tile_count; ++t) {
            benchmark::DoNotOptimize(kept.measure_tile(power));
        }
    }
}
BENCHMARK(measure_tiles)->Unit(benchmark::kMillisecond);

// The tiles' powers added to the sums of their variance, in order, and the
// average of those kept.
void keep_tiles_by_variance(benchmark::State& state) {
    std::vector<float> power = tile_power();
    for (auto _ : state) {
        dorvex::ctf_tile_power kept(tile);
        for (int t = 0; t < tile_count; ++t) {
            kept.take_tile_power(power, 1000.0 + t);  // variances near one another
        }
        benchmark::DoNotOptimize(kept.average());
    }
}
BENCHMARK(keep_tiles_by_variance)->Unit(benchmark::kMillisecond);

void estimate_ctf(benchmark::State& state) {
    dorvex::testing::ctf_micrograph_spec spec;
    spec.side = 2048;
    spec.angpix = static_cast<double>(state.range(0)) / 10.0;
    spec.defocus_u = 21000;
    spec.defocus_v = 19000;
    spec.angle_degrees = 40;
    const dorvex::testing::pixel_rows rows = dorvex::testing::ctf_micrograph(spec);
    dorvex::power_spectrum spectrum({spec.side, spec.side, 2 * static_cast<std::size_t>(spec.side)});
    dorvex::ctf_tile_power tiles(spectrum.tile());
    spectrum.set_tile_sink(&tiles);
    std::vector<std::uint32_t> units(rows.front().size());
    for (std::int32_t y = 0; y < spec.side; ++y) {
        const auto& row = rows[static_cast<std::size_t>(y)];
        std::copy(row.begin(), row.end(), units.begin());
        spectrum.take_output_row({y, units, 1});
    }
    const dorvex::ctf_optics optics{spec.angpix, spec.voltage_kv, spec.cs_mm, spec.amp_contrast};
    const auto threads = state.range(1) == 1 ? dorvex::ctf_threads::one : dorvex::ctf_threads::automatic;
    for (auto _ : state) {
        benchmark::DoNotOptimize(dorvex::estimate_ctf(tiles, optics, dorvex::ctf_search{}, threads));
    }
}
// The second argument: 1, one thread; 2, two where there are two processors.
BENCHMARK(estimate_ctf)
    ->Args({10, 1})
    ->Args({10, 2})
    ->Args({30, 1})
    ->Args({30, 2})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
