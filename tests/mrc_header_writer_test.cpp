/*
 * Checks the header code of an MRC image writer against bytes that are worked out separately. The
 * first groups test the two inputs that are easiest to get wrong, the pixel spacing and the
 * conversion time. Next comes the 1024-byte record itself in both byte orders, then whole headers
 * built from geometry, statistics and options and compared as complete strings with the test
 * support's encoder. That encoder is in turn checked against literal bytes, so an error shared by
 * both sides would still show. The last group writes a finished record to real streams and
 * provokes failures. Fixtures that change environment variables do so around each test, because
 * the code under test reads process-wide state.
 */
#include "mrc_header_writer.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <optional>
#include <string>

#include "case_table.hpp"
#include "expected_mrc.hpp"
#include "fatal_error.hpp"
#include "messages.hpp"

namespace {

using dorvex::testing::case_name;
using dorvex::testing::PrintTo;

using dorvex::testing::expected_header;
using dorvex::testing::expected_label;
using dorvex::testing::expected_mrc_header;
using dorvex::testing::header_layout;
using dorvex::testing::int_of_word;
using dorvex::testing::real_of_word;

// --- pixel_spacing ------------------------------------------------------

struct spacing_case {
    const char* name;
    std::int32_t step;
    std::int32_t magnification;
    std::int32_t expected;
};

class pixel_spacing_test : public ::testing::TestWithParam<spacing_case> {};

// The quotient is a whole number, cut toward zero, before it is multiplied by 1000: 25 / 2 gives
// 12 and so 12000, not 12500. The same cut makes -25 / 2 give -12000, and turns a magnification
// above the step into 0.
TEST_P(pixel_spacing_test, thousandths_of_a_micron) {
    const spacing_case& c = GetParam();
    EXPECT_EQ(dorvex::pixel_spacing(c.step, c.magnification), c.expected);
}

constexpr std::int32_t int32_max = std::numeric_limits<std::int32_t>::max();
constexpr std::int32_t int32_min = std::numeric_limits<std::int32_t>::min();

// The large cases pin down single-precision rounding. 16777000 and 134217000 are exact floats, but
// above 2^27 floats lie 16 apart, so 134219000 becomes 134219008; near 2^31 they lie 128 apart, so
// 2147483000 becomes 2147483008. 2147484 * 1000 no longer fits 32 bits and sticks at the limit of
// its sign. The smallest step divided by -1 has no 32-bit quotient at all and must also end at the
// maximum rather than overflow.
INSTANTIATE_TEST_SUITE_P(cases, pixel_spacing_test,
                         ::testing::Values(spacing_case{"step_10_magnification_1", 10, 1, 10000},
                                           spacing_case{"step_1_magnification_2_drops_fraction", 1, 2, 0},
                                           spacing_case{"step_25_magnification_2", 25, 2, 12000},
                                           spacing_case{"step_30_magnification_2", 30, 2, 15000},
                                           spacing_case{"negative_step", -25, 2, -12000},
                                           spacing_case{"negative_magnification", 25, -2, -12000},
                                           spacing_case{"magnification_above_step", 25, 100, 0},
                                           spacing_case{"quotient_16777_exact", 16777, 1, 16777000},
                                           spacing_case{"quotient_134217_exact", 134217, 1, 134217000},
                                           spacing_case{"quotient_134219_single_precision", 134219, 1, 134219008},
                                           spacing_case{"largest_that_fits", 2147483, 1, 2147483008},
                                           spacing_case{"largest_negative_that_fits", -2147483, 1, -2147483008},
                                           spacing_case{"saturates_above", 2147484, 1, int32_max},
                                           spacing_case{"saturates_below", -2147484, 1, int32_min},
                                           spacing_case{"largest_step", int32_max, 1, int32_max},
                                           spacing_case{"smallest_step_by_minus_one", int32_min, -1, int32_max},
                                           spacing_case{"smallest_step_by_one", int32_min, 1, int32_min},
                                           spacing_case{"smallest_step_by_largest", int32_min, int32_max, -1000}),
                         case_name<spacing_case>);

// --- conversion_time_text ------------------------------------------------

// A fixed local time zone, five and a half hours east of UTC, so local time
// and UTC differ on every host.
class conversion_time_test : public ::testing::Test {
protected:
    void SetUp() override {
        // The value is copied into a string because the pointer from getenv may become invalid
        // once setenv replaces the variable.
        if (const char* tz = std::getenv("TZ")) {
            saved_tz_ = tz;
        }
        // In POSIX zone strings the offset is what must be added to local time to reach UTC, so a
        // zone east of Greenwich has a minus sign.
        setenv("TZ", "IST-5:30", 1);
        // Makes the C library take up the new TZ at once; some conversion functions, such as
        // localtime_r, need not reread it themselves.
        tzset();
    }
    void TearDown() override {
        // A variable that was not set is removed again instead of being set to an empty text,
        // since the C library treats those two states differently.
        if (saved_tz_) {
            setenv("TZ", saved_tz_->c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }

private:
    // Stays empty when TZ was not set before the test, which is what TearDown uses to choose
    // between restoring and removing.
    std::optional<std::string> saved_tz_;
};

// The clock value passed here lies in 2001, so a wrong fall back to it would show in each result.
// Leading zeros are plain decimal digits and not octal: 0000086399 is one second before the end of
// the first day. The last second of year 9999 and the one after it show that a five-digit year is
// printed in full, although the text then grows from 24 to 25 characters.
TEST_F(conversion_time_test, source_date_epoch_is_utc) {
    const std::optional<std::time_t> now = 1000000000;
    EXPECT_EQ(dorvex::conversion_time_text("0", now), "Thu Jan  1 00:00:00 1970");
    EXPECT_EQ(dorvex::conversion_time_text("1700000000", now), "Tue Nov 14 22:13:20 2023");
    EXPECT_EQ(dorvex::conversion_time_text("0000086399", now), "Thu Jan  1 23:59:59 1970");
    EXPECT_EQ(dorvex::conversion_time_text("253402300799", now), "Fri Dec 31 23:59:59 9999");
    EXPECT_EQ(dorvex::conversion_time_text("253402300800", now), "Sat Jan  1 00:00:00 10000");
    // Needs no clock.
    EXPECT_EQ(dorvex::conversion_time_text("0", std::nullopt), "Thu Jan  1 00:00:00 1970");
}

// The number is the largest signed 64-bit value, so it parses, but its year is in the hundreds of
// billions. The result is "unknown" even though a clock value is given: a number that was accepted
// does not fall back to the clock.
TEST_F(conversion_time_test, epoch_past_any_calendar_year_is_unknown) {
    // Fits time_t but not a year in an int.
    EXPECT_EQ(dorvex::conversion_time_text("9223372036854775807", 0), "unknown");
}

// Text that is not purely digits, or whose number exceeds the signed 64-bit range, is passed over
// and the clock is shown in local time instead. A clock of 0 therefore reads 05:30:00 in the
// fixture's zone. 9223372036854775808 is just one above the value in the test before, yet takes
// this path and not the "unknown" one.
TEST_F(conversion_time_test, other_texts_fall_back_to_local_time) {
    const std::optional<std::time_t> now = 0;
    const std::string local = "Thu Jan  1 05:30:00 1970";
    for (const char* text :
         {"-1", "12a", "", " 5", "+5", "1.5", "0x10", "9223372036854775808", "99999999999999999999999"}) {
        // The quotes in the failure message make a leading blank or a missing text visible.
        EXPECT_EQ(dorvex::conversion_time_text(text, now), local) << '"' << text << '"';
    }
    EXPECT_EQ(dorvex::conversion_time_text(nullptr, now), local);
    // 22:13:20 UTC plus five and a half hours crosses midnight, so the weekday and the date must
    // move on as well as the hour.
    EXPECT_EQ(dorvex::conversion_time_text(nullptr, 1700000000), "Wed Nov 15 03:43:20 2023");
}

// Having no clock matters only once the text is missing or rejected; a usable number is converted
// without one, as the first test of this group shows.
TEST_F(conversion_time_test, no_clock_is_unknown) {
    EXPECT_EQ(dorvex::conversion_time_text(nullptr, std::nullopt), "unknown");
    EXPECT_EQ(dorvex::conversion_time_text("12a", std::nullopt), "unknown");
}

// --- the header record ----------------------------------------------------

std::string to_string(const dorvex::mrc_header_bytes_t& bytes) {
    // Built from the iterator pair so that zero bytes are kept; a string made from a bare
    // character pointer would end at the first one.
    return {bytes.begin(), bytes.end()};
}

// Words set by number land at 4 (number - 1) in the record's byte order;
// four bytes set as they stand stay so in both; labels at byte 224 + 80 i.
TEST(mrc_header_record, words_in_either_byte_order) {
    struct order_case {
        dorvex::byte_order order;
        header_layout layout;    // the test support's reader of that order
        // The literals that contain zero bytes are given an explicit length of 4, as they would
        // otherwise be cut at the first zero.
        std::string int_bytes;   // 0x01020304 in word 2
        std::string real_bytes;  // -2.5 (C0200000) in word 56
        std::string minus_two;   // -2 in word 1
    };
    for (const auto& c :
         {order_case{dorvex::byte_order::big_endian, header_layout::classic, std::string("\x01\x02\x03\x04", 4),
                     std::string("\xC0\x20\x00\x00", 4), "\xFF\xFF\xFF\xFE"},
          order_case{dorvex::byte_order::little_endian, header_layout::mrc2014, std::string("\x04\x03\x02\x01", 4),
                     std::string("\x00\x00\x20\xC0", 4), "\xFE\xFF\xFF\xFF"}}) {
        dorvex::mrc_header header(c.order);
        // A new record is zero throughout, so words and labels that are not set need no filling
        // in.
        EXPECT_EQ(to_string(header.bytes()), std::string(1024, '\0'));
        header.set_int(2, 0x01020304);
        header.set_real(56, -2.5F);
        // Text goes through set_bytes rather than set_int because it must read the same in both
        // byte orders; as an integer it would come out reversed in one of them.
        header.set_bytes(53, {'M', 'A', 'P', ' '});
        header.set_int(1, -2);
        // Only the first and last characters of the last label are set. They land at 224 + 720 =
        // 944 and at 944 + 79 = 1023, the final byte of the record, so a label one byte too long
        // or misplaced would show.
        dorvex::mrc_label label{};
        label[0] = 'x';
        label[79] = 'y';
        header.set_label(9, label);

        std::string expected(1024, '\0');
        expected.replace(0, 4, c.minus_two);
        expected.replace(4, 4, c.int_bytes);
        expected.replace(208, 4, "MAP ");
        expected.replace(220, 4, c.real_bytes);
        expected[224 + 9 * 80] = 'x';
        expected[1023] = 'y';
        // The whole record is compared, which also proves that no setter touched a byte outside
        // its own word or label.
        EXPECT_EQ(to_string(header.bytes()), expected);
        EXPECT_EQ(int_of_word(to_string(header.bytes()), 2, c.layout), 0x01020304);
        EXPECT_EQ(int_of_word(to_string(header.bytes()), 1, c.layout), -2);
        EXPECT_EQ(real_of_word(to_string(header.bytes()), 56, c.layout), -2.5F);
        // A word set again is replaced, not merged.
        header.set_int(2, 7);
        // Merging the bits would give 0x01020307 here, since the word held 0x01020304 before.
        EXPECT_EQ(int_of_word(to_string(header.bytes()), 2, c.layout), 7);
    }
}

// Numbers count from 1, so mode, word 4, starts at byte 12, and labels, word 57, starts at byte
// 224. The hand-worked test further down looks at the same offsets directly.
TEST(mrc_header_record, word_numbers_are_the_formats) {
    // Offsets from the format's own table: word w at byte 4 (w - 1).
    EXPECT_EQ(dorvex::mrc_word::mode, 4);
    EXPECT_EQ(dorvex::mrc_word::zlen, 13);
    EXPECT_EQ(dorvex::mrc_word::amean, 22);
    EXPECT_EQ(dorvex::mrc_word::nversion, 28);
    EXPECT_EQ(dorvex::mrc_word::map, 53);
    EXPECT_EQ(dorvex::mrc_word::rms, 55);
    EXPECT_EQ(dorvex::mrc_word::nlabl, 56);
    EXPECT_EQ(dorvex::mrc_word::labels, 57);
}

struct header_case {
    const char* name;
    // The first two numbers are the width and height that end up in nx and ny. The third has no
    // counterpart in the expected record.
    dorvex::output_geometry geometry;
    dorvex::density_stats stats;
    std::int32_t step_x;
    std::int32_t step_y;
    dorvex::conversion_options options;
    std::string scanned_at;
    expected_header expected;
};

class mrc_header_test : public ::testing::TestWithParam<header_case> {};

// The comparison is by bytes and not by value, so differences that == on floats would hide are
// caught: a mean of -0.0 must keep its sign bit.
TEST_P(mrc_header_test, encodes_every_byte) {
    const header_case& c = GetParam();
    dorvex::mrc_header_values values;
    values.output = c.geometry;
    // Only the address is stored. The statistics belong to the test parameter, which outlives the
    // build call.
    values.stats = &c.stats;
    values.step_x = c.step_x;
    values.step_y = c.step_y;
    values.scanned_at = c.scanned_at;
    // A fixed conversion time keeps label 0 the same on every run and host.
    values.conversion_time = dorvex::testing::epoch_zero_time;
    values.options = c.options;
    const std::string actual = to_string(dorvex::build_mrc_header(values).bytes());
    const std::string expected = expected_mrc_header(c.expected);
    EXPECT_EQ(actual, expected);
}

// The values are taken as given, without ordering them: the cases without rows pass a minimum of
// 32767 and a maximum of -32768, and both must reach the header unchanged. The default rms of -1
// serves the classic cases, whose record has zeros where the newer layout stores it.
dorvex::density_stats stats_of(float min_value, float max_value, float mean_value, float rms = -1.0F) {
    dorvex::density_stats stats;
    stats.min_value = min_value;
    stats.max_value = max_value;
    stats.mean_value = mean_value;
    stats.rms = rms;
    return stats;
}

// Leaves the layout at its default, which the cases built with it expect to be the classic one.
dorvex::conversion_options magnified(std::int32_t magnification) {
    dorvex::conversion_options options;
    options.magnification = magnification;
    return options;
}

// With angpix absent, the pixel size has to come from the step, the magnification and the bin;
// when it is given, it replaces all three, for X and Y alike.
dorvex::conversion_options mrc2014(std::int32_t magnification, std::int32_t bin = 1, bool float_pixels = false,
                                   std::optional<double> angpix = std::nullopt, bool invert = false) {
    dorvex::conversion_options options;
    options.layout = dorvex::output_layout::mrc2014;
    options.magnification = magnification;
    options.bin = bin;
    options.float_pixels = float_pixels;
    options.angpix = angpix;
    options.invert = invert;
    return options;
}

// Turns a classic expectation into an MRC2014 one. The header comes in by value, so the caller's
// copy is untouched. Its two spacing numbers may hold anything, because this layout leaves those
// words zero. The cell is the pixel size times the pixel count: with angpix 1.5 and 4 by 3 pixels
// it is 6.0 by 4.5, and the bin of 2 does not enter.
expected_header in_mrc2014(expected_header header, std::int32_t mode, float cell_x, float cell_y, float cell_z,
                           float rms) {
    header.layout = dorvex::testing::header_layout::mrc2014;
    header.mode = mode;
    header.cell_x = cell_x;
    header.cell_y = cell_y;
    header.cell_z = cell_z;
    header.rms = rms;
    return header;
}

const std::string full_scan_time = "13-DEC-2026 09:15\n";  // 18 characters
// The MRC2014 form of the same time: the closing newline becomes a blank, so the length and the
// label positions after it stay the same.
const std::string full_scan_time_blanked = "13-DEC-2026 09:15 ";
const std::string short_scan_time = "1-DEC-26 9:15\n";

// The MRC2014 cases keep the fraction that the classic spacing drops: step 25 at magnification 2
// is 12.5 microns or 125000 angstrom, and bin 2 makes that 250000. The mode follows the pixel type
// and the maximum: 32767 still fits signed 16 bits and gives mode 1, 32768 needs mode 6, and float
// pixels give mode 2. A bin note such as " -- bin 2" adds 9 characters to 66 and still fits the 80
// of label 0.
INSTANTIATE_TEST_SUITE_P(
    cases, mrc_header_test,
    ::testing::Values(
        header_case{"small_image",
                    {4, 3, 8},
                    stats_of(7, 40000, 1234.5F),
                    10,
                    20,
                    magnified(1),
                    full_scan_time,
                    {4, 3, 7.0F, 40000.0F, 1234.5F, 10000, 20000, expected_label(full_scan_time)}},
        header_case{"magnified_with_short_scan_time",
                    {1000, 800, 2000},
                    stats_of(0, 65535, 32767.5F),
                    25,
                    30,
                    magnified(2),
                    short_scan_time,
                    {1000, 800, 0.0F, 65535.0F, 32767.5F, 12000, 15000, expected_label(short_scan_time)}},
        header_case{"no_rows",
                    {5, 0, 10},
                    stats_of(32767, -32768, 0.0F),
                    -25,
                    2147484,
                    magnified(1),
                    "",
                    {5, 0, 32767.0F, -32768.0F, 0.0F, -25000, int32_max, expected_label("")}},
        header_case{"negative_row_count",
                    {5, -2, 10},
                    stats_of(32767, -32768, -0.0F),
                    10,
                    20,
                    magnified(100),
                    full_scan_time,
                    {5, -2, 32767.0F, -32768.0F, -0.0F, 0, 0, expected_label(full_scan_time)}},
        // Binned: the spacing of the binned pixel, and what was done at the
        // end of label 0 when it fits, else (66 + 19 characters) in label 1.
        header_case{"classic_bin_3_inverted_label_full",
                    {2, 1, 4},
                    stats_of(1, 2, 1.5F),
                    25,
                    30,
                    [] {
                        dorvex::conversion_options options = magnified(2);
                        // The bin multiplies the spacing after the division has been cut: 25 / 2
                        // is 12, or 12000, and three times that is the expected 36000. Binning the
                        // step first would give 75 / 2 = 37 and so 37000.
                        options.bin = 3;
                        // The note about bin and inversion is 19 characters, so with a full scan
                        // time label 0 would need 85 of its 80. It moves whole to label 1, with
                        // its own prefix, and is not cut.
                        options.invert = true;
                        return options;
                    }(),
                    full_scan_time,
                    {2, 1, 1.0F, 2.0F, 1.5F, 36000, 45000, expected_label(full_scan_time),
                     dorvex::testing::header_layout::classic, 1, 0.0F, 0.0F, 0.0F, -1.0F, "dorvex: bin 3, inverted"}},
        header_case{"classic_bin_3_inverted",
                    {2, 1, 4},
                    stats_of(1, 2, 1.5F),
                    25,
                    30,
                    [] {
                        dorvex::conversion_options options = magnified(2);
                        // Same options as the case before, but with no scan time label 0 takes
                        // only 48 characters, and 48 + 19 = 67 leaves room for the note.
                        options.bin = 3;
                        options.invert = true;
                        return options;
                    }(),
                    "",
                    {2, 1, 1.0F, 2.0F, 1.5F, 36000, 45000, expected_label("") + " -- bin 3, inverted"}},
        // MRC2014: 10 microns at magnification 1 are 100000 angstrom; zlen
        // is the pixel size along X; the label's line end is a blank.
        header_case{"mrc2014_mode_1",
                    {4, 3, 8},
                    stats_of(7, 32767, 1234.5F, 99.25F),
                    10,
                    20,
                    mrc2014(1),
                    full_scan_time,
                    in_mrc2014({4, 3, 7.0F, 32767.0F, 1234.5F, 0, 0, expected_label(full_scan_time_blanked)}, 1,
                               400000.0F, 600000.0F, 100000.0F, 99.25F)},
        header_case{"mrc2014_mode_6_bin_2_magnified",
                    {4, 3, 8},
                    stats_of(0, 32768, 1.0F, 2.0F),
                    25,
                    30,
                    mrc2014(2, 2),
                    full_scan_time,
                    in_mrc2014({4, 3, 0.0F, 32768.0F, 1.0F, 0, 0, expected_label(full_scan_time_blanked) + " -- bin 2"},
                               6, 4 * 250000.0F, 3 * 300000.0F, 250000.0F, 2.0F)},
        // --angpix gives the output pixel as it is, bin or not; reals are mode 2.
        header_case{"mrc2014_float_angpix",
                    {4, 3, 16},
                    stats_of(0.25F, 65535.0F, 3.5F, 0.5F),
                    10,
                    20,
                    mrc2014(1, 2, true, 1.5),
                    short_scan_time,
                    in_mrc2014({4, 3, 0.25F, 65535.0F, 3.5F, 0, 0, expected_label("1-DEC-26 9:15 ") + " -- bin 2"}, 2,
                               6.0F, 4.5F, 1.5F, 0.5F)},
        // Without a pixel size (negative magnification) the cell counts
        // pixels, binned pixels N at a time.
        header_case{"mrc2014_negative_magnification_bin_2",
                    {4, 3, 8},
                    stats_of(0, 1, 0.5F, 0.5F),
                    10,
                    20,
                    mrc2014(-2, 2),
                    full_scan_time,
                    in_mrc2014({4, 3, 0.0F, 1.0F, 0.5F, 0, 0, expected_label(full_scan_time_blanked) + " -- bin 2"}, 1,
                               8.0F, 6.0F, 2.0F, 0.5F)}),
    case_name<header_case>);

// The expected header itself, against bytes worked out by hand.
TEST(expected_mrc_header, matches_hand_worked_bytes) {
    // Small numbers with easily recognised encodings. The spacings 1 and 2 differ so that swapping
    // X and Y would show at byte 96.
    const std::string bytes = expected_mrc_header({4, 3, 0.0F, 1.0F, 0.5F, 1, 2, "ab"});
    ASSERT_EQ(bytes.size(), 1024U);
    EXPECT_EQ(bytes.substr(0, 4), std::string("\x00\x00\x00\x04", 4));   // nx
    EXPECT_EQ(bytes.substr(12, 4), std::string("\x00\x00\x00\x01", 4));  // mode
    // In the classic layout the cell simply counts pixels, so xlen is nx written as a real.
    EXPECT_EQ(bytes.substr(40, 4), std::string("\x40\x80\x00\x00", 4));  // xlen 4.0
    EXPECT_EQ(bytes.substr(48, 4), std::string("\x3F\x80\x00\x00", 4));  // zlen 1.0
    EXPECT_EQ(bytes.substr(52, 4), std::string("\x42\xB4\x00\x00", 4));  // alpha 90.0
    EXPECT_EQ(bytes.substr(80, 4), std::string("\x3F\x80\x00\x00", 4));  // amax 1.0
    EXPECT_EQ(bytes.substr(96, 8), std::string("\x00\x00\x00\x01\x00\x00\x00\x02", 8));
    EXPECT_EQ(bytes.substr(104, 104), std::string(104, '\0'));            // through nversion: zero
    EXPECT_EQ(bytes.substr(208, 12), std::string(12, '\0'));              // no map id, stamp or rms
    EXPECT_EQ(bytes.substr(220, 4), std::string("\x00\x00\x00\x01", 4));  // nlabl
    // The zero after the text shows that labels are padded with zeros and not with blanks.
    EXPECT_EQ(bytes.substr(224, 3), std::string("ab\0", 3));

    // The same image in the newer layout, with spacings 1 and 2 passed in again to show that they
    // are not written.
    const std::string modern =
        expected_mrc_header(in_mrc2014({4, 3, 0.0F, 1.0F, 0.5F, 1, 2, "ab"}, 6, 2.0F, 3.0F, 0.5F, -1.0F));
    EXPECT_EQ(modern.substr(0, 4), std::string("\x04\x00\x00\x00", 4));   // nx
    EXPECT_EQ(modern.substr(12, 4), std::string("\x06\x00\x00\x00", 4));  // mode
    // The cell as three little-endian reals: 2.0, 3.0 and 0.5.
    EXPECT_EQ(modern.substr(40, 12), std::string("\x00\x00\x00\x40\x00\x00\x40\x40\x00\x00\x00\x3F", 12));
    EXPECT_EQ(modern.substr(96, 8), std::string(8, '\0'));                 // no spacing words
    // 20140 is 0x4EAC, stored with its low byte first.
    EXPECT_EQ(modern.substr(108, 4), std::string("\xAC\x4E\x00\x00", 4));  // nversion 20140
    // Three words in one check: the map id, the byte-order stamp that marks little-endian data,
    // and an rms of -1.0.
    EXPECT_EQ(modern.substr(208, 12), std::string("MAP \x44\x44\x00\x00\x00\x00\x80\xBF", 12));
    EXPECT_EQ(modern.substr(220, 4), std::string("\x01\x00\x00\x00", 4));  // nlabl
}

TEST(build_mrc_header, longest_label_fills_66_characters) {
    const dorvex::density_stats stats;
    dorvex::mrc_header_values values;
    values.output = {4, 3, 8};
    values.stats = &stats;
    values.step_x = 10;
    values.step_y = 20;
    values.scanned_at = full_scan_time;
    values.conversion_time = dorvex::testing::epoch_zero_time;
    const dorvex::mrc_header header = dorvex::build_mrc_header(values);
    const std::string label0 = to_string(header.bytes()).substr(224, 80);
    // The text is 9 + 18 for the scan time, 15 for the joining words and 24 for the conversion
    // time, 66 in all, which leaves 14 zero bytes up to 80. The classic layout keeps the newline
    // of the scan time inside the label.
    EXPECT_EQ(label0, "Scanned: 13-DEC-2026 09:15\n -- Converted: Thu Jan  1 00:00:00 1970" + std::string(14, '\0'));
}

// --- write_mrc_header ---------------------------------------------------

class write_mrc_header_test : public ::testing::Test {
protected:
    void SetUp() override { setenv("SOURCE_DATE_EPOCH", "0", 1); }
    void TearDown() override { unsetenv("SOURCE_DATE_EPOCH"); }
};

TEST_F(write_mrc_header_test, writes_over_first_1024_bytes_and_stays_there) {
    std::FILE* file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    // Four bytes of data follow a blank header. After this write the stream stands at 1028, so the
    // header only lands correctly if the writer moves back to the start itself.
    const std::string data = std::string(1024, '\0') + "\x12\x34\x56\x78";
    ASSERT_EQ(std::fwrite(data.data(), 1, data.size(), file), data.size());

    dorvex::mrc_header header(dorvex::byte_order::big_endian);
    header.set_int(dorvex::mrc_word::nx, 2);
    header.set_int(dorvex::mrc_word::nlabl, 1);
    dorvex::write_mrc_header(file, header);
    // The writer leaves the stream just behind the header, at the first data byte, and does not
    // return to where it was.
    EXPECT_EQ(std::ftell(file), 1024);

    // Besides going back to the start, this is required by the C library: a stream open for update
    // must be repositioned or flushed between writing and reading.
    std::rewind(file);
    // Larger than the 1028 bytes expected, so a file that had grown would be read in full and fail
    // the comparison.
    std::string back(2048, '\0');
    back.resize(std::fread(back.data(), 1, back.size(), file));
    (void)std::fclose(file);
    EXPECT_EQ(back, to_string(header.bytes()) + "\x12\x34\x56\x78");
}

// Both failure tests expect the same outcome: a fatal_error with the header message, bound for
// standard error. The stream stays open and remains the caller's to close.
void expect_header_write_error(std::FILE* file) {
    try {
        dorvex::write_mrc_header(file, dorvex::mrc_header(dorvex::byte_order::big_endian));
        // Reached only when the writer returns normally; without it, a write that wrongly
        // succeeded would pass unnoticed.
        ADD_FAILURE() << "no error";
    } catch (const dorvex::fatal_error& e) {
        EXPECT_EQ(std::string_view(e.what()), dorvex::messages::header_write_error);
        EXPECT_EQ(e.stream(), dorvex::message_stream::standard_error);
    }
}

TEST_F(write_mrc_header_test, failed_write_is_reported) {
    // The device accepts positioning, but the stream is open for reading only, so it is the write
    // itself that fails.
    std::FILE* read_only = std::fopen("/dev/null", "r");
    ASSERT_NE(read_only, nullptr);
    expect_header_write_error(read_only);
    (void)std::fclose(read_only);
}

TEST_F(write_mrc_header_test, stream_that_cannot_be_positioned_is_reported) {
    // A pipe has room for 1024 bytes and would accept them, so the error has to come from the
    // attempt to position the stream.
    std::array<int, 2> ends{};
    ASSERT_EQ(pipe(ends.data()), 0);
    // From here on the stream owns the write end, and fclose closes the descriptor with it; only
    // the read end is left to close by hand.
    std::FILE* pipe_out = fdopen(ends[1], "w");
    ASSERT_NE(pipe_out, nullptr);
    expect_header_write_error(pipe_out);
    (void)std::fclose(pipe_out);
    // Closed after the writing stream, because flushing into a pipe that has no reader raises
    // SIGPIPE, which would end the test program.
    close(ends[0]);
}

}  // namespace
