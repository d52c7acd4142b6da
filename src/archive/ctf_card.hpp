// A scan's CTF estimate as the archive's index takes it from the record (the
// member `ctf`), and its part of the scan's card on the contact sheet: the
// figures, and an inline SVG plot (no script, nothing fetched) of the
// spectrum's equiphase average against the fitted CTF^2, and below it the
// correlation of the two, over the frequencies fitted, with the resolution to
// which the fit holds marked.
//
// Plot layout (viewBox 0 0 320 160, text 12 units high): the upper panel the spectrum (grey) and
// the fit (orange), both scaled by one factor so that the larger of them
// fills the panel; the lower panel the correlation from 0 to 1 (green) with
// the resolution threshold dashed; a blue line through both at the fit's
// resolution, labelled in Å; the frequency axis labelled in Å at round
// resolutions.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ctf_product.hpp"

namespace dorvex {

// What the index takes from the record's `ctf` member: the member as the
// CTF estimate's unit declares it.
using archive_ctf = ctf_member;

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

// The card's figures of the estimate, as <dt>/<dd> pairs: defocus U / V in
// µm at the angle of U, the astigmatism, the fit's resolution and figure of
// merit. With `no_fit` (the scan flagged so), no defocus is shown, only that
// there is no fit and its figures.
std::string ctf_figures(const archive_ctf& ctf, bool no_fit);

}  // namespace dorvex
