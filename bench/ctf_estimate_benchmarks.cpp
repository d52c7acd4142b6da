// The CTF estimate's own cost beyond the spectrum: each tile's variance and
// keeping every tile's power by it (the 256 tiles of an 8192 x 8192 scan),
// and the estimate from the average of a synthetic micrograph's tiles at 1
// and 3 Å per pixel (the first argument, in tenths of Å), on one thread and
// on two: the fit range, and so the work of the 2D refinement, grows with
// the pixel size; and of micrographs without a fit (noise, and rings beyond
// the range searched), whose verdict searches beyond the range. The
// estimate's times are wall times.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include "ctf/ctf_estimate.hpp"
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

// The same with each patch's tiles kept as well (the 4 x 4 patches of an
// 8192 x 8192 scan, for the local defocus and the tilt).
void keep_tiles_by_variance_and_patch(benchmark::State& state) {
    std::vector<float> power = tile_power();
    for (auto _ : state) {
        dorvex::ctf_tile_power kept(tile, 8192, 8192);
        for (int t = 0; t < tile_count; ++t) {
            kept.take_tile_power(power, 1000.0 + t);
        }
        benchmark::DoNotOptimize(kept.average());
    }
}
BENCHMARK(keep_tiles_by_variance_and_patch)->Unit(benchmark::kMillisecond);

// The estimate of a micrograph of `spec`, its spectrum made once.
void estimate_of(benchmark::State& state, const dorvex::testing::ctf_micrograph_spec& spec) {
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
void estimate_ctf(benchmark::State& state) {
    dorvex::testing::ctf_micrograph_spec spec;
    spec.side = 2048;
    spec.angpix = static_cast<double>(state.range(0)) / 10.0;
    spec.defocus_u = 21000;
    spec.defocus_v = 19000;
    spec.angle_degrees = 40;
    estimate_of(state, spec);
}

// A micrograph without a fit, whose verdict also searches beyond the
// defocus range: noise alone (no rings), and rings at 5.5 um, beyond the
// default range.
void estimate_ctf_without_fit(benchmark::State& state) {
    dorvex::testing::ctf_micrograph_spec spec;
    spec.side = 2048;
    spec.angpix = static_cast<double>(state.range(0)) / 10.0;
    spec.defocus_u = 55500;
    spec.defocus_v = 54500;
    spec.angle_degrees = 40;
    spec.snr = state.range(2) == 0 ? 0.0 : 1.0;
    estimate_of(state, spec);
}

// The second argument: 1, one thread; 2, two where there are two processors.
BENCHMARK(estimate_ctf_without_fit)
    ->Args({10, 2, 0})
    ->Args({20, 2, 0})
    ->Args({10, 2, 1})
    ->Args({20, 2, 1})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(estimate_ctf)
    ->Args({10, 1})
    ->Args({10, 2})
    ->Args({30, 1})
    ->Args({30, 2})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The estimate of a 4096 x 4096 film at 1 Å tilted by 30 degrees, from its
// tiles with their patches (argument 1: the local defocus, the tilt and the
// fit at the centre) or without (0), on two threads where there are two
// processors; the fading is measured either way.
void estimate_ctf_tilted(benchmark::State& state) {
    dorvex::testing::ctf_micrograph_spec spec;
    spec.side = 4096;
    spec.angpix = 1.0;
    spec.defocus_u = 21000;
    spec.defocus_v = 20000;
    spec.angle_degrees = 40;
    spec.tilt_degrees = 30;
    spec.tilt_axis_degrees = 60;
    spec.tilt_region = 512;
    const dorvex::testing::pixel_rows rows = dorvex::testing::ctf_micrograph(spec);
    dorvex::power_spectrum spectrum({spec.side, spec.side, 2 * static_cast<std::size_t>(spec.side)});
    dorvex::ctf_tile_power tiles(spectrum.tile());
    dorvex::ctf_tile_power patched(spectrum.tile(), spec.side, spec.side);
    // Both sinks from one pass: the spectrum hands its tiles to one.
    struct both final : dorvex::tile_power_sink {
        dorvex::ctf_tile_power* a;
        dorvex::ctf_tile_power* b;
        both(dorvex::ctf_tile_power* first, dorvex::ctf_tile_power* second) : a(first), b(second) {}
        [[nodiscard]] double measure_tile(std::span<const float> power) const override {
            return a->measure_tile(power);
        }
        void take_tile_power(std::span<const float> power, double measure) override {
            a->take_tile_power(power, measure);
            b->take_tile_power(power, measure);
        }
    } sink(&tiles, &patched);
    spectrum.set_tile_sink(&sink);
    std::vector<std::uint32_t> units(rows.front().size());
    for (std::int32_t y = 0; y < spec.side; ++y) {
        const auto& row = rows[static_cast<std::size_t>(y)];
        std::copy(row.begin(), row.end(), units.begin());
        spectrum.take_output_row({y, units, 1});
    }
    const dorvex::ctf_optics optics{spec.angpix, spec.voltage_kv, spec.cs_mm, spec.amp_contrast};
    const dorvex::ctf_tile_power& used = state.range(0) == 1 ? patched : tiles;
    for (auto _ : state) {
        benchmark::DoNotOptimize(dorvex::estimate_ctf(used, optics, dorvex::ctf_search{}));
    }
}
BENCHMARK(estimate_ctf_tilted)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
