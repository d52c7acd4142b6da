/*
 * Turns a scan's CTF estimate into fragments of SVG and HTML for its card: the plot of the curves,
 * the rows of figures, the line drawn over the spectrum and the map of local defocus. The
 * functions share no state; each builds and returns its own string, and the drawing functions
 * return an empty one when the data cannot be drawn, which the caller can test. The append_
 * helpers write single SVG elements and escape nothing, so they are given only numbers and fixed
 * text. Record values that would break the drawing, such as NaN or uneven lengths, are caught
 * before they reach the coordinates.
 */
#include "ctf_card.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <optional>

#include "ctf/ctf_estimate.hpp"

namespace dorvex {
namespace {

// The picture's frame, in the viewBox's units.
constexpr double width = 320.0;
// y grows downwards, so each "top" is the smaller number: the curves take 14 to 94, the
// correlation its own band from 104 to 136, and the labels lie below. The viewBox and the frame in
// ctf_plot_svg repeat the size 320 by 160 as text, so a change of size has to be made there too.
constexpr double left = 6.0;
constexpr double right = width - 6.0;
constexpr double curves_top = 14.0;
constexpr double curves_bottom = 94.0;
constexpr double correlation_top = 104.0;
constexpr double correlation_bottom = 136.0;
constexpr double labels_baseline = 150.0;
// Tick labels closer than this along x are left out.
constexpr double tick_spacing = 30.0;

// Resolutions (Å) the frequency axis may be labelled at, low frequency first.
constexpr std::array<double, 24> tick_resolutions = {50,  40, 30,  25, 20,  15,  12, 10,  8,   7,   6,   5,
                                                     4.5, 4,  3.5, 3,  2.5, 2.2, 2,  1.8, 1.6, 1.5, 1.4, 1.2};

// Each colour is used for a curve and for its caption, which is how the reader tells the curves
// apart.
constexpr const char* spectrum_colour = "#6b7280";
constexpr const char* fit_colour = "#d9480f";
constexpr const char* correlation_colour = "#2b8a3e";
constexpr const char* resolution_colour = "#1d4ed8";

// One decimal is a tenth of a viewBox unit, fine enough to draw and short for plots with many
// points. A value that is not finite would be written as a word, which SVG does not take as a
// number, so callers must keep those out.
void append_coordinate(std::string& out, double value) {
    char buffer[32];
    const int length = std::snprintf(buffer, sizeof buffer, "%.1f", value);
    if (length > 0) {
        out.append(buffer, std::min(static_cast<std::size_t>(length), sizeof buffer - 1));
    }
}

// A point with no usable value is drawn at zero, so that a single NaN neither spoils the
// polyline's list of points nor upsets the scale.
double finite_or_zero(double value) {
    return std::isfinite(value) ? value : 0.0;
}

// A polyline through (x(i), y(values[i])).
template <typename X, typename Y>
void append_polyline(std::string& out, std::span<const double> values, const char* colour, X x, Y y) {
    out += "<polyline fill=\"none\" stroke=\"";
    out += colour;
    out += "\" stroke-width=\"1.2\" stroke-linejoin=\"round\" points=\"";
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i > 0) {
            out += ' ';
        }
        // `x` is given the index, since positions come from the frequency at that index, while `y`
        // is given the value itself.
        append_coordinate(out, x(i));
        out += ',';
        append_coordinate(out, y(finite_or_zero(values[i])));
    }
    out += "\"/>";
}

// `extra` is added straight after the closing quote of the stroke, so it must begin with a space.
void append_line(std::string& out, double x1, double y1, double x2, double y2, const char* colour,
                 const char* extra = "") {
    out += "<line x1=\"";
    append_coordinate(out, x1);
    out += "\" y1=\"";
    append_coordinate(out, y1);
    out += "\" x2=\"";
    append_coordinate(out, x2);
    out += "\" y2=\"";
    append_coordinate(out, y2);
    out += "\" stroke=\"";
    out += colour;
    out += '"';
    out += extra;
    out += "/>";
}

void append_text(std::string& out, double x, double y, const char* anchor, const char* colour, std::string_view text) {
    out += "<text x=\"";
    append_coordinate(out, x);
    out += "\" y=\"";
    append_coordinate(out, y);
    out += "\" text-anchor=\"";
    out += anchor;
    out += "\" fill=\"";
    out += colour;
    out += "\">";
    // Added unescaped on purpose, so that callers can pass entities such as &#197; for the
    // ångström sign.
    out += text;
    out += "</text>";
}

