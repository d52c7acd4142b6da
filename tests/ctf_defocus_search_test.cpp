// The CTF estimate's 1D search on profiles and spectra made from the model:
// the defocus of a rotational average, rings told from inverted rings, and
// the sectors' astigmatism to start the refinement from.
#include "ctf/ctf_defocus_search.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "ctf_test_spectra.hpp"

namespace dorvex::testing {
namespace {

namespace ctf = dorvex::ctf;

// A 512 tile of 1.5 Å pixels at 300 kV, fitted from 30 Å to 2.1 pixels.
const ctf::spectrum_frame frame{512, 512 * 1.5, ctf::phase_of({1.5, 300.0, 2.7, 0.1})};
constexpr int first = 26;  // 30 Å
const double high_radius = 512 / 2.1;

// 1 + CTF^2 under a falling background, bin by bin.
std::vector<double> rotational_profile(double defocus) {
    std::vector<double> profile(257);
    for (std::size_t b = 0; b < profile.size(); ++b) {
        profile[b] = 2.0 - 0.004 * static_cast<double>(b) + frame.phase.ctf2(frame.g2(static_cast<double>(b)), defocus);
    }
    return profile;
}

TEST(ctf_defocus_search, finds_the_defocus_of_a_rotational_average) {
    for (const double defocus : {6000.0, 20000.0, 42000.0}) {
        const std::vector<double> profile = rotational_profile(defocus);
        const ctf::profile_search search{frame, profile, first, high_radius};
        const double step = std::max(1.0, ctf::search_phase_step / (frame.phase.k1 * frame.g2(high_radius)));
        const auto [found, fit] = search.best(5000.0, 50000.0, step);
        EXPECT_NEAR(found, defocus, 20.0);
        EXPECT_GT(fit.score, 0.99) << defocus;
    }
}

// Rings inverted (a fit whose envelope is negative) never score above 0, and
// a profile too short to fit scores -1.
TEST(ctf_defocus_search, inverted_rings_and_too_few_bins_score_below_zero) {
    std::vector<double> rings(257);
    std::vector<double> inverted(257);
    for (std::size_t b = 0; b < rings.size(); ++b) {
        rings[b] = frame.phase.ctf2(frame.g2(static_cast<double>(b)), 20000.0);
        inverted[b] = 2.0 - rings[b];
    }
    EXPECT_LT(ctf::fit_rings(inverted, rings, first, 200).score, 0.0);
    EXPECT_EQ(ctf::fit_rings(rotational_profile(20000.0), rings, first, first + ctf::least_bins - 2).score, -1.0);
}

// The sectors' start: df(alpha) through the 18 sectors' own defoci, near
// U, V and the angle the spectrum was made with.
TEST(ctf_defocus_search, sectors_give_the_astigmatism_to_start_from) {
    const double angle = 60.0 * ctf::pi / 180.0;
    const ctf::astigmatic_defocus truth{20000.0, 1500.0 * std::cos(2 * angle), 1500.0 * std::sin(2 * angle)};
    const ctf::spectrum_points points = model_points(frame, truth, first, 255, 255.0, 0.2);
    const ctf::sector_start start =
        ctf::search_sectors(frame, points, 257, first, high_radius, 20000.0, 5000.0, 20.0, false);
    ASSERT_TRUE(start.found);
    EXPECT_NEAR(start.defocus.mean, truth.mean, 200.0);
    EXPECT_NEAR(start.defocus.half_astigmatism(), 1500.0, 300.0);
    EXPECT_LE(axis_difference(ctf::degrees_in_half_turn(0.5 * std::atan2(start.defocus.s, start.defocus.c)), 60.0),
              5.0);
}

}  // namespace
}  // namespace dorvex::testing
