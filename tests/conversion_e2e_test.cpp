// Whole conversions of small scans, every byte of the output file and the
// exact standard output, standard error and exit status compared. The runner
// sets SOURCE_DATE_EPOCH=0, so the conversion time in the label is fixed.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "expected_mrc.hpp"
#include "process_runner.hpp"
#include "scan_fixture.hpp"

namespace {

using namespace dorvex::testing;

// The seven summary lines for a header written from `f`.
std::string expected_summary(const header_fields& f) {
    std::array<char, 512> text{};
    const int length =
        std::snprintf(text.data(), text.size(),
                      "# of lines, # of pixels/line .... : %i, %i\n"
                      "stepsize X & Y (micron) ......... : %i, %i\n"
                      "scan direction X & Y ............ : %c, %c\n"
                      "type of scan (Raster,Flip,Edge) . : %c\n"
                      "scan axis ....................... : %c\n"
                      "scanned at ...................... : %s\n"
                      "scanned by ...................... : %s\n\n",
                      f.lines, f.pixels_per_line, f.step_x, f.step_y, f.direction_x, f.direction_y, f.scan_type,
                      f.scan_axis, stored_scanned_at(f).c_str(), (f.scanned_by + "\n").substr(0, 40).c_str());
    return {text.data(), static_cast<std::size_t>(length)};
}

// The progress line shown before each of `shown` rows of `ny`: the row's
// share of ny in single precision, times 100, truncated.
std::string expected_progress(std::int32_t shown, std::int32_t ny) {
    std::string line;
    for (std::int32_t row = 0; row < shown; ++row) {
        const auto percent = static_cast<int>(static_cast<float>(row) / static_cast<float>(ny) * 100.0F);
        std::array<char, 32> text{};
        std::snprintf(text.data(), text.size(), " %% converted: %2d\r", percent);
        line += text.data();
    }
    return line;
}

std::string warning(std::int32_t lines_done) {
    return "Warning: scan was incomplete. Did only " + std::to_string(lines_done) + " lines.\n";
}

pixel_rows first_rows(const pixel_rows& rows, std::int32_t count) {
    const auto n = static_cast<std::size_t>(std::max(count, 0));
    return {rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(std::min(n, rows.size()))};
}

// Writes scan.HDR and scan.IMG; the image holds `rows` (output order) as
// the scan type stores them, then `tail`.
void write_scan(const scratch_dir& dir, const header_fields& fields, const pixel_rows& rows,
                const std::string& tail = "") {
    const pixel_rows stored = fields.scan_type == 'R' ? raster_stored(rows) : rows;
    write_file(dir / "scan.HDR", header_text(fields));
    write_file(dir / "scan.IMG", image_bytes(stored, fields.record_length) + tail);
}

header_fields fields_with(std::int32_t lines, std::int32_t pixels_per_line, char scan_axis, char scan_type,
                          std::int32_t record_length, std::int32_t lines_done) {
    header_fields fields;
    fields.lines = lines;
    fields.pixels_per_line = pixels_per_line;
    fields.scan_axis = scan_axis;
    fields.scan_type = scan_type;
    fields.record_length = record_length;
    fields.lines_done = lines_done;
    return fields;
}

pixel_rows rows_above_32767() {
    return {{40000, 65535, 32768}, {50000, 40000, 65534}, {32769, 60000, 45000}};
}

// --- complete conversions ------------------------------------------------

struct golden_case {
    const char* name;
    header_fields fields;
    pixel_rows rows;  // output order; all rows the image holds
    std::int32_t ny;  // rows converted
    std::vector<std::string> magnification;
    std::int32_t spacing_x;
    std::int32_t spacing_y;
    std::string expected_warning;
    std::string tail;  // image bytes after the last row
};

void PrintTo(const golden_case& c, std::ostream* os) {
    *os << c.name;
}

class golden_conversion_test : public ::testing::TestWithParam<golden_case> {};

TEST_P(golden_conversion_test, every_output_byte) {
    const golden_case& c = GetParam();
    scratch_dir dir;
    write_scan(dir, c.fields, c.rows, c.tail);
    std::vector<std::string> arguments{"scan", "out.mrc"};
    arguments.insert(arguments.end(), c.magnification.begin(), c.magnification.end());

    const run_result result = run_dorvex(arguments, dir.path());

    const pixel_rows converted = first_rows(c.rows, c.ny);
    const expected_densities densities = expected_statistics(converted, c.ny);
    const auto nx = static_cast<std::int32_t>(c.rows.front().size());
    const expected_header header{nx,
                                 c.ny,
                                 densities.amin,
                                 densities.amax,
                                 densities.amean,
                                 c.spacing_x,
                                 c.spacing_y,
                                 expected_label(stored_scanned_at(c.fields))};
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.out, expected_summary(c.fields) + c.expected_warning + expected_progress(c.ny, c.ny) + "\n");
    const std::string mrc = read_file(dir / "out.mrc");
    EXPECT_EQ(mrc.size(), 1024 + 2 * static_cast<std::size_t>(nx) * converted.size());
    EXPECT_EQ(mrc, expected_mrc_file(header, converted));
}

