// The power spectrum: the tile side for each shape, the average power against
// a direct evaluation of the sum itself (every tile's discrete Fourier
// transform summed term by term in double precision), the orientation
// (gratings along x and y peak where their period puts them), the PNG, and
// the worker thread: the same bytes with it as without, and its failure
// reported once; the grey levels against a plain computation of them.
#include "power_spectrum.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <numbers>
#include <optional>
#include <random>
#include <set>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "case_table.hpp"
#include "png_reader.hpp"
#include "process_runner.hpp"
#include "product_list.hpp"
#include "spectrum_picture.hpp"

namespace {

using dorvex::power_spectrum;
using namespace dorvex::testing;

using pixel_function = std::function<std::uint32_t(std::int32_t x, std::int32_t y)>;

// Rows go in from the top, one call each. The one buffer is overwritten for each row, so the span
// handed over shows its row just until the call returns. `pixel` gives the value in units;
// `divisor` is passed on unchanged with each row.
void feed_rows(power_spectrum& spectrum, std::int32_t nx, std::int32_t ny, const pixel_function& pixel,
               std::uint32_t divisor = 1) {
    std::vector<std::uint32_t> units(static_cast<std::size_t>(nx));
    for (std::int32_t y = 0; y < ny; ++y) {
        for (std::int32_t x = 0; x < nx; ++x) {
            units[static_cast<std::size_t>(x)] = pixel(x, y);
        }
        spectrum.take_output_row({y, units, divisor});
    }
}

// Returns after all ny rows are in, so callers can read the power or the grey levels straight
// away. The spectrum comes back behind a pointer, which keeps it at one address while rows are fed
// and when it is returned.
std::unique_ptr<power_spectrum> spectrum_of(std::int32_t nx, std::int32_t ny, const pixel_function& pixel,
                                            dorvex::band_threading threading = dorvex::band_threading::automatic,
                                            std::uint32_t divisor = 1) {
    const dorvex::output_geometry geometry{nx, ny, 2 * static_cast<std::size_t>(nx)};
    auto spectrum = std::make_unique<power_spectrum>(geometry, threading);
    feed_rows(*spectrum, nx, ny, pixel, divisor);
    return spectrum;
}

// Deterministic noise in [-amplitude, amplitude].
std::int32_t noise(std::int32_t x, std::int32_t y, std::int32_t amplitude) {
    // A pure function of its arguments: direct_power calls the pixel function again and must see
    // the values the spectrum was fed. The arithmetic is unsigned, so the products wrap modulo
    // 2^32 instead of overflowing a signed type.
    std::uint32_t state = static_cast<std::uint32_t>(x) * 73856093U ^ static_cast<std::uint32_t>(y) * 19349663U;
    state = state * 1103515245U + 12345U;
    state ^= state >> 13U;
    state *= 2654435761U;
    // The modulus is the number of values wanted: amplitude 3 gives 0 to 6, less 3 gives -3 to 3.
    // The shift leaves 24 bits, so 2 * amplitude + 1 must stay below 2^24 for the whole range to
    // be reachable; the largest amplitude used here, 200000, needs 400001.
    return static_cast<std::int32_t>((state >> 8U) % static_cast<std::uint32_t>(2 * amplitude + 1)) - amplitude;
}

// An image's shape and the tile side expected for it; side 0 means that no tile fits.
struct side_case {
    const char* name;
    std::int32_t nx;
    std::int32_t ny;
    std::int32_t side;
};

class spectrum_tile_side : public ::testing::TestWithParam<side_case> {};

TEST_P(spectrum_tile_side, is_512_or_the_largest_power_of_two_that_fits_at_least_16) {
    const side_case& c = GetParam();
    // The shorter side decides: 4000 x 511 misses 512 by one row and falls to 256, and 300 x 9000
    // gives 256 as well. The geometry's third value is left at 0, as the expected side depends on
    // nx and ny alone.
    EXPECT_EQ(dorvex::spectrum_tile_side({c.nx, c.ny, 0}), c.side);
}

// The cases sit on both sides of each limit: 512 against 511, 16 against 15. Zero and negative
// rows must give 0 and not a power of two.
INSTANTIATE_TEST_SUITE_P(cases, spectrum_tile_side,
                         ::testing::Values(side_case{"large", 8192, 8192, 512}, side_case{"exactly_512", 512, 512, 512},
                                           side_case{"short_side_rows", 4000, 511, 256},
                                           side_case{"short_side_columns", 300, 9000, 256},
                                           side_case{"exactly_16", 16, 16, 16}, side_case{"narrow", 15, 1000, 0},
                                           side_case{"flat", 1000, 15, 0}, side_case{"no_rows", 1000, 0, 0},
                                           side_case{"negative_rows", 1000, -3, 0}),
                         case_name<side_case>);

TEST(power_spectrum, refuses_an_image_without_room_for_a_tile) {
    // The shorter side is 15, one below the smallest tile, so the tile side is 0 and the
    // constructor has to throw.
    EXPECT_THROW(power_spectrum({15, 100, 30}), std::invalid_argument);
}

// The average over the tiles of |F|^2 at frequency (u, v), straight from
// the sum itself.
double direct_power(std::int32_t nx, std::int32_t ny, std::int32_t side, const pixel_function& pixel, std::int32_t u,
                    std::int32_t v) {
    // Integer division drops the columns and rows that do not fill a tile: 45 / 16 is 2 and 28 /
    // 16 is 1. Both counts must be at least 1, or the average at the end divides by zero.
    const std::int32_t across = nx / side;
    const std::int32_t down = ny / side;
    double total = 0.0;
    for (std::int32_t ty = 0; ty < down; ++ty) {
        for (std::int32_t tx = 0; tx < across; ++tx) {
            double mean = 0.0;
            for (std::int32_t y = 0; y < side; ++y) {
                for (std::int32_t x = 0; x < side; ++x) {
                    mean += pixel(tx * side + x, ty * side + y);
                }
            }
            // Taken off each tile on its own, not off the whole image, so a brightness difference
            // between tiles adds nothing to the power.
            mean /= side * side;
            double re = 0.0;
            double im = 0.0;
            for (std::int32_t y = 0; y < side; ++y) {
                for (std::int32_t x = 0; x < side; ++x) {
                    const double value = pixel(tx * side + x, ty * side + y) - mean;
                    // u and v may be negative, as the caller counts them from the centre. The
                    // transform has period `side`, so u = -8 in a 16-pixel tile is the same
                    // frequency as u = 8.
                    const double angle = -2.0 * std::numbers::pi * (u * x + v * y) / side;
                    re += value * std::cos(angle);
                    im += value * std::sin(angle);
                }
            }
            // The squared magnitudes are added, not the complex sums: tiles that hold the same
            // pattern at different phases would otherwise cancel each other.
            total += re * re + im * im;
        }
    }
    return total / (across * down);
}

TEST(power_spectrum, is_the_average_power_of_the_whole_tiles_with_their_means_removed) {
    // 16 x 16 tiles (the shorter side is 28), 2 across and 1 down; the
    // columns and rows past them hold extreme values that must not count.
    const std::int32_t nx = 45;
    const std::int32_t ny = 28;
    const pixel_function pixel = [](std::int32_t x, std::int32_t y) -> std::uint32_t {
        // The pattern left over alternates between the two ends of the 16-bit range. If any of it
        // got into a tile, the power at the highest frequency would be far off.
        if (x >= 32 || y >= 16) {
            return (x + y) % 2 == 0 ? 0 : 65535;
        }
        // Inside the tiles the values run from no less than 20000 - 200 * 15 - 3000 = 14000 to no
        // more than 20000 + 300 * 31 + 3000 = 32300, so the cast never sees a negative number. The
        // slopes give the two axes different power, which would show up swapped axes.
        return static_cast<std::uint32_t>(20000 + 300 * x - 200 * y + noise(x, y, 3000));
    };
    const auto spectrum = spectrum_of(nx, ny, pixel);
    ASSERT_EQ(spectrum->tile(), 16);
    EXPECT_EQ(spectrum->tiles(), 2U);
    const std::vector<double> power = spectrum->centred_power();
    for (std::int32_t y = 0; y < 16; ++y) {
        for (std::int32_t x = 0; x < 16; ++x) {
            // The zero frequency is at (8, 8) of the picture, so column x stands for u = x - 8,
            // from -8 to 7, and rows likewise for v.
            const double expected = direct_power(nx, ny, 16, pixel, x - 8, y - 8);
            const double found = power[static_cast<std::size_t>(16 * y + x)];
            if (x == 8 && y == 8) {
                // Exactly zero is asked for here, not nearly zero. The direct sum would leave a
                // small rounding remainder, so it is not used for this pixel.
                EXPECT_EQ(found, 0.0) << "the zero frequency";
            } else {
                // The relative part allows for single precision in the transform; the added 1.0
                // keeps frequencies with very little power from failing on rounding alone.
                EXPECT_NEAR(found, expected, 1e-5 * expected + 1.0) << "pixel (" << x << ", " << y << ")";
            }
        }
    }
}

// A cosine grating and the tile side it should get. The period must divide the side, so that the
// peak falls on one whole frequency, and be above 2, or centre + offset would lie outside the
// picture.
struct grating_case {
    const char* name;
    std::int32_t nx;
    std::int32_t ny;
    std::int32_t period;  // pixels
    bool along_x;         // the values change along x (constant down each column)
    std::int32_t side;
};

class power_spectrum_grating : public ::testing::TestWithParam<grating_case> {};

TEST_P(power_spectrum_grating, peaks_at_the_frequency_of_its_period_on_its_axis) {
    const grating_case& c = GetParam();
    const pixel_function pixel = [&c](std::int32_t x, std::int32_t y) {
        const double phase = 2.0 * std::numbers::pi * (c.along_x ? x : y) / c.period;
        // The values stay between 30000 - 8500 = 21500 and 38500, so they are positive and fit 16
        // bits.
        return static_cast<std::uint32_t>(30000.0 + 8000.0 * std::cos(phase) + noise(x, y, 500));
    };
    const auto spectrum = spectrum_of(c.nx, c.ny, pixel);
    ASSERT_EQ(spectrum->tile(), c.side);
    const std::vector<double> power = spectrum->centred_power();
    // The two strongest frequencies.
    std::vector<std::size_t> order(power.size());
    for (std::size_t k = 0; k < order.size(); ++k) {
        order[k] = k;
    }
    // Three are sorted out, not two: the third is the strongest frequency of the background, which
    // the check at the end needs.
    std::partial_sort(order.begin(), order.begin() + 3, order.end(),
                      [&power](std::size_t a, std::size_t b) { return power[a] > power[b]; });
    const auto side = static_cast<std::size_t>(c.side);
    // An index is side * y + x, so the remainder is the column and the quotient the row. Real
    // pixels give a frequency and its mirror equal power, so either may sort first; a set makes
    // that order irrelevant.
    std::set<std::pair<std::size_t, std::size_t>> peaks{{order[0] % side, order[0] / side},
                                                        {order[1] % side, order[1] / side}};
    const std::size_t centre = side / 2;
    // The number of periods in a tile is the peak's distance from the centre: 64 / 8 = 8 puts the
    // peaks at 24 and 40, 512 / 32 = 16 puts them at 240 and 272.
    const std::size_t offset = side / static_cast<std::size_t>(c.period);
    const std::set<std::pair<std::size_t, std::size_t>> expected =
        c.along_x ? std::set<std::pair<std::size_t, std::size_t>>{{centre - offset, centre}, {centre + offset, centre}}
                  : std::set<std::pair<std::size_t, std::size_t>>{{centre, centre - offset}, {centre, centre + offset}};
    EXPECT_EQ(peaks, expected);
    // Compares the weaker peak with the background, so a peak that is merely the largest noise
    // value does not pass.
    EXPECT_GT(power[order[1]], 100.0 * power[order[2]]);
}

// Both axes appear with one tile and with several; 150 x 100 gives two tiles side by side, 100 x
// 150 two above each other. In both, columns or rows are left over.
INSTANTIATE_TEST_SUITE_P(cases, power_spectrum_grating,
                         ::testing::Values(grating_case{"along_x", 64, 64, 8, true, 64},
                                           grating_case{"along_y", 64, 64, 8, false, 64},
                                           grating_case{"along_x_several_tiles", 150, 100, 4, true, 64},
                                           grating_case{"along_y_several_tiles", 100, 150, 16, false, 64},
                                           grating_case{"along_x_full_tiles", 1100, 600, 32, true, 512}),
                         case_name<grating_case>);

// A 20 x 20 image holds one 16 x 16 tile, hence 256 pixels. With the mean removed no power is
// left, so there is no range to stretch and every pixel takes the middle level.
TEST(power_spectrum, a_flat_image_is_mid_grey) {
    const auto spectrum = spectrum_of(20, 20, [](std::int32_t, std::int32_t) { return 4321U; });
    const std::vector<unsigned char> grey = spectrum->grey_levels();
    EXPECT_EQ(std::count(grey.begin(), grey.end(), 128), 256);
}

TEST(power_spectrum, png_shows_the_grey_levels_row_by_row) {
    const auto spectrum = spectrum_of(40, 32, [](std::int32_t x, std::int32_t y) {
        return 30000U + 50U * static_cast<std::uint32_t>(x % 5) + static_cast<std::uint32_t>(noise(x, y, 2000) + 2000);
    });
    const std::vector<unsigned char> grey = spectrum->grey_levels();
    // Stretched over the whole scale: both ends are used.
    EXPECT_EQ(*std::min_element(grey.begin(), grey.end()), 0);
    EXPECT_EQ(*std::max_element(grey.begin(), grey.end()), 255);
    scratch_dir dir;
    std::FILE* file = std::fopen((dir / "spectrum.png").c_str(), "wb");
    ASSERT_NE(file, nullptr);
    // write_png leaves the file open. It has to be closed before it is read back, as part of the
    // picture may still be in the stream's buffer.
    spectrum->write_png(file);
    (void)std::fclose(file);
    const grey_image image = read_grey_png(dir / "spectrum.png");
    // The size is asserted first because the loop below indexes 32 rows of the decoded image.
    ASSERT_EQ(image.width, 32U);
    ASSERT_EQ(image.height, 32U);
    for (std::size_t y = 0; y < 32; ++y) {
        // Row y of the picture is the 32 levels from 32 * y on: the first row of grey_levels is
        // the top row of the PNG, with no flip.
        EXPECT_TRUE(
            std::equal(image.rows[y].begin(), image.rows[y].end(), grey.begin() + static_cast<std::ptrdiff_t>(32 * y)))
            << "row " << y;
    }
}

// The grey levels as the picture defines them, the plain way: each pixel's
// power looked up in the half spectrum, the log powers outside the centre
// listed pixel by pixel and sorted, each pixel's level on its own.
std::vector<unsigned char> reference_grey_levels(const std::vector<double>& half_power, std::int32_t side) {
    const std::int32_t half = side / 2;
    const auto power_at = [&](std::int32_t x, std::int32_t y) {
        // Turns a centred position into a frequency from 0 to side - 1: with side 16, x = 8 gives
        // 0, x = 15 gives 7, x = 7 gives 15 and x = 0 gives 8.
        std::int32_t u = (x - half + side) % side;
        std::int32_t v = (y - half + side) % side;
        if (u > half) {  // the mirror: |F(u, v)| = |F(-u, -v)|
            u = side - u;
            // The outer remainder keeps v = 0 at 0; without it the mirror of row 0 would be row
            // `side`, past the end of the half spectrum.
            v = (side - v) % side;
        }
        // A row of the half spectrum has side / 2 + 1 values, u = 0 to side / 2 with both ends
        // stored, and there are `side` such rows.
        return half_power[static_cast<std::size_t>(v) * (static_cast<std::size_t>(half) + 1) +
                          static_cast<std::size_t>(u)];
    };
    // For side 16 the radius is 0.5 and leaves out the zero frequency alone; for side 64 it is 2
    // and leaves out u = 1 too, but not u = 2.
    const double radius = side / 32.0;
    std::vector<double> outside;
    for (std::int32_t y = 0; y < side; ++y) {
        for (std::int32_t x = 0; x < side; ++x) {
            const double u = x - half;
            const double v = y - half;
            // Zero power is kept out because it has no logarithm. A frequency and its mirror are
            // both pushed, so most powers count twice in the percentiles, as they do in the
            // picture.
            if (power_at(x, y) > 0.0 && u * u + v * v >= radius * radius) {
                outside.push_back(std::log(power_at(x, y)));
            }
        }
    }
    std::vector<unsigned char> grey(static_cast<std::size_t>(side) * static_cast<std::size_t>(side), 128);
    if (outside.empty()) {
        return grey;
    }
    std::sort(outside.begin(), outside.end());
    // The 1st and 99th percentiles by rank, rounded down: of 1001 values these are entries 10 and
    // 990. A few extreme values therefore do not set the scale.
    const double low = outside[(outside.size() - 1) / 100];
    const double high = outside[99 * (outside.size() - 1) / 100];
    // Also true for a single value or when all are equal; going on would divide by zero. The grey
    // already filled in is then the answer.
    if (!(high > low)) {
        return grey;
    }
    const double scale = 255.0 / (high - low);
    auto pixel = grey.begin();
    for (std::int32_t y = 0; y < side; ++y) {
        for (std::int32_t x = 0; x < side; ++x) {
            const double power = power_at(x, y);
            // Rounds halves up: a log power midway between low and high gives 127.5 and becomes
            // 128. Zero power is black. Values beyond the percentiles, and those in the centre,
            // may leave the scale, so the level is clamped before the cast.
            const double level = power > 0.0 ? std::floor((std::log(power) - low) * scale + 0.5) : 0.0;
            *pixel++ = static_cast<unsigned char>(std::clamp(level, 0.0, 255.0));
        }
    }
    return grey;
}

// The value of half-spectrum frequency k (of `count`) from a random source.
using power_maker = std::function<double(std::mt19937_64& random, std::size_t k, std::size_t count)>;

// A tile side and a rule for the half spectrum's values, which lets the levels be tested on powers
// that no image needs to produce.
struct grey_level_case {
    const char* name;
    std::int32_t side;
    power_maker power;
};

class spectrum_grey_levels : public ::testing::TestWithParam<grey_level_case> {};

TEST_P(spectrum_grey_levels, are_the_plain_computations_levels_to_the_byte) {
    const grey_level_case& c = GetParam();
    // The seed depends on the side alone, so a case gets the same powers on each run and a failure
    // can be repeated.
    std::mt19937_64 random(static_cast<std::uint64_t>(c.side) * 7919U);
    std::vector<double> power(static_cast<std::size_t>(c.side) * static_cast<std::size_t>(c.side / 2 + 1));
    for (std::size_t k = 0; k < power.size(); ++k) {
        // Called once for each k in rising order. The order matters, since each call that draws a
        // number moves the generator on.
        power[k] = c.power(random, k, power.size());
    }
    // Equality with no tolerance: a faster way of finding the percentiles or rounding the levels
    // must still give each byte of the plain one.
    EXPECT_EQ(dorvex::spectrum_grey_levels(power, c.side), reference_grey_levels(power, c.side));
}

// The power of white noise at one frequency is spread exponentially, so this resembles the
// spectrum of a noise image. The unnamed parameters are there to fit power_maker.
double exponential(std::mt19937_64& random, std::size_t, std::size_t) {
    return 1e4 * std::exponential_distribution<double>(1.0)(random);
}

INSTANTIATE_TEST_SUITE_P(
    cases, spectrum_grey_levels,
    ::testing::Values(grey_level_case{"random_16", 16, exponential}, grey_level_case{"random_32", 32, exponential},
                      grey_level_case{"random_64", 64, exponential}, grey_level_case{"random_128", 128, exponential},
                      grey_level_case{"random_256", 256, exponential}, grey_level_case{"random_512", 512, exponential},
                      grey_level_case{"falling_off_from_the_centre_512", 512,
                                      [](std::mt19937_64& random, std::size_t k, std::size_t) {
                                          // Row length 257 is 512 / 2 + 1, so the remainder is u
                                          // and the quotient v. The line below folds v: row 511 is
                                          // as far from zero as row 1.
                                          const double u = static_cast<double>(k % 257);
                                          const double v = static_cast<double>(std::min(k / 257, 512 - k / 257));
                                          return exponential(random, k, 0) * 1e6 / (1.0 + u * u + v * v);
                                      }},
                      grey_level_case{"five_values_many_ties_64", 64,
                                      [](std::mt19937_64& random, std::size_t, std::size_t) {
                                          constexpr std::array<double, 5> values{1.0, 2.0, 3.0, 5.0, 8.0};
                                          // Few distinct values put long runs of equal entries
                                          // around the percentile ranks, where a selection without
                                          // a full sort could pick a different one.
                                          return values[random() % values.size()];
                                      }},
                      grey_level_case{"two_values_512", 512,
                                      [](std::mt19937_64& random, std::size_t, std::size_t) {
                                          // About 2 in 100 values are 9, more than the 1 in 100
                                          // above the upper percentile, so low comes from 4 and
                                          // high from 9, and the picture has two levels, 0 and
                                          // 255.
                                          return random() % 50 == 0 ? 9.0 : 4.0;
                                      }},
                      grey_level_case{"a_third_zero_128", 128,
                                      [](std::mt19937_64& random, std::size_t k, std::size_t) {
                                          return random() % 3 == 0 ? 0.0 : exponential(random, k, 0);
                                      }},
                      grey_level_case{"nearly_all_zero_256", 256,
                                      [](std::mt19937_64& random, std::size_t k, std::size_t) {
                                          // So few values are left that the percentile ranks fall
                                          // close to the ends of the list, while nearly the whole
                                          // picture is black.
                                          return random() % 500 == 0 ? exponential(random, k, 0) : 0.0;
                                      }},
                      grey_level_case{"all_zero_32", 32,
                                      [](std::mt19937_64&, std::size_t, std::size_t) { return 0.0; }},
                      grey_level_case{"all_equal_is_mid_grey_64", 64,
                                      [](std::mt19937_64&, std::size_t, std::size_t) { return 7.5; }},
                      grey_level_case{
                          "one_frequency_16", 16,
                          [](std::mt19937_64&, std::size_t k, std::size_t) { return k == 5 * 9 + 3 ? 2.0 : 0.0; }},
                      grey_level_case{"three_frequencies_and_a_strong_centre_64", 64,
                                      [](std::mt19937_64&, std::size_t k, std::size_t) {
                                          // Outside the centre the list is 3, 3, 5, 11, since 3.0
                                          // is also shown at its mirror. With four entries the
                                          // ranks are 3 / 100 = 0 and 297 / 100 = 2, so low comes
                                          // from 3 and high from 5. The 11 and the strong centre
                                          // clamp to 255. Counting 5 or 11 twice would move the
                                          // upper rank.
                                          constexpr std::size_t row = 33;  // T/2 + 1
                                          switch (k) {
                                              case 1:  // u = 1: inside the centre
                                                  return 1e12;
                                              case 20 * row + 4:
                                                  return 3.0;
                                              case 7 * row + 32:  // u = T/2: shown once
                                                  return 5.0;
                                              case 33 * row:  // u = 0: shown once
                                                  return 11.0;
                                              default:
                                                  return 0.0;
                                          }
                                      }},
                      grey_level_case{"from_1e_minus_300_to_1e300_256", 256,
                                      [](std::mt19937_64& random, std::size_t, std::size_t) {
                                          // The logarithms span about -691 to 691, a very wide
                                          // range for code that sorts values into steps of the
                                          // scale.
                                          return std::pow(
                                              10.0, std::uniform_real_distribution<double>(-300.0, 300.0)(random));
                                      }},
                      grey_level_case{"two_far_outliers_512", 512,
                                      [](std::mt19937_64& random, std::size_t k, std::size_t count) {
                                          // These two frequencies stretch the full range
                                          // enormously, yet fill three pixels of 262144 and so
                                          // leave the percentiles to the ordinary values. The
                                          // outliers themselves end at 255 and 0.
                                          if (k == count / 3) {
                                              return 1e300;
                                          }
                                          if (k == count / 2) {
                                              return 1e-300;
                                          }
                                          return exponential(random, k, count);
                                      }}),
    case_name<grey_level_case>);

// Every tile's power and measure as the sink got them, and a failure at the
// tile `fail_at` (counted from 1; 0: none). The measure is the sum of the
// power, row after row.
class recording_sink final : public dorvex::tile_power_sink {
public:
    // With the default 0 the sink takes every tile, because the count compared with it starts at
    // 1.
    explicit recording_sink(std::uint64_t fail_at = 0) : fail_at_(fail_at) {}

