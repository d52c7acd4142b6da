// The row loop: progress line, row input, orientation, statistics and the
// MRC data area behind the 1024 bytes kept for the header.
#pragma once

#include <cstdint>
#include <cstdio>
#include <span>

#include "records.hpp"
#include "row_kernel.hpp"

namespace dorvex {

inline constexpr long mrc_header_bytes = 1024;

// Percentage shown before row `row` of `ny` is read, in single precision
// as the progress line has always shown it (row 53 of 100 shows 52).
int progress_percent(std::int32_t row, std::int32_t ny) noexcept;

// Room for the longest progress line (a 32-bit percentage and its sign).
inline constexpr std::size_t progress_line_capacity = 32;

// Writes the progress line for `percent` into `line`, the same characters
// as printf(" %% converted: %2d\r", percent), and returns its length.
std::size_t format_progress_line(int percent, char (&line)[progress_line_capacity]) noexcept;

// The image stream's buffer: rows of 64 KiB or more get one row's worth and
// are then read straight into the record buffer, one read each (a read as
// long as the buffer bypasses it), so the buffer itself is never touched;
// shorter rows are copied out of 256 KiB blocks read ahead.
std::size_t read_ahead_bytes(const raster_geometry& geometry) noexcept;

// Sets how the two streams move the rows, before either is used: the image
// read through `read_ahead` (read_ahead_bytes long, or null to keep the
// stream's own buffer), and every row of the output leaving in one write.
// Leaves the bytes read and written as they are.
void set_row_stream_buffers(std::FILE* img_file, std::FILE* mrc_file, const raster_geometry& geometry,
                            unsigned char* read_ahead) noexcept;

// Receives every output row as it is written, for work besides the MRC
// file that needs the converted image (the image is read only once).
class row_observer {
public:
    row_observer() = default;
    row_observer(const row_observer&) = delete;
    row_observer& operator=(const row_observer&) = delete;
    virtual ~row_observer() = default;
    // output_row: nx big-endian pixels in output order.
    virtual void observe_row(std::int32_t row, const unsigned char* output_row, const raster_geometry& geometry) = 0;
};

// Byte order of the 16-bit pixels in the MRC data area. The rows are
// written before the header, so it is settled before the first row.
enum class data_byte_order { big_endian, little_endian };

// Converts all ny rows from img_file into mrc_file and sets the final
// density statistics. Throws fatal_error on a failed read or write.
void convert_rows(std::FILE* img_file, std::FILE* mrc_file, char scan_type, const raster_geometry& geometry,
                  row_buffers& buffers, density_stats& stats, std::span<row_observer* const> observers = {},
                  data_byte_order data_order = data_byte_order::big_endian);

// With exchange_byte_pairs (row_input.hpp), the row conversion one step at
// a time, each into its own buffer: what the one-pass kernel
// (convert_row_pixels) is tested and benchmarked against.
//
// Fills `oriented` from `exchanged` (big-endian pixels in stored order):
// odd rows of a raster (R) scan are stored reversed and are put back in
// order; other rows are copied.
void orient_row(char scan_type, std::int32_t row, const unsigned char* exchanged, unsigned char* oriented,
                const raster_geometry& geometry);

// Folds one row of big-endian pixels into the statistics.
void add_row_statistics(const unsigned char* oriented, const raster_geometry& geometry, density_stats& stats);

// Folds the summary of one row of nx pixels into the statistics.
void add_row_summary(const row_summary& summary, std::int32_t nx, density_stats& stats) noexcept;

// The mean once every row is in: the exact pixel mean rounded once to single
// precision, or 0.0f / ny when no row was converted.
void finish_statistics(const raster_geometry& geometry, density_stats& stats);

}  // namespace dorvex
