// The CTF part of a card on the contact sheet: its figures (no defocus
// without a fit), and the plot's curves where the frame puts them, the fit's
// resolution marked only within the frequencies plotted, nothing drawn from
// curves that cannot be plotted, and nothing a page could run or fetch.
#include "ctf_card.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <regex>
#include <string>
#include <vector>

namespace {

using dorvex::ctf_plot_curves;

struct curves_data {
    std::vector<double> frequency, spectrum, fit, correlation;

    [[nodiscard]] ctf_plot_curves view() const { return {frequency, spectrum, fit, correlation}; }
};

// From 1/30 to 1/5 per Å: a spectrum of rings, the fit at the same rings, the
// correlation falling from 1 to 0.
curves_data rings(std::size_t n = 100) {
    curves_data c;
    for (std::size_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) / static_cast<double>(n - 1);
        const double f = 1.0 / 30 + t * (1.0 / 5 - 1.0 / 30);
        const double ring = std::pow(std::sin(400.0 * f * f), 2);
        c.frequency.push_back(f);
        c.spectrum.push_back(2.0 * ring - 0.5);
        c.fit.push_back(1.5 * ring);
        c.correlation.push_back(1.0 - t);
    }
    return c;
}

// The points of the n-th polyline, as (x, y) pairs.
std::vector<std::pair<double, double>> polyline(const std::string& svg, int n) {
    const std::regex points("points=\"([^\"]*)\"");
    auto match = std::sregex_iterator(svg.begin(), svg.end(), points);
    for (int i = 0; i < n; ++i) {
        ++match;
    }
    EXPECT_NE(match, std::sregex_iterator());
    std::vector<std::pair<double, double>> out;
    const std::string text = (*match)[1];
    const std::regex pair("(-?[0-9.]+),(-?[0-9.]+)");
    for (auto p = std::sregex_iterator(text.begin(), text.end(), pair); p != std::sregex_iterator(); ++p) {
        out.emplace_back(std::stod((*p)[1]), std::stod((*p)[2]));
    }
    return out;
}

TEST(ctf_plot, curves_fill_their_panels) {
    const curves_data c = rings();
    const std::string svg = dorvex::ctf_plot_svg(c.view(), 6.1);
    ASSERT_EQ(svg.rfind("<svg class=\"ctf-plot\" viewBox=\"0 0 320 160\"", 0), 0U) << svg;
    const auto spectrum = polyline(svg, 0);
    const auto fit = polyline(svg, 1);
    const auto correlation = polyline(svg, 2);
    ASSERT_EQ(spectrum.size(), c.frequency.size());
    ASSERT_EQ(fit.size(), c.frequency.size());
    ASSERT_EQ(correlation.size(), c.frequency.size());
    // x from the left edge to the right one, as the frequency.
    EXPECT_DOUBLE_EQ(spectrum.front().first, 6.0);
    EXPECT_DOUBLE_EQ(spectrum.back().first, 314.0);
    // One scale for spectrum and fit: the spectrum's 1.5 at the panel's top,
    // its -0.5 at the bottom, the fit's 0 at a quarter of the way up.
    double top = 1e9;
    double bottom = -1e9;
    for (const auto& [x, y] : spectrum) {
        top = std::min(top, y);
        bottom = std::max(bottom, y);
    }
    EXPECT_NEAR(top, 14.0, 0.2);
    EXPECT_NEAR(bottom, 94.0, 0.2);
    EXPECT_NEAR(fit[0].second, 94.0 - 80.0 * (0.5 + 1.5 * std::pow(std::sin(400.0 / 900), 2)) / 2.0, 0.1);
    // The correlation: 1 at the lower panel's top, 0 at its bottom.
    EXPECT_DOUBLE_EQ(correlation.front().second, 104.0);
    EXPECT_DOUBLE_EQ(correlation.back().second, 136.0);
    // The fit's resolution, where 1/6.1 per Å falls, labelled.
    const double x = 6.0 + (1.0 / 6.1 - 1.0 / 30) / (1.0 / 5 - 1.0 / 30) * 308.0;
    char expected[64];
    std::snprintf(expected, sizeof expected, "<line x1=\"%.1f\" y1=\"10.0\" x2=\"%.1f\" y2=\"136.0\"", x, x);
    EXPECT_NE(svg.find(expected), std::string::npos) << svg;
    EXPECT_NE(svg.find("fit to 6.1 &#197;"), std::string::npos);
    // Round resolutions on the axis, within the range, in order.
    for (const char* label : {">20<", ">10<", ">7<", ">6<"}) {
        EXPECT_NE(svg.find(label), std::string::npos) << label;
    }
    EXPECT_EQ(svg.find(">4<"), std::string::npos);
    EXPECT_EQ(svg.find(">50<"), std::string::npos);
    // Nothing to run, nothing to fetch.
    EXPECT_EQ(svg.find("script"), std::string::npos);
    EXPECT_EQ(svg.find("href"), std::string::npos);
    EXPECT_EQ(svg.find(" on"), std::string::npos);
    // Without a fit: the spectrum and the correlation, no fit's curve, no
    // resolution.
    const std::string unfitted = dorvex::ctf_plot_svg(c.view(), 6.1, false);
    EXPECT_EQ(polyline(unfitted, 0).size(), spectrum.size());  // on the spectrum's own scale
    EXPECT_EQ(polyline(unfitted, 1), correlation);
    EXPECT_EQ(std::count(unfitted.begin(), unfitted.end(), '<') - std::count(svg.begin(), svg.end(), '<'),
              -6);  // the fit's polyline, the mark's line and text, the legend's "fit"
    EXPECT_EQ(unfitted.find("fit to"), std::string::npos);
    EXPECT_EQ(unfitted.find(">fit<"), std::string::npos);
}

