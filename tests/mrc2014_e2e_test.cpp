// --mrc2014 end to end: every byte of both outputs of one scan against files
// built here from the two header layouts, the same messages and statuses
// for both, and the option's place on the command line.

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "case_table.hpp"
#include "expected_mrc.hpp"
#include "messages.hpp"
#include "process_runner.hpp"
#include "scan_fixture.hpp"

using namespace dorvex::testing;
using namespace dorvex::messages;

namespace {

// Cases are reported by name (case_table.hpp).
using dorvex::testing::PrintTo;

struct pixel_statistics {
    float min = 32767.0F;
    float max = -32768.0F;
    float mean = std::numeric_limits<float>::quiet_NaN();
    float rms = -1.0F;  // MRC2014: not determined
    bool above_32767 = false;
};

// Two passes over the pixels in long double: independent of the program's
// running sums.
pixel_statistics statistics_of(const pixel_rows& rows) {
    pixel_statistics stats;
    std::vector<std::uint16_t> pixels;
    for (const auto& row : rows) {
        pixels.insert(pixels.end(), row.begin(), row.end());
    }
    if (pixels.empty()) {
        return stats;
    }
    const auto [low, high] = std::minmax_element(pixels.begin(), pixels.end());
    stats.min = *low;
    stats.max = *high;
    stats.above_32767 = *high > 32767;
    long double sum = 0;
    for (const auto p : pixels) {
        sum += p;
    }
    const long double mean = sum / static_cast<long double>(pixels.size());
    long double squares = 0;
    for (const auto p : pixels) {
        squares += (p - mean) * (p - mean);
    }
    stats.mean = static_cast<float>(static_cast<double>(mean));
    stats.rms = static_cast<float>(std::sqrt(squares / static_cast<long double>(pixels.size())));
    return stats;
}

// Label 0 for the scan time as the header reader keeps it (the line end
// included if it fits); MRC2014 shows the line end as a blank.
std::string conversion_label(std::string scanned_at, header_layout layout) {
    if (layout == header_layout::mrc2014) {
        std::replace(scanned_at.begin(), scanned_at.end(), '\n', ' ');
    }
    return expected_label(scanned_at);
}

struct expected_image {
    std::int32_t nx = 0;
    std::int32_t ny = 0;
    pixel_rows rows;  // output order
    std::int32_t spacing_x = 0;
    std::int32_t spacing_y = 0;
    float cell_x = 0;  // angstrom, or nx when not determined
    float cell_y = 0;
    std::string scanned_at;  // as the header reader keeps it
};

std::string expected_file(header_layout layout, const expected_image& image) {
    const pixel_statistics stats = statistics_of(image.rows);
    expected_header header{image.nx,   image.ny,        stats.min,       stats.max,
                           stats.mean, image.spacing_x, image.spacing_y, conversion_label(image.scanned_at, layout)};
    header.layout = layout;
    if (layout == header_layout::mrc2014) {
        header.mode = stats.above_32767 ? 6 : 1;
        header.cell_x = image.cell_x;
        header.cell_y = image.cell_y;
        // The pixel size along X (every case's cell divides exactly).
        header.cell_z = image.cell_x / static_cast<float>(image.nx);
        header.rms = stats.rms;
    }
    return expected_mrc_file(header, image.rows);
}

// Byte offset and word of the first difference, for a readable failure.
std::string first_difference(const std::string& actual, const std::string& expected) {
    const auto end = std::min(actual.size(), expected.size());
    for (std::size_t i = 0; i < end; ++i) {
        if (actual[i] != expected[i]) {
            return "first difference at byte " + std::to_string(i) + " (word " + std::to_string(i / 4 + 1) + ")";
        }
    }
    return actual.size() == expected.size() ? "identical" : "sizes differ";
}

pixel_rows sample_rows(std::int32_t nx, std::int32_t ny, std::uint16_t ceiling) {
    pixel_rows rows = pattern_rows(nx, ny, 7);
    for (auto& row : rows) {
        for (auto& pixel : row) {
            pixel = static_cast<std::uint16_t>(pixel % (ceiling + 1U));
        }
    }
    if (!rows.empty()) {
        rows[0][1] = ceiling;  // the mode turns on the largest pixel
    }
    return rows;
}

struct golden_case {
    std::string name;
    header_fields fields;
    std::vector<std::string> magnification;  // the optional third argument
    std::uint16_t ceiling;                   // largest pixel value allowed
    // Worked by hand from the scan: spacing in thousandths of a micron for
    // the default layout, cell in angstrom for MRC2014.
    std::int32_t spacing_x, spacing_y;
    float cell_x, cell_y;
};

const header_fields plain_scan{};  // 3 x 4 pixels, axis Y, type E, steps 10 and 20

std::vector<golden_case> golden_cases() {
    return {
        // 3 pixels x 10 microns x 10000 = 300000 A; 4 x 20 x 10000 = 800000 A.
        {"mode1_no_magnification", plain_scan, {}, 32767, 10000, 20000, 300000.0F, 800000.0F},
        // Top pixel 65535 forces mode 6. Steps 25 and 30 at magnification 2:
        // 12.5 and 15 microns, so 3 x 125000 and 4 x 150000 angstrom (the
        // default layout drops the fraction of a micron: 12000).
        {"mode6_raster_magnification_2",
         with(plain_scan,
              [](header_fields& f) {
                  f.scan_type = 'R';
                  f.step_x = 25;
                  f.step_y = 30;
              }),
         {"2"},
         65535,
         12000,
         15000,
         375000.0F,
         600000.0F},
        // Axis X: rows of `lines` (4) pixels, `pixels_per_line` (3) rows.
        // A negative magnification leaves the cell in pixels.
        {"axis_x_negative_magnification",
         with(plain_scan,
              [](header_fields& f) {
                  f.scan_axis = 'X';
                  f.lines_done = 3;
              }),
         {"-2"},
         65535,
         -5000,
         -10000,
         4.0F,
         3.0F},
        {"negative_step_cell_in_pixels",
         with(plain_scan, [](header_fields& f) { f.step_y = -20; }),
         {},
         40000,
         10000,
         -20000,
         3.0F,
         4.0F},
        // Two lines done of four: ny is 2 and the warning is printed.
        {"incomplete_scan",
         with(plain_scan, [](header_fields& f) { f.lines_done = 2; }),
         {"4"},
         65535,
         2000,
         5000,
         75000.0F,
         100000.0F},
        // No line done: a bare header with undetermined statistics, and
        // no MRC2014 file.
        {"no_rows",
         with(plain_scan, [](header_fields& f) { f.lines_done = 0; }),
         {},
         65535,
         10000,
         20000,
         300000.0F,
         0.0F},
    };
}

class both_layouts : public ::testing::TestWithParam<golden_case> {};

TEST_P(both_layouts, write_every_byte_and_print_the_same) {
    const golden_case& c = GetParam();
    const header_fields& f = c.fields;
    const std::int32_t nx = f.scan_axis == 'X' ? f.lines : f.pixels_per_line;
    const std::int32_t ny = f.lines_done;
    const std::int32_t stored_ny = f.scan_axis == 'X' ? f.pixels_per_line : f.lines;

    const pixel_rows all_rows = sample_rows(nx, stored_ny, c.ceiling);
    const pixel_rows rows(all_rows.begin(), all_rows.begin() + ny);
    scratch_dir dir;
    write_scan(dir.path(), f, all_rows);

    std::vector<std::string> classic_args{"scan", "classic.mrc"};
    classic_args.insert(classic_args.end(), c.magnification.begin(), c.magnification.end());
    std::vector<std::string> modern_args{"--mrc2014", "scan", "modern.mrc"};
    modern_args.insert(modern_args.end(), c.magnification.begin(), c.magnification.end());
    const run_result classic = run_dorvex(classic_args, dir.path());
    const run_result modern = run_dorvex(modern_args, dir.path());

    ASSERT_EQ(classic.status, 0) << classic.err;
    EXPECT_EQ(modern.err, classic.err);
    EXPECT_EQ(ny != stored_ny, classic.out.find("Warning: scan was incomplete.") != std::string::npos);

    expected_image image{nx, ny, rows, c.spacing_x, c.spacing_y, c.cell_x, c.cell_y, stored_scanned_at(f)};
    const std::string classic_expected = expected_file(header_layout::classic, image);
    const std::string classic_bytes = read_file(dir / "classic.mrc");
    EXPECT_TRUE(classic_bytes == classic_expected) << first_difference(classic_bytes, classic_expected);
    if (ny <= 0) {
        // An MRC2014 file without rows is one its readers cannot open: the
        // run stops after the summary, before any byte of it is written.
        EXPECT_EQ(modern.status, 1);
        EXPECT_EQ(modern.out, classic.out.substr(0, classic.out.size() - 1) + "No rows to convert !\n");
        EXPECT_EQ(read_file(dir / "modern.mrc"), "");
        return;
    }
    EXPECT_EQ(modern.status, classic.status);
    EXPECT_EQ(modern.out, classic.out);
    const std::string modern_expected = expected_file(header_layout::mrc2014, image);
    const std::string modern_bytes = read_file(dir / "modern.mrc");
    EXPECT_TRUE(modern_bytes == modern_expected) << first_difference(modern_bytes, modern_expected);
}

INSTANTIATE_TEST_SUITE_P(mrc2014, both_layouts, ::testing::ValuesIn(golden_cases()), case_name<golden_case>);

// Errors during the run: the same messages and status, and the partial file
// holds the rows written so far in the layout's byte order.
TEST(mrc2014, fails_like_the_default_output) {
    struct error_case {
        const char* name;
        bool write_header;
        std::size_t image_rows;  // rows present in the image file
    };
    for (const error_case& c : {error_case{"missing_header", false, 4}, error_case{"image_ends_in_row_2", true, 2}}) {
        SCOPED_TRACE(c.name);
        scratch_dir dir;
        const header_fields fields;
        const pixel_rows rows = pattern_rows(3, 4);
        const pixel_rows present(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(c.image_rows));
        write_scan(dir.path(), fields, present);
        if (!c.write_header) {
            std::filesystem::remove(dir / "scan.HDR");
        }

        const run_result classic = run_dorvex({"scan", "classic.mrc"}, dir.path());
        const run_result modern = run_dorvex({"--mrc2014", "scan", "modern.mrc"}, dir.path());
        EXPECT_EQ(classic.status, 1);
        EXPECT_EQ(modern.status, classic.status);
        EXPECT_EQ(modern.out, classic.out);
        EXPECT_EQ(modern.err, classic.err);
        if (!c.write_header) {
            EXPECT_EQ(modern.err, no_header);
            EXPECT_FALSE(std::filesystem::exists(dir / "modern.mrc"));
            continue;
        }
        EXPECT_EQ(modern.err, image_eof);
        const pixel_rows written(rows.begin(), rows.begin() + 2);
        EXPECT_EQ(read_file(dir / "classic.mrc"),
                  std::string(1024, '\0') + expected_data(header_layout::classic, written));
        EXPECT_EQ(read_file(dir / "modern.mrc"),
                  std::string(1024, '\0') + expected_data(header_layout::mrc2014, written));
    }
}

// A command line that is not [options] infile outfile [magnification]
// gets the usage line (after what is wrong with it, if anything) and leaves
// every file alone.
TEST(mrc2014, refuses_wrong_or_unknown_options) {
    struct refusal_case {
        std::vector<std::string> arguments;
        std::string err;
    };
    for (const auto& c : {refusal_case{{"--mrc2014"}, ""}, refusal_case{{"--mrc2014", "scan"}, ""},
                          refusal_case{{"--mrc2014", "scan", "out.mrc", "2", "extra"}, ""},
                          refusal_case{{"--mrc2015", "scan", "out.mrc"}, "Unknown option: --mrc2015\n"},
                          refusal_case{{"scan", "out.mrc", "--mrc2015"}, "Unknown option: --mrc2015\n"}}) {
        SCOPED_TRACE(::testing::PrintToString(c.arguments));
        scratch_dir dir;
        write_scan(dir.path(), header_fields{}, pattern_rows(3, 4));
        const run_result result = run_dorvex(c.arguments, dir.path());
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, usage);
        EXPECT_EQ(result.err, c.err);
        EXPECT_FALSE(std::filesystem::exists(dir / "out.mrc"));
    }
}