    // Reads no member, so it can run on one thread while take_tile_power changes the lists on
    // another.
    [[nodiscard]] double measure_tile(std::span<const float> power) const override {
        double sum = 0.0;
        for (const float p : power) {
            sum += static_cast<double>(p);
        }
        return sum;
    }

    void take_tile_power(std::span<const float> power, double measure) override {
        // Thrown before anything is stored, so the count stays put and each later call would throw
        // again. With fail_at 5, four tiles are kept, and a spectrum that went on handing over
        // tiles would be seen to fail more than once.
        if (tiles.size() + 1 == fail_at_) {
            throw std::bad_alloc();
        }
        // Copied, as the tests compare the tiles after all the rows are in, long after this call.
        tiles.emplace_back(power.begin(), power.end());
        measures.push_back(measure);
    }

    // Whether each tile came with its own measure.
    [[nodiscard]] bool measures_match() const {
        for (std::size_t t = 0; t < tiles.size(); ++t) {
            // An exact comparison of doubles is right here: the same floats added in the same
            // order give the same sum.
            if (measures[t] != measure_tile(tiles[t])) {
                return false;
            }
        }
        return measures.size() == tiles.size();
    }

    // tiles[t] and measures[t] belong together; take_tile_power adds to both.
    std::vector<std::vector<float>> tiles;
    std::vector<double> measures;

private:
    std::uint64_t fail_at_;
};

// Writes the picture to a scratch file and returns the file's bytes. The check is an EXPECT
// because gtest's ASSERT macros need a function that returns void.
std::string png_bytes(const power_spectrum& spectrum) {
    scratch_dir dir;
    std::FILE* file = std::fopen((dir / "spectrum.png").c_str(), "wb");
    EXPECT_NE(file, nullptr);
    spectrum.write_png(file);
    (void)std::fclose(file);
    return read_file(dir / "spectrum.png");
}

struct threading_case {
    const char* name;
    std::int32_t nx;
    std::int32_t ny;
    std::uint32_t divisor;  // 1: whole 16-bit values; above: binned reals' sums
    pixel_function pixel;
};

class power_spectrum_threads : public ::testing::TestWithParam<threading_case> {};

TEST_P(power_spectrum_threads, worker_and_inline_make_the_same_png_from_the_same_tiles_in_order) {
    const threading_case& c = GetParam();
    const dorvex::output_geometry geometry{c.nx, c.ny, 2 * static_cast<std::size_t>(c.nx)};
    power_spectrum worker(geometry, dorvex::band_threading::worker);
    power_spectrum inline_work(geometry, dorvex::band_threading::inline_work);
    recording_sink worker_tiles;
    recording_sink inline_tiles;
    // The sinks are set before the first row, so the first band's tiles reach them too.
    worker.set_tile_sink(&worker_tiles);
    inline_work.set_tile_sink(&inline_tiles);
    feed_rows(worker, c.nx, c.ny, c.pixel, c.divisor);
    feed_rows(inline_work, c.nx, c.ny, c.pixel, c.divisor);
    // Each quotient is rounded down before the product: 1100 x 1300 with side 512 gives 2 * 2 = 4
    // tiles, 300 x 700 with side 256 gives 1 * 2 = 2.
    const auto whole_tiles = static_cast<std::uint64_t>((c.nx / worker.tile()) * (c.ny / worker.tile()));
    EXPECT_EQ(worker.tiles(), whole_tiles);
    EXPECT_EQ(inline_work.tiles(), whole_tiles);
    EXPECT_EQ(worker_tiles.tiles.size(), whole_tiles);
    // Compared inside EXPECT_TRUE so that a failure prints the message and not the contents of the
    // tiles.
    EXPECT_TRUE(worker_tiles.tiles == inline_tiles.tiles) << "the tiles, in order, bit for bit";
    EXPECT_TRUE(worker_tiles.measures_match()) << "each tile taken with the measure of its own lane";
    EXPECT_TRUE(inline_tiles.measures_match());
    EXPECT_EQ(png_bytes(worker), png_bytes(inline_work));
}

INSTANTIATE_TEST_SUITE_P(
    cases, power_spectrum_threads,
    ::testing::Values(
        threading_case{"one_tile", 16, 16, 1,
                       [](std::int32_t x, std::int32_t y) { return 1000U + static_cast<std::uint32_t>(x * y); }},
        threading_case{
            "noise_with_rows_and_columns_left_over", 1100, 1300, 1,
            [](std::int32_t x, std::int32_t y) { return static_cast<std::uint32_t>(32768 + noise(x, y, 32767)); }},
        threading_case{"grating_of_several_bands", 300, 700, 1,
                       [](std::int32_t x, std::int32_t y) {
                           return static_cast<std::uint32_t>(30000.0 + 8000.0 * std::cos(x * 0.7) + noise(x, y, 500));
                       }},
        threading_case{"binned_reals_above_16_bits", 600, 520, 16,
                       [](std::int32_t x, std::int32_t y) {
                           // Between 440000 and about 844000, so no value fits 16 bits and none is
                           // negative before the cast.
                           return static_cast<std::uint32_t>(16 * 40000 + 7 * x + noise(x, y, 200000));
                       }},
        threading_case{"saturated_and_flat", 64, 96, 1,
                       [](std::int32_t x, std::int32_t y) { return x < 32 && y < 32 ? 65535U : 0U; }}),
    case_name<threading_case>);

TEST(power_spectrum, binned_reals_above_16_bits_keep_every_bit) {
    // Box sums above 2^16 (binned reals): stripes of 2^20 and 0 along x,
    // whose power a 16-bit store of the rows would lose.
    const auto spectrum = spectrum_of(
        32, 32, [](std::int32_t x, std::int32_t) { return x % 2 == 0 ? 1U << 20U : 0U; },
        dorvex::band_threading::inline_work, 16);
    // The power is that of the units as fed: the divisor 16 does not scale it, as the expected
    // value below shows.
    const std::vector<double> power = spectrum->centred_power();
    // Their one frequency, u = T/2 (PNG pixel (0, T/2)): 2^19 * T^2 summed
    // over the tile's one tile, squared.
    const double expected = std::pow(static_cast<double>(1U << 19U) * 32.0 * 32.0, 2.0);
    // Column 0 is u = -16, the same as T/2, and row 16 is v = 0. About their mean of 2^19 the
    // stripes are plus and minus 2^19, so the 1024 pixels add up to 2^29 and the power is 2^58.
    // The low 16 bits of 2^20 are zero, so 16-bit rows would give no power at all.
    EXPECT_NEAR(power[16 * 32 + 0], expected, 1e-6 * expected);
}

class power_spectrum_failure : public ::testing::TestWithParam<dorvex::band_threading> {};

TEST_P(power_spectrum_failure, of_the_sink_is_reported_once_and_the_tiles_after_it_are_dropped) {
    // 64 x 64 tiles, one a band, 6 bands; the sink fails at the fifth.
    const std::int32_t nx = 120;
    const std::int32_t ny = 400;
    // 400 rows make 6 bands of 64, with 16 rows over, so one whole band follows the failing one.
    power_spectrum spectrum({nx, ny, 2 * static_cast<std::size_t>(nx)}, GetParam());
    recording_sink sink(5);
    spectrum.set_tile_sink(&sink);
    std::vector<std::uint32_t> units(static_cast<std::size_t>(nx));
    int failures = 0;
    for (std::int32_t y = 0; y < ny; ++y) {
        for (std::int32_t x = 0; x < nx; ++x) {
            units[static_cast<std::size_t>(x)] = static_cast<std::uint32_t>(30000 + noise(x, y, 1000));
        }
        // Each row has its own try, and feeding goes on after a failure: on a worker the exception
        // can surface at a later row than the one that filled the band, and a second report must
        // be counted too.
        try {
            spectrum.take_output_row({y, units, 1});
        } catch (const std::bad_alloc&) {
            ++failures;
        }
    }
    EXPECT_EQ(failures, 1);
    // The fifth tile threw before it was stored, and the sixth was not added after it.
    EXPECT_EQ(sink.tiles.size(), 4U);
}

// The parameter is an enum value without a name member, so the case names come from this lambda
// and not from case_name.
INSTANTIATE_TEST_SUITE_P(threads, power_spectrum_failure,
                         ::testing::Values(dorvex::band_threading::worker, dorvex::band_threading::inline_work),
                         [](const ::testing::TestParamInfo<dorvex::band_threading>& threading) {
                             return threading.param == dorvex::band_threading::worker ? "worker" : "inline";
                         });

// Nothing is checked by a macro: the test passes if the destructor returns. A worker left waiting
// for its next band would hang it, and a thread not joined would end the program.
TEST(power_spectrum, left_in_the_middle_of_its_rows_stops_its_worker) {
    const dorvex::output_geometry geometry{512, 2048, 1024};
    power_spectrum spectrum(geometry, dorvex::band_threading::worker);
    feed_rows(spectrum, 512, 1024 + 17,
              [](std::int32_t x, std::int32_t y) { return static_cast<std::uint32_t>(30000 + noise(x, y, 1000)); });
}  // destroyed with a band handed over and one half filled

// The order in which a run's products go, forced rather than left to chance:
// a scan cut short after the first band of tiles, the spectrum's worker
// having handed that band's tile to a product's sink (as the CTF estimate's
// is) and now waiting for the next band. The product set must stop the
// worker before the product and its sink go, whatever the order of its
// members. The worker thread's end is seen by a thread_local's destructor,
// which runs before a join of that thread returns.
struct worker_end_mark {
    // Null on a thread until that thread sets it, so the end of any other thread that has a mark
    // leaves no trace.
    std::atomic<bool>* ended = nullptr;
    // Has to be spelled out, as declaring the copy constructor below, even deleted, removes the
    // implicit default one.
    worker_end_mark() = default;
    worker_end_mark(const worker_end_mark&) = delete;
    worker_end_mark& operator=(const worker_end_mark&) = delete;
    ~worker_end_mark() {
        if (ended != nullptr) {
            ended->store(true);
        }
    }
};
// One mark for each thread, built when the thread first uses it; take_tile_power does that on the
// worker.
thread_local worker_end_mark worker_end;

// What the test, the sink and the worker thread share. The mutex guards taken_on_worker;
// worker_ended is atomic because it is set while the thread is ending, without the lock.
struct sink_owner_state {
    // Taken where the state is built, so the state must be made on the thread that feeds the rows.
    std::thread::id row_thread = std::this_thread::get_id();
    std::mutex mutex;
    std::condition_variable changed;
    bool taken_on_worker = false;  // a tile taken on the worker thread
    std::atomic<bool> worker_ended{false};
    // Empty until the sink is destroyed, which tells a sink that never went from one that went
    // while the worker was running.
    std::optional<bool> worker_ended_when_sink_went;
    power_spectrum* spectrum = nullptr;
};
// Must point to a live state before a product set is made from sink_kind, as the product's
// constructor dereferences it.
sink_owner_state* sink_owner = nullptr;  // for the kind's make, which has no context

// A product that takes the spectrum's tiles, as the CTF estimate does.
class sink_product final : public dorvex::product, public dorvex::tile_power_sink {
public:
    explicit sink_product(const dorvex::product_setup& setup) : state_(*sink_owner) {
        // Gives the test a way to the spectrum inside the product set, so that it can feed rows to
        // it directly. The pointer is good just as long as the set.
        state_.spectrum = &setup.spectrum.get();
        state_.spectrum->set_tile_sink(this);
    }
    // Not copyable: the spectrum has been given this object's address.
    sink_product(const sink_product&) = delete;
    sink_product& operator=(const sink_product&) = delete;
    // Records at the moment the sink goes whether the worker had already ended, which is the order
    // under test.
    ~sink_product() override { state_.worker_ended_when_sink_went = state_.worker_ended.load(); }