TEST(ctf_plot, resolution_outside_the_curves_is_not_marked_and_bad_values_stay_in_frame) {
    curves_data c = rings(20);
    c.spectrum[3] = std::nan("");
    c.fit[4] = INFINITY;
    c.correlation[5] = -0.7;
    c.correlation[6] = 4.0;
    for (const double resolution : {40.0, 4.0, 0.0, -1.0, std::nan("")}) {
        const std::string svg = dorvex::ctf_plot_svg(c.view(), resolution);
        ASSERT_FALSE(svg.empty());
        EXPECT_EQ(svg.find("fit to"), std::string::npos) << resolution;
        EXPECT_EQ(svg.find("nan"), std::string::npos);
        EXPECT_EQ(svg.find("inf"), std::string::npos);
        for (int line = 0; line < 3; ++line) {
            for (const auto& [x, y] : polyline(svg, line)) {
                EXPECT_GE(y, 14.0);
                EXPECT_LE(y, 136.0);
            }
        }
    }
    // Flat curves: drawn, on the zero line.
    curves_data flat = rings(5);
    std::fill(flat.spectrum.begin(), flat.spectrum.end(), 0.0);
    std::fill(flat.fit.begin(), flat.fit.end(), 0.0);
    EXPECT_EQ(polyline(dorvex::ctf_plot_svg(flat.view(), 10.0), 0)[2].second, 94.0);
}

TEST(ctf_plot, nothing_from_curves_that_cannot_be_plotted) {
    struct bad_case {
        const char* name;
        void (*spoil)(curves_data&);
    };
    const bad_case cases[] = {
        {"empty", [](curves_data& c) { c = curves_data{}; }},
        {"one frequency",
         [](curves_data& c) {
             c = rings(1 + 1);
             c.frequency.pop_back();
             c.spectrum.pop_back();
             c.fit.pop_back();
             c.correlation.pop_back();
         }},
        {"fit shorter", [](curves_data& c) { c.fit.pop_back(); }},
        {"correlation longer", [](curves_data& c) { c.correlation.push_back(0.5); }},
        {"frequency not rising", [](curves_data& c) { c.frequency[7] = c.frequency[6]; }},
        {"frequency not finite", [](curves_data& c) { c.frequency.back() = INFINITY; }},
    };
    for (const bad_case& bad : cases) {
        curves_data c = rings(10);
        bad.spoil(c);
        EXPECT_EQ(dorvex::ctf_plot_svg(c.view(), 6.0), "") << bad.name;
    }
}

