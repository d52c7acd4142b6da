#include "row_conversion.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <string_view>
#include <type_traits>

#include "byte_order.hpp"
#include "messages.hpp"
#include "output_file.hpp"
#include "row_input.hpp"

namespace dorvex {

int progress_percent(std::int32_t row, std::int32_t ny) noexcept {
    const float fraction = static_cast<float>(row) / static_cast<float>(ny);
    return static_cast<int>(fraction * 100.0F);
}

std::size_t format_progress_line(int percent, char (&line)[progress_line_capacity]) noexcept {
    constexpr std::string_view prefix = " % converted: ";
    std::memcpy(line, prefix.data(), prefix.size());
    std::size_t length = prefix.size();
    // %2d: the decimal digits, after a minus sign for a negative value,
    // padded on the left with blanks to two characters.
    char reversed[12];
    std::size_t count = 0;
    unsigned magnitude = percent < 0 ? 0U - static_cast<unsigned>(percent) : static_cast<unsigned>(percent);
    do {
        reversed[count++] = static_cast<char>('0' + magnitude % 10U);
        magnitude /= 10U;
    } while (magnitude != 0);
    if (percent < 0) {
        reversed[count++] = '-';
    }
    if (count < 2) {
        line[length++] = ' ';
    }
    while (count > 0) {
        line[length++] = reversed[--count];
    }
    line[length++] = '\r';
    return length;
}

output_geometry derive_output_geometry(const raster_geometry& geometry, const row_plan& plan) noexcept {
    output_geometry output;
    output.nx = geometry.nx / plan.bin;
    output.ny = geometry.ny > 0 ? geometry.ny / plan.bin : geometry.ny;
    const std::size_t pixel_bytes = plan.float_pixels ? 4 : 2;
    output.row_bytes = pixel_bytes * static_cast<std::size_t>(output.nx);
    return output;
}

std::size_t read_ahead_bytes(const raster_geometry& geometry) noexcept {
    constexpr std::size_t direct_read_bytes = std::size_t{64} << 10;
    constexpr std::size_t block_bytes = std::size_t{256} << 10;
    const auto read_bytes = static_cast<std::size_t>(geometry.read_bytes);
    return read_bytes >= direct_read_bytes ? read_bytes : block_bytes;
}

void set_row_stream_buffers(std::FILE* img_file, std::FILE* mrc_file, const raster_geometry& geometry,
                            const output_geometry& output, unsigned char* read_ahead,
                            unsigned char* write_behind) noexcept {
    if (read_ahead != nullptr) {
        (void)std::setvbuf(img_file, reinterpret_cast<char*>(read_ahead), _IOFBF, read_ahead_bytes(geometry));
    }
    if (write_behind != nullptr) {
        // Nobody watches the file grow: rows collect into large writes.
        (void)std::setvbuf(mrc_file, reinterpret_cast<char*>(write_behind), _IOFBF, write_behind_bytes);
        return;
    }

    // A row shorter than the output stream's buffer collects there and
    // leaves at the flush before the next row is read, in one write. A row
    // as long as the buffer or longer would be split (the buffer's worth,
    // then the rest); unbuffered, the stream writes it straight from the
    // row buffer in one write, and a failed write still shows at that
    // row. The buffer is what the stream would allocate: the file's block
    // size, at most BUFSIZ. With no row to write, the header alone keeps it.
    struct stat status {};
    if (output.ny > 0 && fstat(fileno(mrc_file), &status) == 0) {
        const std::size_t block = status.st_blksize > 0 && status.st_blksize < BUFSIZ
                                      ? static_cast<std::size_t>(status.st_blksize)
                                      : std::size_t{BUFSIZ};
        if (output.row_bytes >= block) {
            (void)std::setvbuf(mrc_file, nullptr, _IONBF, 0);
        }
    }
}

void allocate_output_buffers(row_buffers& buffers, const output_geometry& output, const row_plan& plan, bool observed) {
    const auto nx = static_cast<std::size_t>(output.nx);
    if (plan.bin > 1 || plan.float_pixels) {
        buffers.output_row.assign(output.row_bytes, 0);
    }
    if (observed || plan.bin > 1 || plan.float_pixels) {
        buffers.units.assign(nx, 0);
    }
}

void add_row_summary(const row_summary& summary, std::int32_t nx, density_stats& stats) noexcept {
    stats.min_units = std::min(stats.min_units, summary.min_value);
    stats.max_units = std::max(stats.max_units, summary.max_value);
    stats.total += summary.total;
    stats.square_total += summary.square_total;
    stats.pixel_count += static_cast<std::uint64_t>(nx);
}

float pixel_deviation(wide_uint total, wide_uint sum_of_squares, std::uint64_t count) {
    if (count == 0) {
        return -1.0F;
    }
    // The sum of squared deviations is sum_of_squares - total^2 / count.
    // total^2 may not fit 128 bits, so with total = q * count + r (q, the
    // whole mean, below 2^32) and r^2 = a * count + b it is
    //   sum_of_squares - q^2 * count - 2 * q * r - a  -  b / count,
    // an exact whole number less a fraction below 1. Only the last step is
    // done in long double.
    const wide_uint n = count;
    const wide_uint q = total / n;
    const wide_uint r = total % n;
    const wide_uint r_squared = r * r;
    const wide_uint whole = sum_of_squares - q * q * n - 2 * q * r - r_squared / n;
    const long double fraction = static_cast<long double>(r_squared % n) / static_cast<long double>(count);
    const long double squared_deviations = static_cast<long double>(whole) - fraction;
    return static_cast<float>(std::sqrt(squared_deviations / static_cast<long double>(count)));
}

namespace {

// A value of `units` / `divisor` rounded once to single precision. The
// quotient's binary expansion never holds the long run of equal bits that
// could make the double's rounding and the single's disagree.
float units_value(std::uint64_t units, std::uint32_t divisor) noexcept {
    return divisor == 1 ? static_cast<float>(units)
                        : static_cast<float>(static_cast<double>(units) / static_cast<double>(divisor));
}

}  // namespace

void finish_statistics(std::int32_t ny, density_stats& stats) {
    if (stats.pixel_count == 0) {
        // No row: 0.0f / ny, that is a quiet NaN for 0 and a negative zero
        // for a negative count.
        stats.min_value = 32767.0F;
        stats.max_value = -32768.0F;
        stats.mean_value = ny == 0 ? std::numeric_limits<float>::quiet_NaN() : -0.0F;
        stats.rms = -1.0F;
        return;
    }
    stats.min_value = units_value(stats.min_units, stats.divisor);
    stats.max_value = units_value(stats.max_units, stats.divisor);
    stats.mean_value =
        static_cast<float>(static_cast<double>(stats.total) / (static_cast<double>(stats.pixel_count) * stats.divisor));
    stats.rms = stats.divisor == 1 ? pixel_deviation(stats.total, stats.square_total, stats.pixel_count)
                                   : static_cast<float>(static_cast<long double>(pixel_deviation(
                                                            stats.total, stats.square_total, stats.pixel_count)) /
                                                        stats.divisor);
}

namespace {

// The row's values as converted into native order by the kernel.
std::uint32_t native_value(const unsigned char* row, std::size_t p) noexcept {
    std::uint16_t value = 0;
    std::memcpy(&value, row + 2 * p, 2);
    return value;
}

// Eight values at a time, in vector instructions where the processor has them.
using words = std::uint32_t __attribute__((vector_size(32)));
using halves = std::uint16_t __attribute__((vector_size(16)));

// Adds each run of `bin` values of a converted row (native order) to its
// box's sum; the pixels past the last whole box are left out. One sum per
// box: a wide row's sums pass through the caches at a quarter of the row's
// size (binning by 2), not twice it.
void add_to_boxes(const unsigned char* row, std::int32_t bin, std::vector<std::uint32_t>& box_sums) noexcept {
    std::uint32_t* const sums = box_sums.data();
    const std::size_t boxes = box_sums.size();
    std::size_t box = 0;
    if (bin == 2) {
        // Each pair of values is one 32-bit word, whichever half is which.
        for (; box + 8 <= boxes; box += 8) {
            words pairs;
            words added;
            std::memcpy(&pairs, row + 4 * box, sizeof pairs);
            std::memcpy(&added, sums + box, sizeof added);
            added += (pairs & 0xFFFFU) + (pairs >> 16U);
            std::memcpy(sums + box, &added, sizeof added);
        }
    } else if (bin == 4) {
        // Each run of four values is one 64-bit word.
        using quads = std::uint64_t __attribute__((vector_size(32)));
        using quad_sums = std::uint32_t __attribute__((vector_size(16)));
        for (; box + 4 <= boxes; box += 4) {
            quads values;
            quad_sums added;
            std::memcpy(&values, row + 8 * box, sizeof values);
            std::memcpy(&added, sums + box, sizeof added);
            const quads sum =
                (values & 0xFFFFU) + ((values >> 16U) & 0xFFFFU) + ((values >> 32U) & 0xFFFFU) + (values >> 48U);
            added += __builtin_convertvector(sum, quad_sums);
            std::memcpy(sums + box, &added, sizeof added);
        }
    }
    const auto side = static_cast<std::size_t>(bin);
    for (std::size_t p = box * side; box < boxes; ++box) {
        std::uint32_t sum = 0;
        for (std::size_t k = 0; k < side; ++k, ++p) {
            std::uint16_t value = 0;
            std::memcpy(&value, row + 2 * p, 2);
            sum += value;
        }
        sums[box] += sum;
    }
}

// Writes the output row of finished boxes, each the box mean rounded half
// up to a whole number.
void finish_whole_boxes(const row_plan& plan, row_buffers& buffers, density_stats& stats) noexcept {
    const std::uint32_t count = static_cast<std::uint32_t>(plan.bin) * static_cast<std::uint32_t>(plan.bin);
    // The units hold the box sums, and take the means in their place.
    std::uint32_t* const sums = buffers.units.data();
    std::uint32_t* const units = buffers.units.data();
    const std::size_t boxes = buffers.units.size();
    if (std::has_single_bit(count)) {
        // A sum is at most 65535 * count, so adding half of it stays in 32 bits.
        const int shift = std::countr_zero(count);
        for (std::size_t box = 0; box < boxes; ++box) {
            units[box] = (sums[box] + count / 2) >> shift;
        }
    } else {
        // (2 sum + count) / (2 count) through a reciprocal: a quotient that
        // is not whole lies at least 1 / (2 count) >= 2^-17 below the next
        // whole number, far more than the product's error (below 2^-36)
        // and the 2^-20 added against a whole quotient computed a hair too
        // small.
        const double reciprocal = 1.0 / (2.0 * count);
        for (std::size_t box = 0; box < boxes; ++box) {
            const auto numerator = static_cast<double>(2 * std::int64_t{sums[box]} + count);
            units[box] = static_cast<std::uint32_t>(numerator * reciprocal + 0x1p-20);
        }
    }

    // The means as the image file would store them, then through the row
    // kernel like any row: into the file's byte order, with the statistics.
    unsigned char* const out = buffers.output_row.data();
    std::size_t box = 0;
    if constexpr (std::endian::native == std::endian::little) {
        for (; box + 8 <= boxes; box += 8) {
            words wide;
            std::memcpy(&wide, units + box, sizeof wide);
            const halves narrow = __builtin_convertvector(wide, halves);
            std::memcpy(out + 2 * box, &narrow, sizeof narrow);
        }
    }
    for (; box < boxes; ++box) {
        put_le16(out, 2 * box, units[box]);
    }
    pixel_transform transform;
    transform.target = plan.order;
    transform.squares = plan.squares;
    add_row_summary(convert_row_pixels(out, boxes, transform), static_cast<std::int32_t>(boxes), stats);
}

// Writes the output row of finished boxes, each the exact box mean as a
// real (units: the box sums, over bin * bin).
template <bool exchange>
void finish_real_boxes(std::int32_t bin, row_buffers& buffers, density_stats& stats) noexcept {
    const std::uint32_t count = static_cast<std::uint32_t>(bin) * static_cast<std::uint32_t>(bin);
    // The units hold the box sums, and take the means in their place.
    std::uint32_t* const sums = buffers.units.data();
    std::uint32_t* const units = buffers.units.data();
    const std::size_t boxes = buffers.units.size();
    unsigned char* const out = buffers.output_row.data();
    const bool exact_scale = std::has_single_bit(count);
    const float scale = 1.0F / static_cast<float>(count);
    std::uint32_t min_units = 0xFFFFFFFFU;
    std::uint32_t max_units = 0;
    for (std::size_t box = 0; box < boxes; ++box) {
        const std::uint32_t sum = sums[box];
        units[box] = sum;
        // A power of two scales a rounded value exactly; other counts
        // divide in double, rounded once more to single (see units_value).
        const float value =
            exact_scale ? static_cast<float>(sum) * scale : static_cast<float>(static_cast<double>(sum) / count);
        std::uint32_t word = std::bit_cast<std::uint32_t>(value);
        word = exchange ? __builtin_bswap32(word) : word;
        std::memcpy(out + 4 * box, &word, 4);
        min_units = std::min(min_units, sum);
        max_units = std::max(max_units, sum);
    }
    // Sums of up to 2^32: their squares need the full width.
    for (std::size_t box = 0; box < boxes; ++box) {
        stats.total += units[box];
        stats.square_total += static_cast<wide_uint>(std::uint64_t{units[box]} * units[box]);
    }
    stats.min_units = std::min(stats.min_units, min_units);
    stats.max_units = std::max(stats.max_units, max_units);
    stats.pixel_count += boxes;
}

void finish_boxes(const row_plan& plan, row_buffers& buffers, density_stats& stats) noexcept {
    if (!plan.float_pixels) {
        finish_whole_boxes(plan, buffers, stats);
    } else if (plan.order != native_byte_order) {
        finish_real_boxes<true>(plan.bin, buffers, stats);
    } else {
        finish_real_boxes<false>(plan.bin, buffers, stats);
    }
}

// A converted row (native order) as 32-bit reals; its statistics are the
// kernel's.
template <bool exchange>
void write_reals(const unsigned char* row, row_buffers& buffers) noexcept {
    unsigned char* const out = buffers.output_row.data();
    std::uint32_t* const units = buffers.units.data();
    const std::size_t nx = buffers.units.size();
    for (std::size_t p = 0; p < nx; ++p) {
        const std::uint32_t value = native_value(row, p);
        units[p] = value;
        std::uint32_t word = std::bit_cast<std::uint32_t>(static_cast<float>(value));
        word = exchange ? __builtin_bswap32(word) : word;
        std::memcpy(out + 4 * p, &word, 4);
    }
}

void write_reals(const unsigned char* row, const row_plan& plan, row_buffers& buffers) noexcept {
    plan.order != native_byte_order ? write_reals<true>(row, buffers) : write_reals<false>(row, buffers);
}

void write_output_row(std::FILE* mrc_file, const void* row, std::size_t bytes) {
    write_block(row, bytes, mrc_file);
    if (stream_failed(mrc_file)) {
        throw fatal_error(message_stream::standard_error, messages::data_write_error);
    }
    if (stream_ended(mrc_file)) {
        throw fatal_error(message_stream::standard_error, messages::data_eof);
    }
}

}  // namespace

void convert_rows(std::FILE* img_file, std::FILE* mrc_file, const raster_geometry& geometry,
                  const output_geometry& output, const row_plan& plan, row_buffers& buffers, density_stats& stats,
                  row_observer* observer) {
    // Keep room for the header; the rows follow it. A stream that cannot be
    // positioned (a pipe) would silently get the rows at the wrong place.
    if (std::fseek(mrc_file, 0, SEEK_SET) != 0 || std::fseek(mrc_file, mrc_header_bytes, SEEK_CUR) != 0) {
        throw fatal_error(message_stream::standard_error, messages::data_write_error);
    }

    // 16-bit rows without binning are converted where they were read, into
    // the file's byte order, and written from there: one row's worth of
    // memory passes through the caches instead of two. Otherwise the kernel
    // leaves native values for the boxes or the reals.
    const bool in_place = plan.bin == 1 && !plan.float_pixels;
    pixel_transform transform;
    transform.target = in_place ? plan.order : native_byte_order;
    transform.invert = plan.invert;
    transform.squares = plan.squares && plan.bin == 1;
    if (plan.float_pixels && plan.bin > 1) {
        stats.divisor = static_cast<std::uint32_t>(plan.bin) * static_cast<std::uint32_t>(plan.bin);
    }

    unsigned char* const record = buffers.record_buffer.get();
    const auto nx = static_cast<std::size_t>(geometry.nx);
    const std::int32_t binned_rows = output.ny > 0 ? output.ny * plan.bin : 0;
    char line[progress_line_capacity];
    std::size_t line_length = 0;
    int shown = -1;  // no percentage is negative
    // Without a flush per row, the file's pages go to the disk in the
    // background every so often, while the rows are being converted.
    constexpr std::size_t writeback_bytes = std::size_t{8} << 20;
    std::size_t unsent_bytes = 0;
    for (std::int32_t row = 0; row < geometry.ny; ++row) {
        const int percent = progress_percent(row, geometry.ny);
        const bool changed = percent != shown;
        if (changed) {
            line_length = format_progress_line(percent, line);
            shown = percent;
        }
        if (plan.flush_each_row || changed) {
            (void)std::fwrite(line, 1, line_length, stdout);
            // Flushing each row: every output stream, so the progress line
            // and the rows so far leave the process row by row (a failed
            // flush of mrc_file sets its error indicator, which the check
            // after this row's write reports). Otherwise the line alone.
            (void)std::fflush(plan.flush_each_row ? nullptr : stdout);
        }

        if (!plan.flush_each_row && unsent_bytes >= writeback_bytes) {
            start_writeback(mrc_file);
            unsent_bytes = 0;
        }
        unsent_bytes += output.row_bytes / static_cast<std::size_t>(plan.bin);

        // One pass over the row as read: byte order, odd rows of a raster
        // scan put back in order, inversion, statistics.
        read_row(img_file, geometry, record);
        transform.reverse = plan.scan_type == 'R' && row % 2 != 0;
        const row_summary summary = convert_row_pixels(record, nx, transform);

        if (in_place) {
            add_row_summary(summary, geometry.nx, stats);
            if (observer != nullptr) {
                for (std::size_t p = 0; p < nx; ++p) {
                    buffers.units[p] = get16(record, 2 * p, plan.order);
                }
                observer->observe_row(row, buffers.units);
            }
            write_output_row(mrc_file, record, output.row_bytes);
        } else if (plan.bin == 1) {
            add_row_summary(summary, geometry.nx, stats);
            write_reals(record, plan, buffers);
            if (observer != nullptr) {
                observer->observe_row(row, buffers.units);
            }
            write_output_row(mrc_file, buffers.output_row.data(), output.row_bytes);
        } else if (row < binned_rows) {
            // The rows below the last whole band of boxes are read, and left
            // out like the pixels right of the last whole box.
            // The units gather the band's box sums; the box means replace
            // them once the band is complete.
            if (row % plan.bin == 0) {
                std::fill(buffers.units.begin(), buffers.units.end(), 0U);
            }
            add_to_boxes(record, plan.bin, buffers.units);
            if ((row + 1) % plan.bin == 0) {
                finish_boxes(plan, buffers, stats);
                if (observer != nullptr) {
                    observer->observe_row(row / plan.bin, buffers.units);
                }
                write_output_row(mrc_file, buffers.output_row.data(), output.row_bytes);
            }
        }
    }
    std::printf("\n");
    finish_statistics(output.ny, stats);
}

}  // namespace dorvex