// `format` must take one double. Text beyond 31 characters is cut, and a formatting error gives an
// empty string.
std::string number_text(double value, const char* format) {
    char buffer[32];
    const int length = std::snprintf(buffer, sizeof buffer, format, value);
    return length > 0 ? std::string(buffer, std::min(static_cast<std::size_t>(length), sizeof buffer - 1))
                      : std::string();
}

// Accepts curves of equal length with at least two points and finite, strictly rising frequencies.
// That makes the last frequency greater than the first, so the division in ctf_plot_svg's x_of
// cannot be by zero; a repeated frequency is refused. The other curves may hold values that are
// not finite, which finite_or_zero deals with later.
bool plottable(const ctf_plot_curves& curves) {
    const std::size_t n = curves.frequency.size();
    if (n < 2 || curves.spectrum.size() != n || curves.fit.size() != n || curves.correlation.size() != n) {
        return false;
    }
    for (std::size_t i = 0; i < n; ++i) {
        if (!std::isfinite(curves.frequency[i]) || (i > 0 && curves.frequency[i] <= curves.frequency[i - 1])) {
            return false;
        }
    }
    return true;
}

}  // namespace

std::string ctf_plot_svg(const ctf_plot_curves& curves, double max_resolution_angstrom, bool fitted) {
    if (!plottable(curves)) {
        return {};
    }
    const double first = curves.frequency.front();
    const double last = curves.frequency.back();
    // Maps the first frequency to x = 6 and the last to x = 314. With frequencies from 0 to 0.5,
    // 0.25 falls in the middle at 160.
    const auto x_of = [&](double frequency) { return left + (frequency - first) / (last - first) * (right - left); };
    const auto x_at = [&](std::size_t i) { return x_of(curves.frequency[i]); };

    // One scale for the spectrum and the fit, 0 always within it.
    double low = 0.0;
    // Both limits start at 0, which keeps the zero line inside the plot even when all values lie
    // on one side of it.
    double high = 0.0;
    // Without a fit an empty span takes its place, so a curve that is not drawn cannot squeeze the
    // scale of the one that is.
    for (const std::span<const double> values : {curves.spectrum, fitted ? curves.fit : std::span<const double>()}) {
        for (const double value : values) {
            low = std::min(low, finite_or_zero(value));
            high = std::max(high, finite_or_zero(value));
        }
    }
    // Curves that are zero throughout would give a range of 0; dividing by 1 instead puts them
    // flat on the bottom line.
    const double range = high > low ? high - low : 1.0;
    const auto curve_y = [&](double value) {
        // With low -1 and high 3, the value 3 lands at y 14, 0 at 74 and -1 at 94.
        return curves_bottom - (value - low) / range * (curves_bottom - curves_top);
    };
    const auto correlation_y = [](double value) {
        // Correlations are cut to 0 to 1, so negative ones lie on the base line and do not run
        // into the labels. 0.5 lands at y 120.
        return correlation_bottom - std::clamp(value, 0.0, 1.0) * (correlation_bottom - correlation_top);
    };

    std::string out;
    out.reserve(2048 + 40 * curves.frequency.size());
    out +=
        "<svg class=\"ctf-plot\" viewBox=\"0 0 320 160\" xmlns=\"http://www.w3.org/2000/svg\" "
        "font-size=\"12\" font-family=\"system-ui, sans-serif\">";
    out += "<rect x=\"0.5\" y=\"0.5\" width=\"319\" height=\"159\" fill=\"#fff\" stroke=\"#c4c9cf\"/>";
    append_line(out, left, curve_y(0.0), right, curve_y(0.0), "#dde1e5");
    append_line(out, left, correlation_bottom, right, correlation_bottom, "#c4c9cf");
    append_line(out, left, correlation_y(ctf_plot_threshold), right, correlation_y(ctf_plot_threshold),
                correlation_colour, " stroke-dasharray=\"3 3\" stroke-opacity=\"0.6\"");

    // The frequency axis, labelled at round resolutions far enough apart.
    double last_tick = -tick_spacing;
    for (const double resolution : tick_resolutions) {
        const double frequency = 1.0 / resolution;
        if (frequency < first || frequency > last) {
            continue;
        }
        const double x = x_of(frequency);
        // Comparing with the last label alone works because the resolutions run in order of rising
        // x. With frequencies from 0 to 0.5, 50 Å is labelled at x 18.3, 15 Å at 47.1 is too
        // close, 12 Å at 57.3 is next and then 7 Å at 94. The second test keeps a centred label
        // from running over the right edge.
        if (x - last_tick < tick_spacing || x > right - 8.0) {
            continue;
        }
        last_tick = x;
        append_line(out, x, correlation_bottom, x, correlation_bottom + 3.0, "#5a636d");
        append_text(out, x, labels_baseline, "middle", "#5a636d", number_text(resolution, "%g"));
    }
    append_text(out, right, labels_baseline + 8.0, "end", "#5a636d", "resolution (&#197;)");

    // Drawn after the grid and axis, so the curves lie on top of them.
    append_polyline(out, curves.spectrum, spectrum_colour, x_at, curve_y);
    if (fitted) {
        append_polyline(out, curves.fit, fit_colour, x_at, curve_y);
    }
    append_polyline(out, curves.correlation, correlation_colour, x_at, correlation_y);

    // The mark is left out when the resolution is missing, not positive or outside the plotted
    // frequencies, where it would fall beyond the frame.
    if (fitted && std::isfinite(max_resolution_angstrom) && max_resolution_angstrom > 0.0) {
        const double frequency = 1.0 / max_resolution_angstrom;
        if (frequency >= first && frequency <= last) {
            const double x = x_of(frequency);
            append_line(out, x, curves_top - 4.0, x, correlation_bottom, resolution_colour, " stroke-width=\"1.2\"");
            // Close to the right edge the caption is set on the left of the line, so that it stays
            // inside the frame: at x 100 it starts at 103, at x 280 it ends at 277.
            append_text(out, x < right - 60.0 ? x + 3.0 : x - 3.0, curves_top - 4.0, x < right - 60.0 ? "start" : "end",
                        resolution_colour, "fit to " + number_text(max_resolution_angstrom, "%.1f") + " &#197;");
        }
    }
    append_text(out, left, curves_top - 4.0, "start", spectrum_colour, "spectrum");
    if (fitted) {
        // The offset leaves room for the word "spectrum" on the same line.
        append_text(out, left + 58.0, curves_top - 4.0, "start", fit_colour, "fit");
    }
    append_text(out, left, correlation_top - 1.0, "start", correlation_colour, "correlation");
    out += "</svg>";
    return out;
}

