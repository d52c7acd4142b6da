/*
 * Fits the mean defocus and the two astigmatism terms by maximising the correlation of CTF^2 with
 * the spectrum less its background. refine_defocus copies the points in the fit range into two
 * correlation targets, a thinned one and a full one. It climbs the thinned one from up to two
 * starts, then the full one from the better result. Evaluating a target changes nothing in it, so
 * both starts can read the thinned one at the same time, but all points must be added before the
 * first search.
 */
#include "ctf_refinement.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <iterator>

namespace dorvex::ctf {
namespace {

// The points' phases as a_i df + b_i (see correlation_target), in arrays.
struct ring_inputs {
    // With a = k1 g^2 and its products with cos and sin of twice the direction, the phase is
    // linear in mean, c and s. The pointers are borrowed from a correlation_target, offset to the
    // block in hand.
    const double* a;
    const double* a_cos;
    const double* a_sin;
    const double* b;
};

// CTF^2 of `count` points at `defocus`, each on its own: the loop
// vectorises, and every vector width gives the same bits.
inline void rings_of(const ring_inputs& in, const astigmatic_defocus& defocus, std::size_t count,
                     double* rings) noexcept {
    for (std::size_t i = 0; i < count; ++i) {
        rings[i] = sin_squared(in.a[i] * defocus.mean + in.a_cos[i] * defocus.c + in.a_sin[i] * defocus.s + in.b[i]);
    }
}

// The same in AVX2's vectors where the processor has them (its rounding
// instruction for nearbyint; no FMA, which would round differently).
[[gnu::target("avx2")]] void rings_of_avx2(const ring_inputs& in, const astigmatic_defocus& defocus, std::size_t count,
                                           double* rings) noexcept {
    // The loop becomes AVX2 code by being inlined into this function, where the target attribute
    // holds.
    rings_of(in, defocus, count, rings);
}

// Asked once at start-up; rings_of_avx2 must not run without it, as a processor lacking AVX2 would
// stop on an illegal instruction.
const bool has_avx2 = __builtin_cpu_supports("avx2") != 0;

}  // namespace

correlation_target::correlation_target(std::size_t room) {
    a_.reserve(room);
    a_cos_.reserve(room);
    a_sin_.reserve(room);
    b_.reserve(room);
    data_.reserve(room);
}

// Whatever does not depend on the defocus is worked out here once, including the sums over the
// data, so that each evaluation has only the rings left to sum.
void correlation_target::add(const phase_model& phase, const spectrum_point& p, double datum) {
    const double a = phase.k1 * p.g2;
    a_.push_back(a);
    a_cos_.push_back(a * p.cos2);
    a_sin_.push_back(a * p.sin2);
    b_.push_back(phase.k3 - phase.k2 * p.g2 * p.g2);
    data_.push_back(datum);
    data_sum_ += datum;
    data_squares_ += datum * datum;
}

// A Pearson correlation, 1 for a perfect match up to scale and offset. It gives 0 where none can
// be formed: fewer than two points, or rings or data without variance.
double correlation_target::operator()(const astigmatic_defocus& defocus) const {
    const std::size_t count = data_.size();
    if (count < 2) {
        return 0.0;
    }
    // A block of points' rings at a time (each alone, so in vectors),
    // then their sums in the points' order.
    constexpr std::size_t block = 256;
    std::array<double, block> rings{};
    double sum = 0.0;
    double squares = 0.0;
    double cross = 0.0;
    for (std::size_t start = 0; start < count; start += block) {
        const std::size_t length = std::min(block, count - start);
        const ring_inputs inputs{a_.data() + start, a_cos_.data() + start, a_sin_.data() + start, b_.data() + start};
        if (has_avx2) {
            rings_of_avx2(inputs, defocus, length, rings.data());
        } else {
            rings_of(inputs, defocus, length, rings.data());
        }
        const double* data = data_.data() + start;
        // Kept apart from the ring loop because floating-point sums depend on their order: added
        // one by one, they give the same bits with or without AVX2.
        for (std::size_t i = 0; i < length; ++i) {
            sum += rings[i];
            squares += rings[i] * rings[i];
            cross += rings[i] * data[i];
        }
    }
    const auto n = static_cast<double>(count);
    // This is n times the variance; the factor n cancels in the quotient below. Values 1, 2, 3
    // give 14 - 36 / 3 = 2.
    const double ring_var = squares - sum * sum / n;
    const double data_var = data_squares_ - data_sum_ * data_sum_ / n;
    // Written as negated comparisons so that a NaN variance also ends here.
    if (!(ring_var > 0.0) || !(data_var > 0.0)) {
        return 0.0;
    }
    return (cross - sum * data_sum_ / n) / std::sqrt(ring_var * data_var);
}

// Keeps four vertices in (mean, c, s) and replaces the worst one each round, using score values
// alone and no derivatives. It finds a local optimum, so the start decides which peak of the
// correlation is climbed.
astigmatic_defocus refine(const std::function<double(const astigmatic_defocus&)>& score,
                          const astigmatic_defocus& start, double step, double& best_score) {
    constexpr std::size_t n = 3;
    constexpr int max_rounds = 120;
    constexpr double tolerance = 1.0;  // Å
    using vertex = std::array<double, n>;
    // The search minimises, so the score changes sign here and back again when best_score is set.
    const auto value = [&score](const vertex& v) { return -score({v[0], v[1], v[2]}); };
    std::array<vertex, n + 1> simplex{};
    std::array<double, n + 1> values{};
    simplex[0] = {start.mean, start.c, start.s};
    for (std::size_t i = 0; i < n; ++i) {
        simplex[i + 1] = simplex[0];
        // A step of 200 from (10000, 0, 0) adds (10200, 0, 0), (10000, 200, 0) and (10000, 0,
        // 200).
        simplex[i + 1][i] += step;
    }
    for (std::size_t i = 0; i <= n; ++i) {
        values[i] = value(simplex[i]);
    }
    for (int round = 0; round < max_rounds; ++round) {
        std::array<std::size_t, n + 1> order{0, 1, 2, 3};
        // Only the indices are sorted; vertices and values stay in their places, paired by index.
        std::sort(order.begin(), order.end(),
                  [&values](std::size_t a, std::size_t b) { return values[a] < values[b]; });
        const std::size_t best = order[0];
        const std::size_t worst = order[n];
        const std::size_t second = order[n - 1];
        double size = 0.0;
        for (std::size_t i = 0; i <= n; ++i) {
            for (std::size_t k = 0; k < n; ++k) {
                size = std::max(size, std::abs(simplex[i][k] - simplex[best][k]));
            }
        }
        // Stops once no vertex differs from the best by 1 Å in any coordinate; failing that,
        // max_rounds ends the search.
        if (size < tolerance) {
            break;
        }
        vertex centroid{};
        for (std::size_t i = 0; i <= n; ++i) {
            if (i != worst) {
                for (std::size_t k = 0; k < n; ++k) {
                    centroid[k] += simplex[i][k] / static_cast<double>(n);
                }
            }
        }
        // Points on the line through the centroid and the worst vertex: t = 1 is the worst, 0 the
        // centroid. With 100 and 130 in one coordinate, t = -1 gives 70, -2 gives 40, 0.5 gives
        // 115 and -0.5 gives 85.
        const auto along = [&](double t) {
            vertex v{};
            for (std::size_t k = 0; k < n; ++k) {
                v[k] = centroid[k] + t * (simplex[worst][k] - centroid[k]);
            }
            return v;
        };
        const vertex reflected = along(-1.0);
        const double reflected_value = value(reflected);
        // A new best suggests that the direction is good, so twice the distance is tried and the
        // better of the two points kept.
        if (reflected_value < values[best]) {
            const vertex expanded = along(-2.0);
            const double expanded_value = value(expanded);
            if (expanded_value < reflected_value) {
                simplex[worst] = expanded;
                values[worst] = expanded_value;
            } else {
                simplex[worst] = reflected;
                values[worst] = reflected_value;
            }
        } else if (reflected_value < values[second]) {
            simplex[worst] = reflected;
            values[worst] = reflected_value;
        } else {
            // The reflected point would still be the worst, or nearly so: contract on its side of
            // the centroid if it at least beats the old worst, otherwise on the old worst's side.
            const vertex contracted = along(reflected_value < values[worst] ? -0.5 : 0.5);
            const double contracted_value = value(contracted);
            if (contracted_value < std::min(values[worst], reflected_value)) {
                simplex[worst] = contracted;
                values[worst] = contracted_value;
            } else {
                // No point on the line helped, so the others move halfway to the best vertex,
                // which keeps its place and its value.
                for (std::size_t i = 0; i <= n; ++i) {
                    if (i != best) {
                        for (std::size_t k = 0; k < n; ++k) {
                            simplex[i][k] = simplex[best][k] + 0.5 * (simplex[i][k] - simplex[best][k]);
                        }
                        values[i] = value(simplex[i]);
                    }
                }
            }
        }
    }
    // Searched afresh, since the last round may have changed the values after they were sorted.
    const auto best =
        static_cast<std::size_t>(std::distance(values.begin(), std::min_element(values.begin(), values.end())));
    best_score = -values[best];
    return {simplex[best][0], simplex[best][1], simplex[best][2]};
}

refined_defocus refine_defocus(const spectrum_frame& frame, const spectrum_points& points, double low_radius,
                               double fit_radius, const ring_fit& mean_fit, double mean_defocus,
                               const sector_start& sectors, double step, bool two) {
    const astigmatic_defocus isotropic{mean_defocus, 0.0, 0.0};
    const bool have_sectors = sectors.found;
    // A simplex search from the isotropic and from the sectors' start over
    // every fourth point of the fit range, then from the better of the two
    // over all of them.
    constexpr std::size_t coarse_stride = 4;
    correlation_target coarse(points.size() / coarse_stride + 1);
    correlation_target fine(points.size());
    std::size_t fitted = 0;
    points.each([&](const spectrum_point& p) {
        if (p.r >= low_radius && p.r <= fit_radius) {
            // Beyond the last radius of the 1D fit the background is held at its value there
            // instead of being extrapolated.
            const double datum = p.value - mean_fit.background(std::min(p.r, static_cast<double>(mean_fit.last)));
            fine.add(frame.phase, p, datum);
            // Counts points inside the fit range only, so the thinned target takes the 1st, 5th,
            // 9th and so on of them.
            if (fitted % coarse_stride == 0) {
                coarse.add(frame.phase, p, datum);
            }
            ++fitted;
        }
    });
    // A 1D step of 50 Å gives 200, one of 150 Å gives 300.
    const double simplex_step = std::max(200.0, 2.0 * step);
    // The two starts side by side.
    double best_score = 0.0;
    astigmatic_defocus best;
    double sector_score = 0.0;
    astigmatic_defocus other;
    // std::cref keeps std::function from copying the targets' arrays. Without a sectors' start no
    // thread is asked for and the second job does nothing.
    side_by_side(
        two && have_sectors, [&] { best = refine(std::cref(coarse), isotropic, simplex_step, best_score); },
        [&] {
            if (have_sectors) {
                other = refine(std::cref(coarse), sectors.defocus, simplex_step, sector_score);
            }
        });
    // On a tie the isotropic start's result stands.
    if (have_sectors && sector_score > best_score) {
        best = other;
    }
    constexpr double fine_step = 50.0;
    // Overwrites the thinned score, so the figure of merit returned is the one over all points in
    // the range.
    best = refine(std::cref(fine), best, fine_step, best_score);
    return {best, best_score};
}

}  // namespace dorvex::ctf
