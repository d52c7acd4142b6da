/*
 * Checks how a scan header becomes the shape of the image, and how rows are then read by that
 * shape. The geometry tests hand in headers and compare the four derived numbers together with the
 * warning printed on the way; headers whose rows would not fit must end in a fatal_error. The read
 * tests feed a temporary file to read_row, which takes one whole record-padded row from the
 * stream's current position per call. Errors are checked by their message and by the stream they
 * name: standard output for a bad header, standard error for a failed read.
 */
#include "row_input.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "case_table.hpp"
#include "messages.hpp"

namespace {

using dorvex::testing::case_name;
using dorvex::testing::PrintTo;

using dorvex::fatal_error;
using dorvex::message_stream;
using dorvex::raster_geometry;
using dorvex::scan_header;

constexpr std::string_view out_of_range = dorvex::messages::row_size_out_of_range;

// lines_done comes after the scan axis because its meaning depends on it: the count is complete
// when it equals whichever of the first two arguments becomes ny. A record length of 512 serves
// the cases that are not about padding.
scan_header header_with(std::int32_t lines, std::int32_t pixels_per_line, char scan_axis, std::int32_t lines_done,
                        std::int32_t record_length = 512) {
    scan_header header;
    header.lines = lines;
    header.pixels_per_line = pixels_per_line;
    header.scan_axis = scan_axis;
    header.lines_done = lines_done;
    header.record_length = record_length;
    return header;
}

// --- derive_raster_geometry ---------------------------------------------

struct geometry_case {
    const char* name;
    scan_header header;
    raster_geometry expected;
    std::string expected_stdout;
};

class derive_raster_geometry_test : public ::testing::TestWithParam<geometry_case> {};

TEST_P(derive_raster_geometry_test, derives_shape_and_warns) {
    const geometry_case& c = GetParam();
    ::testing::internal::CaptureStdout();
    // The warning is printed during this call, so it has to run between the start of the capture
    // and the moment the captured text is collected.
    const raster_geometry geometry = dorvex::derive_raster_geometry(c.header);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.expected_stdout);
    EXPECT_EQ(geometry.nx, c.expected.nx);
    EXPECT_EQ(geometry.ny, c.expected.ny);
    EXPECT_EQ(geometry.row_bytes, c.expected.row_bytes);
    EXPECT_EQ(geometry.read_bytes, c.expected.read_bytes);
}

// With axis X the lines give nx and the pixels per line give ny; with Y it is the other way round.
// row_bytes is 2 * nx, and read_bytes is that rounded up to whole records: 2000 bytes in records
// of 512 need 4 records, so 2048. The largest nx gives 2147483646 bytes, one below the top of a
// 32-bit signed integer.
INSTANTIATE_TEST_SUITE_P(
    cases, derive_raster_geometry_test,
    ::testing::Values(
        // Scan axis decides which count is the row length.
        geometry_case{"axis_x_rows_are_lines_long", header_with(3, 5, 'X', 5), {3, 5, 6, 512}, ""},
        geometry_case{"axis_y_rows_are_pixels_per_line_long", header_with(3, 5, 'Y', 3), {5, 3, 10, 512}, ""},
        // lines_done is compared with, and replaces, whichever count became ny.
        geometry_case{"axis_x_lines_done_differs_from_pixels_per_line",
                      header_with(6, 4, 'X', 6),
                      {6, 6, 12, 512},
                      "Warning: scan was incomplete. Did only 6 lines.\n"},
        geometry_case{"axis_x_lines_done_equal_to_pixels_per_line", header_with(6, 4, 'X', 4), {6, 4, 12, 512}, ""},
        geometry_case{"axis_y_lines_done_equal_to_lines", header_with(6, 4, 'Y', 6), {4, 6, 8, 512}, ""},
        geometry_case{"fewer_lines_done",
                      header_with(6, 4, 'Y', 2),
                      {4, 2, 8, 512},
                      "Warning: scan was incomplete. Did only 2 lines.\n"},
        geometry_case{"more_lines_done",
                      header_with(6, 4, 'Y', 9),
                      {4, 9, 8, 512},
                      "Warning: scan was incomplete. Did only 9 lines.\n"},
        geometry_case{"no_lines_done",
                      header_with(6, 4, 'Y', 0),
                      {4, 0, 8, 512},
                      "Warning: scan was incomplete. Did only 0 lines.\n"},
        geometry_case{"negative_lines_done_converts_nothing",
                      header_with(6, 4, 'Y', -3),
                      {4, -3, 8, 512},
                      "Warning: scan was incomplete. Did only -3 lines.\n"},
        // Rows are rounded up to whole records.
        geometry_case{"record_500_divides_row", header_with(2, 1000, 'Y', 2, 500), {1000, 2, 2000, 2000}, ""},
        geometry_case{"record_512_leaves_48_filler", header_with(2, 1000, 'Y', 2, 512), {1000, 2, 2000, 2048}, ""},
        geometry_case{"record_1_has_no_filler", header_with(2, 1000, 'Y', 2, 1), {1000, 2, 2000, 2000}, ""},
        geometry_case{"record_4096_holds_whole_row", header_with(2, 100, 'Y', 2, 4096), {100, 2, 200, 4096}, ""},
        // The largest rows that still fit.
        geometry_case{"largest_nx", header_with(1, 1073741823, 'Y', 1, 1), {1073741823, 1, 2147483646, 2147483646}, ""},
        geometry_case{"largest_read_bytes",
                      header_with(1, 1073741823, 'Y', 1, 2147483647),
                      {1073741823, 1, 2147483646, 2147483647},
                      ""}),
    case_name<geometry_case>);

