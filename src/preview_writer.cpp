/*
 * Shrinks a raster to a small 8-bit grey PNG while its rows stream past, without keeping the full
 * image. Each observed row is added into one running sum per box; when a band of rows is complete,
 * the sums become 16-bit means and start again from zero. The grey scale needs the minimum and
 * maximum density of the whole image, so means are stored and turned into grey only when the PNG
 * is written, after the last row has been observed.
 */
#include "preview_writer.hpp"

#include <png.h>

#include <algorithm>
#include <csetjmp>

#include "byte_order.hpp"

namespace dorvex {
namespace {

constexpr const char* write_failed = "Couldn't write preview file !\n";

// The smallest f with ceil(longer side / f) <= 1024, and at least 1.
std::int32_t preview_scale(const raster_geometry& geometry) {
    // The 1 keeps the scale at least 1 for an empty raster, so later divisions by it are defined.
    // A longer side of 5000 gives (5000 + 1023) / 1024 = 5, hence 1000 boxes.
    const std::int64_t longer = std::max<std::int64_t>({geometry.nx, geometry.ny, 1});
    return static_cast<std::int32_t>((longer + preview_writer::max_side - 1) / preview_writer::max_side);
}

std::int32_t boxes(std::int32_t pixels, std::int32_t scale) {
    // Rounds up so that leftover pixels get a narrower box of their own: 10 pixels at scale 3 make
    // 4 boxes, the last one pixel wide.
    return pixels > 0 ? static_cast<std::int32_t>((std::int64_t{pixels} + scale - 1) / scale) : 0;
}

// libpng reports an error by calling this, which must not return: it jumps
// back to the setjmp in encode_png. Nothing is printed; the caller reports.
[[noreturn]] void stop_on_png_error(png_structp png, png_const_charp /*message*/) {
    png_longjmp(png, 1);
}

// Passing a handler that does nothing keeps libpng from printing its warnings to standard error,
// as its default handler would.
void ignore_png_warning(png_structp /*png*/, png_const_charp /*message*/) {}

// Called between the setjmp and a possible longjmp: only trivially
// destructible locals here, so the jump skips no destructor.
void emit_png(png_structp png, png_infop info, std::FILE* file, const preview_writer& preview,
              const density_stats& stats, unsigned char* grey) {
    png_init_io(png, file);
    // libpng treats a zero width or height as an error, so an empty raster leaves through the jump
    // and write_png throws.
    png_set_IHDR(png, info, static_cast<png_uint_32>(preview.width()), static_cast<png_uint_32>(preview.height()), 8,
                 PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (std::int32_t y = 0; y < preview.height(); ++y) {
        preview.grey_row(y, stats, grey);
        png_write_row(png, grey);
    }
    png_write_end(png, nullptr);
}

bool encode_png(std::FILE* file, const preview_writer& preview, const density_stats& stats, unsigned char* grey) {
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, stop_on_png_error, ignore_png_warning);
    if (png == nullptr) {
        return false;
    }
    png_infop info = png_create_info_struct(png);
    if (info == nullptr) {
        png_destroy_write_struct(&png, nullptr);
        return false;
    }
    // Both pointers are set before setjmp and not changed after it, so they are still valid to
    // destroy when an error jumps back here.
    if (setjmp(png_jmpbuf(png)) != 0) {
        png_destroy_write_struct(&png, &info);
        return false;
    }
    emit_png(png, info, file, preview, stats, grey);
    png_destroy_write_struct(&png, &info);
    return true;
}

}  // namespace

// Later members are computed from scale_, width_ and height_. Members are initialised in the order
// the class declares them, so that order must match this list.
preview_writer::preview_writer(const raster_geometry& geometry)
    : nx_(geometry.nx),
      ny_(geometry.ny),
      scale_(preview_scale(geometry)),
      width_(boxes(geometry.nx, scale_)),
      height_(boxes(geometry.ny, scale_)),
      box_sums_(static_cast<std::size_t>(width_)),
      box_means_(static_cast<std::size_t>(width_) * static_cast<std::size_t>(height_)) {}

void preview_writer::observe_row(std::int32_t row, const unsigned char* output_row,
                                 const raster_geometry& /*geometry*/) {
    const auto nx = static_cast<std::size_t>(nx_);
    const auto scale = static_cast<std::size_t>(scale_);
    for (std::size_t box = 0, start = 0; start < nx; ++box, start += scale) {
        const std::size_t end = std::min(start + scale, nx);
        std::uint64_t sum = 0;
        for (std::size_t p = start; p < end; ++p) {
            sum += get_be16(output_row, 2 * p);
        }
        box_sums_[box] += sum;
    }

    // A band of boxes is complete after its f rows, or after the last row.
    const std::int32_t band = row / scale_;
    // At scale 3 with 8 rows, row 7 falls in band 2 and is its second row, so the band closes with
    // 2 rows instead of 3. Rows must come in order, once each, for this count to match what was
    // summed.
    const std::int32_t band_rows = row - band * scale_ + 1;
    if (band_rows == scale_ || row == ny_ - 1) {
        finish_band(band, band_rows);
    }
}

void preview_writer::finish_band(std::int32_t band, std::int32_t band_rows) {
    const auto rows = static_cast<std::uint64_t>(band_rows);
    const auto scale = static_cast<std::uint64_t>(scale_);
    const auto nx = static_cast<std::uint64_t>(nx_);
    std::uint16_t* means = box_means_.data() + static_cast<std::size_t>(band) * static_cast<std::size_t>(width_);
    for (std::size_t box = 0; box < box_sums_.size(); ++box) {
        const std::uint64_t start = box * scale;
        // Boxes at the right edge count only real pixels: with nx 10 and scale 3, box 3 starts at
        // 9 and has 1 column, times the band's rows.
        const std::uint64_t count = (std::min(start + scale, nx) - start) * rows;
        // Rounded half up; a mean of 16-bit values fits 16 bits.
        means[box] = static_cast<std::uint16_t>((box_sums_[box] + count / 2) / count);
        box_sums_[box] = 0;
    }
}

void preview_writer::grey_row(std::int32_t preview_row, const density_stats& stats, unsigned char* grey) const {
    const auto columns = static_cast<std::size_t>(width());
    // A flat image has no range to stretch, so it becomes mid grey; this also keeps the division
    // below from dividing by zero.
    if (height_ == 0 || stats.max_value <= stats.min_value) {
        std::fill(grey, grey + columns, static_cast<unsigned char>(128));
        return;
    }
    // The statistics must cover the same pixels as the means; a mean below the minimum would wrap
    // in the unsigned subtraction.
    const auto min_value = static_cast<std::uint32_t>(stats.min_value);
    const auto range = static_cast<std::uint32_t>(stats.max_value - stats.min_value);
    const std::uint16_t* means = box_means_.data() + static_cast<std::size_t>(preview_row) * columns;
    for (std::size_t box = 0; box < columns; ++box) {
        // round(255 (mean - min) / range), halves up, in integers.
        const std::uint32_t above_min = means[box] - min_value;
        // With minimum 100, range 200 and mean 150, this is (510 * 50 + 200) / 400 = 64, from
        // 63.75. The products fit 32 bits for 16-bit densities.
        grey[box] = static_cast<unsigned char>((2 * 255 * above_min + range) / (2 * range));
    }
}

void preview_writer::write_png(const std::string& path, const density_stats& stats) const {
    // Allocated before the file is opened and outside the function that calls setjmp, so neither a
    // failed allocation nor a libpng jump can leak anything.
    std::vector<unsigned char> grey(static_cast<std::size_t>(width()));
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) {
        throw fatal_error(message_stream::standard_error, write_failed);
    }
    const bool encoded = encode_png(file, *this, stats, grey.data());
    const bool stream_ok = std::ferror(file) == 0;
    // Closing flushes what is still buffered, so a full disk may show only here. The close runs
    // whether or not encoding succeeded.
    const bool closed = std::fclose(file) == 0;
    if (!encoded || !stream_ok || !closed) {
        throw fatal_error(message_stream::standard_error, write_failed);
    }
}

}  // namespace dorvex