// The verdict is stored as text. A name that ctf_verdict_named does not know gives an empty
// reason, and ctf_figures then says only "no fit".
std::string ctf_no_fit_reason(const archive_ctf& ctf) {
    const std::optional<ctf_verdict> verdict = ctf_verdict_named(ctf.verdict);
    if (!verdict) {
        return {};
    }
    // These values are matched by position: the defocus range, the fit range, then the tiles used
    // and the tiles in total.
    return ctf_verdict_words(*verdict, {ctf.defocus_range_um[0], ctf.defocus_range_um[1], ctf.fit_range_angstrom[0],
                                        ctf.fit_range_angstrom[1], ctf.tiles_used, ctf.tiles});
}

// Returns dt and dd pairs without a list around them, to be placed inside the caller's dl.
std::string ctf_figures(const archive_ctf& ctf, bool no_fit) {
    std::string out;
    out += "<dt>defocus</dt><dd>";
    // Both branches leave their last dd open, and the line that starts the "CTF fit" row closes
    // it; a branch that closed it too would unbalance the markup.
    if (no_fit) {
        out += "no fit";
        if (const std::string reason = ctf_no_fit_reason(ctf); !reason.empty()) {
            out += ": ";
            out += reason;  // figures and words of the program's own, nothing to escape
        }
    } else {
        // Ångströms to micrometres: 15000 is shown as 1.50.
        out += number_text(ctf.defocus_u_angstrom / 1e4, "%.2f");
        out += " / ";
        out += number_text(ctf.defocus_v_angstrom / 1e4, "%.2f");
        out += " &micro;m at ";
        out += number_text(ctf.defocus_angle_degrees, "%.0f");
        out += "&deg;</dd><dt>astigmatism</dt><dd>";
        out += number_text(ctf.astigmatism_angstrom, "%.0f");
        out += " &Aring;";
    }
    // Without a fit there is no resolution to give: the merit says how far
    // the best try was from one.
    out += "</dd><dt>CTF fit</dt><dd>";
    if (no_fit) {
        out += "none, merit ";
    } else {
        out += "to ";
        out += number_text(ctf.max_resolution_angstrom, "%.1f");
        out += " &Aring;, merit ";
    }
    out += number_text(ctf.figure_of_merit, "%.2f");
    out += "</dd>";
    // The fading is a fraction shown as a percentage, 0.35 as 35%. The row needs both the amount
    // and the direction, and is left out when there is no fit.
    if (!no_fit && ctf.drift_fading && ctf.drift_angle_degrees) {
        out += "<dt>fading</dt><dd>";
        out += number_text(100.0 * *ctf.drift_fading, "%.0f");
        out += "% along ";
        out += number_text(*ctf.drift_angle_degrees, "%.0f");
        out += "&deg;</dd>";
    }
    if (!no_fit && ctf.tilt_angle_degrees && ctf.tilt_axis_degrees) {
        out += "<dt>tilt</dt><dd>";
        out += number_text(*ctf.tilt_angle_degrees, "%.1f");
        out += "&deg;, axis ";
        out += number_text(*ctf.tilt_axis_degrees, "%.0f");
        out += "&deg;</dd>";
    }
    return out;
}

