/*
 * Measures how defocus changes across a tiled image and uses the result to undo the change. Tile
 * powers are summed by patch, sector and radius; `patch` then averages them for the chosen keys,
 * so the `take` calls must come first. `fit_tilt` flattens these averages, searches a defocus per
 * patch, puts a plane through them and refines the shared mean and astigmatism against the patches
 * on that plane, twice over. `tilt_corrected_points` takes that fit and its `on_plane` marks, goes
 * back to the patch averages and moves their amplitudes to the frequencies they would have at the
 * centre's defocus.
 */
#include "ctf_tilt.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <stdexcept>

#include "ctf_defocus_search.hpp"
#include "ctf_refinement.hpp"

namespace dorvex::ctf {
namespace {

// The smallest half-width of a patch's defocus search. Near the image centre the tilt allows
// almost no change, so without this floor the search there would shrink to nothing.
constexpr double least_reach_angstrom = 3000.0;
// The grid steps the phase at the levels' ends by this; each level searches
// this many of the coarser level's steps either side of its best.
constexpr double level_phase_step = 0.25;
constexpr double level_window = 2.0;
// Patches further off the plane than this many median deviations (and
// this many Å) are left out of it.
constexpr double outlier_deviations = 3.0;
constexpr double least_outlier_angstrom = 100.0;

// A sector's direction, its centre's cos 2 alpha and sin 2 alpha.
std::array<double, 2> sector_direction(int k) {
    // Sectors split the half turn from -90 to 90 degrees, and the half added to k puts alpha in a
    // sector's middle. The constructor of `tile_patches` bins with the same origin and width; the
    // two must stay in step.
    const double alpha = -pi / 2.0 + (k + 0.5) * pi / patch_sectors;
    return {std::cos(2.0 * alpha), std::sin(2.0 * alpha)};
}

// A patch's amplitude over the trend less a cubic in each sector, over the
// radii first to last: (sector, radius) -> datum, 0 where a bin is empty.
struct patch_data {
    // Both ends are inclusive radii in whole pixels. The vectors still hold the full range of
    // bins, so indices match those of the patch's power.
    int first = 0;
    int last = 0;
    std::vector<double> datum;  // sector * bins + radius
    // Tells whether a datum counts. Readers must test this and not compare the datum with 0, since
    // the cubic is subtracted across the whole range.
    std::vector<bool> used;
};

// Works a sector at a time in two passes: the first stores the ratios and gathers the normal
// equations of the cubic, the second subtracts the solved cubic. What remains is the ring
// oscillation about a level near 0.
patch_data flattened_patch(const tile_patches::average& patch, std::size_t bins, const radial_trend& trend, int first,
                           int last) {
    patch_data data{first, last, std::vector<double>(patch.power.size()), std::vector<bool>(patch.power.size())};
    for (int k = 0; k < patch_sectors; ++k) {
        const std::size_t row = static_cast<std::size_t>(k) * bins;
        std::array<std::array<double, 4>, 4> normal{};
        std::array<double, 4> right{};
        int used = 0;
        for (int b = first; b <= last; ++b) {
            const double power = patch.power[row + static_cast<std::size_t>(b)];
            // Written as a negation so that a NaN is skipped along with zero and negative powers,
            // before the square root.
            if (!(power > 0.0)) {
                continue;
            }
            const double value = std::sqrt(power) / trend.at(b);
            data.datum[row + static_cast<std::size_t>(b)] = value;
            data.used[row + static_cast<std::size_t>(b)] = true;
            // Scaling the radius to 0..1 keeps the powers up to t^6 in the normal matrix of
            // similar size, which the solve needs for accuracy. The max avoids a division by zero
            // when the range is one bin.
            const double t = static_cast<double>(b - first) / std::max(1, last - first);
            const std::array<double, 4> basis{1.0, t, t * t, t * t * t};
            for (std::size_t i = 0; i < 4; ++i) {
                for (std::size_t j = 0; j < 4; ++j) {
                    normal[i][j] += basis[i] * basis[j];
                }
                right[i] += basis[i] * value;
            }
            ++used;
        }
        std::array<double, 4> cubic{};
        // A sector with too few bins, or a singular fit, is dropped whole: its ratios have had no
        // background removed and would not be comparable with the other sectors' data.
        if (used < least_bins || !solve(normal, right, cubic)) {
            for (int b = first; b <= last; ++b) {
                data.used[row + static_cast<std::size_t>(b)] = false;
            }
            continue;
        }
        for (int b = first; b <= last; ++b) {
            const double t = static_cast<double>(b - first) / std::max(1, last - first);
            data.datum[row + static_cast<std::size_t>(b)] -= cubic[0] + t * (cubic[1] + t * (cubic[2] + t * cubic[3]));
        }
    }
    return data;
}

// The correlation target of a patch's data up to radius `last`, each
// sector's CTF^2 at the defocus plus `offset` (Å) plus the astigmatism
// `astigmatism` (its mean not used) in it.
correlation_target patch_target(const spectrum_frame& frame, const patch_data& data, std::size_t bins, int last,
                                double offset, const astigmatic_defocus& astigmatism) {
    // The max keeps an empty range from giving a negative count, which would wrap to a huge size
    // in the cast.
    correlation_target target(static_cast<std::size_t>(patch_sectors) *
                              static_cast<std::size_t>(std::max(0, last - data.first + 1)));
    for (int k = 0; k < patch_sectors; ++k) {
        const auto [cos2, sin2] = sector_direction(k);
        // The defocus in this direction relative to the mean being searched. With c = 300, s = 0
        // and no offset, a sector at alpha = 0 gets 300 and one at 90 degrees gets -300.
        const double shift = offset + astigmatism.c * cos2 + astigmatism.s * sin2;
        for (int b = data.first; b <= std::min(last, data.last); ++b) {
            const std::size_t index = static_cast<std::size_t>(k) * bins + static_cast<std::size_t>(b);
            if (!data.used[index]) {
                continue;
            }
            const double g2 = frame.g2(b);
            phase_model phase = frame.phase;
            // The known shift becomes a constant phase at this frequency, k1 g2 times the shift.
            // The search can then vary the mean alone, calling the target with zero astigmatism,
            // and still compare each sector at its own defocus.
            phase.k3 += frame.phase.k1 * g2 * shift;
            target.add(phase, {static_cast<double>(b), g2, cos2, sin2, 0.0}, data.datum[index]);
        }
    }
    return target;
}

// The best mean defocus of a patch with the astigmatism held, between low
// and high: on a grid over the low quarter of the radii, then finer over
// the low half, then over all of them up to where the rings alias.
std::pair<double, double> patch_defocus(const spectrum_frame& frame, const patch_data& data, std::size_t bins,
                                        const astigmatic_defocus& astigmatism, double low, double high,
                                        double high_radius) {
    // The most the astigmatism adds to the mean in any direction; the aliasing limits below must
    // hold for that direction too.
    const double spread = astigmatism.half_astigmatism();
    // Scores evenly spaced defocus values against the data up to `last` and returns the best with
    // its score. The target is built once per call, as it depends on the radii but not on the
    // defocus tried.
    const auto grid = [&](int last, double from, double to, double step) {
        const correlation_target target = patch_target(frame, data, bins, last, 0.0, astigmatism);
        double best = from;
        // Below any correlation, so the first value tried replaces it even when it correlates
        // negatively.
        double best_score = -2.0;
        // The half step keeps rounding from losing the last value, and may run a little past `to`:
        // from 0 to 11 by 4 tries 0, 4, 8 and 12.
        for (double defocus = from; defocus <= to + 0.5 * step; defocus += step) {
            const double score = target({defocus, 0.0, 0.0});
            if (score > best_score) {
                best_score = score;
                best = defocus;
            }
        }
        return std::pair{best, best_score};
    };
    const auto step_at = [&frame](int radius) {
        // The defocus change that turns the phase by `level_phase_step` at this radius. As g2
        // grows with the square of the radius, twice the radius needs a quarter of the step. This
        // is why the wide search uses low radii, and the floor of 1 Å bounds the number of trials.
        return std::max(1.0, level_phase_step / (frame.phase.k1 * frame.g2(radius)));
    };
    // Taken at the highest defocus to be tried, where the rings are closest together, so that no
    // candidate of the first grid is judged on aliased rings.
    const int top0 = static_cast<int>(std::floor(frame.alias_radius(high + spread, high_radius)));
    // A quarter of the range, but at least `least_bins` radii past the first so there is enough to
    // correlate; the aliasing limit has the last word.
    const int quarter = std::min(top0, std::max(data.first + least_bins, data.first + (data.last - data.first) / 4));
    const double step0 = step_at(quarter);
    auto [best, score] = grid(quarter, low, high, step0);
    // With the defocus now known to within a window, the aliasing limit is worked out again. It
    // often lies further out than `top0`, which had to allow for the whole search range.
    const int top = std::min(
        data.last, static_cast<int>(std::floor(frame.alias_radius(best + spread + level_window * step0, high_radius))));
    const int half = std::max(quarter, data.first + (top - data.first) / 2);
    const double step1 = step_at(half);
    // Two coarse steps either side leave room for the coarse peak being slightly off. If this step
    // is a quarter of the last, the window of four coarse steps takes 16 fine ones, or 17 trials.
    // The lower end still respects `low`.
    std::tie(best, score) = grid(half, std::max(low, best - level_window * step0), best + level_window * step0, step1);
    const double step2 = step_at(top);
    std::tie(best, score) = grid(top, std::max(low, best - level_window * step1), best + level_window * step1, step2);
    // Golden section within a step either side.
    const correlation_target target = patch_target(frame, data, bins, top, 0.0, astigmatism);
    // About 0.618, the factor by which a round shrinks the bracket. Twelve rounds bring its width
    // of two steps down to about 0.006 of a step.
    const double ratio = (std::sqrt(5.0) - 1.0) / 2.0;
    double a = best - step2;
    double b = best + step2;
    constexpr int rounds = 12;
    for (int round = 0; round < rounds; ++round) {
        const double x1 = b - ratio * (b - a);
        const double x2 = a + ratio * (b - a);
        // The end beyond the poorer point is cut off, which finds the maximum if the bracket holds
        // a single peak.
        if (target({x1, 0.0, 0.0}) > target({x2, 0.0, 0.0})) {
            b = x2;
        } else {
            a = x1;
        }
    }
    const double middle = 0.5 * (a + b);
    const double middle_score = target({middle, 0.0, 0.0});
    // Both scores come from the same radii, so they can be compared. The grid's best stands unless
    // the section search improved on it, as it may not when the bracket has more than one peak.
    return middle_score > score ? std::pair{middle, middle_score} : std::pair{best, score};
}

// `df0` is the defocus at the image centre, since positions are measured from there before
// fitting.
struct plane {
    bool found = false;
    double df0 = 0.0;
    double a = 0.0;  // Å of defocus per Å along x and along y
    double b = 0.0;
};

// The weighted plane through the patches fitted (x, y in Å from the
// centre), those far off it left out.
plane fit_plane(std::vector<local_defocus>& patches, double centre_x, double centre_y, double angpix) {
    // Solves the weighted normal equations over the patches now marked `on_plane`, so changing
    // those marks and calling it again gives the refit.
    const auto solve_plane = [&](plane& p) {
        std::array<std::array<double, 3>, 3> normal{};
        std::array<double, 3> right{};
        int used = 0;
        for (const local_defocus& patch : patches) {
            if (!patch.on_plane) {
                continue;
            }
            // A patch counts for more when it averages more tiles and its rings match better. The
            // marks set below admit positive scores alone, so no weight is negative.
            const double w = static_cast<double>(patch.tiles) * patch.score;
            const std::array<double, 3> basis{1.0, (patch.x - centre_x) * angpix, (patch.y - centre_y) * angpix};
            for (std::size_t i = 0; i < 3; ++i) {
                for (std::size_t j = 0; j < 3; ++j) {
                    normal[i][j] += w * basis[i] * basis[j];
                }
                right[i] += w * basis[i] * patch.defocus;
            }
            ++used;
        }
        std::array<double, 3> x{};
        // Three patches would fit a plane exactly, leaving no misses to judge it by, so at least
        // four are required. With fewer, the solve is not run and the coefficients stay 0.
        p.found = used >= 4 && solve(normal, right, x);
        p.df0 = x[0];
        p.a = x[1];
        p.b = x[2];
    };
    for (local_defocus& patch : patches) {
        patch.on_plane = patch.fitted && patch.score > 0.0;
    }
    plane p;
    solve_plane(p);
    if (!p.found) {
        return p;
    }
    std::vector<double> misses;
    const auto miss = [&](const local_defocus& patch) {
        return patch.defocus - (p.df0 + p.a * (patch.x - centre_x) * angpix + p.b * (patch.y - centre_y) * angpix);
    };
    for (const local_defocus& patch : patches) {
        if (patch.on_plane) {
            misses.push_back(std::abs(miss(patch)));
        }
    }
    // Puts the median miss in the middle place without a full sort; for an even count it is the
    // upper of the two middle ones. There are at least four misses here, because the plane was
    // found.
    std::nth_element(misses.begin(), misses.begin() + static_cast<std::ptrdiff_t>(misses.size() / 2), misses.end());
    // The factor 1.4826 turns a median deviation into a standard deviation for normally
    // distributed errors. A median of 20 Å gives 89 Å, so the floor of 100 applies; one of 50 Å
    // gives 222 Å. The floor spares good patches when the fit is very close.
    const double limit = std::max(least_outlier_angstrom, outlier_deviations * 1.4826 * misses[misses.size() / 2]);
    bool dropped = false;
    for (local_defocus& patch : patches) {
        if (patch.on_plane && std::abs(miss(patch)) > limit) {
            patch.on_plane = false;
            dropped = true;
        }
    }
    // One refit, without another round of rejection. If the remaining patches cannot carry a
    // plane, the first one stands.
    if (dropped) {
        plane again;
        solve_plane(again);
        if (again.found) {
            return again;
        }
    }
    return p;
}

}  // namespace

// Builds the map from half-spectrum positions to sector and radius bins, and counts the
// frequencies in each bin. The divisions by `side` are guarded because the initialisers run before
// the check in the body. Partial tiles at the right and bottom edges are not counted in the grid.
tile_patches::tile_patches(std::int32_t side, std::int32_t nx, std::int32_t ny)
    : side_(side),
      nx_(nx),
      ny_(ny),
      columns_(side > 0 ? nx / side : 0),
      rows_(side > 0 ? ny / side : 0),
      across_(std::min(patch_grid, columns_)),
      down_(std::min(patch_grid, rows_)),
      bins_(static_cast<std::size_t>(side / 2) + 1) {
    // Bin numbers are stored in 16 bits, with one more number needed for positions that belong to
    // no bin, hence the upper limit on sectors times radii.
    if (side < 2 || side % 2 != 0 || static_cast<std::size_t>(patch_sectors) * bins_ >= 0xFFFF) {
        throw std::invalid_argument("tile_patches: tile side");
    }
    const std::int32_t half = side / 2;
    const auto stride = static_cast<std::size_t>(half) + 1;
    count_.assign(static_cast<std::size_t>(patch_sectors) * bins_, 0.0);
    // One past the last real bin. `lanes_` has room for it, so `take` can add each power without a
    // branch, and the sums gathered there are simply not copied out.
    const auto unused = static_cast<std::uint16_t>(count_.size());
    bin_of_.assign(static_cast<std::size_t>(side) * stride, unused);
    lanes_.assign(4 * (count_.size() + 1), 0.0F);
    for (std::int32_t row = 0; row < side; ++row) {
        // Rows past the middle hold negative frequencies: for a side of 8, rows 0 to 4 are v = 0
        // to 4 and rows 5 to 7 are -3 to -1.
        const std::int32_t v = row <= half ? row : row - side;
        for (std::int32_t u = 0; u <= half; ++u) {
            // On the columns u = 0 and u = half, v and -v are the same measurement twice over; one
            // of them is kept so that it isn't counted double. The test also leaves out the
            // origin.
            if ((u == 0 && v <= 0) || (u == half && v < 0)) {
                continue;
            }
            const long r = std::lround(std::hypot(u, v));
            if (r < 1 || r > half) {
                continue;
            }
            // Halving the angle of the doubled direction folds opposite directions together, into
            // -90 to 90 degrees.
            const double angle = 0.5 * std::atan2(2.0 * u * v, static_cast<double>(u * u - v * v));
            auto sector = static_cast<int>(std::floor((angle + pi / 2.0) / (pi / patch_sectors)));
            // An angle of exactly 90 degrees (u = 0, v > 0) lands one past the last sector and
            // wraps to sector 0, which begins at the equivalent -90 degrees.
            sector = (sector % patch_sectors + patch_sectors) % patch_sectors;
            const std::size_t bin = static_cast<std::size_t>(sector) * bins_ + static_cast<std::size_t>(r);
            bin_of_[static_cast<std::size_t>(row) * stride + static_cast<std::size_t>(u)] =
                static_cast<std::uint16_t>(bin);
            count_[bin] += 1.0;
        }
    }
    patches_.resize(static_cast<std::size_t>(across_) * static_cast<std::size_t>(down_));
}

// Adds one tile to its patch, under its key, so that `patch` can later choose which keys to
// average. `tile` counts along the rows of whole tiles. A spectrum of the wrong size or a tile
// past the last row is ignored. `lanes_` is scratch shared by the calls, so calls on one object
// must not overlap.
void tile_patches::take(std::uint64_t tile, int key, std::span<const float> power) {
    if (patches_.empty() || power.size() != bin_of_.size()) {
        return;
    }
    const auto column = static_cast<std::int32_t>(tile % static_cast<std::uint64_t>(columns_));
    const auto row = static_cast<std::int32_t>(tile / static_cast<std::uint64_t>(columns_));
    if (row >= rows_) {
        return;
    }
    // Integer scaling spreads the tiles over the patches as evenly as whole numbers allow: 7
    // columns in 3 patches are split 3, 2 and 2.
    const auto index = static_cast<std::size_t>(row * down_ / rows_) * static_cast<std::size_t>(across_) +
                       static_cast<std::size_t>(column * across_ / columns_);
    patch_sums& patch = patches_[index];
    // Tile centres in pixels, summed over the keys together; `patch` must therefore divide by the
    // tiles of all keys, not just those asked for.
    patch.x_sum += (column + 0.5) * side_;
    patch.y_sum += (row + 0.5) * side_;
    auto& [tiles, sums] = patch.by_key[key];
    if (sums.empty()) {
        sums.assign(count_.size(), 0.0F);
    }
    tiles += 1;
    // Neighbouring frequencies mostly share a bin: each of four lanes (k mod
    // 4) has its own sums, so that one addition need not wait on the last.
    std::fill(lanes_.begin(), lanes_.end(), 0.0F);
    const std::uint16_t* bin = bin_of_.data();
    float* lane = lanes_.data();
    std::size_t k = 0;
    // A bin's four lanes lie next to each other: a power for bin 7 at k mod 4 = 2 is added to slot
    // 30.
    for (; k + 4 <= power.size(); k += 4) {
        lane[4 * std::size_t{bin[k]}] += power[k];
        lane[4 * std::size_t{bin[k + 1]} + 1] += power[k + 1];
        lane[4 * std::size_t{bin[k + 2]} + 2] += power[k + 2];
        lane[4 * std::size_t{bin[k + 3]} + 3] += power[k + 3];
    }
    for (; k < power.size(); ++k) {
        lane[4 * std::size_t{bin[k]}] += power[k];
    }
    float* sum = sums.data();
    for (std::size_t b = 0; b < count_.size(); ++b) {
        sum[b] += (lane[4 * b] + lane[4 * b + 1]) + (lane[4 * b + 2] + lane[4 * b + 3]);
    }
}

// Averages the tiles stored under the given keys. An index out of range throws; a patch with no
// matching tiles comes back with zero powers and a tile count of 0.
tile_patches::average tile_patches::patch(std::size_t index, std::span<const int> keys) const {
    average result;
    const patch_sums& patch = patches_.at(index);
    result.power.assign(count_.size(), 0.0);
    std::uint64_t all = 0;
    for (const auto& [key, sums] : patch.by_key) {
        // Counted before the keys are checked, so the patch's centre doesn't depend on which keys
        // are chosen.
        all += sums.first;
        if (std::find(keys.begin(), keys.end(), key) == keys.end()) {
            continue;
        }
        result.tiles += sums.first;
        for (std::size_t k = 0; k < count_.size(); ++k) {
            result.power[k] += static_cast<double>(sums.second[k]);
        }
    }
    if (all > 0) {
        result.x = patch.x_sum / static_cast<double>(all);
        result.y = patch.y_sum / static_cast<double>(all);
    }
    if (result.tiles > 0) {
        for (std::size_t k = 0; k < count_.size(); ++k) {
            // Divides by the frequencies in the bin and by the tiles, giving the mean power of one
            // frequency. A bin with no frequencies is left at 0, which readers take as empty.
            result.power[k] = count_[k] > 0.0 ? result.power[k] / (count_[k] * static_cast<double>(result.tiles)) : 0.0;
        }
    }
    return result;
}

tilt_fit fit_tilt(const spectrum_frame& frame, const tile_patches& patches, std::span<const int> keys,
                  const radial_trend& trend, const astigmatic_defocus& film, int first, double high_radius,
                  double defocus_floor, double angpix, bool two) {
    tilt_fit fit;
    fit.across = patches.across();
    fit.down = patches.down();
    // Set first, so the early returns hand back the film's own defocus and astigmatism.
    fit.centre = film;
    const std::size_t bins = patches.bins();
    const int last = std::min(static_cast<int>(std::floor(high_radius)), static_cast<int>(bins) - 1);
    // A slope in both directions needs two patches each way, and the radii must be enough for the
    // cubic and the correlation.
    if (fit.across < 2 || fit.down < 2 || last - first + 1 < 2 * least_bins) {
        fit.across = 0;  // no plane: no patches either
        fit.down = 0;
        return fit;
    }
    const std::size_t count = static_cast<std::size_t>(fit.across) * static_cast<std::size_t>(fit.down);
    fit.patches.resize(count);
    std::vector<patch_data> data(count);
    for (std::size_t p = 0; p < count; ++p) {
        const tile_patches::average patch = patches.patch(p, keys);
        local_defocus& local = fit.patches[p];
        local.x = patch.x;
        local.y = patch.y;
        local.tiles = patch.tiles;
        if (patch.tiles > 0) {
            // A patch without tiles keeps empty vectors, so later steps must skip it before
            // indexing them; the tile count and `on_plane` do that.
            data[p] = flattened_patch(patch, bins, trend, first, last);
        }
    }
    const double slope_limit = std::tan(tilt_search_degrees * pi / 180.0);
    // The first round holds the film's astigmatism while fitting patches. The second uses the
    // values refined in the first, so the patches' defocus and the plane are measured again with
    // them.
    astigmatic_defocus held = film;
    plane found;
    constexpr int rounds = 2;
    for (int round = 0; round < rounds; ++round) {
        // Writes just to the patches from `from` up to `to` and reads the rest, which lets two
        // calls on separate halves run at once without a lock.
        const auto fit_patches = [&](std::size_t from, std::size_t to) {
            for (std::size_t p = from; p < to; ++p) {
                local_defocus& local = fit.patches[p];
                if (local.tiles == 0) {
                    continue;
                }
                const double distance = std::hypot(local.x - patches.centre_x(), local.y - patches.centre_y()) * angpix;
                // How far the defocus can differ from the centre's at this distance under the
                // steepest tilt searched. Were that slope 1, a patch 5000 Å out would be searched
                // 5000 Å either way, and one 1000 Å out the least reach of 3000.
                const double reach = std::max(least_reach_angstrom, distance * slope_limit);
                const double low = std::max(defocus_floor, held.mean - reach);
                const auto [defocus, score] =
                    patch_defocus(frame, data[p], bins, held, low, held.mean + reach, high_radius);
                local.defocus = defocus;
                local.score = score;
                local.fitted = true;
            }
        };
        side_by_side(
            two, [&] { fit_patches(0, count / 2); }, [&] { fit_patches(count / 2, count); });
        found = fit_plane(fit.patches, patches.centre_x(), patches.centre_y(), angpix);
        // Leaves `measured` unset; `centre` stays the film's or, in the second round, what the
        // first one refined.
        if (!found.found) {
            return fit;
        }
        // U, V and the angle against every patch at its offset on the plane,
        // up to the frequency where the defocus's spread over a patch (its
        // standard deviation, the patch's width times the slope over sqrt
        // 12) turns the phase by a radian: beyond it the patches' rings are
        // washed out.
        const double spread = patches.patch_width() * angpix * std::hypot(found.a, found.b) / std::sqrt(12.0);
        // Solves k1 g^2 spread = 1 for g and turns it into a radius. A spread four times as large
        // halves the radius.
        const double washed = spread > 0.0 ? frame.scale / std::sqrt(frame.phase.k1 * spread) : high_radius;
        const int fitted_last = std::max(first + least_bins, std::min(last, static_cast<int>(washed)));
        std::size_t room = 0;
        for (std::size_t p = 0; p < count; ++p) {
            room += fit.patches[p].on_plane
                        ? static_cast<std::size_t>(patch_sectors) * static_cast<std::size_t>(fitted_last - first + 1)
                        : 0;
        }
        correlation_target all(room);
        for (std::size_t p = 0; p < count; ++p) {
            const local_defocus& local = fit.patches[p];
            if (!local.on_plane) {
                continue;
            }
            // Taken from the plane and not from the patch's own fitted defocus, so one patch's
            // error doesn't enter the shared fit. `df0` is left out because the refinement solves
            // for the mean.
            const double offset =
                found.a * (local.x - patches.centre_x()) * angpix + found.b * (local.y - patches.centre_y()) * angpix;
            // Patches at higher defocus have closer rings and stop at a smaller radius.
            const int patch_last = std::min(
                fitted_last,
                static_cast<int>(frame.alias_radius(found.df0 + offset + held.half_astigmatism(), high_radius)));
            for (int k = 0; k < patch_sectors; ++k) {
                const auto [cos2, sin2] = sector_direction(k);
                for (int b = first; b <= patch_last; ++b) {
                    const std::size_t index = static_cast<std::size_t>(k) * bins + static_cast<std::size_t>(b);
                    if (!data[p].used[index]) {
                        continue;
                    }
                    const double g2 = frame.g2(b);
                    phase_model phase = frame.phase;
                    phase.k3 += frame.phase.k1 * g2 * offset;
                    all.add(phase, {static_cast<double>(b), g2, cos2, sin2, 0.0}, data[p].datum[index]);
                }
            }
        }
        constexpr double simplex_step = 200.0;
        // Two starts guard against a local maximum: one from the astigmatism held so far, one from
        // none. `std::cref` lets both searches use the one target without copying its data.
        double from_held = 0.0;
        double from_round = 0.0;
        const astigmatic_defocus start_held{found.df0, held.c, held.s};
        const astigmatic_defocus start_round{found.df0, 0.0, 0.0};
        astigmatic_defocus a;
        astigmatic_defocus b;
        side_by_side(
            two, [&] { a = refine(std::cref(all), start_held, simplex_step, from_held); },
            [&] { b = refine(std::cref(all), start_round, simplex_step, from_round); });
        // A tie keeps the result that began from the held astigmatism.
        held = from_round > from_held ? b : a;
        fit.centre = held;
        fit.centre_score = std::max(from_held, from_round);
    }
    const double slope = std::hypot(found.a, found.b);
    fit.measured = true;
    // The slope is Å of defocus per Å across the image, the tangent of the tilt: 0.1 gives 5.7
    // degrees.
    fit.angle_degrees = std::atan(slope) * 180.0 / pi;
    // The defocus grows along (a, b): the axis is that turned by -90 degrees.
    double axis = slope > 0.0 ? std::atan2(found.b, found.a) * 180.0 / pi - 90.0 : 0.0;
    // `fmod` keeps the sign, so negative angles are lifted by a turn. A slope along +x has
    // direction 0 and axis -90, reported as 270.
    axis = std::fmod(axis, 360.0);
    if (axis < 0.0) {
        axis += 360.0;
    }
    // A tiny negative angle plus 360 can round to exactly 360, which is reported as 0 to keep the
    // range half open.
    fit.axis_degrees = axis >= 360.0 ? 0.0 : axis;
    fit.df0 = found.df0;
    fit.a = found.a;
    fit.b = found.b;
    return fit;
}

// Finds for each patch amplitude the frequency at which the centre's CTF has the same phase, and
// averages the patches there, so their rings line up. It starts again from the patch powers, so
// the result is amplitude over trend without the cubic removed.
spectrum_points tilt_corrected_points(const spectrum_frame& frame, const tile_patches& patches,
                                      std::span<const int> keys, const radial_trend& trend, const tilt_fit& fit,
                                      int first, int last, double angpix) {
    const std::size_t bins = patches.bins();
    last = std::min(last, static_cast<int>(bins) - 1);
    const double k1 = frame.phase.k1;
    const double k2 = frame.phase.k2;
    // Each sector's values brought to the centre, in half pixels of the
    // radius they move to: their sums, and the sums of their frequencies.
    constexpr int per_pixel = 2;
    const std::size_t steps = static_cast<std::size_t>(per_pixel) * bins;
    std::vector<double> values(static_cast<std::size_t>(patch_sectors) * steps);
    std::vector<double> frequencies(values.size());
    std::vector<double> counts(values.size());
    for (std::size_t p = 0; p < fit.patches.size(); ++p) {
        if (!fit.patches[p].on_plane) {
            continue;
        }
        const tile_patches::average patch = patches.patch(p, keys);
        const double offset =
            fit.a * (patch.x - patches.centre_x()) * angpix + fit.b * (patch.y - patches.centre_y()) * angpix;
        for (int k = 0; k < patch_sectors; ++k) {
            const auto [cos2, sin2] = sector_direction(k);
            // The centre's defocus in this sector's direction. Astigmatism is kept in the points;
            // the plane's offset alone is undone.
            const double defocus = fit.centre.at(cos2, sin2);
            const double k1d = k1 * defocus;
            for (int b = first; b <= last; ++b) {
                const double power = patch.power[static_cast<std::size_t>(k) * bins + static_cast<std::size_t>(b)];
                if (!(power > 0.0)) {
                    continue;
                }
                // k2 g'^4 - k1 D g'^2 + phase = 0, the phase the patch's.
                const double g2 = frame.g2(b);
                const double phase = k1 * g2 * (defocus + offset) - k2 * g2 * g2;
                const double discriminant = k1d * k1d - 4.0 * k2 * phase;
                // Without a positive phase or a real root there is no matching frequency at the
                // centre, and the bin is left out.
                if (!(phase > 0.0) || discriminant < 0.0) {
                    continue;
                }
                // The smaller root for g'^2, in the form that avoids subtracting nearly equal
                // numbers and still works when k2 is 0. With k2 = 0, a defocus of 10000 and an
                // offset of 2100, g^2 grows by 1.21, so radius 100 moves to 110 and lands in step
                // 220.
                const double moved = 2.0 * phase / (k1d + std::sqrt(discriminant));
                const auto step = static_cast<std::size_t>(std::sqrt(moved) * frame.scale * per_pixel);
                if (step >= steps) {
                    continue;
                }
                const std::size_t index = static_cast<std::size_t>(k) * steps + step;
                // The trend is read at the radius where the amplitude was measured, not where it
                // moves to, since the background belongs to the original frequency.
                values[index] += std::sqrt(power) / trend.at(b);
                frequencies[index] += moved;
                counts[index] += 1.0;
            }
        }
    }
    spectrum_points points;
    for (int k = 0; k < patch_sectors; ++k) {
        const auto [cos2, sin2] = sector_direction(k);
        for (std::size_t step = 0; step < steps; ++step) {
            const std::size_t index = static_cast<std::size_t>(k) * steps + step;
            if (counts[index] > 0.0) {
                // The mean of the frequencies that arrived, not the middle of the step, so a
                // point's phase isn't shifted by the binning.
                const double g2 = frequencies[index] / counts[index];
                points.upper.push_back({std::sqrt(g2) * frame.scale, g2, cos2, sin2, values[index] / counts[index]});
            }
        }
    }
    return points;
}

}  // namespace dorvex::ctf
