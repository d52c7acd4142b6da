#include "row_conversion.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

#include "byte_order.hpp"
#include "row_input.hpp"

namespace dorvex {

int progress_percent(std::int32_t row, std::int32_t ny) noexcept {
    const float fraction = static_cast<float>(row) / static_cast<float>(ny);
    return static_cast<int>(fraction * 100.0F);
}

void orient_row(char scan_type, std::int32_t row, const unsigned char* swap_buffer, unsigned char* output_row,
                const raster_geometry& geometry) {
    const auto row_bytes = static_cast<std::size_t>(geometry.row_bytes);
    if (scan_type == 'R' && row % 2 != 0) {
        for (std::size_t p = 0; p < row_bytes; p += 2) {
            output_row[p] = swap_buffer[row_bytes - p - 2];
            output_row[p + 1] = swap_buffer[row_bytes - p - 1];
        }
    } else {
        std::memcpy(output_row, swap_buffer, row_bytes);
    }
}

void add_row_statistics(const unsigned char* output_row, const raster_geometry& geometry, density_stats& stats) {
    std::uint32_t row_min = 65535;
    std::uint32_t row_max = 0;
    std::uint64_t row_total = 0;
    const auto nx = static_cast<std::size_t>(geometry.nx);
    for (std::size_t p = 0; p < nx; ++p) {
        const std::uint32_t value = get_be16(output_row, 2 * p);
        row_min = std::min(row_min, value);
        row_max = std::max(row_max, value);
        row_total += value;
    }
    if (stats.pixel_count == 0) {
        stats.min_value = static_cast<std::int32_t>(row_min);
        stats.max_value = static_cast<std::int32_t>(row_max);
    } else {
        stats.min_value = std::min(stats.min_value, static_cast<std::int32_t>(row_min));
        stats.max_value = std::max(stats.max_value, static_cast<std::int32_t>(row_max));
    }
    stats.pixel_total += row_total;
    stats.pixel_count += nx;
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

    for (std::int32_t row = 0; row < geometry.ny; ++row) {
        std::printf(" %% converted: %2d\r", progress_percent(row, geometry.ny));
        // Every output stream, so the progress line and the rows so far
        // leave the process row by row.
        std::fflush(nullptr);

        read_row(img_file, geometry, buffers.record_buffer.get(), buffers.swap_buffer.get());
        orient_row(scan_type, row, buffers.swap_buffer.get(), buffers.output_row.get(), geometry);
        add_row_statistics(buffers.output_row.get(), geometry, stats);
        for (row_observer* observer : observers) {
            observer->observe_row(row, buffers.output_row.get(), geometry);
        }
        if (data_order == data_byte_order::little_endian) {
            be16_to_le16(buffers.output_row.get(), static_cast<std::size_t>(geometry.nx));
        }

        (void)std::fwrite(buffers.output_row.get(), static_cast<std::size_t>(geometry.row_bytes), 1, mrc_file);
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
