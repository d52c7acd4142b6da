/*
 * Reduces the power spectra of many tiles to one averaged spectrum, and that to points with the
 * radial trend divided out. Tiles are added as they come into a limited number of sums grouped by
 * variance, because which tiles are outliers is known only once the median is. average then merges
 * the sums near the median. From its result amplitude_trend fits the smooth fall-off, which
 * make_points needs, and rotational_average bins the points made.
 */
#include "ctf_spectrum.hpp"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <vector>

#include "ctf_tilt.hpp"
#include "page_memory.hpp"

namespace dorvex {

ctf_tile_power::ctf_tile_power(std::int32_t side) : side_(side) {
    if (side < spectrum_tile_min) {
        throw std::invalid_argument("ctf_tile_power: tile too small");
    }
}

ctf_tile_power::ctf_tile_power(std::int32_t side, std::int32_t nx, std::int32_t ny) : ctf_tile_power(side) {
    patches_ = std::make_unique<ctf::tile_patches>(side, nx, ny);
}

// Deleting the patches through the unique_ptr needs their complete type where the destructor is
// defined.
ctf_tile_power::~ctf_tile_power() = default;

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
    // Whole groups of eight rows; up to seven left over go through the plain loop below.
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
    // One T^2 undoes Parseval's factor, the other turns the sum over the tile into a mean per
    // pixel.
    return total / (t2 * t2);
}

void ctf_tile_power::take_tile_power(std::span<const float> power, double variance) {
    // Pushed before the test for a flat tile, so a tile's index is its order of arrival, flat ones
    // included; the patches are given that index below.
    variances_.push_back(variance);
    if (!(variance > 0.0)) {
        return;  // a flat tile adds nothing, but counts for the median
    }
    // Two keys to each doubling of the variance: 8 and 11 both give 6, while 12 gives 7. The tiles
    // of one key thus differ by less than a factor of 1.42.
    const int key = static_cast<int>(std::floor(2.0 * std::log2(variance)));
    auto found = sums_.find(key);
    if (found == sums_.end()) {
        if (sums_.size() < max_sums) {
            // Starts with no tiles and zero power; the code below adds this tile as it does any
            // other.
            found = sums_.emplace(key, variance_sum{0, variance, variance, std::vector<float>(power.size())}).first;
        } else {
            // The nearest sum there is.
            found = sums_.lower_bound(key);
            // lower_bound gives the first key not below the wanted one, so its neighbour before
            // may be closer. With sums at 4 and 9, key 6 goes to 4; with 4 and 8 the tie goes to
            // 8.
            if (found == sums_.end() ||
                (found != sums_.begin() && key - std::prev(found)->first < found->first - key)) {
                found = std::prev(found);
            }
        }
    }
    variance_sum& sum = found->second;
    sum.tiles += 1;
    // The true extremes are kept because a sum that took in tiles of other keys spans more than
    // its own key says.
    sum.least = std::min(sum.least, variance);
    sum.most = std::max(sum.most, variance);
    // Each tile must have the length of the one that created the sum.
    for (std::size_t k = 0; k < power.size(); ++k) {
        sum.power[k] += power[k];
    }
    if (patches_) {
        // Passes the key of the sum that took the tile, which may not be the tile's own, so that
        // it agrees with the keys listed by average.
        patches_->take(variances_.size() - 1, found->first, power);
    }
}

