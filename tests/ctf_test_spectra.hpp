// What the CTF estimate's tests share: synthetic micrographs
// (support/ctf_micrograph) run row by row through the power spectrum with
// the estimate's tiles kept, and spectra made straight from the model for
// the steps' own tests.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "ctf/ctf_estimate.hpp"
#include "ctf/ctf_model.hpp"
#include "ctf_micrograph.hpp"
#include "power_spectrum.hpp"

namespace dorvex::testing {

// Rows run through the spectrum, with the estimate's tiles kept by their
// variance.
struct spectrum_run {
    std::unique_ptr<dorvex::power_spectrum> spectrum;
    std::unique_ptr<dorvex::ctf_tile_power> tiles;
};

inline spectrum_run run_rows(const pixel_rows& rows, bool with_sink = true) {
    const auto nx = static_cast<std::int32_t>(rows.front().size());
    const auto ny = static_cast<std::int32_t>(rows.size());
    spectrum_run run;
    run.spectrum =
        std::make_unique<dorvex::power_spectrum>(dorvex::output_geometry{nx, ny, 2 * static_cast<std::size_t>(nx)});
    if (with_sink) {
        run.tiles = std::make_unique<dorvex::ctf_tile_power>(run.spectrum->tile(), nx, ny);
        run.spectrum->set_tile_sink(run.tiles.get());
    }
    std::vector<std::uint32_t> units(static_cast<std::size_t>(nx));
    for (std::int32_t y = 0; y < ny; ++y) {
        std::copy(rows[static_cast<std::size_t>(y)].begin(), rows[static_cast<std::size_t>(y)].end(), units.begin());
        run.spectrum->take_output_row({y, units, 1});
    }
    return run;
}

inline dorvex::ctf_optics optics_of(const ctf_micrograph_spec& spec) {
    return {spec.angpix, spec.voltage_kv, spec.cs_mm, spec.amp_contrast};
}

// The difference of two directions of an axis, 0 to 90 degrees.
inline double axis_difference(double a, double b) {
    const double d = std::fmod(std::abs(a - b), 180.0);
    return std::min(d, 180.0 - d);
}

// The points of a `side` tile's spectrum from radius `first` to `last` made
// from the model: 1 + CTF^2 of `defocus`, up to radius `rings_end` (beyond
// it no rings), plus uniform noise of `noise` either side, in the
// estimate's own order and form.
inline dorvex::ctf::spectrum_points model_points(const dorvex::ctf::spectrum_frame& frame,
                                                 const dorvex::ctf::astigmatic_defocus& defocus, int first, int last,
                                                 double rings_end, double noise = 0.0, std::uint32_t seed = 1) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> spread(-noise, noise);
    dorvex::ctf::spectrum_points points;
    const std::int32_t half = frame.side / 2;
    for (std::int32_t row = 0; row < frame.side; ++row) {
        const std::int32_t v = row <= half ? row : row - frame.side;
        for (std::int32_t u = 0; u <= half; ++u) {
            if ((u == 0 && v <= 0) || (u == half && v < 0)) {
                continue;
            }
            const double r = std::hypot(u, v);
            if (r < first - 1 || r > last + 1) {
                continue;
            }
            const double r2 = r * r;
            dorvex::ctf::spectrum_point p{r, frame.g2(r), (u * u - v * v) / r2, 2.0 * u * v / r2, 0.0};
            const double rings = r <= rings_end ? frame.phase.ctf2(p.g2, defocus.at(p.cos2, p.sin2)) : 0.5;
            p.value = 1.0 + rings + spread(random);
            (row < half ? points.upper : points.lower).push_back(p);
        }
    }
    return points;
}

}  // namespace dorvex::testing
