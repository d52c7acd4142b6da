// The scan header reader, fed whole header files: where each value is taken
// from, how numbers convert, how long, short, missing and CRLF lines shift or
// empty the fields, the five checks in their order, and the summary.

#include "scan_header_reader.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "case_table.hpp"
#include "fatal_error.hpp"
#include "messages.hpp"
#include "row_streams.hpp"
#include "scan_fixture.hpp"
#include "scan_shapes.hpp"

namespace {

// Found by argument-dependent lookup for the case records below.
using dorvex::testing::case_name;
using dorvex::testing::PrintTo;

using dorvex::fatal_error;
using dorvex::file_handle;
using dorvex::message_stream;
using dorvex::read_scan_header;
using dorvex::scan_header;
using dorvex::testing::header_fields;
using dorvex::testing::header_line;

// The header file for the fixture's default fields.
std::string sample_text() {
    return dorvex::testing::header_text(header_fields{});
}

// What the reader makes of sample_text(). The texts are short enough to
// keep their line end.
scan_header sample_header() {
    scan_header h;
    // Neighbouring values differ, such as '+' and '-' or the steps 10 and 20, so a reader that
    // swapped two of them would fail the comparison. Only `lines` and `lines_done` share a value,
    // 4; the cases that change one of them tell them apart.
    h.lines = 4;
    h.pixels_per_line = 3;
    h.direction_x = '+';
    h.direction_y = '-';
    h.step_x = 10;
    h.step_y = 20;
    h.scan_axis = 'Y';
    h.scan_type = 'E';
    h.scanned_by = "A. Tester\n";
    h.record_length = 512;
    h.scanned_at = "13-DEC-2026 09:15\n";
    h.lines_done = 4;
    return h;
}

// The physical lines of `text`, each with its line end.
std::vector<std::string> lines_of(const std::string& text) {
    // Each piece keeps its newline, so joined(lines_of(text)) gives the text back unchanged. Empty
    // text gives no lines at all.
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        // A last piece without a newline runs to the end of the text. Otherwise `stop` is one past
        // the newline, which keeps the line end in the piece and moves the loop on even over an
        // empty line.
        const std::size_t stop = end == std::string::npos ? text.size() : end + 1;
        lines.push_back(text.substr(start, stop - start));
        start = stop;
    }
    return lines;
}

// No separators are added, so a replacement line that lacks its own newline runs into the line
// after it.
std::string joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& line : lines) {
        text += line;
    }
    return text;
}

// The sample header file with some physical lines (numbered from 1) replaced.
std::string sample_with(const std::vector<std::pair<int, std::string>>& replacements) {
    std::vector<std::string> lines = lines_of(sample_text());
    for (const auto& [number, line] : replacements) {
        // at() throws for a number outside the file, 0 included, because -1 becomes a huge index.
        // A replacement fills one physical line, but the reader may still split a long one into
        // two header lines.
        lines.at(static_cast<std::size_t>(number - 1)) = line;
    }
    return joined(lines);
}

// Changes the fields before the text is built, so the fixture places the value in its column.
// sample_with() swaps raw lines instead, for those that are too short, too long or oddly spaced.
std::string sample_with_fields(const std::function<void(header_fields&)>& change) {
    header_fields fields;
    change(fields);
    return dorvex::testing::header_text(fields);
}

std::string first_lines(const std::string& text, std::size_t count) {
    std::vector<std::string> lines = lines_of(text);
    // A count past the end would append empty strings, which add nothing when joined.
    lines.resize(count);
    return joined(lines);
}

// Every line grows by one character, so a text that just fits its window together with its newline
// loses that newline: "13-DEC-2026 09:15" has 17 characters, and the carriage return takes the
// 18th place.
std::string crlf(const std::string& text) {
    std::string out;
    for (const char c : text) {
        if (c == '\n') {
            out += '\r';
        }
        out += c;
    }
    return out;
}

