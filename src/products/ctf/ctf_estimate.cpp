#include "ctf_estimate.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <utility>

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

void set_verdict(ctf_estimate& estimate, ctf_verdict verdict) {
    estimate.verdict = verdict;
    estimate.no_fit = verdict != ctf_verdict::fit;
}

// A figure for the line: at most `decimals` decimals, without trailing
// zeros ("0.5", "5", "4.2").
std::string short_figure(double value, int decimals) {
    char text[32];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    std::string figure(text);
    if (figure.find('.') != std::string::npos) {
        while (figure.back() == '0') {
            figure.pop_back();
        }
        if (figure.back() == '.') {
            figure.pop_back();
        }
    }
    return figure;
}

}  // namespace

std::string_view ctf_verdict_name(ctf_verdict verdict) noexcept {
    switch (verdict) {
        case ctf_verdict::fit:
            return "fit";
        case ctf_verdict::no_rings:
            return "no-rings";
        case ctf_verdict::edge_of_range:
            return "edge-of-range";
        case ctf_verdict::too_few_tiles:
            return "too-few-tiles";
        case ctf_verdict::flat_spectrum:
            return "flat-spectrum";
    }
    return "no-rings";
}

std::optional<ctf_verdict> ctf_verdict_named(std::string_view name) noexcept {
    for (const ctf_verdict verdict : {ctf_verdict::fit, ctf_verdict::no_rings, ctf_verdict::edge_of_range,
                                      ctf_verdict::too_few_tiles, ctf_verdict::flat_spectrum}) {
        if (name == ctf_verdict_name(verdict)) {
            return verdict;
        }
    }
    return std::nullopt;
}