INSTANTIATE_TEST_SUITE_P(
    cases, golden_conversion_test,
    ::
        testing::Values(golden_case{"axis_y_edge_scan",
                                    fields_with(4, 3, 'Y', 'E', 512, 4),
                                    pattern_rows(3, 4, 1),
                                    4,
                                    {},
                                    10000,
                                    20000,
                                    "",
                                    ""},
                        // Rows are `lines` long; odd rows come back in order.
                        golden_case{"axis_x_raster_scan",
                                    fields_with(3, 5, 'X', 'R', 512, 5),
                                    pattern_rows(3, 5, 2),
                                    5,
                                    {},
                                    10000,
                                    20000,
                                    "",
                                    ""},
                        golden_case{"axis_y_raster_scan",
                                    fields_with(4, 3, 'Y', 'R', 512, 4),
                                    pattern_rows(3, 4, 3),
                                    4,
                                    {},
                                    10000,
                                    20000,
                                    "",
                                    ""},
                        golden_case{"flip_scan_keeps_stored_order",
                                    fields_with(4, 3, 'Y', 'F', 512, 4),
                                    pattern_rows(3, 4, 4),
                                    4,
                                    {},
                                    10000,
                                    20000,
                                    "",
                                    ""},
                        golden_case{"record_length_without_filler",
                                    fields_with(4, 3, 'Y', 'R', 6, 4),
                                    pattern_rows(3, 4, 5),
                                    4,
                                    {},
                                    10000,
                                    20000,
                                    "",
                                    ""},
                        golden_case{"record_length_1",
                                    fields_with(4, 3, 'Y', 'E', 1, 4),
                                    pattern_rows(3, 4, 6),
                                    4,
                                    {},
                                    10000,
                                    20000,
                                    "",
                                    ""},
                        golden_case{"rows_over_three_records",
                                    fields_with(3, 5, 'Y', 'R', 4, 3),
                                    pattern_rows(5, 3, 7),
                                    3,
                                    {},
                                    10000,
                                    20000,
                                    "",
                                    ""},
                        // Only lines_done rows are converted; the rest of the image is ignored.
                        golden_case{"fewer_lines_done",
                                    fields_with(4, 3, 'Y', 'R', 8, 2),
                                    pattern_rows(3, 4, 8),
                                    2,
                                    {},
                                    10000,
                                    20000,
                                    warning(2),
                                    "tail"},
                        golden_case{"no_lines_done",
                                    fields_with(4, 3, 'Y', 'E', 8, 0),
                                    pattern_rows(3, 4, 9),
                                    0,
                                    {},
                                    10000,
                                    20000,
                                    warning(0),
                                    ""},
                        golden_case{"negative_lines_done",
                                    fields_with(4, 3, 'Y', 'E', 8, -2),
                                    pattern_rows(3, 4, 9),
                                    -2,
                                    {},
                                    10000,
                                    20000,
                                    warning(-2),
                                    ""},
                        golden_case{"pixels_above_32767",
                                    fields_with(3, 3, 'Y', 'R', 512, 3),
                                    rows_above_32767(),
                                    3,
                                    {},
                                    10000,
                                    20000,
                                    "",
                                    ""},
                        golden_case{
                            "magnification_2",
                            [] {
                                header_fields f = fields_with(4, 3, 'X', 'E', 512, 3);
                                f.step_x = 25;
                                f.step_y = 30;
                                return f;
                            }(),
                            pattern_rows(4, 3, 10),
                            3,
                            {"2"},
                            12000,
                            15000,
                            "",
                            ""},
                        golden_case{"magnification_above_step",
                                    fields_with(4, 3, 'Y', 'E', 512, 4),
                                    pattern_rows(3, 4, 11),
                                    4,
                                    {"100"},
                                    0,
                                    0,
                                    "",
                                    ""},
                        // Progress for every row of 100, 52 shown for row 53 and 58 for 59.
                        golden_case{"hundred_rows",
                                    fields_with(100, 1, 'Y', 'R', 2, 100),
                                    pattern_rows(1, 100, 12),
                                    100,
                                    {},
                                    10000,
                                    20000,
                                    "",
                                    ""}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(progress_line, three_rows_show_0_33_66) {
    scratch_dir dir;
    const header_fields fields = fields_with(3, 2, 'Y', 'E', 512, 3);
    write_scan(dir, fields, pattern_rows(2, 3));
    const run_result result = run_dorvex({"scan", "out.mrc"}, dir.path());
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, expected_summary(fields) + " % converted:  0\r % converted: 33\r % converted: 66\r\n");
}

TEST(progress_line, row_53_of_100_shows_52) {
    scratch_dir dir;
    const header_fields fields = fields_with(100, 1, 'Y', 'E', 2, 100);
    write_scan(dir, fields, pattern_rows(1, 100));
    const run_result result = run_dorvex({"scan", "out.mrc"}, dir.path());
    EXPECT_EQ(result.status, 0);
    EXPECT_NE(result.out.find("\r % converted: 51\r % converted: 52\r % converted: 52\r % converted: 54\r"),
              std::string::npos);
    EXPECT_NE(result.out.find("\r % converted: 57\r % converted: 58\r % converted: 58\r % converted: 60\r"),
              std::string::npos);
}

// --- failures ---------------------------------------------------------------

constexpr const char* image_eof = "\nEOF on KELVARINE IMG data encountered.\n";
constexpr const char* data_write_error = "\nError writing MRC data.\n";

struct failure_case {
    const char* name;
    header_fields fields;
    std::string image;
    std::string outfile;
    int expected_status;
    std::string expected_stdout;  // after the summary
    std::string expected_stderr;
    std::optional<std::string> expected_file;  // nullopt: outfile is a device
};

void PrintTo(const failure_case& c, std::ostream* os) {
    *os << c.name;
}

class failure_test : public ::testing::TestWithParam<failure_case> {};

TEST_P(failure_test, message_status_and_what_was_written) {
    const failure_case& c = GetParam();
    scratch_dir dir;
    write_file(dir / "scan.HDR", header_text(c.fields));
    write_file(dir / "scan.IMG", c.image);

    const run_result result = run_dorvex({"scan", c.outfile}, dir.path());

    EXPECT_EQ(result.status, c.expected_status);
    EXPECT_EQ(result.out, expected_summary(c.fields) + c.expected_stdout);
    EXPECT_EQ(result.err, c.expected_stderr);
    if (c.expected_file) {
        EXPECT_EQ(read_file(dir / c.outfile), *c.expected_file);
    }
}

// Four rows of three pixels in records of 8 bytes: 6 pixel bytes, 2 filler.
const header_fields four_rows = fields_with(4, 3, 'Y', 'R', 8, 4);
const pixel_rows four_rows_pixels = pattern_rows(3, 4, 20);
const std::string four_rows_image = image_bytes(raster_stored(four_rows_pixels), 8);
// What stands in the output after rows 0 to n - 1: no header, 1024 zero bytes.
std::string headerless(std::int32_t n) {
    return std::string(1024, '\0') + mrc_data_bytes(first_rows(four_rows_pixels, n));
}

INSTANTIATE_TEST_SUITE_P(
    cases, failure_test,
    ::testing::Values(failure_case{"image_ends_inside_row", four_rows, four_rows_image.substr(0, 2 * 8 + 3), "out.mrc",
                                   1, expected_progress(3, 4), image_eof, headerless(2)},
                      failure_case{"image_ends_inside_last_filler", four_rows, four_rows_image.substr(0, 3 * 8 + 7),
                                   "out.mrc", 1, expected_progress(4, 4), image_eof, headerless(3)},
                      // Nothing written: the room kept for the header is not in the file.
                      failure_case{"empty_image", four_rows, "", "out.mrc", 1, expected_progress(1, 4), image_eof, ""},
                      failure_case{"more_lines_done_than_rows", fields_with(4, 3, 'Y', 'R', 8, 6), four_rows_image,
                                   "out.mrc", 1, warning(6) + expected_progress(5, 6), image_eof, headerless(4)},
                      failure_case{"row_size_out_of_range", fields_with(4, -3, 'Y', 'R', 8, 4), four_rows_image,
                                   "out.mrc", 1, "Row size out of range.  Check HDR file\n", "", ""},
                      // The first row stays in the stream's buffer until the flush before
                      // row 1; that flush fails, and the write of row 1 reports it.
                      failure_case{"output_device_full", four_rows, four_rows_image, "/dev/full", 1,
                                   expected_progress(2, 4), data_write_error, std::nullopt},
                      // A pipe cannot be positioned past the header: refused before any row.
                      failure_case{"output_to_pipe", four_rows, four_rows_image, "/dev/stdout", 1, "", data_write_error,
                                   std::nullopt},
                      // One row stays buffered; positioning for the header flushes it and
                      // fails.
                      failure_case{"header_positioning_fails_on_full_device", fields_with(4, 3, 'Y', 'R', 8, 1),
                                   four_rows_image, "/dev/full", 1, warning(1) + expected_progress(1, 1) + "\n",
                                   "Error writing MRC header.\n", std::nullopt},
                      // No row: the header alone stays buffered until the final close,
                      // which fails; status 255 with no message.
                      failure_case{"final_close_fails", fields_with(4, 3, 'Y', 'R', 8, 0), four_rows_image, "/dev/full",
                                   255, warning(0) + "\n", "", std::nullopt}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
