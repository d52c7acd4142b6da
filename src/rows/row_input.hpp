// Raster geometry and the scan image file: little-endian 16-bit pixels,
// each row filling a whole number of fixed-length records.
#pragma once

#include <cstdio>

#include "byte_order.hpp"
#include "fatal_error.hpp"
#include "row_kernel.hpp"
#include "row_stages.hpp"
#include "row_streams.hpp"
#include "scan_shapes.hpp"

namespace dorvex {

// Row length by scan axis, the lines-done rule (printing the incomplete-scan
// warning), and the bytes of one row in the image file and in the output.
// Throws fatal_error when a row cannot be held in memory.
raster_geometry derive_raster_geometry(const scan_header& header);

// Reads the next row as stored (read_bytes bytes, filler included) into
// record_buffer. Throws fatal_error on a read error or a short file.
void read_row(std::FILE* img_file, const raster_geometry& geometry, unsigned char* record_buffer);

// The first stage of the row loop: reads each row into the record buffer
// and turns it there, in one pass of the kernel, into a scan row: odd rows
// of a raster (R) scan put back in order, inverted on request, in the byte
// order asked for, with the row's summary.
class row_reader {
public:
    // Allocates the zero-filled record buffer; throws fatal_error when it
    // cannot be had.
    row_reader(std::FILE* img_file, const raster_geometry& geometry, char scan_type, bool invert);

    // How the kernel leaves the pixels (the byte order, the squares in the
    // summary or not); set before the first row.
    void leave_pixels(byte_order order, bool squares) noexcept {
        transform_.target = order;
        transform_.squares = squares;
        row_.order = order;
    }

    // Reads and converts row `row` (rows come in order, each once). The
    // scan row stays valid until the next read. Throws fatal_error on a
    // read error or a short file.
    const scan_row& read(std::int32_t row) {
        read_row(img_file_, geometry_, record_buffer_.get());
        transform_.reverse = scan_type_ == 'R' && row % 2 != 0;
        row_.index = row;
        row_.summary = convert_row_pixels(record_buffer_.get(), static_cast<std::size_t>(geometry_.nx), transform_);
        return row_;
    }

private:
    std::FILE* img_file_;
    raster_geometry geometry_;
    char scan_type_;
    byte_buffer record_buffer_;  // read_bytes: the row as read, filler included
    pixel_transform transform_;
    scan_row row_;
};

}  // namespace dorvex
