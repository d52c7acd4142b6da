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

// The zero-filled row buffer. Throws fatal_error when it cannot be had.
row_buffers allocate_row_buffers(const raster_geometry& geometry);

// Reads the next row as stored (read_bytes bytes, filler included) into
// record_buffer. Throws fatal_error on a read error or a short file.
void read_row(std::FILE* img_file, const raster_geometry& geometry, unsigned char* record_buffer);

}  // namespace dorvex
