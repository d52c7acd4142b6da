// The CTF estimate's plot on the contact sheet: an inline SVG picture (no
// script, nothing fetched) of the spectrum's equiphase average against the
// fitted CTF^2, and below it the correlation of the two, over the frequencies
// fitted, with the resolution to which the fit holds marked.
//
// Layout (viewBox 0 0 320 160): the upper panel the spectrum (grey) and the
// fit (orange), both scaled by one factor so that the larger of them fills
// the panel; the lower panel the correlation from 0 to 1 (green) with the
// resolution threshold dashed; a blue line through both at the fit's
// resolution, labelled in Å; the frequency axis labelled in Å at round
// resolutions.
#pragma once

#include <span>
#include <string>

namespace dorvex {

struct ctf_plot_curves {
    std::span<const double> frequency;    // 1/Å, rising
    std::span<const double> spectrum;     // the equiphase average less its background
    std::span<const double> fit;          // envelope times CTF^2, in the spectrum's units
    std::span<const double> correlation;  // -1 to 1
};

// Where the lower panel draws its dashed line.
inline constexpr double ctf_plot_threshold = 0.3;

// The <svg> element, or "" when there is nothing to plot: fewer than two
// frequencies, the curves not all of one length, or a frequency not finite
// or not rising. `max_resolution_angstrom` is marked when it falls within
// the frequencies plotted. A value that is not finite is drawn as 0.
std::string ctf_plot_svg(const ctf_plot_curves& curves, double max_resolution_angstrom);

}  // namespace dorvex
