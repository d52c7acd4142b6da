/*
 * Finds a defocus by trying values against a radial profile: each trial turns the defocus into
 * expected rings, fits them by linear least squares together with a smooth background, and scores
 * how much the rings add. profile_search scans a grid of such trials and then narrows around the
 * best one. search_sectors runs the same search on the profile of each angular sector and fits the
 * astigmatism through the resulting defoci, so the mean defocus has to be known first.
 */
#include "ctf_defocus_search.hpp"

#include <cmath>
#include <vector>

namespace dorvex::ctf {

// Builds the 7 x 7 normal equations over the bins and solves them. first and last are stored
// before anything else because x() and envelope() scale by them.
ring_fit fit_rings(std::span<const double> y, std::span<const double> rings, int first, int last) {
    ring_fit fit;
    fit.first = first;
    fit.last = last;
    if (last - first + 1 < least_bins) {
        return fit;
    }
    constexpr std::size_t n = 7;
    std::array<std::array<double, n>, n> normal{};
    std::array<double, n> right{};
    std::array<double, n> basis{};
    const auto fill = [&](int bin) {
        const double t = fit.x(bin);
        const double s = rings[static_cast<std::size_t>(bin)];
        basis = {1.0, t, t * t, t * t * t, s, s * t, s * t * t};
    };
    for (int bin = first; bin <= last; ++bin) {
        fill(bin);
        const double value = y[static_cast<std::size_t>(bin)];
        for (std::size_t i = 0; i < n; ++i) {
            for (std::size_t j = 0; j < n; ++j) {
                normal[i][j] += basis[i] * basis[j];
            }
            right[i] += basis[i] * value;
        }
    }
    // The first four basis functions are the background alone, so the leading 4 x 4 block already
    // holds its normal equations. It is copied before the ridge below alters the diagonal.
    constexpr std::size_t m = 4;
    std::array<std::array<double, m>, m> normal_background{};
    std::array<double, m> right_background{};
    for (std::size_t i = 0; i < m; ++i) {
        for (std::size_t j = 0; j < m; ++j) {
            normal_background[i][j] = normal[i][j];
        }
        right_background[i] = right[i];
    }
    // A small ridge keeps nearly dependent bases (rings too wide to tell
    // from the background) solvable.
    for (std::size_t i = 0; i < n; ++i) {
        normal[i][i] *= 1.0 + 1e-9;
    }
    std::array<double, m> background{};
    if (!solve(normal, right, fit.coef) || !solve(normal_background, right_background, background)) {
        return fit;
    }
    double rss = 0.0;
    double rss_background = 0.0;
    double envelope_sum = 0.0;
    for (int bin = first; bin <= last; ++bin) {
        fill(bin);
        const double value = y[static_cast<std::size_t>(bin)];
        double model = 0.0;
        for (std::size_t i = 0; i < n; ++i) {
            model += fit.coef[i] * basis[i];
        }
        double model_background = 0.0;
        for (std::size_t i = 0; i < m; ++i) {
            model_background += background[i] * basis[i];
        }
        rss += (value - model) * (value - model);
        rss_background += (value - model_background) * (value - model_background);
        envelope_sum += fit.envelope(bin);
    }
    // An RSS of 2 against 8 for the background alone scores 0.75. A background that leaves no
    // residual scores 0 and avoids the division.
    fit.score = rss_background > 0.0 ? 1.0 - rss / rss_background : 0.0;
    // An envelope that sums to zero or less means the rings match only upside down; a score of 0.6
    // becomes -0.6, which callers can reject by its sign.
    if (envelope_sum <= 0.0) {
        fit.score = -std::abs(fit.score);
    }
    return fit;
}

// The last bin depends on the defocus, so two trials may be scored over different numbers of bins.
// Bins outside the fitted range keep a ring value of 0 and are not read by the fit.
ring_fit profile_search::fit_at(double defocus) const {
    const int last = static_cast<int>(std::floor(frame.alias_radius(defocus, high_radius)));
    std::vector<double> rings(profile.size());
    for (int b = first; b <= last && static_cast<std::size_t>(b) < rings.size(); ++b) {
        rings[static_cast<std::size_t>(b)] = frame.phase.ctf2(frame.g2(b), defocus);
    }
    return fit_rings(profile, rings, first, std::min(last, static_cast<int>(profile.size()) - 1));
}

std::pair<double, ring_fit> profile_search::best(double low, double high, double step) const {
    double best_defocus = low;
    ring_fit best_fit;
    // The half step of slack keeps `high` on the grid despite rounding in the repeated addition:
    // 5000 to 5300 by 100 tries 5300 as well. Equal scores keep the lower defocus.
    for (double defocus = low; defocus <= high + 0.5 * step; defocus += step) {
        ring_fit fit = fit_at(defocus);
        if (fit.score > best_fit.score) {
            best_fit = fit;
            best_defocus = defocus;
        }
    }
    // Golden section within a step either side.
    const double ratio = (std::sqrt(5.0) - 1.0) / 2.0;
    double a = best_defocus - step;
    double b = best_defocus + step;
    // Each round keeps about 0.618 of the bracket, so 16 rounds shrink its two steps to roughly a
    // thousandth of a step.
    constexpr int rounds = 16;
    for (int round = 0; round < rounds; ++round) {
        const double x1 = b - ratio * (b - a);
        const double x2 = a + ratio * (b - a);
        if (fit_at(x1).score > fit_at(x2).score) {
            b = x2;
        } else {
            a = x1;
        }
    }
    const double middle = 0.5 * (a + b);
    // The grid's best is kept unless the refined point scores higher, so narrowing can't return a
    // worse fit.
    ring_fit middle_fit = fit_at(middle);
    if (middle_fit.score > best_fit.score) {
        return {middle, middle_fit};
    }
    return {best_defocus, best_fit};
}

sector_start search_sectors(const spectrum_frame& frame, const spectrum_points& points, std::size_t bins, int first,
                            double high_radius, double mean_defocus, double defocus_min, double step, bool two) {
    std::vector<radial_profile> sectors(static_cast<std::size_t>(sector_count), radial_profile(bins));
    points.each([&sectors](const spectrum_point& p) {
        const double angle = 0.5 * std::atan2(p.sin2, p.cos2);  // -90 to 90 degrees
        // Sectors are 10 degrees wide: 4 degrees gives floor(94 / 10), sector 9. Exactly 90
        // degrees gives 18, which wraps to sector 0, since -90 and 90 degrees are the same line.
        auto sector = static_cast<int>(std::floor((angle + pi / 2.0) / (pi / sector_count)));
        sector = (sector % sector_count + sector_count) % sector_count;
        sectors[static_cast<std::size_t>(sector)].add(static_cast<int>(std::lround(p.r)), p.value);
    });
    // Each sector's search on its own, half of them on each side; their
    // defoci then fitted in the sectors' order.
    std::vector<std::pair<double, ring_fit>> sector_fits(static_cast<std::size_t>(sector_count));
    const auto search = [&](int from, int to) {
        for (int k = from; k < to; ++k) {
            const std::vector<double> sector_profile = sectors[static_cast<std::size_t>(k)].means();
            const profile_search sector_search{frame, sector_profile, first, high_radius};
            // A mean of 20000 gives a reach of 5000, one of 8000 the fixed 3000.
            const double reach = std::max(sector_reach_angstrom, 0.25 * mean_defocus);
            sector_fits[static_cast<std::size_t>(k)] =
                sector_search.best(std::max(0.5 * defocus_min, mean_defocus - reach), mean_defocus + reach, step);
        }
    };
    // Each side writes only its own elements of the presized sector_fits, so they need no lock.
    side_by_side(
        two, [&] { search(0, sector_count / 2); }, [&] { search(sector_count / 2, sector_count); });
    std::array<std::array<double, 3>, 3> normal{};
    std::array<double, 3> right{};
    int sectors_fitted = 0;
    for (int k = 0; k < sector_count; ++k) {
        const auto& [defocus, fit] = sector_fits[static_cast<std::size_t>(k)];
        // Written as a negation so that a NaN score is skipped too.
        if (!(fit.score > 0.0)) {
            continue;
        }
        // The sector's centre: sector 9 stands for 5 degrees.
        const double angle = -pi / 2.0 + (k + 0.5) * pi / sector_count;
        const std::array<double, 3> basis{1.0, std::cos(2.0 * angle), std::sin(2.0 * angle)};
        for (std::size_t i = 0; i < 3; ++i) {
            for (std::size_t j = 0; j < 3; ++j) {
                normal[i][j] += fit.score * basis[i] * basis[j];
            }
            right[i] += fit.score * basis[i] * defocus;
        }
        ++sectors_fitted;
    }
    std::array<double, 3> sector_defocus{};
    sector_start start;
    // With 18 sectors at least 6 must have fitted. `defocus` means something only when `found` is
    // true.
    start.found = sectors_fitted >= sector_count / 3 && solve(normal, right, sector_defocus);
    start.defocus = {sector_defocus[0], sector_defocus[1], sector_defocus[2]};
    return start;
}

}  // namespace dorvex::ctf
