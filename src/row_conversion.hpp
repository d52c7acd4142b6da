// The row loop: progress line, row input, orientation, inversion, binning,
// statistics and the MRC data area behind the 1024 bytes kept for the header.
#pragma once

#include <cstdint>
#include <cstdio>
#include <span>

#include "byte_order.hpp"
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

// How convert_rows turns the scan's rows into the MRC data area.
struct row_plan {
    char scan_type = 'E';                       // odd rows of an R scan are stored reversed
    byte_order order = byte_order::big_endian;  // of the pixels in the data area
    bool invert = false;                        // each value v becomes 65535 - v
    bool float_pixels = false;                  // 32-bit reals instead of 16-bit integers
    std::int32_t bin = 1;                       // N x N boxes averaged into one pixel
    bool squares = false;                       // gather the sum of squares (for the rms)
    // Every output stream flushed before each row is read, so the output
    // grows row by row under the eyes of whoever watches it. Without, the
    // rows leave in large blocks and the progress line is printed only when
    // its percentage changes.
    bool flush_each_row = true;
};

// The data area's shape: floor(nx / bin) by floor(ny / bin) pixels (ny as
// it is when no row is converted), 2 or 4 bytes each.
output_geometry derive_output_geometry(const raster_geometry& geometry, const row_plan& plan) noexcept;

// The image stream's buffer: rows of 64 KiB or more get one row's worth and
// are then read straight into the record buffer, one read each (a read as
// long as the buffer bypasses it), so the buffer itself is never touched;
// shorter rows are copied out of 256 KiB blocks read ahead.
std::size_t read_ahead_bytes(const raster_geometry& geometry) noexcept;

// The output stream's buffer when its rows are not flushed one by one.
inline constexpr std::size_t write_behind_bytes = std::size_t{1} << 20;

// Sets how the two streams move the rows, before either is used: the image
// read through `read_ahead` (read_ahead_bytes long, or null to keep the
// stream's own buffer); the output through `write_behind` (write_behind_bytes
// long) when rows are not flushed one by one, else every output row leaving
// in one write. Leaves the bytes read and written as they are.
void set_row_stream_buffers(std::FILE* img_file, std::FILE* mrc_file, const raster_geometry& geometry,
                            const output_geometry& output, unsigned char* read_ahead,
                            unsigned char* write_behind) noexcept;

// The buffers that binning, real pixels and a row observer need beside the
// record buffer, zero-filled. Throws std::bad_alloc.
void allocate_output_buffers(row_buffers& buffers, const output_geometry& output, const row_plan& plan, bool observed);

// Receives every output row's values as it is written (pixel p has the
// value units[p] / stats.divisor), for work besides the MRC file that needs
// the converted image: the image is read only once.
class row_observer {
public:
    row_observer() = default;
    row_observer(const row_observer&) = delete;
    row_observer& operator=(const row_observer&) = delete;
    virtual ~row_observer() = default;
    virtual void observe_row(std::int32_t row, std::span<const std::uint32_t> units) = 0;
};

// Converts every row from img_file into the data area of mrc_file and sets
// the final density statistics. Throws fatal_error on a failed read or write.
void convert_rows(std::FILE* img_file, std::FILE* mrc_file, const raster_geometry& geometry,
                  const output_geometry& output, const row_plan& plan, row_buffers& buffers, density_stats& stats,
                  row_observer* observer = nullptr);

// Folds the summary of one row of nx whole pixel values into the statistics.
void add_row_summary(const row_summary& summary, std::int32_t nx, density_stats& stats) noexcept;

// The standard deviation of `count` values from their mean, from their exact
// total and sum of squares, rounded once to single precision; -1.0 (not
// determined) when there is none.
float pixel_deviation(wide_uint total, wide_uint sum_of_squares, std::uint64_t count);

// Minimum, maximum, mean and rms once every row is in: the exact values
// rounded once to single precision; for no pixel at all 32767, -32768, and
// 0.0f / ny for the mean (a quiet NaN for 0, a negative zero below).
void finish_statistics(std::int32_t ny, density_stats& stats);

}  // namespace dorvex
