// Whole conversions of small scans, every byte of the output file and the
// exact standard output, standard error and exit status compared. The runner
// sets SOURCE_DATE_EPOCH=0, so the conversion time in the label is fixed.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "case_table.hpp"
#include "expected_mrc.hpp"
#include "messages.hpp"
#include "process_runner.hpp"
#include "scan_fixture.hpp"

namespace {

// Cases are reported by name (case_table.hpp).
using dorvex::testing::PrintTo;

using namespace dorvex::testing;
using namespace dorvex::messages;

// The progress line shown before each of `shown` rows of `ny`: the row's
// share of ny in single precision, times 100, truncated.
std::string expected_progress(std::int32_t shown, std::int32_t ny) {
    std::string line;
    // Counts from 0, so a zero or negative `shown` gives an empty text. The case with -2 lines
    // done depends on that.
    for (std::int32_t row = 0; row < shown; ++row) {
        // The order and the precision of the steps matter. For row 53 of 100 the quotient in
        // single precision is slightly below 0.53, the product slightly below 53, and the cast
        // cuts it to 52. Integer arithmetic or rounding would give 53 and no longer match the
        // program's output.
        const auto percent = static_cast<int>(static_cast<float>(row) / static_cast<float>(ny) * 100.0F);
        // The fixed text, an int of up to 11 characters and the end mark take 27 bytes at most, so
        // 32 hold any value without truncation.
        std::array<char, 32> text{};
        (void)std::snprintf(text.data(), text.size(), " %% converted: %2d\r", percent);
        // Appends up to the terminating zero, not the whole array, so no padding bytes enter the
        // expected text.
        line += text.data();
    }
    return line;
}

// The warning is expected on standard output, between the summary and the progress lines, so the
// cases build it into their stdout text.
std::string warning(std::int32_t lines_done) {
    return dorvex::messages::incomplete_scan(lines_done);
}

// Takes as many rows as exist, up to `count`: a count above the number of rows gives them all, and
// a negative one gives none.
pixel_rows first_rows(const pixel_rows& rows, std::int32_t count) {
    // The clamp has to come before the cast. Cast directly, -2 would become a huge unsigned
    // number, and the minimum below would then return every row instead of none.
    const auto n = static_cast<std::size_t>(std::max(count, 0));
    return {rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(std::min(n, rows.size()))};
}

// Sets the six fields that shape the image and leaves the rest at the defaults of header_fields.
// With axis Y a row has pixels_per_line pixels; with axis X it has `lines` pixels, so the (3, 5)
// of an X scan means rows of 3.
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

// Works on its own copy and returns it, so it can wrap fields_with inside a table entry without
// touching shared fields.
header_fields with_steps(header_fields fields, std::int32_t step_x, std::int32_t step_y) {
    fields.step_x = step_x;
    fields.step_y = step_y;
    return fields;
}

// Each value is beyond the signed 16-bit range: read as signed, 40000 would be -25536 and 65535
// would be -1. That exposes any step that treats the pixels as signed where it should not.
pixel_rows rows_above_32767() {
    return {{40000, 65535, 32768}, {50000, 40000, 65534}, {32769, 60000, 45000}};
}

// --- complete conversions ------------------------------------------------

struct golden_case {
    const char* name;
    header_fields fields;
    pixel_rows rows;  // output order; all rows the image holds
    // Equals lines_done in each case of the table. It may be smaller than the number of rows, or
    // zero or negative, and it drives the header, the progress lines and the cut of `rows`.
    std::int32_t ny;  // rows converted
    // Extra words after the output name: none, or the one positional magnification.
    std::vector<std::string> magnification = {};
    // Thousandths of the step after a whole-number division. Step 25 at magnification 2 gives 12
    // and so 12000, not 12500; step 10 at magnification 100 gives 0.
    std::int32_t spacing_x = 10000;  // steps 10 and 20 at magnification 1
    std::int32_t spacing_y = 20000;
    std::string expected_warning = {};
    std::string tail = {};  // image bytes after the last row
};

// Holds no state; each test makes its own scratch directory.
class golden_conversion_test : public ::testing::TestWithParam<golden_case> {};

// Writes a scan, runs the program on it, and builds the expected header, rows and messages from
// the case alone. The expected file never comes from the program's output.
TEST_P(golden_conversion_test, every_output_byte) {
    const golden_case& c = GetParam();
    scratch_dir dir;
    // The image holds all of the case's rows and then the tail, even if fewer rows are converted,
    // so reading on past lines_done would change the output.
    write_scan(dir.path(), header_text(c.fields), scan_image(c.fields, c.rows) + c.tail);
    std::vector<std::string> arguments{"scan", "out.mrc"};
    arguments.insert(arguments.end(), c.magnification.begin(), c.magnification.end());

    const run_result result = run_dorvex(arguments, dir.path());

    const pixel_rows converted = first_rows(c.rows, c.ny);
    // Taken from the first row, so `rows` must not be empty even where nothing is converted.
    const auto nx = static_cast<std::int32_t>(c.rows.front().size());
    expected_header header = classic_header(c.fields, converted, c.ny);
    // Checks the case against itself: the width from the header fields must match the width of the
    // rows. It stops the test there, since a mismatch would make the later differences
    // meaningless.
    ASSERT_EQ(header.nx, nx);
    header.spacing_x = c.spacing_x;
    header.spacing_y = c.spacing_y;
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
    // One progress line for each converted row, then a single line end that is printed even when
    // there were no rows.
    EXPECT_EQ(result.out, expected_summary(c.fields) + c.expected_warning + expected_progress(c.ny, c.ny) + "\n");
    const std::string mrc = read_file(dir / "out.mrc");
    // A 1024-byte header and 2 bytes for each pixel: 3 by 4 pixels make 1048 bytes. Checked apart
    // from the content, so a wrong length shows as two numbers.
    EXPECT_EQ(mrc.size(), 1024 + 2 * static_cast<std::size_t>(nx) * converted.size());
    EXPECT_EQ(mrc, expected_mrc_file(header, converted));
}

// Record lengths are chosen for how a row fills its records. Three pixels are 6 bytes: 512 leaves
// 506 bytes of filler, 6 leaves none, and 1 spreads the row over six records. Five pixels are 10
// bytes, which in records of 4 take three records and 2 bytes of filler.
const std::vector<golden_case> golden_cases{
    golden_case{.name = "axis_y_edge_scan",
                .fields = fields_with(4, 3, 'Y', 'E', 512, 4),
                .rows = pattern_rows(3, 4, 1),
                .ny = 4},
    // Rows are `lines` long; odd rows come back in order.
    golden_case{.name = "axis_x_raster_scan",
                .fields = fields_with(3, 5, 'X', 'R', 512, 5),
                .rows = pattern_rows(3, 5, 2),
                .ny = 5},
    golden_case{.name = "axis_y_raster_scan",
                .fields = fields_with(4, 3, 'Y', 'R', 512, 4),
                .rows = pattern_rows(3, 4, 3),
                .ny = 4},
    golden_case{.name = "flip_scan_keeps_stored_order",
                .fields = fields_with(4, 3, 'Y', 'F', 512, 4),
                .rows = pattern_rows(3, 4, 4),
                .ny = 4},
    golden_case{.name = "record_length_without_filler",
                .fields = fields_with(4, 3, 'Y', 'R', 6, 4),
                .rows = pattern_rows(3, 4, 5),
                .ny = 4},
    golden_case{
        .name = "record_length_1", .fields = fields_with(4, 3, 'Y', 'E', 1, 4), .rows = pattern_rows(3, 4, 6), .ny = 4},
    golden_case{.name = "rows_over_three_records",
                .fields = fields_with(3, 5, 'Y', 'R', 4, 3),
                .rows = pattern_rows(5, 3, 7),
                .ny = 3},
    // Only lines_done rows are converted; the rest of the image is ignored.
    golden_case{.name = "fewer_lines_done",
                .fields = fields_with(4, 3, 'Y', 'R', 8, 2),
                .rows = pattern_rows(3, 4, 8),
                .ny = 2,
                .expected_warning = warning(2),
                .tail = "tail"},
    golden_case{.name = "no_lines_done",
                .fields = fields_with(4, 3, 'Y', 'E', 8, 0),
                .rows = pattern_rows(3, 4, 9),
                .ny = 0,
                .expected_warning = warning(0)},
    golden_case{.name = "negative_lines_done",
                .fields = fields_with(4, 3, 'Y', 'E', 8, -2),
                .rows = pattern_rows(3, 4, 9),
                .ny = -2,
                .expected_warning = warning(-2)},
    golden_case{.name = "pixels_above_32767",
                .fields = fields_with(3, 3, 'Y', 'R', 512, 3),
                .rows = rows_above_32767(),
                .ny = 3},
    golden_case{.name = "magnification_2",
                .fields = with_steps(fields_with(4, 3, 'X', 'E', 512, 3), 25, 30),
                .rows = pattern_rows(4, 3, 10),
                .ny = 3,
                .magnification = {"2"},
                .spacing_x = 12000,
                .spacing_y = 15000},
    golden_case{.name = "magnification_above_step",
                .fields = fields_with(4, 3, 'Y', 'E', 512, 4),
                .rows = pattern_rows(3, 4, 11),
                .ny = 4,
                .magnification = {"100"},
                .spacing_x = 0,
                .spacing_y = 0},
    // Progress for every row of 100: 52 shown for row 53, 58 for 59.
    golden_case{.name = "hundred_rows",
                .fields = fields_with(100, 1, 'Y', 'R', 2, 100),
                .rows = pattern_rows(1, 100, 12),
                .ny = 100}};

INSTANTIATE_TEST_SUITE_P(cases, golden_conversion_test, ::testing::ValuesIn(golden_cases), case_name<golden_case>);

// The expected text is written out here instead of coming from expected_progress, so a mistake in
// that helper cannot hide the same mistake in the program. Thirds truncate to 33 and 66, and 100
// is not shown because each line precedes its row.
TEST(progress_line, three_rows_show_0_33_66) {
    scratch_dir dir;
    const header_fields fields = fields_with(3, 2, 'Y', 'E', 512, 3);
    write_scan(dir.path(), fields, pattern_rows(2, 3));
    const run_result result = run_dorvex({"scan", "out.mrc"}, dir.path());
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, expected_summary(fields) + " % converted:  0\r % converted: 33\r % converted: 66\r\n");
}

