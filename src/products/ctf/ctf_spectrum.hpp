// The CTF estimate's first step, the spectrum's preparation: the tiles'
// powers kept by their variance (ctf_tile_power, in ctf_estimate.hpp), the
// amplitude's smooth radial trend, and every point of the fit range as its
// amplitude over that trend.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "ctf_model.hpp"

namespace dorvex::ctf {

// The radial trend the amplitudes are divided by: a least-squares
// polynomial in log r fitted to log(profile) over the bins first to last.
// In log r a background that falls as a power of the frequency is a line,
// and the steep fall of film's low frequencies a gentle curve; degree 5 bends
// with that but not with the rings.
inline constexpr std::size_t trend_terms = 6;

struct radial_trend {
    std::array<double, trend_terms> coef{};
    int first = 1;
    int last = 2;

    [[nodiscard]] double t(double r) const noexcept {
        const double clamped = std::clamp(r, static_cast<double>(first), static_cast<double>(last));
        return std::log(clamped / first) / std::log(static_cast<double>(last) / first);
    }
    [[nodiscard]] double at(double r) const noexcept {
        const double x = t(r);
        double value = 0.0;
        for (std::size_t k = trend_terms; k-- > 0;) {
            value = value * x + coef[k];
        }
        return std::exp(value);
    }
};

// The trend of `profile` over the bins first to last; false when fewer than
// least_bins of them are above 0 or the fit is singular.
[[nodiscard]] bool fit_trend(std::span<const double> profile, int first, int last, radial_trend& trend);

// The trend of the rotational average of the amplitude (the square root of
// the half spectrum `half_power` of a `side` tile) over the radii first to
// last; false for a flat spectrum.
[[nodiscard]] bool amplitude_trend(std::int32_t side, std::span<const double> half_power, int first, int last,
                                   radial_trend& trend);

// Every point of radius first - 1 to last + 1 with its amplitude over the
// trend, the two halves of the rows side by side when `two`, each into
// room reserved in its vector's memory.
void make_points(const spectrum_frame& frame, std::span<const double> half_power, const radial_trend& trend, int first,
                 int last, bool two, spectrum_points& points);

// The points' values averaged over the radius, in `bins` whole pixels.
[[nodiscard]] radial_profile rotational_average(const spectrum_points& points, std::size_t bins);

}  // namespace dorvex::ctf