// `text` as an open header file, positioned at its start.
file_handle header_file(const std::string& text) {
    // tmpfile opens in binary update mode, so carriage returns reach the reader exactly as
    // written, and the file is removed when it is closed.
    file_handle file(std::tmpfile());
    if (!file) {
        throw std::runtime_error("tmpfile failed");
    }
    // fwrite returns 0 for an item of size 0, which would look like a failure here, so empty text
    // skips the write. The "empty_file" check case depends on that.
    if (!text.empty() && std::fwrite(text.data(), text.size(), 1, file.get()) != 1) {
        throw std::runtime_error("tmpfile write failed");
    }
    // Besides moving to the start, this is the repositioning C requires between writing to a
    // stream and reading from it.
    std::rewind(file.get());
    return file;
}

scan_header read_text(const std::string& text) {
    // Each call builds its own file, so no position or content carries over between cases. A
    // failed check comes out of here as the fatal_error that the header_check test catches.
    return read_scan_header(header_file(text));
}

// Compares all twelve fields that sample_header() sets, with EXPECT rather than ASSERT, so one run
// shows every field that moved. A field added to scan_header needs a line here and a value there,
// or these tests will not notice it.
void expect_same_header(const scan_header& actual, const scan_header& expected) {
    EXPECT_EQ(actual.lines, expected.lines);
    EXPECT_EQ(actual.pixels_per_line, expected.pixels_per_line);
    EXPECT_EQ(actual.direction_x, expected.direction_x);
    EXPECT_EQ(actual.direction_y, expected.direction_y);
    EXPECT_EQ(actual.step_x, expected.step_x);
    EXPECT_EQ(actual.step_y, expected.step_y);
    EXPECT_EQ(actual.scan_axis, expected.scan_axis);
    EXPECT_EQ(actual.scan_type, expected.scan_type);
    EXPECT_EQ(actual.scanned_by, expected.scanned_by);
    EXPECT_EQ(actual.record_length, expected.record_length);
    EXPECT_EQ(actual.scanned_at, expected.scanned_at);
    EXPECT_EQ(actual.lines_done, expected.lines_done);
}

// ---------------------------------------------------------------------------
// Numbers: the text of line 2 from column 20 gives `lines`.

struct number_case {
    std::string name;
    // Mostly made by at_column_20(); cases where the label or the starting column matters call
    // header_line() directly.
    std::string line;  // header line 2, line end included
    std::int32_t lines;
};

// Columns count from 0, so the value starts at the 21st character of the line.
std::string at_column_20(const std::string& value) {
    return header_line("lines", 20, value);
}

class header_number : public ::testing::TestWithParam<number_case> {};

TEST_P(header_number, converts_line_2_from_column_20) {
    const number_case& c = GetParam();
    // `lines` alone changes from the sample, so a number that disturbed a neighbouring field would
    // fail as well. Negative expectations work because the size check turns away zero but not
    // negative counts.
    scan_header expected = sample_header();
    expected.lines = c.lines;
    expect_same_header(read_text(sample_with({{2, c.line}})), expected);
}

