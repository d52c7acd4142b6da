// The 1024-byte MRC header: 56 words and ten 80-character labels, in one of
// two layouts. The default is the older layout, every word big-endian; the
// MRC2014 layout (--mrc2014) is little-endian with its map id, machine stamp,
// format version and rms deviation.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <optional>
#include <string>

#include "records.hpp"
#include "row_conversion.hpp"

namespace dorvex {

inline constexpr std::size_t mrc_label_count = 10;
inline constexpr std::size_t mrc_label_length = 80;
using mrc_label = std::array<char, mrc_label_length>;

// Field names are the format's own; comments give word number and offset.
struct mrc_header {
    std::int32_t nx = 0;       // word 1, offset 0: columns
    std::int32_t ny = 0;       // word 2, offset 4: rows
    std::int32_t nz = 1;       // word 3, offset 8: sections
    std::int32_t mode = 1;     // word 4, offset 12: 1 = 16-bit integers
    std::int32_t nxstart = 0;  // word 5, offset 16
    std::int32_t nystart = 0;  // word 6, offset 20
    std::int32_t nzstart = 0;  // word 7, offset 24
    std::int32_t mx = 0;       // word 8, offset 28: sampling along X
    std::int32_t my = 0;       // word 9, offset 32: sampling along Y
    std::int32_t mz = 1;       // word 10, offset 36
    float xlen = 0.0F;         // word 11, offset 40: cell, in pixels
    float ylen = 0.0F;         // word 12, offset 44
    float zlen = 1.0F;         // word 13, offset 48
    float alpha = 90.0F;       // word 14, offset 52: cell angles, degrees
    float beta = 90.0F;        // word 15, offset 56
    float gamma = 90.0F;       // word 16, offset 60
    std::int32_t mapc = 1;     // word 17, offset 64: columns along X
    std::int32_t mapr = 2;     // word 18, offset 68: rows along Y
    std::int32_t maps = 3;     // word 19, offset 72: sections along Z
    float amin = 0.0F;         // word 20, offset 76: minimum density
    float amax = 0.0F;         // word 21, offset 80: maximum density
    float amean = 0.0F;        // word 22, offset 84: mean density
    std::int32_t ispg = 0;     // word 23, offset 88: space group
    std::int32_t nsymbt = 0;   // word 24, offset 92: symmetry bytes
    // words 25-53, offsets 96-211; extra[0] and extra[1] hold the pixel
    // spacing along X and Y in thousandths of a micron.
    std::array<std::int32_t, 29> extra{};
    float xorigin = 0.0F;    // word 54, offset 212
    float yorigin = 0.0F;    // word 55, offset 216
    std::int32_t nlabl = 1;  // word 56, offset 220: labels in use
    // words 57-256, offsets 224-1023
    std::array<mrc_label, mrc_label_count> labels{};
};

// The same 1024 bytes as MRC2014 lays them out, every word little-endian.
// Pixels are 16-bit integers either way; mode says how to read them.
struct mrc2014_header {
    std::int32_t nx = 0;       // word 1, offset 0: columns
    std::int32_t ny = 0;       // word 2, offset 4: rows
    std::int32_t nz = 1;       // word 3, offset 8: sections
    std::int32_t mode = 1;     // word 4, offset 12: 1 signed, 6 unsigned 16-bit
    std::int32_t nxstart = 0;  // word 5, offset 16
    std::int32_t nystart = 0;  // word 6, offset 20
    std::int32_t nzstart = 0;  // word 7, offset 24
    std::int32_t mx = 0;       // word 8, offset 28: sampling along X
    std::int32_t my = 0;       // word 9, offset 32: sampling along Y
    std::int32_t mz = 1;       // word 10, offset 36
    float xlen = 0.0F;         // word 11, offset 40: cell in angstrom;
    float ylen = 0.0F;         // word 12, offset 44: xlen / mx is the pixel size
    float zlen = 1.0F;         // word 13, offset 48
    float alpha = 90.0F;       // word 14, offset 52: cell angles, degrees
    float beta = 90.0F;        // word 15, offset 56
    float gamma = 90.0F;       // word 16, offset 60
    std::int32_t mapc = 1;     // word 17, offset 64: columns along X
    std::int32_t mapr = 2;     // word 18, offset 68: rows along Y
    std::int32_t maps = 3;     // word 19, offset 72: sections along Z
    float dmin = 0.0F;         // word 20, offset 76: minimum density
    float dmax = 0.0F;         // word 21, offset 80: maximum density
    float dmean = 0.0F;        // word 22, offset 84: mean density
    std::int32_t ispg = 0;     // word 23, offset 88: 0 = image or image stack
    std::int32_t nsymbt = 0;   // word 24, offset 92: extended header bytes