    void take_tile_power(std::span<const float> /*power*/, double /*measure*/) override {
        sink_owner_state& state = state_;
        // A tile taken on the row thread proves nothing about the worker. It is ignored, and the
        // wait in the test then fails instead of passing for the wrong reason.
        if (std::this_thread::get_id() == state.row_thread) {
            return;
        }
        // This first use builds the mark on the worker thread, so its destructor runs, and sets
        // the flag, when that thread ends.
        worker_end.ended = &state.worker_ended;
        const std::lock_guard lock(state.mutex);
        state.taken_on_worker = true;
        state.changed.notify_all();
    }

    [[nodiscard]] dorvex::record_json record_member(const std::string& /*record_file*/,
                                                    const std::vector<std::string>& /*flags*/) const override {
        return nullptr;
    }

private:
    sink_owner_state& state_;
};

// Only what the product set reads to make it.
const dorvex::product_kind sink_kind = [] {
    dorvex::product_kind kind;
    kind.member = "sink";
    // Wanted for whatever job, so the default-made conversion_job of the test is enough to have
    // the product built.
    kind.wanted = [](const dorvex::conversion_job& /*job*/) { return true; };
    kind.make = [](const dorvex::product_setup& setup) -> std::unique_ptr<dorvex::product> {
        return std::make_unique<sink_product>(setup);
    };
    return kind;
}();

TEST(power_spectrum_owner, product_set_stops_the_worker_before_the_products_it_feeds_go) {
    if (!dorvex::several_processors()) {
        GTEST_SKIP() << "the spectrum's worker needs a second processor";
    }
    sink_owner_state state;  // outlives the set
    sink_owner = &state;
    {
        const std::array<const dorvex::product_kind*, 1> kinds{&sink_kind};
        const dorvex::conversion_job job;
        const dorvex::scan_header header;
        // One 16 x 16 tile a band, two bands; the rows stop after the first.
        const dorvex::output_geometry output{16, 32, 32};
        dorvex::product_set products(job, header, output, kinds);
        // Not null shows that the set did make the sink product, whose constructor fills the
        // pointer in; the next line dereferences it.
        ASSERT_NE(state.spectrum, nullptr);
        feed_rows(*state.spectrum, 16, 16,
                  [](std::int32_t x, std::int32_t y) { return static_cast<std::uint32_t>(30000 + noise(x, y, 1000)); });
        // Declared after the product set, so the lock is released before the set is destroyed. The
        // predicate is checked under the lock, so a tile taken before the wait begins is not
        // missed.
        std::unique_lock lock(state.mutex);
        // A safety net only: the worker takes the tile at once.
        ASSERT_TRUE(state.changed.wait_for(lock, std::chrono::minutes(1), [&] { return state.taken_on_worker; }));
        // The worker must still be running here, so that the flag found true later was set by the
        // set's destruction and not by a worker that had ended earlier.
        EXPECT_FALSE(state.worker_ended.load());
    }  // the run stops here, its worker waiting for the next band
    // The state is a local of this test, so the global must not go on pointing to it.
    sink_owner = nullptr;
    // Asserted before the value is read: an empty optional would mean that the sink was not
    // destroyed with its set.
    ASSERT_TRUE(state.worker_ended_when_sink_went.has_value());
    EXPECT_TRUE(*state.worker_ended_when_sink_went) << "the product went while the spectrum's worker was running";
}

}  // namespace
