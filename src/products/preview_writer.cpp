/*
 * Accumulates the image into integer box sums as its rows arrive and turns them into grey levels
 * only at the end. The levels have to wait because the smallest and largest pixel are known only
 * after the last row. take_output_row is the sole writer of the sums. write_png then hands
 * grey_row to the PNG encoder as a callback, and each call reads one band of sums without changing
 * it.
 */
#include "preview_writer.hpp"

#include <algorithm>

#include "byte_order.hpp"
#include "fatal_error.hpp"
#include "grey_png.hpp"
#include "messages.hpp"

namespace dorvex {
namespace {

// Rounds up, so a partial box at the edge still counts: 2500 pixels at scale 3 give 2502 / 3 =
// 834. The sum is formed in 64 bits because pixels + scale - 1 could overflow 32. A zero or
// negative side gives 0.
std::int32_t boxes(std::int32_t pixels, std::int32_t scale) {
    return pixels > 0 ? static_cast<std::int32_t>((std::int64_t{pixels} + scale - 1) / scale) : 0;
}

}  // namespace

// The smallest f with ceil(longer side / f) <= 1024, and at least 1.
std::int32_t preview_scale(const output_geometry& geometry) noexcept {
    // The 1 in the list keeps the factor at least 1 for an empty image, so later divisions by it
    // are defined. A side of 4096 gives 5119 / 1024 = 4, and 4097 gives 5.
    const std::int64_t longer = std::max<std::int64_t>({geometry.nx, geometry.ny, 1});
    return static_cast<std::int32_t>((longer + preview_writer::max_side - 1) / preview_writer::max_side);
}

// The members are initialised in declaration order: the scale must come before the two sides, and
// both sides before the sums, which start at zero.
preview_writer::preview_writer(const output_geometry& geometry)
    : nx_(geometry.nx),
      ny_(geometry.ny),
      scale_(preview_scale(geometry)),
      width_(boxes(geometry.nx, scale_)),
      height_(boxes(geometry.ny, scale_)),
      box_sums_(static_cast<std::size_t>(width_) * static_cast<std::size_t>(height_)) {}

void preview_writer::take_output_row(const output_row& row) {
    const std::span<const std::uint32_t> units = row.units;
    const auto nx = static_cast<std::size_t>(nx_);
    const auto scale = static_cast<std::size_t>(scale_);
    // A box of at most f * f values below 2^32 each: with f below 2^16
    // (binning keeps any side far below 2^26 pixels) the sum fits 64 bits.
    std::uint64_t* sums =
        box_sums_.data() + static_cast<std::size_t>(row.index / scale_) * static_cast<std::size_t>(width_);
    for (std::size_t box = 0, start = 0; start < nx; ++box, start += scale) {
        // With nx 10 and scale 4 the boxes cover pixels 0-3, 4-7 and 8-9.
        const std::size_t end = std::min(start + scale, nx);
        std::uint64_t sum = 0;
        for (std::size_t p = start; p < end; ++p) {
            sum += units[p];
        }
        sums[box] += sum;
    }
}

// For nx 10, scale 4 and box 2 this is (10 - 8) * band_rows. The box must be below width_, or the
// unsigned subtraction can wrap.
std::uint64_t preview_writer::box_pixels(std::size_t box, std::int32_t band_rows) const noexcept {
    const auto scale = static_cast<std::uint64_t>(scale_);
    const std::uint64_t start = box * scale;
    return (std::min(start + scale, static_cast<std::uint64_t>(nx_)) - start) * static_cast<std::uint64_t>(band_rows);
}

void preview_writer::grey_row(std::int32_t preview_row, const density_stats& stats, unsigned char* grey) const {
    const auto columns = static_cast<std::size_t>(width());
    // This test comes first because without rows there are no sums to read, and because a zero
    // range would be a division by zero below.
    if (height_ == 0 || stats.pixel_count == 0 || stats.max_units <= stats.min_units) {
        std::fill(grey, grey + columns, static_cast<unsigned char>(128));
        return;
    }
    // The last band of boxes may be cut short by the bottom edge.
    const std::int32_t band_rows = std::min(scale_, ny_ - preview_row * scale_);
    const wide_uint min_units = stats.min_units;
    const wide_uint range = stats.max_units - stats.min_units;
    const std::uint64_t* sums = box_sums_.data() + static_cast<std::size_t>(preview_row) * columns;
    for (std::size_t box = 0; box < columns; ++box) {
        // round(255 (sum / count - min) / range), halves up, exactly:
        // (2 * 255 * (sum - min * count) + range * count) / (2 * range * count).
        const wide_uint count = box_pixels(box, band_rows);
        // It cannot go below zero, as no pixel is under the minimum. With min 10, max 20 and 4
        // pixels summing to 62, it is 22, and the level is (22 * 510 + 40) / 80 = 140.
        const wide_uint above_min = sums[box] - min_units * count;
        grey[box] = static_cast<unsigned char>((above_min * 2 * 255 + range * count) / (2 * range * count));
    }
}

void preview_writer::write_png(std::FILE* file, const density_stats& stats) const {
    const auto rows = [this, &stats](std::int32_t y, unsigned char* grey) { grey_row(y, stats, grey); };
    if (!write_grey_png(file, width(), height(), rows)) {
        throw fatal_error(message_stream::standard_error, messages::write_failed("preview"));
    }
}

}  // namespace dorvex