ctf_tile_power::kept_average ctf_tile_power::average(std::pmr::memory_resource* memory) const {
    kept_average kept{std::pmr::vector<double>(memory), 0, false, {}};
    const auto side = static_cast<std::size_t>(side_);
    kept.power.assign(side * (side / 2 + 1), 0.0);
    if (variances_.empty()) {
        return kept;
    }
    // A copy, since nth_element reorders and variances_ must keep the order of arrival.
    std::vector<double> sorted = variances_;
    // The lower of the two middle values for an even count: of 4 tiles, index 1.
    const auto middle = sorted.begin() + static_cast<std::ptrdiff_t>((sorted.size() - 1) / 2);
    std::nth_element(sorted.begin(), middle, sorted.end());
    const double median = *middle;
    // Reached when at least half the tiles are flat; the power then stays all zero.
    if (!(median > 0.0)) {
        kept.flat = true;
        return kept;
    }
    const auto add = [&kept](int key, const variance_sum& sum) {
        kept.keys.push_back(key);
        for (std::size_t k = 0; k < sum.power.size(); ++k) {
            kept.power[k] += static_cast<double>(sum.power[k]);
        }
        kept.tiles += sum.tiles;
    };
    for (const auto& [key, sum] : sums_) {
        // Single tiles are no longer separable, so a sum is kept only if its least and its most
        // variance both lie within the factor of the median.
        if (sum.least >= median / ctf_tile_variance_factor && sum.most <= median * ctf_tile_variance_factor) {
            add(key, sum);
        }
    }
    if (kept.tiles == 0) {
        // The median's sum holds tiles far from it (more kinds of tile
        // than sums): keep it whole.
        for (const auto& [key, sum] : sums_) {
            // At least one sum passes: the median is above zero here, so the tile it came from was
            // put into a sum that spans it.
            if (sum.least <= median && median <= sum.most) {
                add(key, sum);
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

namespace ctf {

// Least squares of a polynomial in trend.t(b) to the logarithm of the profile, through the normal
// equations. The profile must reach up to trend.last, which can lie above the last passed in.
bool fit_trend(std::span<const double> profile, int first, int last, radial_trend& trend) {
    // Bin 0, the zero frequency, is left out of the fit.
    trend.first = std::max(1, first);
    trend.last = std::max(trend.first + 1, last);
    std::array<std::array<double, trend_terms>, trend_terms> normal{};
    std::array<double, trend_terms> right{};
    int used = 0;
    for (int b = trend.first; b <= trend.last; ++b) {
        const double value = profile[static_cast<std::size_t>(b)];
        // The logarithm needs a positive value; this also passes over empty bins, whose mean is 0.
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
    // On failure the coefficients are left as they were, but first and last have already been set.
    return used >= least_bins && solve(normal, right, trend.coef);
}

bool amplitude_trend(std::int32_t side, std::span<const double> half_power, int first, int last, radial_trend& trend) {
    const half_spectrum_walk walk{side};
    // Bins reach to side / 2; the corners of the spectrum lie further out and are dropped by add.
    radial_profile amplitude(static_cast<std::size_t>(side / 2) + 1);
    walk(half_power, [&](std::int32_t u, std::int32_t v, double power) {
        const double r = std::hypot(u, v);
        // The root is taken before averaging, so the trend follows the mean amplitude that
        // make_points divides by, not the root of the mean power.
        amplitude.add(static_cast<int>(std::lround(r)), std::sqrt(std::max(0.0, power)));
    });
    return fit_trend(amplitude.means(), first, last, trend);
}

void make_points(const spectrum_frame& frame, std::span<const double> half_power, const radial_trend& trend, int first,
                 int last, bool two, spectrum_points& points) {
    const std::int32_t side = frame.side;
    const std::int32_t half = side / 2;
    const half_spectrum_walk walk{side};
    const auto points_of = [&](std::int32_t from, std::int32_t to, std::pmr::vector<spectrum_point>& made) {
        walk(
            half_power,
            [&](std::int32_t u, std::int32_t v, double power) {
                const double r = std::hypot(u, v);
                // A pixel more on each side, so that the bins first and last, which take radii up
                // to half a pixel off, are filled completely.
                if (r < first - 1 || r > last + 1) {
                    return;
                }
                // cos and sin of twice the direction, from cos^2 - sin^2 and 2 sin cos.
                const double r2 = r * r;
                // For u = 3, v = 4 this gives -7/25 and 24/25. r2 is never zero, as the walk
                // leaves out the zero frequency.
                made.push_back({r, frame.g2(r), static_cast<double>(u * u - v * v) / r2,
                                static_cast<double>(2 * u * v) / r2, std::sqrt(std::max(0.0, power)) / trend.at(r)});
            },
            from, to);
    };
    // Each half's room reserved in its own memory, whose fresh pages are
    // touched only as they are filled, each once.
    const std::size_t room = static_cast<std::size_t>(half) * (static_cast<std::size_t>(half) + 1);
    points.upper.reserve(room);
    points.lower.reserve(room);
    // The two jobs append to different vectors and only read the rest, so they need no lock, and
    // the points' order does not depend on two.
    side_by_side(
        two, [&] { points_of(0, half, points.upper); }, [&] { points_of(half, side, points.lower); });
}

radial_profile rotational_average(const spectrum_points& points, std::size_t bins) {
    radial_profile average(bins);
    // Each point goes to its nearest whole radius; those that round to bins or beyond are ignored.
    points.each([&average](const spectrum_point& p) { average.add(static_cast<int>(std::lround(p.r)), p.value); });
    return average;
}

}  // namespace ctf
}  // namespace dorvex
