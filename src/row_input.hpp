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

// Reads the next row (read_bytes bytes) from img_file into record_buffer and
// leaves its pixels in swap_buffer, stored order, most significant byte first.
void read_row(std::FILE* img_file, const raster_geometry& geometry, unsigned char* record_buffer,
              unsigned char* swap_buffer);

}  // namespace dorvex