struct out_of_range_case {
    const char* name;
    scan_header header;
    std::string expected_stdout;  // the warning, when it applies
};

class row_size_out_of_range_test : public ::testing::TestWithParam<out_of_range_case> {};

TEST_P(row_size_out_of_range_test, refuses_header_on_standard_output) {
    const out_of_range_case& c = GetParam();
    ::testing::internal::CaptureStdout();
    // Keeping the error outside the try block lets the captured output be collected whether or not
    // something was thrown. An empty optional then means that the header was accepted.
    std::optional<fatal_error> error;
    try {
        (void)dorvex::derive_raster_geometry(c.header);
    } catch (const fatal_error& e) {
        error = e;
    }
    // Only the warning may appear here: the refusal itself is carried by the exception and not
    // printed by the function.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.expected_stdout);
    // This has to be an ASSERT, because the lines below reach into the optional and must not run
    // when it is empty.
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(std::string_view(error->what()), out_of_range);
    EXPECT_EQ(error->stream(), message_stream::standard_output);
}

// 1073741824 pixels need 2147483648 bytes, one too many. With nx 1073741823 the row itself fits,
// but rounding 2147483646 up to records of 4 gives 2147483648 again. The lowest nx doubled in 32
// bits would wrap to 0 and look harmless, so it has its own case; it is written as a subtraction
// because 2147483648 is no int literal.
INSTANTIATE_TEST_SUITE_P(
    cases, row_size_out_of_range_test,
    ::testing::Values(out_of_range_case{"negative_nx", header_with(4, -3, 'Y', 4), ""},
                      out_of_range_case{"negative_nx_after_warning", header_with(-3, 4, 'X', 2),
                                        "Warning: scan was incomplete. Did only 2 lines.\n"},
                      out_of_range_case{"nx_past_largest", header_with(1, 1073741824, 'Y', 1, 1), ""},
                      out_of_range_case{"largest_negative_nx", header_with(1, -2147483647 - 1, 'Y', 1, 1), ""},
                      out_of_range_case{"negative_record_length", header_with(4, 3, 'Y', 4, -512), ""},
                      out_of_range_case{"read_bytes_past_largest", header_with(1, 1073741823, 'Y', 1, 4), ""}),
    case_name<out_of_range_case>);

// --- read_row -------------------------------------------------------------

// A read-only stream holding `bytes`.
struct image_stream {
    explicit image_stream(const std::string& bytes) : file(std::tmpfile()) {
        if (file == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), file) != bytes.size()) {
            throw std::runtime_error("cannot prepare image stream");
        }
        // Writing leaves the position at the end of the file. Going back to the start lets the
        // first read see the first byte, and C also requires a reposition between writing to a
        // stream and reading from it.
        std::rewind(file);
    }
    // Closing a file made by tmpfile also removes it.
    ~image_stream() { (void)std::fclose(file); }
    // A copy would hold the same FILE pointer and close it a second time, so copying is ruled out.
    image_stream(const image_stream&) = delete;
    image_stream& operator=(const image_stream&) = delete;
    std::FILE* file;
};

