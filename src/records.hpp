// Records shared by the phases of a conversion and the stream handle that
// owns the three files.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fatal_error.hpp"

namespace dorvex {

// What the 20-line scan header file says about the scan.
struct scan_header {
    std::int32_t lines = 0;            // line 2, column 20
    std::int32_t pixels_per_line = 0;  // line 3, column 20
    char direction_x = '\0';           // line 6, column 28 (summary only)
    char direction_y = '\0';           // line 7, column 28 (summary only)
    std::int32_t step_x = 0;           // line 8, column 20: microns
    std::int32_t step_y = 0;           // line 9, column 20: microns
    char scan_axis = '\0';             // line 10, column 28: 'X' or 'Y'
    char scan_type = '\0';             // line 12, column 28: 'R', 'F' or 'E'
    std::string scanned_by;            // line 15, columns 19-58 (at most 40)
    std::int32_t record_length = 0;    // line 16, column 20: bytes per image record
    std::string scanned_at;            // line 17, columns 19-36 (at most 18)
    std::int32_t lines_done = 0;       // line 20, column 20
};

// Shape of the image: rows in the image file and in the MRC data area.
struct raster_geometry {
    std::int32_t nx = 0;          // pixels per row
    std::int32_t ny = 0;          // rows read and written (0 or less: none)
    std::int32_t row_bytes = 0;   // 2 * nx
    std::int32_t read_bytes = 0;  // row_bytes rounded up to whole records
};

// Sums of squares of pixel values need more than 64 bits.
using wide_uint = __uint128_t;

// Density statistics over every pixel of the MRC data area. A pixel's value
// is units / divisor: the divisor is 1 for whole values, and N * N when the
// exact mean of an N x N box is written as a real. Until a pixel is added,
// min_value and max_value hold 32767 and -32768, which is what the MRC header
// records for an image without rows.
struct density_stats {
    std::uint32_t divisor = 1;
    std::uint64_t pixel_count = 0;          // pixels added so far
    std::uint32_t min_units = 0xFFFFFFFFU;  // smallest pixel, in units
    std::uint32_t max_units = 0;            // largest pixel, in units
    wide_uint total = 0;                    // exact sum of all pixels, in units
    wide_uint square_total = 0;             // exact sum of their squares, in units squared
    // Set once, after the last row.
    float min_value = 32767.0F;
    float max_value = -32768.0F;
    float mean_value = 0.0F;
    float rms = -1.0F;  // standard deviation from the mean; -1 with no pixel
};

// The shape of the MRC data area: the image after binning.
struct output_geometry {
    std::int32_t nx = 0;        // pixels per output row
    std::int32_t ny = 0;        // output rows (0 or less: none)
    std::size_t row_bytes = 0;  // bytes of one output row in the file
};

struct c_free {
    void operator()(void* memory) const noexcept { std::free(memory); }
};
using byte_buffer = std::unique_ptr<unsigned char[], c_free>;

// The zero-filled buffers of one row, allocated once per run. Each row is
// read into the record buffer and converted there in place; 16-bit output
// rows are written from there. Binning gathers each band of rows into the
// output row's units (its box sums), and real pixels or binning write from
// an output row of their own.
struct row_buffers {
    byte_buffer record_buffer;              // read_bytes: the row as read, filler included
    std::vector<std::uint32_t> units;       // the output row's values (binning: first its box sums)
    std::vector<unsigned char> output_row;  // output row_bytes (binning or reals only)
};

struct file_closer {
    void operator()(std::FILE* stream) const noexcept { (void)std::fclose(stream); }
};
using file_handle = std::unique_ptr<std::FILE, file_closer>;

// The block reads and writes of the row loop and the indicators tested
// after them. A run has one thread, so these calls need not take the
// stream's lock: glibc's unlocked forms, with the same buffering and the
// same error and end-of-file indicators (elsewhere the standard calls).
inline void read_block(void* data, std::size_t bytes, std::FILE* stream) noexcept {
#if defined(__GLIBC__)
    (void)fread_unlocked(data, bytes, 1, stream);
#else
    (void)std::fread(data, bytes, 1, stream);
#endif
}

inline void write_block(const void* data, std::size_t bytes, std::FILE* stream) noexcept {
#if defined(__GLIBC__)
    (void)fwrite_unlocked(data, bytes, 1, stream);
#else
    (void)std::fwrite(data, bytes, 1, stream);
#endif
}

inline bool stream_failed(std::FILE* stream) noexcept {
#if defined(__GLIBC__)
    return ferror_unlocked(stream) != 0;
#else
    return std::ferror(stream) != 0;
#endif
}

inline bool stream_ended(std::FILE* stream) noexcept {
#if defined(__GLIBC__)
    return feof_unlocked(stream) != 0;
#else
    return std::feof(stream) != 0;
#endif
}

}  // namespace dorvex
