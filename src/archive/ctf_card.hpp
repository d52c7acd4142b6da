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

namespace dorvex {

// What the index takes from the record's `ctf` member (its member in
// brackets).
struct archive_ctf {
    double defocus_u_angstrom = 0.0;       // defocus_u_angstrom
    double defocus_v_angstrom = 0.0;       // defocus_v_angstrom
    double defocus_angle_degrees = 0.0;    // defocus_angle_degrees
    double astigmatism_angstrom = 0.0;     // astigmatism_angstrom
    double figure_of_merit = 0.0;          // figure_of_merit
    double max_resolution_angstrom = 0.0;  // max_resolution_angstrom
    double voltage_kv = 0.0;               // voltage_kv
    double cs_mm = 0.0;                    // cs_mm
    double amp_contrast = 0.0;             // amp_contrast
    std::optional<std::string> image;      // image: the diagnostic, relative to DIR, or none
    // verdict: why there is no fit, as the line says it (with the record's
    // ranges and tiles); "" for a fit and for a record from before verdicts.
    std::string no_fit_reason;
    std::string verdict;  // verdict: its name, "" for a record from before verdicts
    // curves: frequency_per_angstrom, spectrum, fit, correlation (empty
    // when the record has none).
    std::vector<double> frequency;
    std::vector<double> spectrum;
    std::vector<double> fit;
    std::vector<double> correlation;
    // drift_angle_degrees, drift_fading; tilt_angle_degrees,
    // tilt_axis_degrees (absent or null: not measured).
    std::optional<double> drift_angle_degrees;
    std::optional<double> drift_fading;
    std::optional<double> tilt_angle_degrees;
    std::optional<double> tilt_axis_degrees;
    // local_defocus_angstrom: the patches row by row (absent: none).
    struct patch {
        double x = 0.0;
        double y = 0.0;
        std::optional<double> defocus;
    };
    std::vector<std::vector<patch>> local_defocus;
};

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

}  // namespace dorvex
