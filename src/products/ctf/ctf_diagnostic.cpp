/*
 * Paints the fit's diagnostic as a square grey picture with zero frequency at its centre, and
 * hands the finished picture to the PNG writer. draw_diagnostic first pools one mean and spread
 * from the rotational average, then sets every pixel, so write_no_fit has to run after it for the
 * letters to stay. write_no_fit changes only the pixels of its letters, and write_ctf_png reads
 * the picture stored in the estimate.
 */
#include "ctf_diagnostic.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>

#include "fatal_error.hpp"
#include "grey_png.hpp"
#include "messages.hpp"

namespace dorvex {
namespace ctf {
namespace {

// Rounds halves up, so 127.5 becomes 128, and clamps before the cast, because converting a double
// outside the range of unsigned char is undefined.
unsigned char grey_of(double level) {
    return static_cast<unsigned char>(std::clamp(std::floor(level + 0.5), 0.0, 255.0));
}

}  // namespace

void draw_diagnostic(const spectrum_frame& frame, std::span<const double> half_power, const radial_trend& trend,
                     const radial_profile& flattened, const astigmatic_defocus& best, const diagnostic_extent& extent,
                     bool two, std::span<unsigned char> picture) {
    const std::int32_t side = frame.side;
    const std::int32_t half = side / 2;
    const auto bins = static_cast<std::size_t>(half) + 1;
    // One mean and spread for the whole data half.
    double sum = 0.0;
    double squares = 0.0;
    double count = 0.0;
    for (std::size_t b = 0; b < bins; ++b) {
        const auto r = static_cast<double>(b);
        if (r >= extent.data_from && r <= extent.spread_to) {
            sum += flattened.sum[b];
            squares += flattened.squares[b];
            count += flattened.count[b];
        }
    }
    // Pooled from the bins' sums, so a bin counts by its number of points. Rounding can push the
    // variance just below zero, hence the clamp before the root.
    const double mean = count > 0.0 ? sum / count : 0.0;
    const double spread = count > 1.0 ? std::sqrt(std::max(0.0, squares / count - mean * mean)) : 0.0;
    // One spread is 51 grey levels: a value one spread above the mean has level 178.5 and is drawn
    // as 179.
    const double contrast = 255.0 / 5.0;  // +-2.5 spreads over the scale
    constexpr double left_out = 127.5;    // mid grey: nothing shown
    const auto diagnostic_rows = [&](std::int32_t from, std::int32_t to) {
        for (std::int32_t y = from; y < to; ++y) {
            for (std::int32_t x = 0; x < side; ++x) {
                std::int32_t u = x - half;
                std::int32_t v = y - half;
                const double r = std::hypot(u, v);
                double level = left_out;
                if (x >= half) {
                    // With model_to at 0 and data_from above it, no radius passes and the right
                    // half stays mid grey.
                    if (r >= extent.data_from && r <= extent.model_to) {
                        // The quotients below are the cosine and sine of twice the pixel's angle,
                        // found without trigonometry: u = 3, v = 4 gives -0.28 and 0.96. The floor
                        // of 1 avoids 0 / 0 at the centre.
                        const double r2 = std::max(1.0, r * r);
                        const double defocus = best.at((u * u - v * v) / r2, 2.0 * u * v / r2);
                        level = 255.0 * frame.phase.ctf2(frame.g2(r), defocus);
                    }
                } else if (r >= extent.data_from && spread > 0.0) {
                    // On the left u runs from -half to -1, so its negative is a column from 1 to
                    // half, inside the stored half spectrum.
                    u = -u;  // the half spectrum holds (-u, -v)
                    v = -v;
                    // Negative frequencies sit in the upper rows: with a side of 8, v = -2 reads
                    // row 6.
                    const std::int32_t row = (v + side) % side;
                    const double power = half_power[static_cast<std::size_t>(row) * bins + static_cast<std::size_t>(u)];
                    // The same division by the trend as in `flattened`, so that the pooled mean
                    // and spread apply to this value.
                    const double value = std::sqrt(std::max(0.0, power)) / trend.at(r);
                    level = left_out + contrast * (value - mean) / spread;
                }
                picture[static_cast<std::size_t>(y) * static_cast<std::size_t>(side) + static_cast<std::size_t>(x)] =
                    grey_of(level);
            }
        }
    };
    // The two calls split the rows at `half` and write separate pixels; everything else they share
    // is only read.
    side_by_side(
        two, [&] { diagnostic_rows(0, half); }, [&] { diagnostic_rows(half, side); });
}

void write_no_fit(std::int32_t side, std::span<unsigned char> picture) {
    // The letters of "no fit", 5 x 7 pixels each, a row a byte (bit 4 the
    // left column).
    constexpr std::array<std::array<unsigned char, 7>, 6> letters{{
        {0x00, 0x00, 0x16, 0x19, 0x11, 0x11, 0x11},  // n
        {0x00, 0x00, 0x0e, 0x11, 0x11, 0x11, 0x0e},  // o
        {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},  // space
        {0x06, 0x09, 0x08, 0x1c, 0x08, 0x08, 0x08},  // f
        {0x04, 0x00, 0x0c, 0x04, 0x04, 0x04, 0x0e},  // i
        {0x08, 0x08, 0x1c, 0x08, 0x08, 0x09, 0x06},  // t
    }};
    constexpr std::int32_t cell = 6;  // a letter and its space, in font pixels
    // The letters grow with the picture: a side of 512 gives scale 4, width 144, left 312 and top
    // 242.
    const std::int32_t scale = std::max(1, side / 128);
    const std::int32_t width = static_cast<std::int32_t>(letters.size()) * cell * scale;
    const std::int32_t left = side / 2 + (side / 2 - width) / 2;
    const std::int32_t top = side / 2 - 7 * scale / 2;
    for (std::size_t k = 0; k < letters.size(); ++k) {
        for (std::int32_t row = 0; row < 7; ++row) {
            for (std::int32_t column = 0; column < 5; ++column) {
                if ((letters[k][static_cast<std::size_t>(row)] >> (4 - column) & 1) == 0) {
                    continue;
                }
                for (std::int32_t dy = 0; dy < scale; ++dy) {
                    for (std::int32_t dx = 0; dx < scale; ++dx) {
                        const std::int32_t x = left + (static_cast<std::int32_t>(k) * cell + column) * scale + dx;
                        const std::int32_t y = top + row * scale + dy;
                        // On a small picture the words are wider than the right half and `left`
                        // falls short of side / 2; this test cuts them there, keeping the data
                        // half untouched and the writes in bounds.
                        if (x >= side / 2 && x < side && y >= 0 && y < side) {
                            picture[static_cast<std::size_t>(y) * static_cast<std::size_t>(side) +
                                    static_cast<std::size_t>(x)] = 255;
                        }
                    }
                }
            }
        }
    }
}

}  // namespace ctf

void write_ctf_png(std::FILE* file, const ctf_estimate& estimate) {
    const auto side = static_cast<std::size_t>(estimate.side);
    // Copies row y of the picture; `out` must have room for `side` bytes.
    const auto rows = [&estimate, side](std::int32_t y, unsigned char* out) {
        const auto first =
            estimate.diagnostic.begin() + static_cast<std::ptrdiff_t>(static_cast<std::size_t>(y) * side);
        std::copy(first, first + static_cast<std::ptrdiff_t>(side), out);
    };
    // The tests run in order, so the size is known to match before the writer can ask for a row.
    // An empty or mismatched picture and a failed write end in the same fatal error.
    if (estimate.side <= 0 || estimate.diagnostic.size() != side * side ||
        !write_grey_png(file, estimate.side, estimate.side, rows, grey_picture::noisy)) {
        throw fatal_error(message_stream::standard_error, messages::write_failed(ctf_noun));
    }
}

}  // namespace dorvex