TEST(progress_line, row_53_of_100_shows_52) {
    scratch_dir dir;
    const header_fields fields = fields_with(100, 1, 'Y', 'E', 2, 100);
    write_scan(dir.path(), fields, pattern_rows(1, 100));
    const run_result result = run_dorvex({"scan", "out.mrc"}, dir.path());
    EXPECT_EQ(result.status, 0);
    // Rows 51 to 54: 52 stands twice because row 53 truncates to 52. The leading \r ties the match
    // to the end of the previous progress line.
    EXPECT_NE(result.out.find("\r % converted: 51\r % converted: 52\r % converted: 52\r % converted: 54\r"),
              std::string::npos);
    // The same for rows 57 to 60, where row 59 shows 58.
    EXPECT_NE(result.out.find("\r % converted: 57\r % converted: 58\r % converted: 58\r % converted: 60\r"),
              std::string::npos);
}

// --- conversion time ------------------------------------------------------

// ctime's text for `when` in a zone `east_seconds` east of UTC.
std::string ctime_text(std::time_t when, std::time_t east_seconds) {
    // Shifts the time and then formats it as UTC, so the result does not depend on the time zone
    // the test itself runs in.
    const std::time_t shifted = when + east_seconds;
    std::tm fields{};
    gmtime_r(&shifted, &fields);
    std::array<char, 64> text{};
    // %e pads a one-digit day with a blank, as ctime does. Unlike ctime's text, this one has no
    // line end.
    const std::size_t length = std::strftime(text.data(), text.size(), "%a %b %e %H:%M:%S %Y", &fields);
    return {text.data(), length};
}