// The prefix sets the base as in C: 0X4Ff is 4 * 256 + 255 = 1279, 064 is 6 * 8 + 4 = 52, and 0178
// stops before the 8, leaving 017 = 15. With 1024 starting at column 18, only its last two digits
// lie from column 20 on, giving 24. Outside the 32-bit range the value clamps to the nearer limit:
// 4294967297 is 2^32 + 1 and would come out as 1 if it wrapped.
INSTANTIATE_TEST_SUITE_P(
    reader, header_number,
    ::testing::Values(
        number_case{"decimal", at_column_20("1024"), 1024}, number_case{"hexadecimal", at_column_20("0x400"), 1024},
        number_case{"hexadecimal_capital_x_mixed_digits", at_column_20("0X4Ff"), 1279},
        number_case{"octal", at_column_20("02000"), 1024}, number_case{"octal_010_is_8", at_column_20("010"), 8},
        number_case{"zero_padded_064_is_octal_52", at_column_20("064"), 52},
        number_case{"octal_stops_at_digit_8", at_column_20("0178"), 15},
        number_case{"negative_accepted", at_column_20("-5"), -5}, number_case{"plus_sign", at_column_20("+7"), 7},
        number_case{"negative_hexadecimal", at_column_20("-0x10"), -16},
        number_case{"blanks_and_tabs_skipped", at_column_20("  \t 12"), 12},
        number_case{"trailing_word_ignored", at_column_20("1024 lines"), 1024},
        number_case{"trailing_letters_ignored", at_column_20("12abc"), 12},
        number_case{"carriage_return_stops_number", at_column_20("12\r"), 12},
        number_case{"digits_before_column_20_lost", header_line("lines", 18, "1024"), 24},
        number_case{"tab_before_column_is_one_column", header_line("\t\tlines", 20, "9"), 9},
        number_case{"largest_32_bit", at_column_20("2147483647"), INT_MAX},
        number_case{"just_past_32_bits_saturates", at_column_20("2147483648"), INT_MAX},
        number_case{"far_past_32_bits_saturates", at_column_20("99999999999"), INT_MAX},
        number_case{"past_32_bits_does_not_wrap", at_column_20("4294967297"), INT_MAX},
        number_case{"hexadecimal_past_32_bits_saturates", at_column_20("0x80000000"), INT_MAX},
        number_case{"smallest_32_bit", at_column_20("-2147483648"), INT_MIN},
        number_case{"just_below_32_bits_saturates", at_column_20("-2147483649"), INT_MIN},
        number_case{"far_below_32_bits_saturates", at_column_20("-99999999999"), INT_MIN}),
    case_name<number_case>);

// ---------------------------------------------------------------------------
// Whole files: line ends, line lengths and line counts.

struct layout_case {
    std::string name;
    std::string text;
    // Applied to a fresh sample_header(), so a case states only the fields that differ. Calling an
    // empty std::function throws, which is why cases without a difference pass a lambda that does
    // nothing.
    std::function<void(scan_header&)> change;  // from sample_header()
};

class header_layout : public ::testing::TestWithParam<layout_case> {};

TEST_P(header_layout, reads_fields_from_their_header_lines) {
    const layout_case& c = GetParam();
    scan_header expected = sample_header();
    c.change(expected);
    expect_same_header(read_text(c.text), expected);
}

// These are 81 characters, so the line is 100 long before its newline. The 7 stands in column 99,
// which becomes column 20 of the next header line once the first 79 characters are taken: 79 + 20
// = 99.
const std::string name_100 = std::string(80, 'N') + "7";  // column 19 to 99