// Two pixels per row in records of three bytes: 4 pixel bytes, 2 filler.
constexpr raster_geometry two_pixel_rows{2, 9, 4, 6};
const std::string row_0 = "\x34\x12\xCD\xAB\xEE\xEE";  // 4660 and 43981
// The explicit length is needed because the text begins with zero bytes, at which a plain C string
// would end. The pixels are 0 and 32767, least significant byte first.
const std::string row_1 = std::string("\x00\x00\xFF\x7F\xEE\xEE", 6);

struct read_case {
    const char* name;
    std::string file;
    int rows;                         // rows read; only the last may fail
    // Left empty in the failing cases, where the buffer is not compared.
    std::string expected_record;      // record_buffer after the last read
    std::string_view expected_error;  // empty: every read succeeds
};

class read_row_test : public ::testing::TestWithParam<read_case> {};

TEST_P(read_row_test, reads_rows_until_end_of_file) {
    const read_case& c = GetParam();
    image_stream image(c.file);
    std::vector<unsigned char> record(6, 0);
    // All rows but the last are read here without a try, so an early error ends the test as a
    // failure. With one row the loop does not run.
    for (int row = 0; row < c.rows - 1; ++row) {
        dorvex::read_row(image.file, two_pixel_rows, record.data());
    }
    if (!c.expected_error.empty()) {
        try {
            dorvex::read_row(image.file, two_pixel_rows, record.data());
            // Reached only when the read succeeded although an error was expected; FAIL also
            // leaves the test at this point.
            FAIL() << "no error";
        } catch (const fatal_error& e) {
            EXPECT_EQ(std::string_view(e.what()), c.expected_error);
            EXPECT_EQ(e.stream(), message_stream::standard_error);
        }
        return;
    }
    dorvex::read_row(image.file, two_pixel_rows, record.data());
    // All six bytes are compared, so the filler has to arrive in the buffer along with the pixels.
    EXPECT_EQ(std::string(record.begin(), record.end()), c.expected_record);
}

using dorvex::messages::image_eof;

// A row counts as read only when its filler is there too: the case ending inside the filler has 11
// bytes, with both pixels of the second row present, and still gives image_eof. Bytes after the
// last wanted row do no harm, as nothing asks for them.
INSTANTIATE_TEST_SUITE_P(
    cases, read_row_test,
    ::testing::Values(read_case{"first_row_as_stored_with_filler", row_0, 1, row_0, {}},
                      read_case{"second_row_ends_exactly_at_end_of_file", row_0 + row_1, 2, row_1, {}},
                      read_case{"tail_after_last_row_ignored", row_0 + row_1 + "\x01\x02", 2, row_1, {}},
                      read_case{"file_ends_inside_row", row_0 + row_1.substr(0, 3), 2, "", image_eof},
                      read_case{"file_ends_inside_filler", row_0 + row_1.substr(0, 5), 2, "", image_eof},
                      read_case{"empty_file", "", 1, "", image_eof}),
    case_name<read_case>);

TEST(read_row, read_error_comes_before_end_of_file) {
    // A stream open only for writing fails every read with its error indicator.
    std::FILE* write_only = std::fopen("/dev/null", "w");
    ASSERT_NE(write_only, nullptr);
    std::vector<unsigned char> record(6, 0);
    try {
        dorvex::read_row(write_only, two_pixel_rows, record.data());
        // ADD_FAILURE records the failure and goes on, unlike FAIL, so the stream is still closed
        // at the end.
        ADD_FAILURE() << "no error";
    } catch (const fatal_error& e) {
        // A failed read also delivers too few bytes, just as the end of the file does, so the
        // message shows whether the two were told apart.
        EXPECT_EQ(std::string_view(e.what()), dorvex::messages::image_read_error);
        EXPECT_EQ(e.stream(), message_stream::standard_error);
    }
    (void)std::fclose(write_only);
}

}  // namespace