TEST(ctf_card, figures_and_no_number_without_a_fit) {
    dorvex::archive_ctf ctf;
    ctf.defocus_u_angstrom = 22049.0;
    ctf.defocus_v_angstrom = 19951.0;
    ctf.defocus_angle_degrees = 29.6;
    ctf.astigmatism_angstrom = 2098.0;
    ctf.figure_of_merit = 0.4151;
    ctf.max_resolution_angstrom = 6.12;
    EXPECT_EQ(dorvex::ctf_figures(ctf, false),
              "<dt>defocus</dt><dd>2.20 / 2.00 &micro;m at 30&deg;</dd><dt>astigmatism</dt><dd>2098 &Aring;</dd>"
              "<dt>CTF fit</dt><dd>to 6.1 &Aring;, merit 0.42</dd>");
    ctf.max_resolution_angstrom = 31.0;
    ctf.figure_of_merit = 0.03;
    EXPECT_EQ(dorvex::ctf_figures(ctf, true),
              "<dt>defocus</dt><dd>no fit</dd><dt>CTF fit</dt><dd>none, merit 0.03</dd>");
}

}  // namespace

namespace {

// The local defocus map: a cell a patch in the image's shape, grey without
// a defocus, the colours over 1000 Å at least (an untilted film's scatter is
// not drawn as a tilt), the axis only when asked; nothing with fewer than
// 2 x 2 patches or fewer than two defoci. The drift's line through the
// spectrum's centre along its direction, +y down.
TEST(ctf_card, local_defocus_map_and_drift_line) {
    dorvex::archive_ctf ctf;
    EXPECT_EQ(dorvex::ctf_tilt_map_svg(ctf, 4096, 4096, true), "");
    ctf.local_defocus = {{{512, 512, 20000.0}, {1536, 512, 20010.0}},
                         {{512, 1536, std::nullopt}, {1536, 1536, 20020.0}}};
    ctf.tilt_axis_degrees = 90.0;
    const std::string map = dorvex::ctf_tilt_map_svg(ctf, 2048, 1024, true);
    EXPECT_EQ(std::regex_search(map, std::regex("viewBox=\"0 0 100 64\\.0\"")), true) << map;  // 50 high, 14 of text
    const std::regex cell("<rect ");
    EXPECT_EQ(std::distance(std::sregex_iterator(map.begin(), map.end(), cell), std::sregex_iterator()), 4);
    EXPECT_NE(map.find("fill=\"#dde1e5\""), std::string::npos);  // the patch without a defocus
    EXPECT_NE(map.find(">1.95<"), std::string::npos) << map;     // 20010 +- 500 Å
    EXPECT_NE(map.find(">2.05<"), std::string::npos);
    // Vertical through the centre, to the map's edges.
    EXPECT_NE(map.find("<line x1=\"50.0\" y1=\"0.0\" x2=\"50.0\" y2=\"50.0\""), std::string::npos) << map;
    EXPECT_EQ(dorvex::ctf_tilt_map_svg(ctf, 2048, 1024, false).find("<line"), std::string::npos);
    ctf.local_defocus[0].pop_back();
    EXPECT_EQ(dorvex::ctf_tilt_map_svg(ctf, 2048, 1024, true), "");  // rows of unequal length

    EXPECT_EQ(dorvex::ctf_drift_overlay(ctf), "");
    ctf.drift_angle_degrees = 90.0;
    const std::string line = dorvex::ctf_drift_overlay(ctf);
    EXPECT_NE(line.find("<line x1=\"50.0\" y1=\"4.0\" x2=\"50.0\" y2=\"96.0\""), std::string::npos) << line;
    EXPECT_EQ(line.find("<script"), std::string::npos);
}

}  // namespace
