// The CTF estimate's diagnostic picture: both halves show the same rings,
// as the spectrum PNG does; the PNG holds it; a write that fails is an error.
#include "ctf/ctf_diagnostic.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "ctf_test_spectra.hpp"
#include "fatal_error.hpp"
#include "png_reader.hpp"

namespace dorvex::testing {
namespace {

using dorvex::ctf_estimate;
using dorvex::ctf_search;

// The correlation of the diagnostic's data half with its model half
// mirrored through the centre (the same ring, as the spectrum is
// symmetric), over the radii `low` to `high`.
double halves_correlation(const ctf_estimate& found, double low, double high) {
    const std::int32_t side = found.side;
    const std::int32_t half = side / 2;
    double sx = 0;
    double sy = 0;
    double sxx = 0;
    double syy = 0;
    double sxy = 0;
    double n = 0;
    for (std::int32_t y = 1; y < side; ++y) {
        for (std::int32_t x = 1; x < half; ++x) {
            const double r = std::hypot(x - half, y - half);
            if (r < low || r > high) {
                continue;
            }
            const double data = found.diagnostic[static_cast<std::size_t>(y * side + x)];
            const double fit = found.diagnostic[static_cast<std::size_t>((side - y) * side + (side - x))];
            sx += data;
            sy += fit;
            sxx += data * data;
            syy += fit * fit;
            sxy += data * fit;
            n += 1;
        }
    }
    return (sxy - sx * sy / n) / std::sqrt((sxx - sx * sx / n) * (syy - sy * sy / n));
}

// The diagnostic: its left half the spectrum, its right half the fit, both
// as the spectrum PNG shows them, so that the rings of one half continue in
// the other; the data half scaled as a whole (never ring by ring), so that a
// film without astigmatism shows its rings as well as an astigmatic one; the
// model only to the fit's resolution, mid grey beyond.
TEST(ctf_diagnostic, halves_show_the_same_rings_in_the_spectrums_orientation) {
    std::array<double, 2> correlations{};
    for (const bool round : {false, true}) {
        ctf_micrograph_spec spec;
        spec.side = 2048;
        spec.angpix = 2.0;
        spec.defocus_u = round ? 30000 : 31000;
        spec.defocus_v = round ? 30000 : 29000;
        spec.angle_degrees = 125;
        spec.b_factor = 400.0;  // rings that fade before the tile's end
        const spectrum_run run = run_rows(ctf_micrograph(spec));
        const ctf_estimate found = dorvex::estimate_ctf(*run.tiles, optics_of(spec), ctf_search{});
        const std::int32_t side = found.side;
        ASSERT_EQ(side, 512);
        ASSERT_EQ(found.diagnostic.size(), 512U * 512U);
        ASSERT_FALSE(found.no_fit);
        const double low = side * spec.angpix / found.fit_low_angstrom;
        const double model = side * spec.angpix / found.max_resolution_angstrom;
        double& correlation = correlations[round ? 1 : 0];
        correlation = halves_correlation(found, low, model);
        EXPECT_GT(correlation, 0.4) << (round ? "round" : "astigmatic");
        // Beyond the fit's resolution, no model.
        for (std::int32_t x = side / 2; x < side; ++x) {
            if (x - side / 2 > model + 1.0) {
                EXPECT_EQ(found.diagnostic[static_cast<std::size_t>(side / 2 * side + x)], 128) << x;
            }
        }
        if (round) {
            continue;
        }
        // The curves: one value of each per frequency from the fit range's start.
        EXPECT_EQ(found.curves.frequency.size(), found.curves.spectrum.size());
        EXPECT_EQ(found.curves.frequency.size(), found.curves.fit.size());
        EXPECT_EQ(found.curves.frequency.size(), found.curves.correlation.size());
        ASSERT_FALSE(found.curves.frequency.empty());
        EXPECT_NEAR(found.curves.frequency.front(), 1.0 / 30.0, 1.0 / (side * spec.angpix));
        EXPECT_TRUE(std::is_sorted(found.curves.frequency.begin(), found.curves.frequency.end()));
        // The fit holds to where the correlation first falls below 0.3.
        for (std::size_t k = 0; k < found.curves.frequency.size(); ++k) {
            if (found.curves.frequency[k] <= 1.0 / found.max_resolution_angstrom + 1e-9) {
                EXPECT_GE(found.curves.correlation[k], 0.3) << "at " << 1.0 / found.curves.frequency[k] << " A";
            }
        }
    }
    EXPECT_GT(correlations[1], correlations[0] - 0.1)
        << "round " << correlations[1] << ", astigmatic " << correlations[0];
}

// Without a fit, no model: the right half mid grey but for the words
// "no fit" in white.
TEST(ctf_diagnostic, a_film_without_a_fit_has_no_model_but_says_so) {
    ctf_micrograph_spec spec;
    spec.side = 1024;
    spec.snr = 0.0;
    const spectrum_run run = run_rows(ctf_micrograph(spec));
    const ctf_estimate found = dorvex::estimate_ctf(*run.tiles, optics_of(spec), ctf_search{});
    ASSERT_TRUE(found.no_fit);
    std::size_t white = 0;
    for (std::int32_t y = 0; y < found.side; ++y) {
        for (std::int32_t x = found.side / 2; x < found.side; ++x) {
            const unsigned char level = found.diagnostic[static_cast<std::size_t>(y * found.side + x)];
            ASSERT_TRUE(level == 128 || level == 255) << x << ", " << y;
            white += level == 255 ? 1U : 0U;
        }
    }
    EXPECT_GT(white, 500U);  // the letters' 75 font pixels of 4 x 4
    EXPECT_LT(white, 1500U);
}

TEST(ctf_diagnostic, png_holds_the_diagnostic_row_by_row) {
    ctf_micrograph_spec spec;
    spec.side = 1024;
    const spectrum_run run = run_rows(ctf_micrograph(spec));
    const ctf_estimate found = dorvex::estimate_ctf(*run.tiles, optics_of(spec), ctf_search{});
    const std::filesystem::path path =
        std::filesystem::temp_directory_path() /
        ("dorvex_ctf_png_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + ".png");
    std::FILE* file = std::fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    dorvex::write_ctf_png(file, found);
    ASSERT_EQ(std::fclose(file), 0);
    const grey_image picture = read_grey_png(path);
    std::filesystem::remove(path);
    ASSERT_EQ(picture.width, 512U);
    ASSERT_EQ(picture.height, 512U);
    for (std::size_t y = 0; y < 512; ++y) {
        ASSERT_TRUE(std::equal(picture.rows[y].begin(), picture.rows[y].end(),
                               found.diagnostic.begin() + static_cast<std::ptrdiff_t>(512 * y)))
            << "row " << y;
    }
}

TEST(ctf_diagnostic, a_file_that_cannot_be_written_is_an_error) {
    ctf_estimate estimate;
    estimate.side = 16;
    estimate.diagnostic.assign(256, 7);
    std::FILE* file = std::fopen("/dev/full", "wb");
    ASSERT_NE(file, nullptr);
    EXPECT_THROW(dorvex::write_ctf_png(file, estimate), dorvex::fatal_error);
    std::fclose(file);
}

}  // namespace
}  // namespace dorvex::testing