// The child runs five and a half hours east of UTC, so UTC and local time
// differ in the label.
const std::pair<std::string, std::string> india_time_zone{"TZ", "IST-5:30"};
// Five and a half hours in seconds: 5.5 * 3600. It must agree with the TZ value above, where POSIX
// counts west as positive, so -5:30 is east.
constexpr std::time_t india_offset = 19800;

TEST(conversion_time, source_date_epoch_is_shown_in_utc) {
    scratch_dir dir;
    const header_fields fields;
    write_scan(dir.path(), fields, pattern_rows(3, 4));
    run_options options;
    // 1700000000 is 22:13:20 on 14 November in UTC, but 03:43:20 on the 15th in the child's zone,
    // so a label in local time would differ in both day and hour.
    options.environment = {india_time_zone, {"SOURCE_DATE_EPOCH", "1700000000"}};
    const run_result result = run_dorvex({"scan", "out.mrc"}, dir.path(), options);
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(label_zero(read_file(dir / "out.mrc")),
              padded_label(expected_label(stored_scanned_at(fields), "Tue Nov 14 22:13:20 2023")));
}

TEST(conversion_time, without_source_date_epoch_the_clock_in_local_time) {
    scratch_dir dir;
    const header_fields fields;
    write_scan(dir.path(), fields, pattern_rows(3, 4));
    // An empty entry stands for the variable being absent; "-1" and "12a" are values that must be
    // ignored in favour of the clock.
    for (const char* epoch : {"", "-1", "12a"}) {
        run_options options;
        options.environment = {india_time_zone};
        if (*epoch == '\0') {
            // Removing it is needed because the runner sets SOURCE_DATE_EPOCH by default, and the
            // child would otherwise see 0.
            options.unset = {"SOURCE_DATE_EPOCH"};
        } else {
            options.environment.emplace_back("SOURCE_DATE_EPOCH", epoch);
        }
        // The clock is read on both sides of the run, which brackets the second the program can
        // have used.
        const std::time_t before = std::time(nullptr);
        const run_result result = run_dorvex({"scan", "out.mrc"}, dir.path(), options);
        const std::time_t after = std::time(nullptr);
        ASSERT_EQ(result.status, 0) << result.err;
        const std::string label = label_zero(read_file(dir / "out.mrc"));
        bool found = false;
        // The run may cross a second, so a label for any second from `before` to `after`, both
        // included, is accepted.
        for (std::time_t when = before; when <= after; ++when) {
            found = found ||
                    label == padded_label(expected_label(stored_scanned_at(fields), ctime_text(when, india_offset)));
        }
        EXPECT_TRUE(found) << "SOURCE_DATE_EPOCH=\"" << epoch << "\": " << label.c_str();
    }
}