std::string ctf_verdict_words(ctf_verdict verdict, const ctf_verdict_context& context) {
    switch (verdict) {
        case ctf_verdict::fit:
            return {};
        case ctf_verdict::no_rings:
            return messages::ctf_no_rings(short_figure(context.fit_low_angstrom, 1),
                                          short_figure(context.fit_high_angstrom, 1));
        case ctf_verdict::edge_of_range:
            return messages::ctf_edge_of_range(short_figure(context.defocus_min_um, 2),
                                               short_figure(context.defocus_max_um, 2));
        case ctf_verdict::too_few_tiles:
            return messages::ctf_too_few_tiles(context.tiles_used, context.tiles_total);
        case ctf_verdict::flat_spectrum:
            return std::string(messages::ctf_flat_spectrum);
    }
    return {};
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
    ctf_estimate estimate =
        estimate_from(tiles.side(), kept.power, optics, search, threads, scratch, tiles.patches(), kept.keys);
    estimate.tiles_used = kept.tiles;
    estimate.tiles_total = tiles.tiles();
    if (kept.tiles == 0) {
        set_verdict(estimate, kept.flat ? ctf_verdict::flat_spectrum : ctf_verdict::too_few_tiles);
    } else if (estimate.verdict == ctf_verdict::no_rings && kept.tiles < ctf_min_tiles) {
        // Too few tiles averaged for rings to show above the noise.
        set_verdict(estimate, ctf_verdict::too_few_tiles);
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
    // Mid grey and "no fit" until there is a picture to show.
    estimate.diagnostic.assign(static_cast<std::size_t>(side) * static_cast<std::size_t>(side), 128);
    ctf::write_no_fit(side, estimate.diagnostic);
    const double low_radius = frame.scale / search.fit_low_angstrom;
    const double finest_radius = frame.scale / std::max(search.fit_high_angstrom, ctf::finest_pixels * optics.angpix);
    const double high_radius = std::min(finest_radius, static_cast<double>(half - 1));
    const int first = static_cast<int>(std::ceil(low_radius));
    const int end = half - 1;  // the last radius evaluated at all
    estimate.fit_low_angstrom = frame.scale / low_radius;
    estimate.fit_high_angstrom = frame.scale / high_radius;
    estimate.max_resolution_angstrom = estimate.fit_low_angstrom;
    estimate.resolution_limit_angstrom = estimate.fit_high_angstrom;
    set_verdict(estimate, ctf_verdict::no_rings);
    if (static_cast<int>(high_radius) - first + 1 < ctf::least_bins) {
        return estimate;  // no room for a fit: no rings in the fit range
    }

    // The spectrum's preparation: the amplitude's radial trend, every point
    // over it, and the rotational average of that.
    const auto bins = static_cast<std::size_t>(half) + 1;
    ctf::radial_trend trend;
    if (!ctf::amplitude_trend(side, half_power, first, end, trend)) {
        set_verdict(estimate, ctf_verdict::flat_spectrum);
        return estimate;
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

    // The verdict: rings, fitted over at least a ring or to the finest
    // resolution the film can show in this tile; else whether the rings'
    // defocus lies beyond the range searched.
    double limit_radius = std::min(high_radius, frame.alias_radius(estimate.defocus_u_angstrom, end));
    estimate.resolution_limit_angstrom = frame.scale / limit_radius;
    const double rings_held =
        (frame.phase.chi(frame.g2(resolution.holds), best.mean) - frame.phase.chi(frame.g2(low_radius), best.mean)) /
        ctf::pi;
    const bool holds = rings_held >= ctf_min_rings || resolution.holds + 1.0 >= limit_radius;
    if (estimate.figure_of_merit >= ctf_min_figure_of_merit && holds) {
        set_verdict(estimate, ctf_verdict::fit);
    } else {
        // Below the range, only defoci with at least two rings in the fit
        // range: with fewer, CTF^2 is as smooth as the background.
        const double fewest = 2.0 * ctf::pi / (frame.phase.k1 * (frame.g2(high_radius) - frame.g2(low_radius)));
        const double lowest = std::max(defocus_min / 3.0, fewest);
        const double below = lowest < defocus_min ? rotational.best(lowest, defocus_min, step).second.score : 0.0;
        const double above = rotational.best(defocus_max, 2.0 * defocus_max, step).second.score;
        const double beyond = std::max(below, above);
        if (beyond >= ctf_edge_score && beyond >= 2.0 * mean_fit.score) {
            set_verdict(estimate, ctf_verdict::edge_of_range);
        }
    }
    estimate.astigmatic = estimate.astigmatism_angstrom > search.max_astigmatism_angstrom;

    // 5. The local defocus and the tilt, from the patches' tiles; a tilted
    // film's fit is then the one at its centre with the tilt taken out, its
    // resolution that of the patches brought to it, judged as above.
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
            ctf::spectrum_points brought =
                ctf::tilt_corrected_points(frame, *patches, keys, trend, tilt, first, end, optics.angpix);
            const double centre_half = tilt.centre.half_astigmatism();
            const double centre_u = tilt.centre.mean + centre_half;
            ctf_curves curves;
            const ctf::fit_resolution centre_resolution =
                ctf::resolve_fit(frame, brought, bins, first, end, tilt.centre, centre_u, curves);
            const double centre_limit = std::min(high_radius, frame.alias_radius(centre_u, end));
            const double centre_rings = (frame.phase.chi(frame.g2(centre_resolution.holds), tilt.centre.mean) -
                                         frame.phase.chi(frame.g2(low_radius), tilt.centre.mean)) /
                                        ctf::pi;
            if (tilt.centre_score >= ctf_min_figure_of_merit &&
                (centre_rings >= ctf_min_rings || centre_resolution.holds + 1.0 >= centre_limit)) {
                shown = tilt.centre;
                estimate.defocus_u_angstrom = centre_u;
                estimate.defocus_v_angstrom = tilt.centre.mean - centre_half;
                estimate.astigmatism_angstrom = 2.0 * centre_half;
                estimate.defocus_angle_degrees =
                    centre_half > 0.0 ? ctf::degrees_in_half_turn(0.5 * std::atan2(shown.s, shown.c)) : 0.0;
                estimate.figure_of_merit = tilt.centre_score;
                estimate.curves = std::move(curves);
                estimate.max_resolution_angstrom = frame.scale / centre_resolution.holds;
                estimate.resolution_limit_angstrom = frame.scale / centre_limit;
                estimate.astigmatic = estimate.astigmatism_angstrom > search.max_astigmatism_angstrom;
                set_verdict(estimate, ctf_verdict::fit);
                estimate.tilted = true;
                corrected = std::move(brought);
                judged = &corrected;
                judged_resolution = centre_resolution;
                limit_radius = centre_limit;
            }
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
    if (estimate.no_fit) {
        // Without a fit, no rings to fade or to find a defocus in: nothing
        // measured, as the record says (null).
        estimate.fading_measured = false;
        estimate.tilt_measured = false;
        estimate.local_defocus.clear();
        estimate.patches_across = 0;
        estimate.patches_down = 0;
    }

    // 7. The diagnostic: the data from the fit range's start, the model to
    // the fit's resolution, none without a fit.
    const ctf::diagnostic_extent extent{low_radius, limit_radius,
                                        estimate.no_fit ? 0.0 : static_cast<double>(judged_resolution.holds)};
    ctf::draw_diagnostic(frame, half_power, trend, flattened, shown, extent, two, estimate.diagnostic);
    if (estimate.no_fit) {
        ctf::write_no_fit(side, estimate.diagnostic);
    }
    return estimate;
}

}  // namespace

std::string ctf_estimate_text(const ctf_estimate& estimate, const ctf_search& search) {
    if (estimate.no_fit) {
        return messages::ctf_no_fit_line(ctf_verdict_words(
            estimate.verdict, {search.defocus_min_um, search.defocus_max_um, estimate.fit_low_angstrom,
                               estimate.fit_high_angstrom, estimate.tiles_used, estimate.tiles_total}));
    }
    return messages::ctf_estimate_line(estimate.defocus_u_angstrom / angstrom_per_um,
                                       estimate.defocus_v_angstrom / angstrom_per_um, estimate.defocus_angle_degrees,
                                       estimate.max_resolution_angstrom);
}

}  // namespace dorvex
