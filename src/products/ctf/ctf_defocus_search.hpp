// The CTF estimate's 1D search: the defocus that best explains the rings of
// a radial profile (the rotational average for the mean defocus, the
// sectors' averages for the astigmatism to start the 2D refinement from).
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <utility>

#include "ctf_model.hpp"

namespace dorvex::ctf {

// The 1D search steps the phase at the fit range's end by at most this.
inline constexpr double search_phase_step = 0.25;
// Sectors of the half plane for the astigmatism to start from, and how far
// from the mean defocus their searches go.
inline constexpr int sector_count = 18;
inline constexpr double sector_reach_angstrom = 3000.0;

// A least-squares fit of y over the bins first to last by a smooth
// background (a cubic in x) plus a smooth envelope (a quadratic in x) times
// the rings, x running from 0 at `first` to 1 at `last`.
struct ring_fit {
    double score = -1.0;  // 1 - RSS / RSS of the background alone; < 0 for inverted rings
    std::array<double, 7> coef{};
    int first = 0;
    int last = 0;

    [[nodiscard]] double x(double bin) const noexcept {
        return (bin - first) / static_cast<double>(std::max(1, last - first));
    }
    [[nodiscard]] double background(double bin) const noexcept {
        const double t = x(bin);
        return coef[0] + t * (coef[1] + t * (coef[2] + t * coef[3]));
    }
    [[nodiscard]] double envelope(double bin) const noexcept {
        const double t = x(bin);
        return coef[4] + t * (coef[5] + t * coef[6]);
    }
};

// The fit of `y` by `rings` (CTF^2 in each bin) over the bins first to
// last; a score of -1 when there are fewer than least_bins of them.
[[nodiscard]] ring_fit fit_rings(std::span<const double> y, std::span<const double> rings, int first, int last);

// The best defocus of a radial profile between `low` and `high` (Å), on a
// grid of `step` and then by golden section around the best grid point.
struct profile_search {
    const spectrum_frame& frame;
    std::span<const double> profile;
    int first = 0;
    double high_radius = 0.0;  // the fit range's end, before aliasing

    [[nodiscard]] ring_fit fit_at(double defocus) const;
    [[nodiscard]] std::pair<double, ring_fit> best(double low, double high, double step) const;
};

// The astigmatism to start from: each of sector_count sectors' own search
// within sector_reach_angstrom (or a quarter of it) of `mean_defocus`, not
// below half of `defocus_min`, and df(alpha) fitted through their defoci
// weighted by their scores. Empty when fewer than a third of the sectors
// have rings.
struct sector_start {
    bool found = false;
    astigmatic_defocus defocus;
};
[[nodiscard]] sector_start search_sectors(const spectrum_frame& frame, const spectrum_points& points, std::size_t bins,
                                          int first, double high_radius, double mean_defocus, double defocus_min,
                                          double step, bool two);

}  // namespace dorvex::ctf