// --- failures ---------------------------------------------------------------

struct failure_case {
    const char* name;
    header_fields fields;
    // Raw bytes, not rows, so that a case can cut the image at any point.
    std::string image;
    std::string outfile = "out.mrc";
    // 1 for the failures reported during conversion; the cases whose final close fails expect 255.
    int expected_status = 1;
    std::string expected_stdout;  // after the summary
    std::string_view expected_stderr;
    std::optional<std::string> expected_file = std::nullopt;  // nullopt: outfile is a device
    bool summary = true;                                      // the header's summary comes before expected_stdout
    std::vector<std::string> options = {};                    // before the scan and the output
};

// Holds no state; the case is its only input.
class failure_test : public ::testing::TestWithParam<failure_case> {};

// Checks what is left behind as well as what is said: rows written before the failure stay in the
// output file and are compared byte for byte.
TEST_P(failure_test, message_status_and_what_was_written) {
    const failure_case& c = GetParam();
    scratch_dir dir;
    write_scan(dir.path(), header_text(c.fields), c.image);

    std::vector<std::string> arguments = c.options;
    arguments.insert(arguments.end(), {"scan", c.outfile});
    const run_result result = run_dorvex(arguments, dir.path());

    EXPECT_EQ(result.status, c.expected_status);
    EXPECT_EQ(result.out, (c.summary ? expected_summary(c.fields) : "") + c.expected_stdout);
    EXPECT_EQ(result.err, c.expected_stderr);
    // An empty string is still compared and demands an empty file. Only nullopt skips the reading,
    // which a device such as /dev/full needs.
    if (c.expected_file) {
        EXPECT_EQ(read_file(dir / c.outfile), *c.expected_file);
    }
}

// Four rows of three pixels in records of 8 bytes: 6 pixel bytes, 2 filler.
const header_fields four_rows = fields_with(4, 3, 'Y', 'R', 8, 4);
// Defined before the image and the table, which are built from it during initialisation and so
// depend on this order.
const pixel_rows four_rows_pixels = pattern_rows(3, 4, 20);
// The rows in the order a raster scan stores them, each filled up to 8 bytes. Row k therefore
// starts at byte 8 * k, and the whole image is 32 bytes.
const std::string four_rows_image = image_bytes(raster_stored(four_rows_pixels), 8);
// What stands in the output after rows 0 to n - 1: no header, 1024 zero bytes.
std::string headerless(std::int32_t n) {
    // headerless(2) is 1024 + 2 * 6 = 1036 bytes. The zeros are the gap left by positioning past a
    // header that was not written.
    return std::string(1024, '\0') + mrc_data_bytes(first_rows(four_rows_pixels, n));
}

