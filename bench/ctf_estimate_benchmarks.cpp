// The CTF estimate's own cost beyond the spectrum: keeping every tile's
// power by its variance (the 256 tiles of an 8192 x 8192 scan), and the
// estimate from the average of a synthetic micrograph's tiles at 1 and 3 Å
// per pixel (the argument, in tenths of Å): the fit range, and so the work
// of the 2D refinement, grows with the pixel size.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "ctf_estimate.hpp"
#include "ctf_micrograph.hpp"
#include "fourier_power.hpp"

namespace {

constexpr std::int32_t tile = 512;

void keep_tiles_by_variance(benchmark::State& state) {
    std::vector<float> power(static_cast<std::size_t>(tile) * (tile / 2 + 1));
    for (std::size_t k = 0; k < power.size(); ++k) {
        power[k] = static_cast<float>(1 + k % 97);
    }
    constexpr int tiles = 256;
    for (auto _ : state) {
        dorvex::ctf_tile_power kept(tile);
        for (int t = 0; t < tiles; ++t) {
            power[1] = static_cast<float>(1000 + t);  // variances near one another
            kept.measure_and_take(power);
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
    for (auto _ : state) {
        benchmark::DoNotOptimize(dorvex::estimate_ctf(tiles, optics, dorvex::ctf_search{}));
    }
}
BENCHMARK(estimate_ctf)->Arg(10)->Arg(30)->Unit(benchmark::kMillisecond);

}  // namespace
