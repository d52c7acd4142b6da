// Scan pairs for tests, built from the file formats' rules: a 20-line header
// with every value at its column, and an image of little-endian rows padded
// to whole records.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace dorvex::testing {

struct header_fields {
    std::int32_t lines = 4;
    std::int32_t pixels_per_line = 3;
    char direction_x = '+';
    char direction_y = '-';
    std::int32_t step_x = 10;
    std::int32_t step_y = 20;
    char scan_axis = 'Y';
    char scan_type = 'E';
    std::string scanned_by = "A. Tester";
    std::int32_t record_length = 512;
    std::string scanned_at = "13-DEC-2026 09:15";
    std::int32_t lines_done = 4;
};

// "label" padded to `column` characters, then `value`, then "\n".
std::string header_line(const std::string& label, std::size_t column, const std::string& value);

// The 20 header lines for `fields`: integers at column 20, characters at
// column 28, texts at column 19.
std::string header_text(const header_fields& fields);

using pixel_rows = std::vector<std::vector<std::uint16_t>>;

// Rows as stored: each pixel least significant byte first, each row padded
// with `filler` bytes to a whole number of `record_length`-byte records.
std::string image_bytes(const pixel_rows& stored_rows, std::int32_t record_length, unsigned char filler = 0xEE);

// The MRC data area for rows in output order: most significant byte first.
std::string mrc_data_bytes(const pixel_rows& output_rows);

// Rows as a raster (R) scan stores them: odd rows reversed.
pixel_rows raster_stored(const pixel_rows& output_rows);

// nx by ny pixels with distinct, position-dependent values (some above 32767).
pixel_rows pattern_rows(std::int32_t nx, std::int32_t ny, std::uint16_t seed = 1);

}  // namespace dorvex::testing
