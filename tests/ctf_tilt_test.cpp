// The local defocus and the specimen tilt (ctf/ctf_tilt): synthetic films
// whose defocus varies across them by the distance from a tilt axis times
// tan(tilt), made of regions each filtered with its own defocus: the tilt
// within 2 degrees, its axis within 5, the defocus at the centre within
// max(1 %, 100 Å), and the astigmatism the tilt would fake gone (within
// max(10 %, 100 Å) of the film's own); an untilted film is not `tilted`.
#include "ctf/ctf_tilt.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <numbers>
#include <vector>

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

// The patches take each tile by its place: tile column c of C into patch
// column c * across / C (and so down), its centre the mean of its tiles',
// each bin the average power of its frequencies, and only the variance sums
// asked for.
TEST(ctf_tile_patches, take_tiles_by_place_and_keep_the_sums_asked_for) {
    const std::int32_t side = 16;
    const std::size_t length = static_cast<std::size_t>(side) * (side / 2 + 1);
    // 10 x 3 tiles: 4 x 3 patches, columns 0-2, 3-4, 5-7, 8-9.
    dorvex::ctf::tile_patches patches(side, 160, 48);
    ASSERT_EQ(patches.across(), 4);
    ASSERT_EQ(patches.down(), 3);
    for (std::uint64_t tile = 0; tile < 30; ++tile) {
        const bool odd = tile == 13;  // row 1, column 3: patch (1, 1)
        patches.take(tile, odd ? 7 : 0, std::vector<float>(length, odd ? 100.0F : 1.0F));
    }
    const std::vector<int> usual{0};
    const std::vector<int> both{0, 7};
    const auto first = patches.patch(0, usual);
    EXPECT_EQ(first.tiles, 3U);
    EXPECT_DOUBLE_EQ(first.x, 24.0);  // tiles 0-2: centres 8, 24, 40
    EXPECT_DOUBLE_EQ(first.y, 8.0);
    const auto last = patches.patch(11, usual);
    EXPECT_EQ(last.tiles, 2U);
    EXPECT_DOUBLE_EQ(last.x, 144.0);  // columns 8 and 9
    EXPECT_DOUBLE_EQ(last.y, 40.0);
    for (std::size_t bin = 0; bin < first.power.size(); ++bin) {
        ASSERT_TRUE(first.power[bin] == 0.0 || first.power[bin] == 1.0) << bin;
    }
    const auto without = patches.patch(5, usual);  // columns 3-4 of row 1: tiles 13, 14
    const auto with = patches.patch(5, both);
    EXPECT_EQ(without.tiles, 1U);
    EXPECT_EQ(with.tiles, 2U);
    EXPECT_DOUBLE_EQ(with.x, 64.0);  // the centre of all its tiles either way
    EXPECT_DOUBLE_EQ(without.x, 64.0);
    const double any = *std::max_element(with.power.begin(), with.power.end());
    EXPECT_DOUBLE_EQ(any, 50.5);
    // Too few tiles across or down for a plane: no tilt, and no patches.
    dorvex::ctf::tile_patches row(side, 160, 16);
    EXPECT_EQ(row.down(), 1);
    const dorvex::ctf::spectrum_frame frame{side, side * 1.0, dorvex::ctf::phase_of({1.0, 300.0, 2.7, 0.1})};
    const dorvex::ctf::tilt_fit none = dorvex::ctf::fit_tilt(frame, row, usual, dorvex::ctf::radial_trend{},
                                                             {20000.0, 0.0, 0.0}, 1, 7.0, 2500.0, 1.0, false);
    EXPECT_FALSE(none.measured);
    EXPECT_EQ(none.across, 0);
    EXPECT_TRUE(none.patches.empty());
}

// The tilt from patches whose tiles are each 1 + CTF^2 of the plane's
// defocus at their centre, on a flat trend: the tilt, its axis and the
// defocus at the centre as made.
TEST(ctf_tile_patches, a_plane_through_the_patches_gives_the_tilt_and_its_axis) {
    const std::int32_t side = 128;
    const double angpix = 2.0;
    const dorvex::ctf::spectrum_frame frame{side, side * angpix, dorvex::ctf::phase_of({angpix, 300.0, 2.7, 0.1})};
    const double tilt = 30.0 * std::numbers::pi / 180.0;
    const double axis = 120.0 * std::numbers::pi / 180.0;
    dorvex::ctf::tile_patches patches(side, 1024, 1024);
    const std::int32_t half = side / 2;
    std::vector<float> power(static_cast<std::size_t>(side) * (half + 1));
    for (std::uint64_t tile = 0; tile < 64; ++tile) {
        const double x = ((static_cast<double>(tile % 8) + 0.5) * side - 512.0) * angpix;
        const double y = ((static_cast<double>(tile / 8) + 0.5) * side - 512.0) * angpix;
        const double defocus = 20000.0 + std::tan(tilt) * (-x * std::sin(axis) + y * std::cos(axis));
        for (std::int32_t row = 0; row < side; ++row) {
            const std::int32_t v = row <= half ? row : row - side;
            for (std::int32_t u = 0; u <= half; ++u) {
                const double g2 = frame.g2(std::hypot(u, v));
                const double value = 1.0 + frame.phase.ctf2(g2, defocus);
                power[static_cast<std::size_t>(row) * (half + 1) + static_cast<std::size_t>(u)] =
                    static_cast<float>(value * value);
            }
        }
        patches.take(tile, 0, power);
    }
    const std::vector<int> keys{0};
    dorvex::ctf::radial_trend flat;  // exp(0): 1 everywhere
    const dorvex::ctf::tilt_fit found =
        dorvex::ctf::fit_tilt(frame, patches, keys, flat, {19000.0, 0.0, 0.0}, 9, half - 4.0, 2500.0, angpix, false);
    ASSERT_TRUE(found.measured);
    EXPECT_NEAR(found.angle_degrees, 30.0, 0.5);
    EXPECT_NEAR(found.axis_degrees, 120.0, 1.0);
    EXPECT_NEAR(found.centre.mean, 20000.0, 50.0);
    EXPECT_LT(2.0 * found.centre.half_astigmatism(), 100.0);
    ASSERT_EQ(found.patches.size(), 16U);
    for (const dorvex::ctf::local_defocus& patch : found.patches) {
        const double x = (patch.x - 512.0) * angpix;
        const double y = (patch.y - 512.0) * angpix;
        EXPECT_NEAR(patch.defocus, 20000.0 + std::tan(tilt) * (-x * std::sin(axis) + y * std::cos(axis)), 100.0);
    }
}

}  // namespace
}  // namespace dorvex::testing
