// What the CTF estimate's steps share: the model's phase and the spectrum's
// geometry, the points of the spectrum and the profiles over its radius,
// and small numerical helpers. The steps, each in a unit of its own:
//   ctf_spectrum     the spectrum's preparation (tiles kept, radial trend,
//                    the points over it)
//   ctf_defocus_search  the 1D search (rotational average and sectors)
//   ctf_refinement   the 2D refinement of U, V and the angle
//   ctf_resolution   the fit's resolution and the curves
//   ctf_diagnostic   the diagnostic picture
//   ctf_estimate     the estimate that strings them together
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory_resource>
#include <numbers>
#include <span>
#include <utility>
#include <vector>

#include "ctf_estimate.hpp"

namespace dorvex::ctf {

inline constexpr double pi = std::numbers::pi;
inline constexpr double angstrom_per_um = 1.0e4;
inline constexpr double angstrom_per_mm = 1.0e7;
// The fit range ends at 2.1 pixels at the most, and where the rings come
// closer than 2 spectrum pixels.
inline constexpr double finest_pixels = 2.1;
inline constexpr double alias_period = 2.0;
// A fit needs this many spectrum pixels of radius.
inline constexpr int least_bins = 12;

// sin^2 x = (1 - cos 2x) / 2, to within 1e-6: the estimate's inner loop,
// quicker than the library's sine. cos 2x = cos(2 pi y) with y
// reduced to [0, 1/2], folded to z in [0, 1/4] (cos(2 pi z) to degree 10
// of its series).
inline double sin_squared(double x) noexcept {
    double y = x / pi;  // 2x / (2 pi)
    y = std::abs(y - std::nearbyint(y));
    // The fold as a minimum (0.5 - y is exact above 0.25, and not below y
    // under it): no branch, so loops of it vectorise.
    const double sign = y > 0.25 ? -1.0 : 1.0;
    const double z = 2.0 * pi * std::min(y, 0.5 - y);
    const double z2 = z * z;
    const double cosine =
        1.0 + z2 * (-1.0 / 2 + z2 * (1.0 / 24 + z2 * (-1.0 / 720 + z2 * (1.0 / 40320 + z2 * (-1.0 / 3628800)))));
    return 0.5 * (1.0 - sign * cosine);
}

// The phase of the CTF for one set of optics: chi = k1 g^2 df - k2 g^4 + k3.
struct phase_model {
    double k1 = 0.0;  // pi lambda
    double k2 = 0.0;  // pi lambda^3 Cs / 2
    double k3 = 0.0;  // asin Q

    [[nodiscard]] double chi(double g2, double defocus) const noexcept { return k1 * g2 * defocus - k2 * g2 * g2 + k3; }
    [[nodiscard]] double ctf2(double g2, double defocus) const noexcept { return sin_squared(chi(g2, defocus)); }
    // d chi / d g at g.
    [[nodiscard]] double slope(double g, double defocus) const noexcept {
        return 2.0 * k1 * defocus * g - 4.0 * k2 * g * g * g;
    }
};

[[nodiscard]] phase_model phase_of(const ctf_optics& optics);

// The spectrum's geometry: a radius of r spectrum pixels is the frequency
// r / scale (1/Å), scale = T * pixel size.
struct spectrum_frame {
    std::int32_t side = 0;
    double scale = 0.0;
    phase_model phase;

