// Scan pairs for tests, built from the file formats' rules: a 20-line header
// with every value at its column, and an image of little-endian rows padded
// to whole records.
#pragma once

#include <cstdint>
#include <filesystem>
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

// A scan of nx pixels by ny lines, every line done; the other fields as
// header_fields has them.
header_fields scan_fields(std::int32_t nx, std::int32_t ny);

// `fields` with `change` made to them.
header_fields with(header_fields fields, void (*change)(header_fields&));

// The image file of a scan with `fields` holding `output_rows` (output
// order) as the scan type stores them: a raster (R) scan's odd rows
// reversed, every row padded to whole records.
std::string scan_image(const header_fields& fields, const pixel_rows& output_rows);

// The scan pair BASE.HDR and BASE.IMG in `directory`, holding exactly these
// bytes. BASE may name a path below `directory`; its directories must exist.
void write_scan(const std::filesystem::path& directory, const std::string& header, const std::string& image,
                const std::string& base = "scan");

// The scan pair for `fields`: header_text(fields) and
// scan_image(fields, output_rows).
void write_scan(const std::filesystem::path& directory, const header_fields& fields, const pixel_rows& output_rows,
                const std::string& base = "scan");

// The scan pair for `fields` holding pattern_rows of its size (every line
// done or not).
void write_pattern_scan(const std::filesystem::path& directory, const header_fields& fields,
                        const std::string& base = "scan");

// The scan time as the header reader keeps it: the text from column 19 with
// its line end, at most 18 characters.
std::string stored_scanned_at(const header_fields& fields);

// The seven summary lines the program prints first for a header written
// from `fields` (each text keeps its line end when it fits its window).
std::string expected_summary(const header_fields& fields);

}  // namespace dorvex::testing
