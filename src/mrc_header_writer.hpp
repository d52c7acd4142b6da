// The 1024-byte MRC header: 56 big-endian words and ten 80-character labels.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <optional>
#include <string>

#include "records.hpp"

namespace dorvex {

inline constexpr std::size_t mrc_label_count = 10;
inline constexpr std::size_t mrc_label_length = 80;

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
    std::array<std::array<char, mrc_label_length>, mrc_label_count> labels{};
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

mrc_header build_mrc_header(const raster_geometry& geometry, const density_stats& stats, std::int32_t step_x,
                            std::int32_t step_y, const std::string& scanned_at, std::int32_t magnification,
                            const std::string& conversion_time);

// Builds the header and writes it over the first 1024 bytes of mrc_file.
// Throws fatal_error (standard error) when the write fails.
void write_mrc_header(std::FILE* mrc_file, const raster_geometry& geometry, const density_stats& stats,
                      std::int32_t step_x, std::int32_t step_y, const std::string& scanned_at,
                      std::int32_t magnification);

}  // namespace dorvex