    std::array<std::int32_t, 2> extra1{};   // words 25-26, offsets 96-103
    std::array<char, 4> exttyp{};           // word 27, offset 104: extended header type (none)
    std::int32_t nversion = 20140;          // word 28, offset 108: format version
    std::array<std::int32_t, 21> extra2{};  // words 29-49, offsets 112-195
    float xorigin = 0.0F;                   // word 50, offset 196
    float yorigin = 0.0F;                   // word 51, offset 200
    float zorigin = 0.0F;                   // word 52, offset 204

    std::array<char, 4> map{'M', 'A', 'P', ' '};                  // word 53, offset 208: map id
    std::array<unsigned char, 4> machst{0x44, 0x44, 0x00, 0x00};  // word 54, offset 212: little-endian
    float rms = 0.0F;                                             // word 55, offset 216: rms deviation
    std::int32_t nlabl = 1;                                       // word 56, offset 220: labels in use
    // words 57-256, offsets 224-1023
    std::array<mrc_label, mrc_label_count> labels{};
};

using mrc_header_bytes_t = std::array<unsigned char, 1024>;

// The record as it stands in the file, every word big-endian.
mrc_header_bytes_t encode_mrc_header(const mrc_header& header);

// step / magnification in microns, times 1000 in single precision,
// truncated toward zero and saturated to 32 bits.
std::int32_t pixel_spacing(std::int32_t step, std::int32_t magnification) noexcept;

// The conversion time as ctime writes it, without its line end: from
// source_date_epoch (UTC) when that is a decimal count of seconds, else from
// `now` in local time; "unknown" when the time cannot be turned into text.
std::string conversion_time_text(const char* source_date_epoch, std::optional<std::time_t> now);

// Label 0 of either layout: "Scanned: <scanned_at> -- Converted: <time>".
mrc_label conversion_label(const std::string& scanned_at, const std::string& conversion_time);

mrc_header build_mrc_header(const raster_geometry& geometry, const density_stats& stats, std::int32_t step_x,
                            std::int32_t step_y, const std::string& scanned_at, std::int32_t magnification,
                            const std::string& conversion_time);

// Builds the header and writes it over the first 1024 bytes of mrc_file.
// Throws fatal_error (standard error) when the write fails.
void write_mrc_header(std::FILE* mrc_file, const raster_geometry& geometry, const density_stats& stats,
                      std::int32_t step_x, std::int32_t step_y, const std::string& scanned_at,
                      std::int32_t magnification);

// Exact sums of squares need more than 64 bits: up to 2^62 per row.
using wide_uint = __uint128_t;

// Adds up the squares of every output row's pixels, for the rms deviation
// of the MRC2014 header (the default header has no place for it).
class pixel_square_sum final : public row_observer {
public:
    void observe_row(std::int32_t row, const unsigned char* output_row, const raster_geometry& geometry) override;
    [[nodiscard]] wide_uint sum() const noexcept { return sum_; }

private:
    wide_uint sum_ = 0;
};

// The standard deviation of `count` pixels from their mean, from their
// exact total and sum of squares, rounded once to single precision; -1.0
// (not determined) when there is no pixel.
float pixel_deviation(std::uint64_t total, wide_uint sum_of_squares, std::uint64_t count);

// The MRC2014 header: mode 6 when a pixel exceeds 32767, else mode 1; the
// cell in angstrom from the steps (microns) and the magnification, or nx,
// ny, 1 when the magnification or a step is not positive.
mrc2014_header build_mrc2014_header(const raster_geometry& geometry, const density_stats& stats, float rms_deviation,
                                    std::int32_t step_x, std::int32_t step_y, const std::string& scanned_at,
                                    std::int32_t magnification, const std::string& conversion_time);

// The record as it stands in the file, every word little-endian.
mrc_header_bytes_t encode_mrc2014_header(const mrc2014_header& header);

// Builds the MRC2014 header and writes it over the first 1024 bytes of
// mrc_file, with the same failure messages as write_mrc_header.
void write_mrc2014_header(std::FILE* mrc_file, const raster_geometry& geometry, const density_stats& stats,
                          float rms_deviation, std::int32_t step_x, std::int32_t step_y, const std::string& scanned_at,
                          std::int32_t magnification);

}  // namespace dorvex