std::string ctf_drift_overlay(const archive_ctf& ctf) {
    // Without a usable angle the result is empty, and append_image then treats the picture as
    // having no overlay.
    if (!ctf.drift_angle_degrees || !std::isfinite(*ctf.drift_angle_degrees)) {
        return {};
    }
    constexpr double pi = 3.14159265358979323846;
    const double angle = *ctf.drift_angle_degrees * pi / 180.0;
    // The square picture is 100 units wide, so 46 on each side of the centre leaves a margin of 4.
    // At 90 degrees the line runs from (50, 4) to (50, 96).
    constexpr double reach = 46.0;
    // The line goes both ways from the centre, so an angle and the same angle plus 180 degrees
    // look alike. As y grows downwards, growing angles turn clockwise on the screen.
    const double dx = reach * std::cos(angle);
    const double dy = reach * std::sin(angle);
    std::string out =
        "<svg viewBox=\"0 0 100 100\" xmlns=\"http://www.w3.org/2000/svg\" aria-hidden=\"true\" "
        "style=\"position: absolute; inset: 0; width: 100%; height: 100%; pointer-events: none\">";
    append_line(out, 50.0 - dx, 50.0 - dy, 50.0 + dx, 50.0 + dy, "#f59f00",
                " stroke-width=\"1.5\" stroke-dasharray=\"4 2\"");
    out += "</svg>";
    return out;
}

