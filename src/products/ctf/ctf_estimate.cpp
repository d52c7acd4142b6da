#include "ctf_estimate.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "band_worker.hpp"
#include "ctf_defocus_search.hpp"
#include "ctf_diagnostic.hpp"
#include "ctf_fading.hpp"
#include "ctf_model.hpp"
#include "ctf_refinement.hpp"
#include "ctf_resolution.hpp"
#include "ctf_spectrum.hpp"
#include "ctf_tilt.hpp"
#include "messages.hpp"
#include "page_memory.hpp"

namespace dorvex {

using ctf::angstrom_per_um;

namespace {

// The estimate, with the local defocus and the tilt when there are patches.
ctf_estimate estimate_from(std::int32_t side, std::span<const double> half_power, const ctf_optics& optics,
                           const ctf_search& search, ctf_threads threads, ctf_scratch scratch,
                           const ctf::tile_patches* patches, std::span<const int> keys);

}  // namespace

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
    ctf_estimate estimate =
        estimate_from(tiles.side(), kept.power, optics, search, threads, scratch, tiles.patches(), kept.keys);
    estimate.tiles_used = kept.tiles;
    estimate.tiles_total = tiles.tiles();
    if (kept.tiles == 0) {
        estimate.no_fit = true;
    }
    return estimate;
}

ctf_estimate estimate_ctf(std::int32_t side, std::span<const double> half_power, const ctf_optics& optics,
                          const ctf_search& search, ctf_threads threads, ctf_scratch scratch) {
    return estimate_from(side, half_power, optics, search, threads, scratch, nullptr, {});
}