    // The radius beyond which the rings of `defocus` come closer than 2
    // spectrum pixels, or `limit` when they do not before it.
    [[nodiscard]] double alias_radius(double defocus, double limit) const noexcept {
        constexpr double step = 0.25;
        for (double r = step; r < limit; r += step) {
            if (std::abs(phase.slope(r / scale, defocus)) / scale * alias_period >= pi) {
                return r;
            }
        }
        return limit;
    }
    // The rings' period (spectrum pixels) at radius r.
    [[nodiscard]] double period(double r, double defocus) const noexcept {
        const double slope = std::abs(phase.slope(r / scale, defocus)) / scale;
        return slope > 0.0 ? pi / slope : static_cast<double>(side);
    }
    [[nodiscard]] double g2(double r) const noexcept { return r * r / (scale * scale); }
};

// Solves a x = b by Gaussian elimination with partial pivoting; false when
// a is singular.
template <std::size_t N>
bool solve(std::array<std::array<double, N>, N> a, std::array<double, N> b, std::array<double, N>& x) {
    for (std::size_t col = 0; col < N; ++col) {
        std::size_t pivot = col;
        for (std::size_t row = col + 1; row < N; ++row) {
            if (std::abs(a[row][col]) > std::abs(a[pivot][col])) {
                pivot = row;
            }
        }
        if (!(std::abs(a[pivot][col]) > 1e-300)) {
            return false;
        }
        std::swap(a[col], a[pivot]);
        std::swap(b[col], b[pivot]);
        for (std::size_t row = col + 1; row < N; ++row) {
            const double factor = a[row][col] / a[col][col];
            for (std::size_t k = col; k < N; ++k) {
                a[row][k] -= factor * a[col][k];
            }
            b[row] -= factor * b[col];
        }
    }
    for (std::size_t col = N; col-- > 0;) {
        double sum = b[col];
        for (std::size_t k = col + 1; k < N; ++k) {
            sum -= a[col][k] * x[k];
        }
        x[col] = sum / a[col][col];
    }
    return true;
}

// A profile over the radius in whole spectrum pixels: mean and spread.
struct radial_profile {
    std::vector<double> sum;
    std::vector<double> squares;
    std::vector<double> count;

    explicit radial_profile(std::size_t bins) : sum(bins), squares(bins), count(bins) {}
    void add(int bin, double value) {
        if (bin < 0 || static_cast<std::size_t>(bin) >= sum.size()) {
            return;
        }
        const auto b = static_cast<std::size_t>(bin);
        sum[b] += value;
        squares[b] += value * value;
        count[b] += 1.0;
    }
    [[nodiscard]] std::vector<double> means() const;
    [[nodiscard]] double spread(std::size_t b) const;
};

// One frequency of the half spectrum.
struct spectrum_point {
    double r = 0.0;     // radius, spectrum pixels
    double g2 = 0.0;    // frequency squared, 1/Å^2
    double cos2 = 0.0;  // cos and sin of twice its direction
    double sin2 = 0.0;
    double value = 0.0;  // amplitude over the radial trend
};

// The points of the two halves of the rows, each in memory of its own,
// visited upper half first.
struct spectrum_points {
    std::pmr::vector<spectrum_point> upper;
    std::pmr::vector<spectrum_point> lower;

    template <typename Visit>
    void each(Visit&& visit) const {
        for (const spectrum_point& p : upper) {
            visit(p);
        }
        for (const spectrum_point& p : lower) {
            visit(p);
        }
    }
    [[nodiscard]] std::size_t size() const noexcept { return upper.size() + lower.size(); }
};

// df(alpha) = mean + c cos 2 alpha + s sin 2 alpha.
struct astigmatic_defocus {
    double mean = 0.0;
    double c = 0.0;
    double s = 0.0;

    [[nodiscard]] double at(double cos2, double sin2) const noexcept { return mean + c * cos2 + s * sin2; }
    [[nodiscard]] double half_astigmatism() const noexcept { return std::hypot(c, s); }
};

// The point's frequency as (u, v) cycles per tile, v signed.
struct half_spectrum_walk {
    std::int32_t side;
    // Rows `from` to before `to` (all when not given).
    template <typename Visit>
    void operator()(std::span<const double> half_power, Visit&& visit, std::int32_t from = 0,
                    std::int32_t to = -1) const {
        const std::int32_t half = side / 2;
        const auto stride = static_cast<std::size_t>(half) + 1;
        for (std::int32_t row = from; row < (to < 0 ? side : to); ++row) {
            const std::int32_t v = row <= half ? row : row - side;
            for (std::int32_t u = 0; u <= half; ++u) {
                // The column u = 0 holds each frequency twice (v and -v):
                // once is enough.
                if ((u == 0 && v <= 0) || (u == half && v < 0)) {
                    continue;
                }
                visit(u, v, half_power[static_cast<std::size_t>(row) * stride + static_cast<std::size_t>(u)]);
            }
        }
    }
};

// An angle in radians as degrees from 0 to below 180.
[[nodiscard]] double degrees_in_half_turn(double radians);

// Runs `first` on this thread and `second` on a thread of its own when
// `two` (one after the other otherwise, or when no thread can be started),
// and returns once both are done, rethrowing a failure of either. Each
// writes only to places of its own, so the results are the same either way.
void side_by_side(bool two, const std::function<void()>& first, const std::function<void()>& second);

}  // namespace dorvex::ctf