std::string ctf_tilt_map_svg(const archive_ctf& ctf, std::int64_t nx, std::int64_t ny, bool axis) {
    const std::size_t down = ctf.local_defocus.size();
    const std::size_t across = down > 0 ? ctf.local_defocus.front().size() : 0;
    // The map needs at least two rows and two columns, and a positive image size for its
    // proportions. The width is taken from the first row, and a row of another length rejects the
    // whole map below, since the cells are later read by that width.
    if (down < 2 || across < 2 || nx <= 0 || ny <= 0) {
        return {};
    }
    double least = 0.0;
    double most = 0.0;
    int found = 0;
    for (const auto& row : ctf.local_defocus) {
        if (row.size() != across) {
            return {};
        }
        for (const archive_ctf::patch& patch : row) {
            if (patch.defocus && std::isfinite(*patch.defocus)) {
                // The first measured patch sets both limits, so the starting zeros never count as
                // a defocus.
                least = found == 0 ? *patch.defocus : std::min(least, *patch.defocus);
                most = found == 0 ? *patch.defocus : std::max(most, *patch.defocus);
                ++found;
            }
        }
    }
    // One measured patch shows no variation across the image, so there is nothing to map.
    if (found < 2) {
        return {};
    }
    // The colours span 1000 Å at least, so that an untilted film's scatter
    // does not look like a tilt.
    constexpr double least_span = 1000.0;
    if (most - least < least_span) {
        // The span is widened evenly around its middle: patches from 15000 to 15400 get a scale
        // from 14700 to 15700 and so fall at 0.3 and 0.7 of the colour range, not at its ends.
        const double middle = 0.5 * (least + most);
        least = middle - 0.5 * least_span;
        most = middle + 0.5 * least_span;
    }
    const double map_width = 100.0;
    // The map keeps the image's proportions within limits: 4000 by 3000 gives 100 by 75, while a
    // very long or narrow image stops at 25 or 200. The 14 units added to the viewBox hold the
    // labels under the map.
    const double map_height = std::clamp(100.0 * static_cast<double>(ny) / static_cast<double>(nx), 25.0, 200.0);
    const double cell_width = map_width / static_cast<double>(across);
    const double cell_height = map_height / static_cast<double>(down);
    std::string out = "<svg class=\"ctf-tilt\" viewBox=\"0 0 100 ";
    append_coordinate(out, map_height + 14.0);
    out +=
        "\" xmlns=\"http://www.w3.org/2000/svg\" font-size=\"9\" font-family=\"system-ui, sans-serif\" "
        "style=\"flex: 0 0 40%; height: auto; display: block\"><title>local defocus</title>";
    const auto channel = [](double from, double to, double t) {
        return static_cast<int>(std::lround(from + (to - from) * t));
    };
    for (std::size_t row = 0; row < down; ++row) {
        for (std::size_t column = 0; column < across; ++column) {
            const archive_ctf::patch& patch = ctf.local_defocus[row][column];
            // A patch without a defocus keeps this grey. The array holds exactly '#', six digits
            // and the terminating zero.
            char colour[8] = "#dde1e5";
            if (patch.defocus && std::isfinite(*patch.defocus)) {
                // Lies between 0 and 1 because the limits enclose each measured patch, so each
                // channel stays between its two end values and fits two hex digits. At 0.5 the
                // colour is #846c68.
                const double t = most > least ? (*patch.defocus - least) / (most - least) : 0.5;
                // #2b6cb0 to #dd6b20.
                std::snprintf(colour, sizeof colour, "#%02x%02x%02x", channel(0x2b, 0xdd, t), channel(0x6c, 0x6b, t),
                              channel(0xb0, 0x20, t));
            }
            out += "<rect x=\"";
            append_coordinate(out, static_cast<double>(column) * cell_width);
            out += "\" y=\"";
            append_coordinate(out, static_cast<double>(row) * cell_height);
            out += "\" width=\"";
            append_coordinate(out, cell_width);
            out += "\" height=\"";
            append_coordinate(out, cell_height);
            out += "\" fill=\"";
            out += colour;
            out += "\" stroke=\"#fff\" stroke-width=\"0.5\"/>";
        }
    }
    if (axis && ctf.tilt_axis_degrees && std::isfinite(*ctf.tilt_axis_degrees)) {
        // Through the centre to the map's edges.
        constexpr double pi = 3.14159265358979323846;
        const double angle = *ctf.tilt_axis_degrees * pi / 180.0;
        const double c = std::cos(angle);
        const double s = std::sin(angle);
        const double reach = std::min(std::abs(c) > 1e-9 ? 0.5 * map_width / std::abs(c) : 1e9,
                                      std::abs(s) > 1e-9 ? 0.5 * map_height / std::abs(s) : 1e9);
        append_line(out, 50.0 - reach * c, 0.5 * map_height - reach * s, 50.0 + reach * c, 0.5 * map_height + reach * s,
                    "#111", " stroke-width=\"1.2\"");
    }
    // The labels give the ends of the colour scale, not the measured extremes: after the widening
    // above, 15000 to 15400 is labelled 1.47 and 1.57. Their colours match those ends.
    append_text(out, 0.0, map_height + 11.0, "start", "#2b6cb0", number_text(least / 1e4, "%.2f"));
    append_text(out, 50.0, map_height + 11.0, "middle", "#5a636d", "&#181;m");
    append_text(out, 100.0, map_height + 11.0, "end", "#dd6b20", number_text(most / 1e4, "%.2f"));
    out += "</svg>";
    return out;
}

}  // namespace dorvex
