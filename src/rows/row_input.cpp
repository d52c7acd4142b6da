#include "row_input.hpp"

#include <cstdint>
#include <cstdlib>
#include <limits>

#include "fatal_error.hpp"
#include "messages.hpp"
#include "reporter.hpp"

namespace dorvex {
namespace {

// Rows longer than this cannot have their byte count in a 32-bit integer.
constexpr std::int64_t max_nx = 1073741823;
constexpr std::int64_t max_read_bytes = std::numeric_limits<std::int32_t>::max();

byte_buffer allocate_zeroed(std::int32_t bytes) {
    // calloc(0) may return a null pointer that is not a failure; one byte
    // more keeps every request non-empty.
    byte_buffer buffer(static_cast<unsigned char*>(std::calloc(static_cast<std::size_t>(bytes) + 1, 1)));
    if (!buffer) {
        throw no_memory_error();
    }
    return buffer;
}

}  // namespace

raster_geometry derive_raster_geometry(const scan_header& header) {
    raster_geometry geometry;
    if (header.scan_axis == 'X') {
        geometry.nx = header.lines;
        geometry.ny = header.pixels_per_line;
    } else {
        geometry.nx = header.pixels_per_line;
        geometry.ny = header.lines;
    }

    if (header.lines_done != geometry.ny) {
        geometry.ny = header.lines_done;
        say(messages::incomplete_scan(header.lines_done));
    }

    // Work in 64 bits so that no header can overflow the arithmetic.
    const std::int64_t nx = geometry.nx;
    const std::int64_t record_length = header.record_length;
    const std::int64_t row_bytes = 2 * nx;
    const std::int64_t records_per_row = record_length > 0 ? (row_bytes + record_length - 1) / record_length : 0;
    const std::int64_t read_bytes = records_per_row * record_length;
    if (nx < 1 || nx > max_nx || record_length < 1 || read_bytes > max_read_bytes) {
        throw fatal_error(message_stream::standard_output, messages::row_size_out_of_range);
    }

    geometry.row_bytes = static_cast<std::int32_t>(row_bytes);
    geometry.read_bytes = static_cast<std::int32_t>(read_bytes);
    return geometry;
}

void read_row(std::FILE* img_file, const raster_geometry& geometry, unsigned char* record_buffer) {
    // The count is not needed: a short read sets one of the two indicators.
    read_block(record_buffer, static_cast<std::size_t>(geometry.read_bytes), img_file);
    if (stream_failed(img_file)) {
        throw fatal_error(message_stream::standard_error, messages::image_read_error);
    }
    if (stream_ended(img_file)) {
        throw fatal_error(message_stream::standard_error, messages::image_eof);
    }
}

row_reader::row_reader(std::FILE* img_file, const raster_geometry& geometry, char scan_type, bool invert)
    : img_file_(img_file),
      geometry_(geometry),
      scan_type_(scan_type),
      record_buffer_(allocate_zeroed(geometry.read_bytes)) {
    transform_.invert = invert;
    row_.pixels = {record_buffer_.get(), static_cast<std::size_t>(geometry.row_bytes)};
}

}  // namespace dorvex
