// Raster geometry and the scan image file: little-endian 16-bit pixels,
// each row filling a whole number of fixed-length records.
#pragma once

#include <cstdio>

#include "records.hpp"

namespace dorvex {

// Row length by scan axis, the lines-done rule (printing the incomplete-scan
// warning), and the bytes of one row in the image file and in the output.
// Throws fatal_error when a row cannot be held in memory.
raster_geometry derive_raster_geometry(const scan_header& header);

// The three zero-filled row buffers. Throws fatal_error when one cannot be had.
row_buffers allocate_row_buffers(const raster_geometry& geometry);

// Copies the first row_bytes bytes of `stored` to `exchanged` with each
// byte pair exchanged: little-endian pixels to big-endian ones.
void exchange_byte_pairs(const unsigned char* stored, unsigned char* exchanged, std::size_t row_bytes) noexcept;

// Reads the next row as stored (read_bytes bytes, filler included) into
// record_buffer. Throws fatal_error on a read error or a short file.
void read_row_record(std::FILE* img_file, const raster_geometry& geometry, unsigned char* record_buffer);

// Reads the next row (read_bytes bytes) from img_file into record_buffer and
// leaves its pixels in swap_buffer, stored order, most significant byte first.
void read_row(std::FILE* img_file, const raster_geometry& geometry, unsigned char* record_buffer,
              unsigned char* swap_buffer);

}  // namespace dorvex
