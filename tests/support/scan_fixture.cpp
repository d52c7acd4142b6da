/*
 * Builds the bytes of a scan's header and image files, and the summary text and pixel bytes a test
 * can expect back. A header_fields value drives both sides: header_text turns it into the header,
 * scan_image uses its scan type and record length to lay out the pixels, and expected_summary
 * formats the same values. The write_scan overloads and write_pattern_scan end in the overload
 * that takes ready-made bytes, which writes the two files. No state is kept between calls, so
 * equal arguments give equal bytes.
 */
#include "scan_fixture.hpp"

#include <algorithm>

#include "process_runner.hpp"

namespace dorvex::testing {

std::string header_line(const std::string& label, std::size_t column, const std::string& value) {
    std::string line = label;
    line.resize(column, ' ');  // a label longer than the column is cut
    // The value starts at zero-based index `column` and is never cut: "lines", 20 and "4" give 5
    // letters, 15 spaces, the digit and the line end, 22 bytes.
    return line + value + "\n";
}

// A line's position comes only from its place in this chain, so adding or dropping one shifts all
// those after it. Lines made by `plain` carry a label and no value.
std::string header_text(const header_fields& f) {
    const auto integer = [](const char* label, std::int32_t value) {
        return header_line(label, 20, std::to_string(value));
    };
    // The one-character string keeps the character itself; std::to_string would write its numeric
    // code.
    const auto character = [](const char* label, char value) { return header_line(label, 28, std::string(1, value)); };
    const auto plain = [](const char* label) { return std::string(label) + "\n"; };
    const auto text = [](const char* label, const std::string& value) { return header_line(label, 19, value); };
    return plain("KELVARINE SCAN") +                    // 1
           integer("lines", f.lines) +                  // 2
           integer("pixels/line", f.pixels_per_line) +  // 3
           plain("optical density") +                   // 4
           plain("aperture") +                          // 5
           character("direction X", f.direction_x) +    // 6
           character("direction Y", f.direction_y) +    // 7
           integer("step X", f.step_x) +                // 8
           integer("step Y", f.step_y) +                // 9
           character("scan axis", f.scan_axis) +        // 10
           plain("filter") +                            // 11
           character("scan type", f.scan_type) +        // 12
           plain("gain") +                              // 13
           plain("offset") +                            // 14
           text("scanned by", f.scanned_by) +           // 15
           integer("record length", f.record_length) +  // 16
           text("scanned at", f.scanned_at) +           // 17
           plain("film") +                              // 18
           plain("comment") +                           // 19
           integer("lines done", f.lines_done);         // 20
}

// `record_length` must be above zero, since it is the divisor for the padding. With 3 pixels and
// 512-byte records, a row is 6 bytes plus 506 of filler; a row that already fills its records, or
// is empty, gets none.
std::string image_bytes(const pixel_rows& stored_rows, std::int32_t record_length, unsigned char filler) {
    std::string bytes;
    for (const auto& row : stored_rows) {
        const std::size_t start = bytes.size();
        for (const std::uint16_t pixel : row) {
            bytes.push_back(static_cast<char>(pixel & 0xFFU));
            bytes.push_back(static_cast<char>(pixel >> 8U));
        }
        const auto record = static_cast<std::size_t>(record_length);
        while ((bytes.size() - start) % record != 0) {
            bytes.push_back(static_cast<char>(filler));
        }
    }
    return bytes;
}

// Rows follow each other without padding, and 0x1234 becomes 12 34 where image_bytes writes 34 12.
std::string mrc_data_bytes(const pixel_rows& output_rows) {
    std::string bytes;
    for (const auto& row : output_rows) {
        for (const std::uint16_t pixel : row) {
            bytes.push_back(static_cast<char>(pixel >> 8U));
            bytes.push_back(static_cast<char>(pixel & 0xFFU));
        }
    }
    return bytes;
}

pixel_rows raster_stored(const pixel_rows& output_rows) {
    pixel_rows stored = output_rows;
    // Rows count from 0, so the second, fourth and so on are turned: {1,2,3}, {4,5,6} becomes
    // {1,2,3}, {6,5,4}.
    for (std::size_t i = 1; i < stored.size(); i += 2) {
        std::reverse(stored[i].begin(), stored[i].end());
    }
    return stored;
}

pixel_rows pattern_rows(std::int32_t nx, std::int32_t ny, std::uint16_t seed) {
    pixel_rows rows(static_cast<std::size_t>(ny), std::vector<std::uint16_t>(static_cast<std::size_t>(nx)));
    std::uint32_t state = seed;
    for (auto& row : rows) {
        for (auto& pixel : row) {
            // Unsigned arithmetic wraps at 32 bits, and the upper half becomes the pixel: seed 1
            // gives 16838, then 38526. The state runs on from row to row, so rows differ although
            // they share one seed.
            state = state * 1103515245U + 12345U;
            pixel = static_cast<std::uint16_t>(state >> 16U);
        }
    }
    return rows;
}

header_fields scan_fields(std::int32_t nx, std::int32_t ny) {
    header_fields fields;
    fields.pixels_per_line = nx;
    fields.lines = ny;
    // Set along with `lines`, or the default of 4 would stay whatever `ny` is.
    fields.lines_done = ny;
    return fields;
}

// Works on its own copy, so the caller's fields stay as they were. `change` is a plain function
// pointer: a lambda fits only if it captures nothing.
header_fields with(header_fields fields, void (*change)(header_fields&)) {
    change(fields);
    return fields;
}

std::string scan_image(const header_fields& fields, const pixel_rows& output_rows) {
    // Only 'R' reverses rows; any other type, the default 'E' included, is stored in the order
    // given.
    return image_bytes(fields.scan_type == 'R' ? raster_stored(output_rows) : output_rows, fields.record_length);
}

void write_scan(const std::filesystem::path& directory, const std::string& header, const std::string& image,
                const std::string& base) {
    write_file(directory / (base + ".HDR"), header);
    write_file(directory / (base + ".IMG"), image);
}

// Nothing compares the size of `output_rows` with the fields, so a test can pair a header with an
// image of another size.
void write_scan(const std::filesystem::path& directory, const header_fields& fields, const pixel_rows& output_rows,
                const std::string& base) {
    write_scan(directory, header_text(fields), scan_image(fields, output_rows), base);
}

void write_pattern_scan(const std::filesystem::path& directory, const header_fields& fields, const std::string& base) {
    // Uses the default seed, so scans of equal size hold equal pixels.
    write_scan(directory, fields, pattern_rows(fields.pixels_per_line, fields.lines), base);
}

std::string stored_scanned_at(const header_fields& fields) {
    // The line end is added before the cut: a 17-character time keeps it, a longer one loses it.
    return (fields.scanned_at + "\n").substr(0, 18);
}

std::string expected_summary(const header_fields& f) {
    // The "scanned by" window is 40 characters.
    return "# of lines, # of pixels/line .... : " + std::to_string(f.lines) + ", " + std::to_string(f.pixels_per_line) +
           "\n" + "stepsize X & Y (micron) ......... : " + std::to_string(f.step_x) + ", " + std::to_string(f.step_y) +
           "\n" + "scan direction X & Y ............ : " + f.direction_x + ", " + f.direction_y + "\n" +
           "type of scan (Raster,Flip,Edge) . : " + f.scan_type + "\n" +
           "scan axis ....................... : " + f.scan_axis + "\n" +
           "scanned at ...................... : " + stored_scanned_at(f) + "\n" +
           "scanned by ...................... : " + (f.scanned_by + "\n").substr(0, 40) + "\n\n";
}

}  // namespace dorvex::testing
