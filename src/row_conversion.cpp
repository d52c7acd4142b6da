#include "row_conversion.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <string_view>

#include "byte_order.hpp"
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

std::size_t read_ahead_bytes(const raster_geometry& geometry) noexcept {
    constexpr std::size_t direct_read_bytes = std::size_t{64} << 10;
    constexpr std::size_t block_bytes = std::size_t{256} << 10;
    const auto read_bytes = static_cast<std::size_t>(geometry.read_bytes);
    return read_bytes >= direct_read_bytes ? read_bytes : block_bytes;
}

void set_row_stream_buffers(std::FILE* img_file, std::FILE* mrc_file, const raster_geometry& geometry,
                            unsigned char* read_ahead) noexcept {
    if (read_ahead != nullptr) {
        (void)std::setvbuf(img_file, reinterpret_cast<char*>(read_ahead), _IOFBF, read_ahead_bytes(geometry));
    }

    // A row shorter than the output stream's buffer collects there and
    // leaves at the flush before the next row is read, in one write. A row
    // as long as the buffer or longer would be split (the buffer's worth,
    // then the rest); unbuffered, the stream writes it straight from the
    // record buffer in one write, and a failed write still shows at that
    // row. The buffer is what the stream would allocate: the file's block
    // size, at most BUFSIZ. With no row to write, the header alone keeps it.
    struct stat output {};
    if (geometry.ny > 0 && fstat(fileno(mrc_file), &output) == 0) {
        const std::size_t block = output.st_blksize > 0 && output.st_blksize < BUFSIZ
                                      ? static_cast<std::size_t>(output.st_blksize)
                                      : std::size_t{BUFSIZ};
        if (static_cast<std::size_t>(geometry.row_bytes) >= block) {
            (void)std::setvbuf(mrc_file, nullptr, _IONBF, 0);
        }
    }
}

void orient_row(char scan_type, std::int32_t row, const unsigned char* exchanged, unsigned char* oriented,
                const raster_geometry& geometry) {
    const auto row_bytes = static_cast<std::size_t>(geometry.row_bytes);
    if (scan_type == 'R' && row % 2 != 0) {
        for (std::size_t p = 0; p < row_bytes; p += 2) {
            oriented[p] = exchanged[row_bytes - p - 2];
            oriented[p + 1] = exchanged[row_bytes - p - 1];
        }
    } else {
        std::memcpy(oriented, exchanged, row_bytes);
    }
}

void add_row_statistics(const unsigned char* oriented, const raster_geometry& geometry, density_stats& stats) {
    row_summary summary;
    const auto nx = static_cast<std::size_t>(geometry.nx);
    for (std::size_t p = 0; p < nx; ++p) {
        const std::uint32_t value = get_be16(oriented, 2 * p);
        summary.min_value = std::min(summary.min_value, value);
        summary.max_value = std::max(summary.max_value, value);
        summary.total += value;
    }
    add_row_summary(summary, geometry.nx, stats);
}

void add_row_summary(const row_summary& summary, std::int32_t nx, density_stats& stats) noexcept {
    const auto row_min = static_cast<std::int32_t>(summary.min_value);
    const auto row_max = static_cast<std::int32_t>(summary.max_value);
    if (stats.pixel_count == 0) {
        stats.min_value = row_min;
        stats.max_value = row_max;
    } else {
        stats.min_value = std::min(stats.min_value, row_min);
        stats.max_value = std::max(stats.max_value, row_max);
    }
    stats.pixel_total += summary.total;
    stats.pixel_count += static_cast<std::uint64_t>(nx);
}

void finish_statistics(const raster_geometry& geometry, density_stats& stats) {
    if (stats.pixel_count == 0) {
        // No row (ny <= 0): 0.0f / ny, that is a quiet NaN for 0 and a
        // negative zero for a negative count.
        stats.mean_value = geometry.ny == 0 ? std::numeric_limits<float>::quiet_NaN() : -0.0F;
    } else {
        stats.mean_value =
            static_cast<float>(static_cast<double>(stats.pixel_total) / static_cast<double>(stats.pixel_count));
    }
}

void convert_rows(std::FILE* img_file, std::FILE* mrc_file, char scan_type, const raster_geometry& geometry,
                  row_buffers& buffers, density_stats& stats, std::span<row_observer* const> observers,
                  data_byte_order data_order) {
    // Keep room for the header; the rows follow it. A stream that cannot be
    // positioned (a pipe) would silently get the rows at the wrong place.
    if (std::fseek(mrc_file, 0, SEEK_SET) != 0 || std::fseek(mrc_file, mrc_header_bytes, SEEK_CUR) != 0) {
        throw fatal_error(message_stream::standard_error, "\nError writing MRC data.\n");
    }

    // Each row is converted where it was read and written from there: one
    // row's worth of memory passes through the caches instead of two.
    unsigned char* const record = buffers.record_buffer.get();
    const auto nx = static_cast<std::size_t>(geometry.nx);
    char line[progress_line_capacity];
    std::size_t line_length = 0;
    int shown = -1;  // no percentage is negative
    for (std::int32_t row = 0; row < geometry.ny; ++row) {
        const int percent = progress_percent(row, geometry.ny);
        if (percent != shown) {
            line_length = format_progress_line(percent, line);
            shown = percent;
        }
        (void)std::fwrite(line, 1, line_length, stdout);
        // Every output stream, so the progress line and the rows so far
        // leave the process row by row. A failed flush of mrc_file sets its
        // error indicator, which the check after this row's write reports.
        (void)std::fflush(nullptr);

        // One pass over the row as read: byte pairs exchanged, odd rows of a
        // raster scan put back in order, statistics.
        read_row(img_file, geometry, record);
        add_row_summary(convert_row_pixels(record, nx, scan_type == 'R' && row % 2 != 0), geometry.nx, stats);
        for (row_observer* observer : observers) {
            observer->observe_row(row, record, geometry);
        }
        if (data_order == data_byte_order::little_endian) {
            be16_to_le16(record, nx);
        }

        (void)std::fwrite(record, static_cast<std::size_t>(geometry.row_bytes), 1, mrc_file);
        if (std::ferror(mrc_file) != 0) {
            throw fatal_error(message_stream::standard_error, "\nError writing MRC data.\n");
        }
        if (std::feof(mrc_file) != 0) {
            throw fatal_error(message_stream::standard_error, "\nEOF on MRC data encountered.\n");
        }
    }
    std::printf("\n");
    finish_statistics(geometry, stats);
}

}  // namespace dorvex
