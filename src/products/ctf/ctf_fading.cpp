#include "ctf_fading.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <vector>

namespace dorvex::ctf {
namespace {

// A band needs this many bins, and the measure two bands.
constexpr int least_band_bins = 8;
constexpr int band_bins = 20;
constexpr int most_bands = 10;
// The grids: the fading B_d g^2 at the range's end from the least to the
// most, in equal ratios, and the direction in steps of this many degrees;
// then each finer.
constexpr double least_fading_exponent = 0.02;
constexpr double most_fading_exponent = 50.0;
constexpr int coarse_exponents = 40;
constexpr double coarse_angle_step = 3.0;
constexpr int fine_steps = 12;

struct band {
    int from = 0;  // bins from to before to
    int to = 0;
    double g2 = 0.0;  // the band's mean frequency squared
};

// The amplitude of `rings` in y over the bins of `b`: the coefficient of
// rings in a least-squares fit of a + b x + c rings.
double ring_amplitude(const std::vector<double>& y, const std::vector<double>& count, const std::vector<double>& rings,
                      const band& b) {
    std::array<std::array<double, 3>, 3> normal{};
    std::array<double, 3> right{};
    const double middle = 0.5 * (b.from + b.to - 1);
    int used = 0;
    for (int bin = b.from; bin < b.to; ++bin) {
        const auto k = static_cast<std::size_t>(bin);
        if (!(count[k] > 0.0)) {
            continue;
        }
        const std::array<double, 3> basis{1.0, bin - middle, rings[k]};
        for (std::size_t i = 0; i < 3; ++i) {
            for (std::size_t j = 0; j < 3; ++j) {
                normal[i][j] += basis[i] * basis[j];
            }
            right[i] += basis[i] * y[k];
        }
        ++used;
    }
    std::array<double, 3> x{};
    if (used < least_band_bins || !solve(normal, right, x)) {
        return 0.0;
    }
    return x[2];
}

}  // namespace

fading_measure measure_fading(const spectrum_frame& frame, const spectrum_points& points, std::size_t bins, int first,
                              int last, int holds, const astigmatic_defocus& best) {
    fading_measure measure;
    last = std::min(last, static_cast<int>(bins) - 1);
    const int span = last - first + 1;
    if (span < 2 * least_band_bins) {
        return measure;
    }
    // Each sector's power (the points' amplitudes squared: power, unlike
    // amplitude, is signal plus noise, so that its rings' strength follows
    // the envelope squared whatever the noise) along lines of equal phase
    // of the fit, mapped to the radius at which the mean defocus has that
    // phase.
    const double k1m = frame.phase.k1 * best.mean;
    const double k2 = frame.phase.k2;
    std::vector<radial_profile> sectors(static_cast<std::size_t>(fading_sectors), radial_profile(bins));
    points.each([&](const spectrum_point& p) {
        const double target_phase = frame.phase.k1 * p.g2 * best.at(p.cos2, p.sin2) - k2 * p.g2 * p.g2;
        const double discriminant = k1m * k1m - 4.0 * k2 * target_phase;
        const double g2 = discriminant > 0.0 ? 2.0 * target_phase / (k1m + std::sqrt(discriminant))
                                             : k1m / (2.0 * std::max(k2, 1e-300));
        const double r = std::sqrt(std::max(0.0, g2)) * frame.scale;
        const double angle = 0.5 * std::atan2(p.sin2, p.cos2);  // -90 to 90 degrees
        auto sector = static_cast<int>(std::floor((angle + pi / 2.0) / (pi / fading_sectors)));
        sector = (sector % fading_sectors + fading_sectors) % fading_sectors;
        sectors[static_cast<std::size_t>(sector)].add(static_cast<int>(std::lround(r)), p.value * p.value);
    });
    std::vector<double> rings(bins);
    for (int b = first; b <= last; ++b) {
        rings[static_cast<std::size_t>(b)] = frame.phase.ctf2(frame.g2(b), best.mean);
    }
    const int band_count = std::clamp(span / band_bins, 2, most_bands);
    std::vector<band> bands(static_cast<std::size_t>(band_count));
    for (int j = 0; j < band_count; ++j) {
        band& b = bands[static_cast<std::size_t>(j)];
        b.from = first + span * j / band_count;
        b.to = first + span * (j + 1) / band_count;
        for (int bin = b.from; bin < b.to; ++bin) {
            b.g2 += frame.g2(bin) / (b.to - b.from);
        }
    }
    // amplitude[k][j]: sector k's rings in band j.
    const auto nk = static_cast<std::size_t>(fading_sectors);
    const auto nj = static_cast<std::size_t>(band_count);
    std::vector<double> amplitude(nk * nj);
    for (std::size_t k = 0; k < nk; ++k) {
        const std::vector<double> mean = sectors[k].means();
        for (std::size_t j = 0; j < nj; ++j) {
            amplitude[k * nj + j] = ring_amplitude(mean, sectors[k].count, rings, bands[j]);
        }
    }
    // cos^2 of each sector's direction less d: (1 + cos 2alpha cos 2d + sin 2alpha sin 2d) / 2.
    std::vector<double> cos2(nk);
    std::vector<double> sin2(nk);
    for (std::size_t k = 0; k < nk; ++k) {
        const double alpha = -pi / 2.0 + (static_cast<double>(k) + 0.5) * pi / fading_sectors;
        cos2[k] = std::cos(2.0 * alpha);
        sin2[k] = std::sin(2.0 * alpha);
    }
    // The residual of the best band amplitudes for d (radians) and B_d.
    std::vector<double> envelope(nk);
    const auto residual = [&](double d, double b_factor) {
        const double c = std::cos(2.0 * d);
        const double s = std::sin(2.0 * d);
        double total = 0.0;
        for (std::size_t j = 0; j < nj; ++j) {
            double cross = 0.0;
            double squares = 0.0;
            for (std::size_t k = 0; k < nk; ++k) {
                const double along = 0.5 * (1.0 + cos2[k] * c + sin2[k] * s);
                envelope[k] = std::exp(-2.0 * b_factor * bands[j].g2 * along);
                cross += amplitude[k * nj + j] * envelope[k];
                squares += envelope[k] * envelope[k];
            }
            const double a = cross / squares;
            for (std::size_t k = 0; k < nk; ++k) {
                const double miss = amplitude[k * nj + j] - a * envelope[k];
                total += miss * miss;
            }
        }
        return total;
    };
    const double b_least = least_fading_exponent / bands.back().g2;
    const double b_ratio = std::pow(most_fading_exponent / least_fading_exponent, 1.0 / (coarse_exponents - 1));
    double best_d = 0.0;
    double best_b = 0.0;
    double least = residual(0.0, 0.0);  // no fading: any d
    for (double degrees = 0.0; degrees < 180.0; degrees += coarse_angle_step) {
        for (int e = 0; e < coarse_exponents; ++e) {
            const double d = degrees * pi / 180.0;
            const double b_factor = b_least * std::pow(b_ratio, e);
            const double value = residual(d, b_factor);
            if (value < least) {
                least = value;
                best_d = d;
                best_b = b_factor;
            }
        }
    }
    if (best_b > 0.0) {
        // Finer, around the best.
        const double d0 = best_d;
        const double b0 = best_b;
        const double angle_step = coarse_angle_step * pi / 180.0 / fine_steps;
        for (int i = -fine_steps; i <= fine_steps; ++i) {
            for (int e = -fine_steps; e <= fine_steps; ++e) {
                const double d = d0 + i * angle_step;
                const double b_factor = b0 * std::pow(b_ratio, static_cast<double>(e) / fine_steps);
                if (!(b_factor > 0.0)) {
                    continue;
                }
                const double value = residual(d, b_factor);
                if (value < least) {
                    least = value;
                    best_d = d;
                    best_b = b_factor;
                }
            }
        }
    }
    measure.measured = true;
    measure.angle_degrees = degrees_in_half_turn(best_d);
    measure.b_factor = best_b;
    measure.fading = 1.0 - std::exp(-best_b * frame.g2(std::max(holds, first)));
    return measure;
}

}  // namespace dorvex::ctf