INSTANTIATE_TEST_SUITE_P(
    reader, header_layout,
    ::testing::Values(layout_case{"sample", sample_text(), [](scan_header&) {}},
                      layout_case{"crlf_line_ends",  // CR stops numbers, stays in texts
                                  crlf(sample_text()),
                                  [](scan_header& h) {
                                      // The window of 40 columns has room for both the carriage
                                      // return and the newline.
                                      h.scanned_by = "A. Tester\r\n";
                                      h.scanned_at = "13-DEC-2026 09:15\r";  // 18 columns: the newline falls outside
                                  }},
                      layout_case{"crlf_carriage_return_in_character_column",
                                  crlf(sample_with({{6, header_line("direction X", 28, "")}})),
                                  [](scan_header& h) {
                                      h.direction_x = '\r';
                                      h.scanned_by = "A. Tester\r\n";
                                      h.scanned_at = "13-DEC-2026 09:15\r";
                                  }},
                      layout_case{"texts_cut_at_their_windows", sample_with_fields([](header_fields& f) {
                                      // The texts have 47 and 25 characters for windows of 40 and
                                      // 18, so the tail is lost and the newline with it.
                                      f.scanned_by = std::string(40, 'b') + "cut off";
                                      f.scanned_at = std::string(18, 'a') + "cut off";
                                  }),
                                  [](scan_header& h) {
                                      h.scanned_by = std::string(40, 'b');
                                      h.scanned_at = std::string(18, 'a');
                                  }},
                      // Line 15 has 100 characters: its columns 79 to 99 and its newline
                      // become header line 16, every later physical line moves down by
                      // one, and physical line 20 is never read.
                      layout_case{"line_over_79_characters_shifts_later_lines",
                                  sample_with({{15, header_line("scanned by", 19, name_100)},
                                               {19, header_line("comment", 20, "19")},
                                               {20, header_line("lines done", 20, "20")}}),
                                  [](scan_header& h) {
                                      // The window covers columns 19 to 58, and the N's run on to
                                      // column 98.
                                      h.scanned_by = std::string(40, 'N');
                                      h.record_length = 7;      // column 20 of "NN..N7\n" (columns 79-99)
                                      // Texts start at column 19, one before the numbers, so the
                                      // blank in front of 512 comes along.
                                      h.scanned_at = " 512\n";  // physical line 16
                                      h.lines_done = 19;        // physical line 19
                                  }},
                      layout_case{"line_of_78_characters_is_one_header_line",
                                  sample_with({{1, std::string(78, '=') + "\n"}}), [](scan_header&) {}},
                      layout_case{"sixteen_lines_repeat_line_16", first_lines(sample_text(), 16),
                                  [](scan_header& h) {
                                      h.scanned_at = " 512\n";  // columns 19-36 of "record length       512\n"
                                      h.lines_done = 512;
                                  }},
                      // Each value's column at or past the end of its (line end included)
                      // line, right after a longer line that has something at that column.
                      layout_case{"short_lines_give_empty_fields",
                                  sample_with({{5, header_line("aperture", 28, "Q")},
                                               {6, std::string(27, 'd') + "\n"},  // 28 characters: column 28 is past it
                                               {7, std::string(28, 'd') + "\n"},  // the newline stands in column 28
                                               {14, header_line("offset", 19, "left behind")},
                                               {15, std::string(18, 's') + "\n"},
                                               {17, std::string(19, 's') + "\n"},
                                               {19, header_line("comment", 20, "777")},
                                               {20, std::string(19, 'l') + "\n"}}),
                                  [](scan_header& h) {
                                      h.direction_x = '\0';
                                      h.direction_y = '\n';
                                      h.scanned_by = "";
                                      h.scanned_at = "\n";
                                      h.lines_done = 0;
                                  }},
                      layout_case{"last_line_without_line_end",
                                  sample_with({{20, header_line("lines done", 20, "3").substr(0, 21)}}),
                                  [](scan_header& h) { h.lines_done = 3; }},
                      layout_case{"lines_after_20_ignored",
                                  sample_text() + header_line("lines done", 20, "99") + "junk\n", [](scan_header&) {}}),
    case_name<layout_case>);

// ---------------------------------------------------------------------------
// The five checks: the first that fails ends the reading with its message.

using dorvex::messages::zero_record;
using dorvex::messages::zero_step;
// One message serves both counts: zero lines and zero pixels per line fail alike.
constexpr std::string_view zero_size = dorvex::messages::no_pixels;
constexpr std::string_view bad_axis = dorvex::messages::undefined_axis;
constexpr std::string_view bad_type = dorvex::messages::undefined_type;

struct check_case {
    std::string name;
    std::string text;
    std::string_view message;
};

class header_check : public ::testing::TestWithParam<check_case> {};

TEST_P(header_check, fails_with_its_message_on_standard_output) {
    const check_case& c = GetParam();
    // Only fatal_error is caught. An exception of another type reaches gtest, which fails the case
    // too.
    try {
        (void)read_text(c.text);
        FAIL() << "the header was accepted";
    } catch (const fatal_error& error) {
        EXPECT_EQ(std::string_view(error.what()), c.message);
        // This is the destination recorded in the exception; the test does not capture any output.
        EXPECT_EQ(error.stream(), message_stream::standard_output);
    }
}

