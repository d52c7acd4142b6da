// The local defocus and the specimen tilt (ctf/ctf_tilt): synthetic films
// whose defocus varies across them by the distance from a tilt axis times
// tan(tilt), made of regions each filtered with its own defocus: the tilt
// within 2 degrees, its axis within 5, the defocus at the centre within
// max(1 %, 100 Å), and the astigmatism the tilt would fake gone (within
// max(10 %, 100 Å) of the film's own); an untilted film is not `tilted`.
#include "ctf/ctf_tilt.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <numbers>

#include "case_table.hpp"
#include "ctf_test_spectra.hpp"

namespace dorvex::testing {

// Outside the unnamed namespace, for case_table.hpp's PrintTo.
struct ctf_tilt_case {
    const char* name;
    double tilt_degrees;
    double axis_degrees;
    double defocus_u = 25000.0;
    double defocus_v = 25000.0;
    double angle_degrees = 0.0;
    double angpix = 2.0;
    std::int32_t side = 4096;
};

namespace {

// The difference of two directions, 0 to 180 degrees.
double direction_difference(double a, double b) {
    const double d = std::fmod(std::abs(a - b), 360.0);
    return std::min(d, 360.0 - d);
}

class ctf_tilt : public ::testing::TestWithParam<ctf_tilt_case> {};

TEST_P(ctf_tilt, finds_the_tilt_its_axis_and_the_defocus_at_the_centre) {
    const ctf_tilt_case& c = GetParam();
    ctf_micrograph_spec spec;
    spec.side = c.side;
    spec.angpix = c.angpix;
    spec.defocus_u = c.defocus_u;
    spec.defocus_v = c.defocus_v;
    spec.angle_degrees = c.angle_degrees;
    spec.tilt_degrees = c.tilt_degrees;
    spec.tilt_axis_degrees = c.axis_degrees;
    const spectrum_run run = run_rows(ctf_micrograph(spec));
    const ctf_estimate found = dorvex::estimate_ctf(*run.tiles, optics_of(spec), ctf_search{});
    std::printf("%-30s tilt %5.1f axis %6.1f  U %7.0f V %7.0f at %5.1f  fom %.2f res %4.1f\n", c.name,
                found.tilt_angle_degrees, found.tilt_axis_degrees, found.defocus_u_angstrom, found.defocus_v_angstrom,
                found.defocus_angle_degrees, found.figure_of_merit, found.max_resolution_angstrom);
    for (std::int32_t row = 0; row < found.patches_down; ++row) {
        std::printf("   ");
        for (std::int32_t column = 0; column < found.patches_across; ++column) {
            std::printf(
                " %7.0f",
                found.local_defocus[static_cast<std::size_t>(row * found.patches_across + column)].defocus_angstrom);
        }
        std::printf("\n");
    }
    ASSERT_FALSE(found.no_fit);
    ASSERT_TRUE(found.tilt_measured);
    EXPECT_NEAR(found.tilt_angle_degrees, c.tilt_degrees, 2.0);
    EXPECT_EQ(found.tilted, c.tilt_degrees > 5.0);
    if (c.tilt_degrees > 5.0) {
        EXPECT_LE(direction_difference(found.tilt_axis_degrees, c.axis_degrees), 5.0);
    }
    const double mean = 0.5 * (c.defocus_u + c.defocus_v);
    const double astigmatism = c.defocus_u - c.defocus_v;
    EXPECT_NEAR(0.5 * (found.defocus_u_angstrom + found.defocus_v_angstrom), mean, std::max(0.01 * mean, 100.0));
    EXPECT_NEAR(found.astigmatism_angstrom, astigmatism, std::max(0.1 * astigmatism, 100.0));
    EXPECT_EQ(found.astigmatic, astigmatism > 1000.0);
    ASSERT_EQ(found.local_defocus.size(), 16U);
}

INSTANTIATE_TEST_SUITE_P(
    cases, ctf_tilt,
    ::testing::Values(ctf_tilt_case{"untilted", 0.0, 0.0}, ctf_tilt_case{"tilt_15_axis_0", 15.0, 0.0},
                      ctf_tilt_case{"tilt_30_axis_75", 30.0, 75.0}, ctf_tilt_case{"tilt_45_axis_160", 45.0, 160.0},
                      ctf_tilt_case{"tilt_60_axis_250", 60.0, 250.0}, ctf_tilt_case{"tilt_60_axis_20", 60.0, 20.0},
                      ctf_tilt_case{"tilt_60_axis_250_1_5A", 60.0, 250.0, 25000, 25000, 0.0, 1.5},
                      ctf_tilt_case{"tilt_45_axis_300_astig_1500_at_40", 45.0, 300.0, 25750, 24250, 40.0},
                      ctf_tilt_case{"tilt_30_axis_120_small_film", 30.0, 120.0, 20000, 20000, 0.0, 1.5, 2048}),
    case_name<ctf_tilt_case>);

}  // namespace
}  // namespace dorvex::testing