namespace {

ctf_estimate estimate_from(std::int32_t side, std::span<const double> half_power, const ctf_optics& optics,
                           const ctf_search& search, ctf_threads threads, ctf_scratch scratch,
                           const ctf::tile_patches* patches, std::span<const int> keys) {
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
    const ctf::spectrum_frame frame{side, side * optics.angpix, ctf::phase_of(optics)};
    const std::int32_t half = side / 2;
    const double defocus_min = search.defocus_min_um * angstrom_per_um;
    const double defocus_max = search.defocus_max_um * angstrom_per_um;

    ctf_estimate estimate;
    estimate.side = side;
    estimate.diagnostic.assign(static_cast<std::size_t>(side) * static_cast<std::size_t>(side), 0);
    const double low_radius = frame.scale / search.fit_low_angstrom;
    const double finest_radius = frame.scale / std::max(search.fit_high_angstrom, ctf::finest_pixels * optics.angpix);
    const double high_radius = std::min(finest_radius, static_cast<double>(half - 1));
    const int first = static_cast<int>(std::ceil(low_radius));
    const int end = half - 1;  // the last radius evaluated at all
    estimate.fit_low_angstrom = frame.scale / low_radius;
    estimate.fit_high_angstrom = frame.scale / high_radius;
    estimate.max_resolution_angstrom = estimate.fit_low_angstrom;
    if (static_cast<int>(high_radius) - first + 1 < ctf::least_bins) {
        return estimate;  // no room for a fit: no-fit
    }

    // The spectrum's preparation: the amplitude's radial trend, every point
    // over it, and the rotational average of that.
    const auto bins = static_cast<std::size_t>(half) + 1;
    ctf::radial_trend trend;
    if (!ctf::amplitude_trend(side, half_power, first, end, trend)) {
        return estimate;  // a flat spectrum: no-fit
    }
    // Each half's points in its piece of the scratch memory where there is
    // one (a resource of its own: the halves are made on two threads), else
    // in the heap; the halves are kept apart rather than copied together.
    page_arena upper_memory(scratch[0]);
    page_arena lower_memory(scratch[1]);
    ctf::spectrum_points points{std::pmr::vector<ctf::spectrum_point>(upper_memory.resource()),
                                std::pmr::vector<ctf::spectrum_point>(lower_memory.resource())};
    ctf::make_points(frame, half_power, trend, first, end, two, points);
    const ctf::radial_profile flattened = ctf::rotational_average(points, bins);
    const std::vector<double> profile = flattened.means();

    // 1. The mean defocus from the rotational average.
    const ctf::profile_search rotational{frame, profile, first, high_radius};
    const double step_top = frame.g2(high_radius);
    const double step = std::max(1.0, ctf::search_phase_step / (frame.phase.k1 * step_top));
    const auto [mean_defocus, mean_fit] = rotational.best(defocus_min, defocus_max, step);

    // 2. The astigmatism to start from, from the sectors' own searches.
    const ctf::sector_start sectors =
        ctf::search_sectors(frame, points, bins, first, high_radius, mean_defocus, defocus_min, step, two);

    // 3. Local 2D refinement over the fit range of the larger defocus.
    const double widest = sectors.found
                              ? std::max(mean_defocus, sectors.defocus.mean + sectors.defocus.half_astigmatism())
                              : mean_defocus;
    const double fit_radius = frame.alias_radius(widest, high_radius);
    const ctf::refined_defocus refined =
        ctf::refine_defocus(frame, points, low_radius, fit_radius, mean_fit, mean_defocus, sectors, step, two);
    const ctf::astigmatic_defocus& best = refined.defocus;

    const double half_astigmatism = best.half_astigmatism();
    estimate.defocus_u_angstrom = best.mean + half_astigmatism;
    estimate.defocus_v_angstrom = best.mean - half_astigmatism;
    estimate.astigmatism_angstrom = 2.0 * half_astigmatism;
    estimate.defocus_angle_degrees =
        half_astigmatism > 0.0 ? ctf::degrees_in_half_turn(0.5 * std::atan2(best.s, best.c)) : 0.0;
    estimate.figure_of_merit = refined.score;
    estimate.fit_high_angstrom = frame.scale / fit_radius;

    // 4. The fit's resolution: the spectrum along lines of equal phase,
    // against the fit.
    const ctf::fit_resolution resolution =
        ctf::resolve_fit(frame, points, bins, first, end, best, estimate.defocus_u_angstrom, estimate.curves);
    estimate.max_resolution_angstrom = frame.scale / resolution.holds;
    estimate.no_fit = estimate.max_resolution_angstrom >= ctf_no_fit_resolution_angstrom ||
                      estimate.figure_of_merit < ctf_min_figure_of_merit;
    estimate.astigmatic = estimate.astigmatism_angstrom > search.max_astigmatism_angstrom;

    // 5. The local defocus and the tilt, from the patches' tiles; a tilted
    // film's fit is then the one at its centre with the tilt taken out, its
    // resolution that of the patches brought to it.
    ctf::astigmatic_defocus shown = best;
    ctf::spectrum_points corrected;
    const ctf::spectrum_points* judged = &points;
    ctf::fit_resolution judged_resolution = resolution;
    if (patches != nullptr) {
        const ctf::tilt_fit tilt = ctf::fit_tilt(frame, *patches, keys, trend, best, first, high_radius,
                                                 0.5 * defocus_min, optics.angpix, two);
        estimate.patches_across = tilt.across;
        estimate.patches_down = tilt.down;
        for (const ctf::local_defocus& local : tilt.patches) {
            estimate.local_defocus.push_back({local.x, local.y, local.fitted ? local.defocus : 0.0, local.fitted});
        }
        estimate.tilt_measured = tilt.measured;
        estimate.tilt_angle_degrees = tilt.angle_degrees;
        estimate.tilt_axis_degrees = tilt.axis_degrees;
        if (tilt.measured && tilt.angle_degrees > search.max_tilt_degrees) {
            shown = tilt.centre;
            const double centre_half = shown.half_astigmatism();
            estimate.defocus_u_angstrom = shown.mean + centre_half;
            estimate.defocus_v_angstrom = shown.mean - centre_half;
            estimate.astigmatism_angstrom = 2.0 * centre_half;
            estimate.defocus_angle_degrees =
                centre_half > 0.0 ? ctf::degrees_in_half_turn(0.5 * std::atan2(shown.s, shown.c)) : 0.0;
            estimate.figure_of_merit = tilt.centre_score;
            corrected = ctf::tilt_corrected_points(frame, *patches, keys, trend, tilt, first, end, optics.angpix);
            judged = &corrected;
            estimate.curves = {};
            judged_resolution = ctf::resolve_fit(frame, corrected, bins, first, end, shown, estimate.defocus_u_angstrom,
                                                 estimate.curves);
            estimate.max_resolution_angstrom = frame.scale / judged_resolution.holds;
            estimate.no_fit = estimate.max_resolution_angstrom >= ctf_no_fit_resolution_angstrom ||
                              estimate.figure_of_merit < ctf_min_figure_of_merit;
            estimate.astigmatic = estimate.astigmatism_angstrom > search.max_astigmatism_angstrom;
            estimate.tilted = !estimate.no_fit;
        }
    }

    // 6. The fading with direction, on the rings of the fit.
    const ctf::fading_measure fading =
        ctf::measure_fading(frame, *judged, bins, first, judged_resolution.last, judged_resolution.holds, shown);
    estimate.fading_measured = fading.measured;
    estimate.drift_angle_degrees = fading.angle_degrees;
    estimate.drift_b_factor = fading.b_factor;
    estimate.drift_fading = fading.fading;
    estimate.drift = !estimate.no_fit && fading.measured && fading.fading > search.max_drift;

    // 7. The diagnostic.
    ctf::draw_diagnostic(frame, half_power, trend, flattened, shown, two, estimate.diagnostic);
    return estimate;
}

}  // namespace

std::string ctf_estimate_text(const ctf_estimate& estimate) {
    if (estimate.no_fit) {
        return std::string(messages::ctf_no_fit_line);
    }
    return messages::ctf_estimate_line(estimate.defocus_u_angstrom / angstrom_per_um,
                                       estimate.defocus_v_angstrom / angstrom_per_um, estimate.defocus_angle_degrees,
                                       estimate.max_resolution_angstrom);
}

}  // namespace dorvex