// The option may stand anywhere, and "--" only ends the options: every one
// of these writes the same MRC2014 file (or the same default one).
TEST(mrc2014, option_anywhere_and_double_dash) {
    scratch_dir dir;
    write_scan(dir.path(), header_fields{}, pattern_rows(3, 4));
    const run_result first = run_dorvex({"--mrc2014", "scan", "first.mrc"}, dir.path());
    ASSERT_EQ(first.status, 0) << first.err;
    for (const auto& arguments : std::vector<std::vector<std::string>>{{"scan", "--mrc2014", "out.mrc"},
                                                                       {"scan", "out.mrc", "--mrc2014"},
                                                                       {"--mrc2014", "--", "scan", "out.mrc"}}) {
        SCOPED_TRACE(::testing::PrintToString(arguments));
        const run_result result = run_dorvex(arguments, dir.path());
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.out, first.out);
        EXPECT_EQ(read_file(dir / "out.mrc"), read_file(dir / "first.mrc"));
    }
    const run_result classic = run_dorvex({"scan", "classic.mrc"}, dir.path());
    const run_result dashed = run_dorvex({"--", "scan", "out.mrc"}, dir.path());
    EXPECT_EQ(dashed.status, 0) << dashed.err;
    EXPECT_EQ(read_file(dir / "out.mrc"), read_file(dir / "classic.mrc"));
    // Help wins wherever it stands.
    const run_result help = run_dorvex({"--mrc2014", "--help"}, dir.path());
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out.rfind(help_usage, 0), 0U);
}

TEST(mrc2014, help_lists_the_option) {
    scratch_dir dir;
    const run_result result = run_dorvex({"--help"}, dir.path());
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out.rfind(help_usage, 0), 0U);
    EXPECT_NE(result.out.find("  --mrc2014 "), std::string::npos);
}

}  // namespace
