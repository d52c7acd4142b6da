/*
 * Finds how far out the fitted rings still match the spectrum, and fills the curves for plotting
 * on the way. Each point is moved to the radius where the mean defocus has the phase the point has
 * under the astigmatic fit, which lines the rings up for averaging. The averaged profile is then
 * correlated with CTF^2 in a window sliding over the radius.
 */
#include "ctf_resolution.hpp"

#include <cmath>
#include <vector>

#include "ctf_defocus_search.hpp"

namespace dorvex::ctf {

fit_resolution resolve_fit(const spectrum_frame& frame, const spectrum_points& points, std::size_t bins, int first,
                           int end, const astigmatic_defocus& best, double defocus_u, ctf_curves& curves) {
    const double k1m = frame.phase.k1 * best.mean;
    const double k2 = frame.phase.k2;
    radial_profile equiphase(bins);
    points.each([&](const spectrum_point& p) {
        const double target_phase = frame.phase.k1 * p.g2 * best.at(p.cos2, p.sin2) - k2 * p.g2 * p.g2;
        const double discriminant = k1m * k1m - 4.0 * k2 * target_phase;
        // The smaller root of k2 x^2 - k1m x + target_phase = 0, in a form that loses no digits to
        // cancellation and still works for k2 = 0, where it is target_phase / k1m. Without two
        // distinct roots, the turning point of the phase is used.
        const double g2 = discriminant > 0.0 ? 2.0 * target_phase / (k1m + std::sqrt(discriminant))
                                             : k1m / (2.0 * std::max(k2, 1e-300));
        const double r = std::sqrt(std::max(0.0, g2)) * frame.scale;
        equiphase.add(static_cast<int>(std::lround(r)), p.value);
    });
    const std::vector<double> phase_profile = equiphase.means();
    const int last = std::min(end, static_cast<int>(std::floor(frame.alias_radius(defocus_u, end))));
    std::vector<double> rings(bins);
    for (int b = first; b <= end; ++b) {
        rings[static_cast<std::size_t>(b)] = frame.phase.ctf2(frame.g2(b), best.mean);
    }
    const ring_fit shown = fit_rings(phase_profile, rings, first, last);
    int holds = first;
    bool broken = false;
    for (int b = first; b <= last; ++b) {
        // One ring period to each side, at least 3 bins: a period of 7.2 gives 8 and a window of
        // 17 bins, cut short at the ends of the range.
        const int reach = std::max(3, static_cast<int>(std::ceil(frame.period(b, best.mean))));
        const int from = std::max(first, b - reach);
        const int to = std::min(last, b + reach);
        double sx = 0.0;
        double sy = 0.0;
        double sxx = 0.0;
        double syy = 0.0;
        double sxy = 0.0;
        for (int k = from; k <= to; ++k) {
            const double x = phase_profile[static_cast<std::size_t>(k)];
            const double y = rings[static_cast<std::size_t>(k)];
            sx += x;
            sy += y;
            sxx += x * x;
            syy += y * y;
            sxy += x * y;
        }
        const double n = to - from + 1;
        const double vx = sxx - sx * sx / n;
        const double vy = syy - sy * sy / n;
        const double correlation = vx > 0.0 && vy > 0.0 ? (sxy - sx * sy / n) / std::sqrt(vx * vy) : 0.0;
        curves.frequency.push_back(b / frame.scale);
        curves.spectrum.push_back(phase_profile[static_cast<std::size_t>(b)] - shown.background(b));
        curves.fit.push_back(shown.envelope(b) * rings[static_cast<std::size_t>(b)]);
        curves.correlation.push_back(correlation);
        // The first radius that fails settles the answer: later ones that correlate again do not
        // extend it, though their curves are still filled. If the very first fails, holds stays at
        // first.
        if (!broken && correlation >= resolution_correlation) {
            holds = b;
        } else {
            broken = true;
        }
    }
    return {holds, last};
}

}  // namespace dorvex::ctf