INSTANTIATE_TEST_SUITE_P(
    reader, header_check,
    ::testing::Values(
        check_case{"empty_file", "", zero_size},
        check_case{"zero_lines", sample_with_fields([](header_fields& f) { f.lines = 0; }), zero_size},
        check_case{"zero_pixels", sample_with_fields([](header_fields& f) { f.pixels_per_line = 0; }), zero_size},
        check_case{"zero_padded_080_stops_at_8", sample_with({{2, at_column_20("080")}}), zero_size},
        check_case{"lines_without_number", sample_with({{2, at_column_20("many")}}), zero_size},
        check_case{"hexadecimal_prefix_without_digits", sample_with({{2, at_column_20("0x")}}), zero_size},
        check_case{"lines_line_too_short", sample_with({{2, std::string(19, 'l') + "\n"}}), zero_size},
        check_case{"line_1_of_79_characters_moves_lines_down", sample_with({{1, std::string(79, '=') + "\n"}}),
                   zero_size},
        check_case{"zero_step_x", sample_with_fields([](header_fields& f) { f.step_x = 0; }), zero_step},
        check_case{"zero_step_y", sample_with_fields([](header_fields& f) { f.step_y = 0; }), zero_step},
        check_case{"lower_case_axis", sample_with_fields([](header_fields& f) { f.scan_axis = 'x'; }), bad_axis},
        check_case{"axis_z", sample_with_fields([](header_fields& f) { f.scan_axis = 'Z'; }), bad_axis},
        check_case{"lower_case_type", sample_with_fields([](header_fields& f) { f.scan_type = 'r'; }), bad_type},
        check_case{"type_blank", sample_with_fields([](header_fields& f) { f.scan_type = ' '; }), bad_type},
        check_case{"zero_record_length", sample_with_fields([](header_fields& f) { f.record_length = 0; }),
                   zero_record},
        // Line 15 leaves digits at column 20 in the line buffer; a short
        // line 16 must not pick them up.
        check_case{"record_length_line_too_short",
                   sample_with({{15, header_line("scanned by", 19, "9999999")}, {16, "record length\n"}}), zero_record},
        check_case{"file_ending_before_record_length_repeats_line_12", first_lines(sample_text(), 12), zero_record},
        // Check order: each failing check hides every later one.
        check_case{"zero_pixels_before_everything_else", sample_with_fields([](header_fields& f) {
                       // Breaks all five checks at once: size, step, axis, type and record length.
                       f.pixels_per_line = 0;
                       f.step_x = 0;
                       f.scan_axis = 'x';
                       f.scan_type = 'r';
                       f.record_length = 0;
                   }),
                   zero_size},
        check_case{"zero_step_before_bad_axis", sample_with_fields([](header_fields& f) {
                       // With the case above and the two below, each check is tested against the
                       // one right after it, which fixes the whole order.
                       f.step_y = 0;
                       f.scan_axis = 'x';
                   }),
                   zero_step},
        check_case{"bad_axis_before_bad_type", sample_with_fields([](header_fields& f) {
                       f.scan_axis = 'x';
                       f.scan_type = 'r';
                       f.record_length = 0;
                   }),
                   bad_axis},
        check_case{"bad_type_before_zero_record_length", sample_with_fields([](header_fields& f) {
                       // Only the last two checks fail here, so the type must be looked at before
                       // the record length.
                       f.scan_type = 'r';
                       f.record_length = 0;
                   }),
                   bad_type}),
    case_name<check_case>);

// ---------------------------------------------------------------------------
// The seven summary lines of a header as read.

struct summary_case {
    std::string name;
    std::string text;
    // The whole expected output, including newlines that come from the header texts themselves.
    std::string summary;
};

class scan_summary : public ::testing::TestWithParam<summary_case> {};

