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

#include "expected_mrc.hpp"

namespace {

using dorvex::testing::expected_header;
using dorvex::testing::expected_label;
using dorvex::testing::expected_mrc_header;

// --- pixel_spacing ------------------------------------------------------

struct spacing_case {
    const char* name;
    std::int32_t step;
    std::int32_t magnification;
    std::int32_t expected;
};

void PrintTo(const spacing_case& c, std::ostream* os) {
    *os << c.name;
}

class pixel_spacing_test : public ::testing::TestWithParam<spacing_case> {};

TEST_P(pixel_spacing_test, thousandths_of_a_micron) {
    const spacing_case& c = GetParam();
    EXPECT_EQ(dorvex::pixel_spacing(c.step, c.magnification), c.expected);
}

constexpr std::int32_t int32_max = std::numeric_limits<std::int32_t>::max();
constexpr std::int32_t int32_min = std::numeric_limits<std::int32_t>::min();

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
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// --- conversion_time_text ------------------------------------------------

// A fixed local time zone, five and a half hours east of UTC, so local time
// and UTC differ on every host.
class conversion_time_test : public ::testing::Test {
protected:
    void SetUp() override {
        if (const char* tz = std::getenv("TZ")) {
            saved_tz_ = tz;
        }
        setenv("TZ", "IST-5:30", 1);
        tzset();
    }
    void TearDown() override {
        if (saved_tz_) {
            setenv("TZ", saved_tz_->c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }

private:
    std::optional<std::string> saved_tz_;
};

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

TEST_F(conversion_time_test, epoch_past_any_calendar_year_is_unknown) {
    // Fits time_t but not a year in an int.
    EXPECT_EQ(dorvex::conversion_time_text("9223372036854775807", 0), "unknown");
}

TEST_F(conversion_time_test, other_texts_fall_back_to_local_time) {
    const std::optional<std::time_t> now = 0;
    const std::string local = "Thu Jan  1 05:30:00 1970";
    for (const char* text :
         {"-1", "12a", "", " 5", "+5", "1.5", "0x10", "9223372036854775808", "99999999999999999999999"}) {
        EXPECT_EQ(dorvex::conversion_time_text(text, now), local) << '"' << text << '"';
    }
    EXPECT_EQ(dorvex::conversion_time_text(nullptr, now), local);
    EXPECT_EQ(dorvex::conversion_time_text(nullptr, 1700000000), "Wed Nov 15 03:43:20 2023");
}

TEST_F(conversion_time_test, no_clock_is_unknown) {
    EXPECT_EQ(dorvex::conversion_time_text(nullptr, std::nullopt), "unknown");
    EXPECT_EQ(dorvex::conversion_time_text("12a", std::nullopt), "unknown");
}

// --- the header record ----------------------------------------------------

std::string to_string(const dorvex::mrc_header_bytes_t& bytes) {
    return {bytes.begin(), bytes.end()};
}

struct header_case {
    const char* name;
    dorvex::raster_geometry geometry;
    dorvex::density_stats stats;
    std::int32_t step_x;
    std::int32_t step_y;
    std::int32_t magnification;
    std::string scanned_at;
    expected_header expected;
};

void PrintTo(const header_case& c, std::ostream* os) {
    *os << c.name;
}

class mrc_header_test : public ::testing::TestWithParam<header_case> {};

TEST_P(mrc_header_test, encodes_every_byte) {
    const header_case& c = GetParam();
    const std::string actual = to_string(dorvex::encode_mrc_header(dorvex::build_mrc_header(
        c.geometry, c.stats, c.step_x, c.step_y, c.scanned_at, c.magnification, dorvex::testing::epoch_zero_time)));
    EXPECT_EQ(actual, expected_mrc_header(c.expected));
}

dorvex::density_stats stats_of(std::int32_t min_value, std::int32_t max_value, float mean_value) {
    dorvex::density_stats stats;
    stats.min_value = min_value;
    stats.max_value = max_value;
    stats.mean_value = mean_value;
    return stats;
}

const std::string full_scan_time = "13-DEC-2026 09:15\n";  // 18 characters
const std::string short_scan_time = "1-DEC-26 9:15\n";

INSTANTIATE_TEST_SUITE_P(
    cases, mrc_header_test,
    ::testing::Values(header_case{"small_image",
                                  {4, 3, 8, 512},
                                  stats_of(7, 40000, 1234.5F),
                                  10,
                                  20,
                                  1,
                                  full_scan_time,
                                  {4, 3, 7.0F, 40000.0F, 1234.5F, 10000, 20000, expected_label(full_scan_time)}},
                      header_case{"magnified_with_short_scan_time",
                                  {1000, 800, 2000, 2048},
                                  stats_of(0, 65535, 32767.5F),
                                  25,
                                  30,
                                  2,
                                  short_scan_time,
                                  {1000, 800, 0.0F, 65535.0F, 32767.5F, 12000, 15000, expected_label(short_scan_time)}},
                      header_case{"no_rows",
                                  {5, 0, 10, 512},
                                  stats_of(32767, -32768, 0.0F),
                                  -25,
                                  2147484,
                                  1,
                                  "",
                                  {5, 0, 32767.0F, -32768.0F, 0.0F, -25000, int32_max, expected_label("")}},
                      header_case{"negative_row_count",
                                  {5, -2, 10, 512},
                                  stats_of(32767, -32768, -0.0F),
                                  10,
                                  20,
                                  100,
                                  full_scan_time,
                                  {5, -2, 32767.0F, -32768.0F, -0.0F, 0, 0, expected_label(full_scan_time)}}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// The expected header itself, against bytes worked out by hand.
TEST(expected_mrc_header, matches_hand_worked_bytes) {
    const std::string bytes = expected_mrc_header({4, 3, 0.0F, 1.0F, 0.5F, 1, 2, "ab"});
    ASSERT_EQ(bytes.size(), 1024U);
    EXPECT_EQ(bytes.substr(0, 4), std::string("\x00\x00\x00\x04", 4));   // nx
    EXPECT_EQ(bytes.substr(12, 4), std::string("\x00\x00\x00\x01", 4));  // mode
    EXPECT_EQ(bytes.substr(40, 4), std::string("\x40\x80\x00\x00", 4));  // xlen 4.0
    EXPECT_EQ(bytes.substr(52, 4), std::string("\x42\xB4\x00\x00", 4));  // alpha 90.0
    EXPECT_EQ(bytes.substr(80, 4), std::string("\x3F\x80\x00\x00", 4));  // amax 1.0
    EXPECT_EQ(bytes.substr(96, 8), std::string("\x00\x00\x00\x01\x00\x00\x00\x02", 8));
    EXPECT_EQ(bytes.substr(220, 4), std::string("\x00\x00\x00\x01", 4));  // nlabl
    EXPECT_EQ(bytes.substr(224, 3), std::string("ab\0", 3));
}

TEST(build_mrc_header, longest_label_fills_66_characters) {
    const dorvex::mrc_header header =
        dorvex::build_mrc_header({4, 3, 8, 8}, {}, 10, 20, full_scan_time, 1, dorvex::testing::epoch_zero_time);
    const std::string label0(header.labels[0].begin(), header.labels[0].end());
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
    const std::string data = std::string(1024, '\0') + "\x12\x34\x56\x78";
    ASSERT_EQ(std::fwrite(data.data(), 1, data.size(), file), data.size());

    const dorvex::raster_geometry geometry{2, 1, 4, 512};
    dorvex::write_mrc_header(file, geometry, stats_of(4660, 30328, 17494.0F), 10, 20, full_scan_time, 1);
    EXPECT_EQ(std::ftell(file), 1024);

    std::rewind(file);
    std::string back(2048, '\0');
    back.resize(std::fread(back.data(), 1, back.size(), file));
    (void)std::fclose(file);
    EXPECT_EQ(back,
              expected_mrc_header({2, 1, 4660.0F, 30328.0F, 17494.0F, 10000, 20000, expected_label(full_scan_time)}) +
                  "\x12\x34\x56\x78");
}

void expect_header_write_error(std::FILE* file) {
    try {
        dorvex::write_mrc_header(file, {2, 1, 4, 512}, {}, 10, 20, full_scan_time, 1);
        ADD_FAILURE() << "no error";
    } catch (const dorvex::fatal_error& e) {
        EXPECT_STREQ(e.what(), "Error writing MRC header.\n");
        EXPECT_EQ(e.stream(), dorvex::message_stream::standard_error);
    }
}

TEST_F(write_mrc_header_test, failed_write_is_reported) {
    std::FILE* read_only = std::fopen("/dev/null", "r");
    ASSERT_NE(read_only, nullptr);
    expect_header_write_error(read_only);
    (void)std::fclose(read_only);
}

TEST_F(write_mrc_header_test, stream_that_cannot_be_positioned_is_reported) {
    std::array<int, 2> ends{};
    ASSERT_EQ(pipe(ends.data()), 0);
    std::FILE* pipe_out = fdopen(ends[1], "w");
    ASSERT_NE(pipe_out, nullptr);
    expect_header_write_error(pipe_out);
    (void)std::fclose(pipe_out);
    close(ends[0]);
}

}  // namespace
