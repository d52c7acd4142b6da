#include "ctf_estimate.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <iterator>
#include <memory_resource>
#include <numbers>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

#include "fatal_error.hpp"
#include "grey_png.hpp"
#include "messages.hpp"
#include "page_memory.hpp"

namespace dorvex {
namespace {

constexpr double pi = std::numbers::pi;
constexpr double angstrom_per_um = 1.0e4;
constexpr double angstrom_per_mm = 1.0e7;
// The fit range ends at 2.1 pixels at the most, and where the rings come
// closer than 2 spectrum pixels.
constexpr double finest_pixels = 2.1;
constexpr double alias_period = 2.0;
// The windowed correlation the fit's resolution is read from.
constexpr double resolution_correlation = 0.3;
// Sectors of the half plane for the astigmatism to start from, and how far
// from the mean defocus their searches go.
constexpr int sector_count = 18;
constexpr double sector_reach_angstrom = 3000.0;
// The 1D search steps the phase at the fit range's end by at most this.
constexpr double search_phase_step = 0.25;
// A fit needs this many spectrum pixels of radius.
constexpr int least_bins = 12;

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

phase_model phase_of(const ctf_optics& optics) {
    const double lambda = electron_wavelength_angstrom(optics.voltage_kv);
    return {pi * lambda, 0.5 * pi * lambda * lambda * lambda * optics.cs_mm * angstrom_per_mm,
            std::asin(optics.amp_contrast)};
}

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
    fit.score = rss_background > 0.0 ? 1.0 - rss / rss_background : 0.0;
    if (envelope_sum <= 0.0) {
        fit.score = -std::abs(fit.score);
    }
    return fit;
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
    [[nodiscard]] std::vector<double> means() const {
        std::vector<double> mean(sum.size());
        for (std::size_t b = 0; b < sum.size(); ++b) {
            mean[b] = count[b] > 0.0 ? sum[b] / count[b] : 0.0;
        }
        return mean;
    }
    [[nodiscard]] double spread(std::size_t b) const {
        if (count[b] < 2.0) {
            return 0.0;
        }
        const double mean = sum[b] / count[b];
        return std::sqrt(std::max(0.0, squares[b] / count[b] - mean * mean));
    }
};

// One frequency of the half spectrum.
struct spectrum_point {
    double r = 0.0;     // radius, spectrum pixels
    double g2 = 0.0;    // frequency squared, 1/Å^2
    double cos2 = 0.0;  // cos and sin of twice its direction
    double sin2 = 0.0;
    double value = 0.0;  // amplitude over the radial trend
};

// df(alpha) = mean + c cos 2 alpha + s sin 2 alpha.
struct astigmatic_defocus {
    double mean = 0.0;
    double c = 0.0;
    double s = 0.0;

    [[nodiscard]] double at(double cos2, double sin2) const noexcept { return mean + c * cos2 + s * sin2; }
    [[nodiscard]] double half_astigmatism() const noexcept { return std::hypot(c, s); }
};

// The points' phases as a_i df + b_i (see correlation_target), in arrays.
struct ring_inputs {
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
    rings_of(in, defocus, count, rings);
}

const bool has_avx2 = __builtin_cpu_supports("avx2") != 0;

// The normalised correlation of the points' values less their background
// with CTF^2 of a defocus, over the points added. The phase of point i is
// a_i df + b_i with a_i = k1 g^2 and b_i = k3 - k2 g^4, and df = mean + c
// cos 2alpha + s sin 2alpha: three products and a sum per point.
class correlation_target {
public:
    explicit correlation_target(std::size_t room) {
        a_.reserve(room);
        a_cos_.reserve(room);
        a_sin_.reserve(room);
        b_.reserve(room);
        data_.reserve(room);
    }

    // Point `p`, its value less the background `datum`.
    void add(const phase_model& phase, const spectrum_point& p, double datum) {
        const double a = phase.k1 * p.g2;
        a_.push_back(a);
        a_cos_.push_back(a * p.cos2);
        a_sin_.push_back(a * p.sin2);
        b_.push_back(phase.k3 - phase.k2 * p.g2 * p.g2);
        data_.push_back(datum);
        data_sum_ += datum;
        data_squares_ += datum * datum;
    }