// A full device's failed writes say so (ENOSPC: /dev/full).
const std::string data_write_error_full = with_cause(data_write_error, ENOSPC);
const std::string header_write_error_full = with_cause(header_write_error, ENOSPC);

const std::vector<failure_case> failure_cases{
    failure_case{.name = "image_ends_inside_row",
                 .fields = four_rows,
                 .image = four_rows_image.substr(0, 2 * 8 + 3),
                 .expected_stdout = expected_progress(3, 4),
                 .expected_stderr = image_eof,
                 .expected_file = headerless(2)},
    failure_case{.name = "image_ends_inside_last_filler",
                 .fields = four_rows,
                 .image = four_rows_image.substr(0, 3 * 8 + 7),
                 .expected_stdout = expected_progress(4, 4),
                 .expected_stderr = image_eof,
                 .expected_file = headerless(3)},
    // Nothing written: the room kept for the header is not in the file.
    failure_case{.name = "empty_image",
                 .fields = four_rows,
                 .image = "",
                 .expected_stdout = expected_progress(1, 4),
                 .expected_stderr = image_eof,
                 .expected_file = ""},
    failure_case{.name = "more_lines_done_than_rows",
                 .fields = fields_with(4, 3, 'Y', 'R', 8, 6),
                 .image = four_rows_image,
                 .expected_stdout = warning(6) + expected_progress(5, 6),
                 .expected_stderr = image_eof,
                 .expected_file = headerless(4)},
    failure_case{.name = "row_size_out_of_range",
                 .fields = fields_with(4, -3, 'Y', 'R', 8, 4),
                 .image = four_rows_image,
                 .expected_stdout = std::string(row_size_out_of_range),
                 .expected_stderr = "",
                 .expected_file = ""},
    // The first row stays in the stream's buffer until the flush before
    // row 1; that flush fails, and the write of row 1 reports it.
    failure_case{.name = "output_device_full",
                 .fields = four_rows,
                 .image = four_rows_image,
                 .outfile = "/dev/full",
                 .expected_stdout = expected_progress(2, 4),
                 .expected_stderr = data_write_error_full},
    // A pipe cannot be positioned past the header: refused before the
    // header is read.
    failure_case{.name = "output_to_pipe",
                 .fields = four_rows,
                 .image = four_rows_image,
                 .outfile = "/dev/stdout",
                 .expected_stdout = "",
                 .expected_stderr = output_is_pipe,
                 .summary = false},
    // One row stays buffered; positioning for the header flushes it, and
    // that fails.
    failure_case{.name = "header_positioning_fails_on_full_device",
                 .fields = fields_with(4, 3, 'Y', 'R', 8, 1),
                 .image = four_rows_image,
                 .outfile = "/dev/full",
                 .expected_stdout = warning(1) + expected_progress(1, 1) + "\n",
                 .expected_stderr = header_write_error_full},
    // No row: only the header is buffered, until the final close, which
    // fails: status 255 and no message.
    failure_case{.name = "final_close_fails",
                 .fields = fields_with(4, 3, 'Y', 'R', 8, 0),
                 .image = four_rows_image,
                 .outfile = "/dev/full",
                 .expected_status = 255,
                 .expected_stdout = warning(0) + "\n",
                 .expected_stderr = ""},
    // The same with an option: the status kept, the failure said as the
    // batch says it.
    failure_case{.name = "final_close_fails_said_with_an_option",
                 .fields = fields_with(4, 3, 'Y', 'R', 8, 0),
                 .image = four_rows_image,
                 .outfile = "/dev/full",
                 .expected_status = 255,
                 .expected_stdout = warning(0) + "\n",
                 .expected_stderr = "Couldn't close output file !\n",
                 .options = {"--invert"}},
};

// Each failure becomes a separate test under its case's name.
INSTANTIATE_TEST_SUITE_P(cases, failure_test, ::testing::ValuesIn(failure_cases), case_name<failure_case>);

}  // namespace
