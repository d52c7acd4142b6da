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

#include <cstdint>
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
// Without `fitted` (a scan flagged no-fit), neither the fit's curve nor its
// resolution: the spectrum and the correlation alone.
std::string ctf_plot_svg(const ctf_plot_curves& curves, double max_resolution_angstrom, bool fitted = true);

// The card's figures of the estimate, as <dt>/<dd> pairs: defocus U / V in
// µm at the angle of U, the astigmatism, the fit's resolution and figure of
// merit. With `no_fit` (the scan flagged so), no defocus is shown, only that
// there is no fit, why (when the record says) and its figures.
std::string ctf_figures(const archive_ctf& ctf, bool no_fit);

// Drawn over the spectrum of a scan flagged `drift`: an <svg> filling its
// picture (viewBox 0 0 100 100, as the spectrum's pixels: the zero
// frequency at the centre, +y down), a line through the centre along the
// direction of strongest fading; "" when the fading was not measured.
std::string ctf_drift_overlay(const archive_ctf& ctf);

// The local defocus as a small map: an <svg> of the patches as cells in
// the image's shape (nx x ny pixels, row 0 at the top), each coloured from
// blue (least underfocus) to orange (most; the colours span 1000 Å at
// least), grey without a defocus, with `axis` the tilt axis drawn through
// the centre, and the range in µm below; "" with fewer than 2 x 2 patches
// or no two defoci.
std::string ctf_tilt_map_svg(const archive_ctf& ctf, std::int64_t nx, std::int64_t ny, bool axis);

// Why there is no fit, in the line's words, from the record's verdict and
// the ranges and tiles it names; "" for a fit, and for a record from before
// verdicts.
std::string ctf_no_fit_reason(const archive_ctf& ctf);

}  // namespace dorvex