    [[nodiscard]] double operator()(const astigmatic_defocus& defocus) const {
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
            const ring_inputs inputs{a_.data() + start, a_cos_.data() + start, a_sin_.data() + start,
                                     b_.data() + start};
            if (has_avx2) {
                rings_of_avx2(inputs, defocus, length, rings.data());
            } else {
                rings_of(inputs, defocus, length, rings.data());
            }
            const double* data = data_.data() + start;
            for (std::size_t i = 0; i < length; ++i) {
                sum += rings[i];
                squares += rings[i] * rings[i];
                cross += rings[i] * data[i];
            }
        }
        const auto n = static_cast<double>(count);
        const double ring_var = squares - sum * sum / n;
        const double data_var = data_squares_ - data_sum_ * data_sum_ / n;
        if (!(ring_var > 0.0) || !(data_var > 0.0)) {
            return 0.0;
        }
        return (cross - sum * data_sum_ / n) / std::sqrt(ring_var * data_var);
    }

private:
    std::vector<double> a_;
    std::vector<double> a_cos_;
    std::vector<double> a_sin_;
    std::vector<double> b_;
    std::vector<double> data_;
    double data_sum_ = 0.0;
    double data_squares_ = 0.0;
};

// The simplex search of Nelder and Mead for the largest value of `score`.
astigmatic_defocus refine(const std::function<double(const astigmatic_defocus&)>& score,
                          const astigmatic_defocus& start, double step, double& best_score) {
    constexpr std::size_t n = 3;
    constexpr int max_rounds = 120;
    constexpr double tolerance = 1.0;  // Å
    using vertex = std::array<double, n>;
    const auto value = [&score](const vertex& v) { return -score({v[0], v[1], v[2]}); };
    std::array<vertex, n + 1> simplex{};
    std::array<double, n + 1> values{};
    simplex[0] = {start.mean, start.c, start.s};
    for (std::size_t i = 0; i < n; ++i) {
        simplex[i + 1] = simplex[0];
        simplex[i + 1][i] += step;
    }
    for (std::size_t i = 0; i <= n; ++i) {
        values[i] = value(simplex[i]);
    }
    for (int round = 0; round < max_rounds; ++round) {
        std::array<std::size_t, n + 1> order{0, 1, 2, 3};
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
        const auto along = [&](double t) {
            vertex v{};
            for (std::size_t k = 0; k < n; ++k) {
                v[k] = centroid[k] + t * (simplex[worst][k] - centroid[k]);
            }
            return v;
        };
        const vertex reflected = along(-1.0);
        const double reflected_value = value(reflected);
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
            const vertex contracted = along(reflected_value < values[worst] ? -0.5 : 0.5);
            const double contracted_value = value(contracted);
            if (contracted_value < std::min(values[worst], reflected_value)) {
                simplex[worst] = contracted;
                values[worst] = contracted_value;
            } else {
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
    const auto best =
        static_cast<std::size_t>(std::distance(values.begin(), std::min_element(values.begin(), values.end())));
    best_score = -values[best];
    return {simplex[best][0], simplex[best][1], simplex[best][2]};
}

// The best defocus of a radial profile between `low` and `high` (Å), on a
// grid of `step` and then by golden section around the best grid point.
struct profile_search {
    const spectrum_frame& frame;
    std::span<const double> profile;
    int first = 0;
    double high_radius = 0.0;  // the fit range's end, before aliasing

    [[nodiscard]] ring_fit fit_at(double defocus) const {
        const int last = static_cast<int>(std::floor(frame.alias_radius(defocus, high_radius)));
        std::vector<double> rings(profile.size());
        for (int b = first; b <= last && static_cast<std::size_t>(b) < rings.size(); ++b) {
            rings[static_cast<std::size_t>(b)] = frame.phase.ctf2(frame.g2(b), defocus);
        }
        return fit_rings(profile, rings, first, std::min(last, static_cast<int>(profile.size()) - 1));
    }

    [[nodiscard]] std::pair<double, ring_fit> best(double low, double high, double step) const {
        double best_defocus = low;
        ring_fit best_fit;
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
        ring_fit middle_fit = fit_at(middle);
        if (middle_fit.score > best_fit.score) {
            return {middle, middle_fit};
        }
        return {best_defocus, best_fit};
    }
};

// The radial trend the amplitudes are divided by: a least-squares
// polynomial in log r fitted to log(profile) over the bins first to last.
// In log r a background that falls as a power of the frequency is a line,
// and the steep fall of film's low frequencies a gentle curve; degree 5 bends
// with that but not with the rings.
constexpr std::size_t trend_terms = 6;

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

bool fit_trend(std::span<const double> profile, int first, int last, radial_trend& trend) {
    trend.first = std::max(1, first);
    trend.last = std::max(trend.first + 1, last);
    std::array<std::array<double, trend_terms>, trend_terms> normal{};
    std::array<double, trend_terms> right{};
    int used = 0;
    for (int b = trend.first; b <= trend.last; ++b) {
        const double value = profile[static_cast<std::size_t>(b)];
        if (!(value > 0.0)) {
            continue;
        }
        std::array<double, trend_terms> basis{};
        double power = 1.0;
        for (double& term : basis) {
            term = power;
            power *= trend.t(b);
        }
        for (std::size_t i = 0; i < trend_terms; ++i) {
            for (std::size_t j = 0; j < trend_terms; ++j) {
                normal[i][j] += basis[i] * basis[j];
            }
            right[i] += basis[i] * std::log(value);
        }
        ++used;
    }
    return used >= least_bins && solve(normal, right, trend.coef);
}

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

double degrees_in_half_turn(double radians) {
    double degrees = radians * 180.0 / pi;
    degrees = std::fmod(degrees, 180.0);
    if (degrees < 0.0) {
        degrees += 180.0;
    }
    return degrees >= 180.0 ? 0.0 : degrees;
}

unsigned char grey_of(double level) {
    return static_cast<unsigned char>(std::clamp(std::floor(level + 0.5), 0.0, 255.0));
}

// Runs `first` on this thread and `second` on a thread of its own when
// `two` (one after the other otherwise, or when no thread can be started),
// and returns once both are done, rethrowing a failure of either. Each
// writes only to places of its own, so the results are the same either way.
void side_by_side(bool two, const std::function<void()>& first, const std::function<void()>& second) {
    if (two) {
        std::exception_ptr failure;
        std::optional<std::jthread> other;
        try {
            other.emplace([&second, &failure] {
                try {
                    second();
                } catch (...) {
                    failure = std::current_exception();
                }
            });
        } catch (const std::system_error&) {
            other.reset();  // no thread: both here
        }
        if (other) {
            first();  // should it throw, the other is joined as it goes
            other->join();
            if (failure) {
                std::rethrow_exception(failure);
            }
            return;
        }
    }
    first();
    second();
}

}  // namespace

double electron_wavelength_angstrom(double kv) noexcept {
    // h / sqrt(2 m0 e V (1 + e V / (2 m0 c^2))), V in volts.
    const double volts = kv * 1.0e3;
    return 12.2643247 / std::sqrt(volts * (1.0 + volts * 0.978466e-6));
}

ctf_tile_power::ctf_tile_power(std::int32_t side) : side_(side) {
    if (side < spectrum_tile_min) {
        throw std::invalid_argument("ctf_tile_power: tile too small");
    }
}

double ctf_tile_power::measure_tile(std::span<const float> power) const {
    const auto side = static_cast<std::size_t>(side_);
    const std::size_t stride = side / 2 + 1;
    // Parseval: the full spectrum's power is T^2 times the sum of squared
    // deviations; the half spectrum holds the columns u = 0 and u = T/2
    // once and every other twice. Each row's inner sum runs from u = 1 up,
    // and the rows' totals are added from row 0 down; several rows' sums
    // are kept at once, each in that order, so that the additions need not
    // wait on one another and the bits are those of one row after another.
    constexpr std::size_t rows_at_once = 8;
    const auto row_total = [&power, stride](std::size_t row, double inner) {
        const float* line = power.data() + row * stride;
        return static_cast<double>(line[0]) + static_cast<double>(line[stride - 1]) + 2.0 * inner;
    };
    double total = 0.0;
    std::size_t row = 0;
    for (; row + rows_at_once <= side; row += rows_at_once) {
        std::array<double, rows_at_once> inner{};
        const float* lines = power.data() + row * stride;
        for (std::size_t u = 1; u + 1 < stride; ++u) {
            for (std::size_t k = 0; k < rows_at_once; ++k) {
                inner[k] += static_cast<double>(lines[k * stride + u]);
            }
        }
        for (std::size_t k = 0; k < rows_at_once; ++k) {
            total += row_total(row + k, inner[k]);
        }
    }
    for (; row < side; ++row) {
        const float* line = power.data() + row * stride;
        double inner = 0.0;
        for (std::size_t u = 1; u + 1 < stride; ++u) {
            inner += static_cast<double>(line[u]);
        }
        total += row_total(row, inner);
    }
    const double t2 = static_cast<double>(side) * static_cast<double>(side);
    return total / (t2 * t2);
}

void ctf_tile_power::take_tile_power(std::span<const float> power, double variance) {
    variances_.push_back(variance);
    if (!(variance > 0.0)) {
        return;  // a flat tile adds nothing, but counts for the median
    }
    const int key = static_cast<int>(std::floor(2.0 * std::log2(variance)));
    auto found = sums_.find(key);
    if (found == sums_.end()) {
        if (sums_.size() < max_sums) {
            found = sums_.emplace(key, variance_sum{0, variance, variance, std::vector<float>(power.size())}).first;
        } else {
            // The nearest sum there is.
            found = sums_.lower_bound(key);
            if (found == sums_.end() ||
                (found != sums_.begin() && key - std::prev(found)->first < found->first - key)) {
                found = std::prev(found);
            }
        }
    }
    variance_sum& sum = found->second;
    sum.tiles += 1;
    sum.least = std::min(sum.least, variance);
    sum.most = std::max(sum.most, variance);
    for (std::size_t k = 0; k < power.size(); ++k) {
        sum.power[k] += power[k];
    }
}

ctf_tile_power::kept_average ctf_tile_power::average(std::pmr::memory_resource* memory) const {
    kept_average kept{std::pmr::vector<double>(memory), 0};
    const auto side = static_cast<std::size_t>(side_);
    kept.power.assign(side * (side / 2 + 1), 0.0);
    if (variances_.empty()) {
        return kept;
    }
    std::vector<double> sorted = variances_;
    const auto middle = sorted.begin() + static_cast<std::ptrdiff_t>((sorted.size() - 1) / 2);
    std::nth_element(sorted.begin(), middle, sorted.end());
    const double median = *middle;
    if (!(median > 0.0)) {
        return kept;
    }
    const auto add = [&kept](const variance_sum& sum) {
        for (std::size_t k = 0; k < sum.power.size(); ++k) {
            kept.power[k] += static_cast<double>(sum.power[k]);
        }
        kept.tiles += sum.tiles;
    };
    for (const auto& [key, sum] : sums_) {
        if (sum.least >= median / ctf_tile_variance_factor && sum.most <= median * ctf_tile_variance_factor) {
            add(sum);
        }
    }
    if (kept.tiles == 0) {
        // The median's sum holds tiles far from it (more kinds of tile
        // than sums): keep it whole.
        for (const auto& [key, sum] : sums_) {
            if (sum.least <= median && median <= sum.most) {
                add(sum);
            }
        }
    }
    if (kept.tiles > 0) {
        for (double& p : kept.power) {
            p /= static_cast<double>(kept.tiles);
        }
    }
    return kept;
}

ctf_estimate estimate_ctf(const ctf_tile_power& tiles, const ctf_optics& optics, const ctf_search& search,
                          ctf_threads threads, ctf_scratch scratch) {
    // The average in front of the first piece of scratch memory, where it
    // has room; the estimate has the rest.
    const auto side = static_cast<std::size_t>(tiles.side());
    const std::size_t average_bytes = side * (side / 2 + 1) * sizeof(double);
    std::span<std::byte> for_average;
    if (scratch[0].size() >= average_bytes) {
        for_average = scratch[0].first(average_bytes);
        scratch[0] = scratch[0].subspan(average_bytes);
    }
    page_arena average_memory(for_average);
    const ctf_tile_power::kept_average kept = tiles.average(average_memory.resource());
    ctf_estimate estimate = estimate_ctf(tiles.side(), kept.power, optics, search, threads, scratch);
    estimate.tiles_used = kept.tiles;
    estimate.tiles_total = tiles.tiles();
    if (kept.tiles == 0) {
        estimate.no_fit = true;
    }
    return estimate;
}

ctf_estimate estimate_ctf(std::int32_t side, std::span<const double> half_power, const ctf_optics& optics,
                          const ctf_search& search, ctf_threads threads, ctf_scratch scratch) {
    if (side < spectrum_tile_min || side % 2 != 0 ||
        half_power.size() != static_cast<std::size_t>(side) * static_cast<std::size_t>(side / 2 + 1)) {
        throw std::invalid_argument("estimate_ctf: the spectrum's size");
    }
    if (!(optics.angpix > 0.0) || !(optics.voltage_kv > 0.0) || !(optics.cs_mm >= 0.0) ||
        !(optics.amp_contrast >= 0.0 && optics.amp_contrast < 1.0) || !(search.defocus_min_um > 0.0) ||
        !(search.defocus_max_um > search.defocus_min_um) || !(search.fit_high_angstrom > 0.0) ||
        !(search.fit_low_angstrom > search.fit_high_angstrom)) {
        throw std::invalid_argument("estimate_ctf: optics or search out of range");
    }
    const bool two = threads == ctf_threads::two || (threads == ctf_threads::automatic && several_processors());
    const spectrum_frame frame{side, side * optics.angpix, phase_of(optics)};
    const std::int32_t half = side / 2;
    const double defocus_min = search.defocus_min_um * angstrom_per_um;
    const double defocus_max = search.defocus_max_um * angstrom_per_um;

    ctf_estimate estimate;
    estimate.side = side;
    estimate.diagnostic.assign(static_cast<std::size_t>(side) * static_cast<std::size_t>(side), 0);
    const double low_radius = frame.scale / search.fit_low_angstrom;
    const double finest_radius = frame.scale / std::max(search.fit_high_angstrom, finest_pixels * optics.angpix);
    const double high_radius = std::min(finest_radius, static_cast<double>(half - 1));
    const int first = static_cast<int>(std::ceil(low_radius));
    const int end = half - 1;  // the last radius evaluated at all
    estimate.fit_low_angstrom = frame.scale / low_radius;
    estimate.fit_high_angstrom = frame.scale / high_radius;
    estimate.max_resolution_angstrom = estimate.fit_low_angstrom;
    if (static_cast<int>(high_radius) - first + 1 < least_bins) {
        return estimate;  // no room for a fit: no-fit
    }

    // The rotational average of the amplitude and its radial trend.
    const half_spectrum_walk walk{side};
    const auto bins = static_cast<std::size_t>(half) + 1;
    radial_profile amplitude(bins);
    walk(half_power, [&](std::int32_t u, std::int32_t v, double power) {
        const double r = std::hypot(u, v);
        amplitude.add(static_cast<int>(std::lround(r)), std::sqrt(std::max(0.0, power)));
    });
    radial_trend trend;
    if (!fit_trend(amplitude.means(), first, end, trend)) {
        return estimate;  // a flat spectrum: no-fit
    }

    // Every point: its amplitude over the trend, and the rotational average
    // of that. The points of the two halves of the rows are made side by
    // side, then put together in order.
    const auto points_of = [&](std::int32_t from, std::int32_t to, std::pmr::vector<spectrum_point>& made) {
        walk(
            half_power,
            [&](std::int32_t u, std::int32_t v, double power) {
                const double r = std::hypot(u, v);
                if (r < first - 1 || r > end + 1) {
                    return;
                }
                // cos and sin of twice the direction, from cos^2 - sin^2 and 2 sin cos.
                const double r2 = r * r;
                made.push_back({r, frame.g2(r), static_cast<double>(u * u - v * v) / r2,
                                static_cast<double>(2 * u * v) / r2, std::sqrt(std::max(0.0, power)) / trend.at(r)});
            },
            from, to);
    };
    // Each half's room is reserved, in its piece of the scratch memory where
    // there is one (a resource of its own: the halves are made on two
    // threads), else in the heap, whose fresh pages are touched only as they
    // are filled, each once; and the halves are kept apart rather than
    // copied together.
    page_arena upper_memory(scratch[0]);
    page_arena lower_memory(scratch[1]);
    std::pmr::vector<spectrum_point> upper_points(upper_memory.resource());
    std::pmr::vector<spectrum_point> lower_points(lower_memory.resource());
    upper_points.reserve(static_cast<std::size_t>(half) * bins);
    lower_points.reserve(static_cast<std::size_t>(half) * bins);
    side_by_side(
        two, [&] { points_of(0, half, upper_points); }, [&] { points_of(half, side, lower_points); });
    const auto each_point = [&upper_points, &lower_points](auto&& visit) {
        for (const spectrum_point& p : upper_points) {
            visit(p);
        }
        for (const spectrum_point& p : lower_points) {
            visit(p);
        }
    };
    const std::size_t point_count = upper_points.size() + lower_points.size();
    radial_profile flattened(bins);
    each_point([&flattened](const spectrum_point& p) { flattened.add(static_cast<int>(std::lround(p.r)), p.value); });
    const std::vector<double> profile = flattened.means();

    // 1. The mean defocus from the rotational average.
    const profile_search rotational{frame, profile, first, high_radius};
    const double step_top = frame.g2(high_radius);
    const double step = std::max(1.0, search_phase_step / (frame.phase.k1 * step_top));
    // Named rather than bound: the lambdas below use them.
    const std::pair<double, ring_fit> mean_search = rotational.best(defocus_min, defocus_max, step);
    const double mean_defocus = mean_search.first;
    const ring_fit& mean_fit = mean_search.second;

    // 2. The astigmatism to start from, from the sectors' own searches.
    std::vector<radial_profile> sectors(static_cast<std::size_t>(sector_count), radial_profile(bins));
    each_point([&sectors](const spectrum_point& p) {
        const double angle = 0.5 * std::atan2(p.sin2, p.cos2);  // -90 to 90 degrees
        auto sector = static_cast<int>(std::floor((angle + pi / 2.0) / (pi / sector_count)));
        sector = (sector % sector_count + sector_count) % sector_count;
        sectors[static_cast<std::size_t>(sector)].add(static_cast<int>(std::lround(p.r)), p.value);
    });
    // Each sector's search on its own, half of them on each side; their
    // defoci then fitted in the sectors' order.
    std::vector<std::pair<double, ring_fit>> sector_fits(static_cast<std::size_t>(sector_count));
    const auto search_sectors = [&](int from, int to) {
        for (int k = from; k < to; ++k) {
            const std::vector<double> sector_profile = sectors[static_cast<std::size_t>(k)].means();
            const profile_search sector_search{frame, sector_profile, first, high_radius};
            const double reach = std::max(sector_reach_angstrom, 0.25 * mean_defocus);
            sector_fits[static_cast<std::size_t>(k)] =
                sector_search.best(std::max(0.5 * defocus_min, mean_defocus - reach), mean_defocus + reach, step);
        }
    };
    side_by_side(
        two, [&] { search_sectors(0, sector_count / 2); }, [&] { search_sectors(sector_count / 2, sector_count); });
    std::array<std::array<double, 3>, 3> normal{};
    std::array<double, 3> right{};
    int sectors_fitted = 0;
    for (int k = 0; k < sector_count; ++k) {
        const auto& [defocus, fit] = sector_fits[static_cast<std::size_t>(k)];
        if (!(fit.score > 0.0)) {
            continue;
        }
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
    const bool have_sectors = sectors_fitted >= sector_count / 3 && solve(normal, right, sector_defocus);

    // 3. Local 2D refinement over the fit range of the larger defocus.
    const astigmatic_defocus isotropic{mean_defocus, 0.0, 0.0};
    const astigmatic_defocus from_sectors{sector_defocus[0], sector_defocus[1], sector_defocus[2]};
    const double widest =
        have_sectors ? std::max(mean_defocus, from_sectors.mean + from_sectors.half_astigmatism()) : mean_defocus;
    const double fit_radius = frame.alias_radius(widest, high_radius);
    // A simplex search from the isotropic and from the sectors' start over
    // every fourth point of the fit range, then from the better of the two
    // over all of them.
    constexpr std::size_t coarse_stride = 4;
    correlation_target coarse(point_count / coarse_stride + 1);
    correlation_target fine(point_count);
    std::size_t fitted = 0;
    each_point([&](const spectrum_point& p) {
        if (p.r >= low_radius && p.r <= fit_radius) {
            const double datum = p.value - mean_fit.background(std::min(p.r, static_cast<double>(mean_fit.last)));
            fine.add(frame.phase, p, datum);
            if (fitted % coarse_stride == 0) {
                coarse.add(frame.phase, p, datum);
            }
            ++fitted;
        }
    });
    const double simplex_step = std::max(200.0, 2.0 * step);
    // The two starts side by side.
    double best_score = 0.0;
    astigmatic_defocus best;
    double sector_score = 0.0;
    astigmatic_defocus other;
    side_by_side(
        two && have_sectors, [&] { best = refine(std::cref(coarse), isotropic, simplex_step, best_score); },
        [&] {
            if (have_sectors) {
                other = refine(std::cref(coarse), from_sectors, simplex_step, sector_score);
            }
        });
    if (have_sectors && sector_score > best_score) {
        best = other;
    }
    constexpr double fine_step = 50.0;
    best = refine(std::cref(fine), best, fine_step, best_score);

    const double half_astigmatism = best.half_astigmatism();
    estimate.defocus_u_angstrom = best.mean + half_astigmatism;
    estimate.defocus_v_angstrom = best.mean - half_astigmatism;
    estimate.astigmatism_angstrom = 2.0 * half_astigmatism;
    estimate.defocus_angle_degrees =
        half_astigmatism > 0.0 ? degrees_in_half_turn(0.5 * std::atan2(best.s, best.c)) : 0.0;
    estimate.figure_of_merit = best_score;
    estimate.fit_high_angstrom = frame.scale / fit_radius;

    // 4. The spectrum along lines of equal phase, against the fit.
    const double k1m = frame.phase.k1 * best.mean;
    const double k2 = frame.phase.k2;
    radial_profile equiphase(bins);
    each_point([&](const spectrum_point& p) {
        const double target_phase = frame.phase.k1 * p.g2 * best.at(p.cos2, p.sin2) - k2 * p.g2 * p.g2;
        const double discriminant = k1m * k1m - 4.0 * k2 * target_phase;
        const double g2 = discriminant > 0.0 ? 2.0 * target_phase / (k1m + std::sqrt(discriminant))
                                             : k1m / (2.0 * std::max(k2, 1e-300));
        const double r = std::sqrt(std::max(0.0, g2)) * frame.scale;
        equiphase.add(static_cast<int>(std::lround(r)), p.value);
    });
    const std::vector<double> phase_profile = equiphase.means();
    const int last = std::min(end, static_cast<int>(std::floor(frame.alias_radius(estimate.defocus_u_angstrom, end))));
    std::vector<double> rings(bins);
    for (int b = first; b <= end; ++b) {
        rings[static_cast<std::size_t>(b)] = frame.phase.ctf2(frame.g2(b), best.mean);
    }
    const ring_fit shown = fit_rings(phase_profile, rings, first, last);
    int holds = first;
    bool broken = false;
    for (int b = first; b <= last; ++b) {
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
        estimate.curves.frequency.push_back(b / frame.scale);
        estimate.curves.spectrum.push_back(phase_profile[static_cast<std::size_t>(b)] - shown.background(b));
        estimate.curves.fit.push_back(shown.envelope(b) * rings[static_cast<std::size_t>(b)]);
        estimate.curves.correlation.push_back(correlation);
        if (!broken && correlation >= resolution_correlation) {
            holds = b;
        } else {
            broken = true;
        }
    }
    estimate.max_resolution_angstrom = frame.scale / holds;
    estimate.no_fit = estimate.max_resolution_angstrom >= ctf_no_fit_resolution_angstrom ||
                      estimate.figure_of_merit < ctf_min_figure_of_merit;
    estimate.astigmatic = estimate.astigmatism_angstrom > search.max_astigmatism_angstrom;

    // 5. The diagnostic: left the spectrum, each ring of radius normalised
    // to its mean and spread; right CTF^2 of the fit.
    // The upper and the lower half of the rows side by side.
    const double contrast = 255.0 / 5.0;  // +-2.5 spreads over the scale
    const auto diagnostic_rows = [&](std::int32_t from, std::int32_t to) {
        for (std::int32_t y = from; y < to; ++y) {
            for (std::int32_t x = 0; x < side; ++x) {
                std::int32_t u = x - half;
                std::int32_t v = y - half;
                const double r = std::hypot(u, v);
                double level = 0.0;
                if (x >= half) {
                    const double r2 = std::max(1.0, r * r);
                    const double defocus = best.at((u * u - v * v) / r2, 2.0 * u * v / r2);
                    level = 255.0 * frame.phase.ctf2(frame.g2(r), defocus);
                } else {
                    u = -u;  // the half spectrum holds (-u, -v)
                    v = -v;
                    const std::int32_t row = (v + side) % side;
                    const double power =
                        half_power[static_cast<std::size_t>(row) * (bins) + static_cast<std::size_t>(u)];
                    const auto bin = static_cast<std::size_t>(std::min<long>(std::lround(r), half));
                    const double mean = flattened.count[bin] > 0.0 ? flattened.sum[bin] / flattened.count[bin] : 0.0;
                    const double spread = flattened.spread(bin);
                    const double value = std::sqrt(std::max(0.0, power)) / trend.at(r);
                    level = spread > 0.0 ? 127.5 + contrast * (value - mean) / spread : 127.5;
                }
                estimate.diagnostic[static_cast<std::size_t>(y) * static_cast<std::size_t>(side) +
                                    static_cast<std::size_t>(x)] = grey_of(level);
            }
        }
    };
    side_by_side(
        two, [&] { diagnostic_rows(0, half); }, [&] { diagnostic_rows(half, side); });
    return estimate;
}

void write_ctf_png(std::FILE* file, const ctf_estimate& estimate) {
    const auto side = static_cast<std::size_t>(estimate.side);
    const auto rows = [&estimate, side](std::int32_t y, unsigned char* out) {
        const auto first =
            estimate.diagnostic.begin() + static_cast<std::ptrdiff_t>(static_cast<std::size_t>(y) * side);
        std::copy(first, first + static_cast<std::ptrdiff_t>(side), out);
    };
    if (estimate.side <= 0 || estimate.diagnostic.size() != side * side ||
        !write_grey_png(file, estimate.side, estimate.side, rows, grey_picture::noisy)) {
        throw fatal_error(message_stream::standard_error, messages::write_failed(ctf_noun));
    }
}

std::string ctf_estimate_text(const ctf_estimate& estimate) {
    if (estimate.no_fit) {
        return std::string(messages::ctf_no_fit_line);
    }
    return messages::ctf_estimate_line(estimate.defocus_u_angstrom / angstrom_per_um,
                                       estimate.defocus_v_angstrom / angstrom_per_um, estimate.defocus_angle_degrees,
                                       estimate.max_resolution_angstrom);
}

}  // namespace dorvex