TEST_P(scan_summary, prints_seven_lines) {
    const summary_case& c = GetParam();
    // Read before the capture starts, so a header turned away by a check cannot leave standard
    // output captured.
    const scan_header header = read_text(c.text);
    ::testing::internal::CaptureStdout();
    dorvex::print_scan_summary(header);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.summary);
}

// Printing adds one newline after "scanned at" and two after "scanned by". Texts that kept their
// own newline therefore show one and two blank lines, and texts that fill their windows show none
// and one. The first case also has 0x400 printed in decimal and a negative pixel count accepted.
INSTANTIATE_TEST_SUITE_P(
    reader, scan_summary,
    ::testing::Values(summary_case{"texts_keeping_their_newline",
                                   sample_with({{2, at_column_20("0x400")}, {3, at_column_20("-5")}}),
                                   "# of lines, # of pixels/line .... : 1024, -5\n"
                                   "stepsize X & Y (micron) ......... : 10, 20\n"
                                   "scan direction X & Y ............ : +, -\n"
                                   "type of scan (Raster,Flip,Edge) . : E\n"
                                   "scan axis ....................... : Y\n"
                                   "scanned at ...................... : 13-DEC-2026 09:15\n\n"
                                   "scanned by ...................... : A. Tester\n\n\n"},
                      summary_case{"texts_filling_their_windows", sample_with_fields([](header_fields& f) {
                                       f.lines = 800;
                                       f.pixels_per_line = 600;
                                       // Unlike the axis and the type, the directions are not
                                       // checked, so any character is printed as read.
                                       f.direction_x = 'L';
                                       f.direction_y = 'u';
                                       f.step_x = 25;
                                       f.step_y = 30;
                                       f.scan_axis = 'X';
                                       f.scan_type = 'R';
                                       // 41 characters: the 3 falls outside the 40 columns, and
                                       // the blank before it stays at the end of the printed text.
                                       f.scanned_by = "Dr. A. Very-Long-Name, Imaging Facility 3";
                                       // 20 characters cut to 18, so the seconds are lost but the
                                       // colon before them stays.
                                       f.scanned_at = "13-DEC-2026 09:15:42";
                                   }),
                                   "# of lines, # of pixels/line .... : 800, 600\n"
                                   "stepsize X & Y (micron) ......... : 25, 30\n"
                                   "scan direction X & Y ............ : L, u\n"
                                   "type of scan (Raster,Flip,Edge) . : R\n"
                                   "scan axis ....................... : X\n"
                                   "scanned at ...................... : 13-DEC-2026 09:15:\n"
                                   "scanned by ...................... : Dr. A. Very-Long-Name, Imaging Facility \n\n"}),
    case_name<summary_case>);

// ---------------------------------------------------------------------------
// The column helpers at the ends of a line.

TEST(header_fields_at_line_end, column_at_or_past_end_gives_empty_value) {
    // Exactly 20 characters, so column 20 is the end of the line and there is no number to
    // convert.
    EXPECT_EQ(dorvex::header_integer("12345678901234567890", 20), 0);
    // Two characters more: columns 20 and 21 hold the digits 1 and 2.
    EXPECT_EQ(dorvex::header_integer("1234567890123456789012", 20), 12);
    // The character column is 28, just past these 28 characters; the next line adds one there.
    EXPECT_EQ(dorvex::header_character("0123456789012345678901234567"), '\0');
    EXPECT_EQ(dorvex::header_character("0123456789012345678901234567Z"), 'Z');
    // The text column is 19 and the second argument is the window's width. These 19 characters end
    // right where the window starts.
    EXPECT_EQ(dorvex::header_text("0123456789012345678", 40), "");
    EXPECT_EQ(dorvex::header_text("0123456789012345678ab\n", 40), "ab\n");
    // Here the column lies well past the end, not just at it. A plain substr from there would
    // throw, so the length has to be tested first.
    EXPECT_EQ(dorvex::header_text("", 18), "");
}

}  // namespace
