// The options of the built binary: where they may stand, what each refuses,
// and what they change in the file: the MRC2014 cell and label, the
// processing note in the label, a scan without rows, the default layout
// left as it was, and the preview's grey levels.

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "case_table.hpp"
#include "expected_mrc.hpp"
#include "messages.hpp"
#include "png_reader.hpp"
#include "process_runner.hpp"
#include "scan_fixture.hpp"

namespace {

// Found by argument-dependent lookup for the case records below.
using dorvex::testing::case_name;
using dorvex::testing::PrintTo;

namespace fs = std::filesystem;
using namespace dorvex::testing;
using namespace dorvex::messages;

// The 3 x 4 scan of type E; small records keep failure reports short.
header_fields small_scan() {
    header_fields fields;
    // A row of 3 two-byte pixels takes 6 bytes, so with records of 8 bytes a row does not end on a
    // record boundary.
    fields.record_length = 8;
    return fields;
}

// The base name is a parameter because one placement case needs a scan whose name itself begins
// with dashes.
void write_small_scan(const fs::path& dir, const std::string& base = "scan",
                      const header_fields& fields = small_scan()) {
    write_pattern_scan(dir, fields, base);
}

// A run that did not produce an MRC file left none, or an empty one.
bool no_mrc_file(const fs::path& file) {
    // The order matters: file_size throws for a missing path, so existence is asked first. An
    // empty file counts as no output because a run may open the file before it finds that it must
    // stop.
    return !fs::exists(file) || fs::file_size(file) == 0;
}

float le_real(const std::string& file, int word) {
    // Words are counted from 1, as in the MRC header tables, and false asks for little-endian
    // order, the one the MRC2014 layout is read with here. The cast reinterprets the 32 bits as a
    // float; a numeric conversion would turn the bit pattern into a large integer value.
    return std::bit_cast<float>(file_header_word(file, word, false));
}

// ---------------------------------------------------------------------------
// Options anywhere on the line: the same run as with the options first.

struct placement_case {
    std::string name;
    std::string base;  // the scan's base name
    // The complete command line after the program name, given in the order under test.
    std::vector<std::string> arguments;
    std::vector<std::string> reference;               // the scan named "scan", options first
    // Files not listed here must have the same name in both runs. Most cases leave it empty, hence
    // the default.
    std::map<std::string, std::string> renamed = {};  // reference's file -> this run's
};

// Each case runs the program twice, once with the order under test and once with the options
// first, and compares what the two runs print and leave on disk.
class option_placement : public ::testing::TestWithParam<placement_case> {};

TEST_P(option_placement, runs_as_with_the_options_first) {
    const placement_case& c = GetParam();
    scratch_dir dir;
    // Each run gets a directory of its own, because whole directories are compared afterwards and
    // one run's files would otherwise show up in the other's snapshot.
    scratch_dir reference_dir;
    write_small_scan(dir.path(), c.base);
    write_small_scan(reference_dir.path());

    const run_result result = run_dorvex(c.arguments, dir.path());
    const run_result reference = run_dorvex(c.reference, reference_dir.path());

    // The reference has to succeed before it is worth comparing with: two runs that both failed
    // could agree on everything and prove nothing about placement.
    ASSERT_EQ(reference.status, 0) << reference.err;
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
    // This holds even where the scan and the output have other names than in the reference, so the
    // printed text must not depend on those names.
    EXPECT_EQ(result.out, reference.out);
    auto produced = snapshot(dir.path());
    // The inputs are taken out by name, since they may be called differently in the two
    // directories. What remains is what the run made.
    produced.erase(c.base + ".HDR");
    produced.erase(c.base + ".IMG");
    auto expected = snapshot(reference_dir.path());
    expected.erase("scan.HDR");
    expected.erase("scan.IMG");
    for (const auto& [from, to] : c.renamed) {
        // The lookup with at() throws if the reference run did not make the file, so a wrong name
        // in the table fails the test instead of adding an empty entry to the expected files.
        expected[to] = expected.at(from);
        expected.erase(from);
    }
    // Compared inside EXPECT_TRUE so that a failure does not print whole binary files; the size
    // check after it at least tells whether a file is missing or extra.
    EXPECT_TRUE(produced == expected) << "the files made differ from the reference run's";
    EXPECT_EQ(produced.size(), expected.size());
}

// The last two cases pin down what follows a double dash. In the final one the word --mrc2014 is
// the output's file name, so the reference is a run without the option, and its out.mrc must
// equal, byte for byte, the file called --mrc2014.
INSTANTIATE_TEST_SUITE_P(
    options, option_placement,
    ::testing::Values(
        placement_case{"mrc2014_last", "scan", {"scan", "out.mrc", "--mrc2014"}, {"--mrc2014", "scan", "out.mrc"}},
        placement_case{"mrc2014_between", "scan", {"scan", "--mrc2014", "out.mrc"}, {"--mrc2014", "scan", "out.mrc"}},
        placement_case{"after_the_magnification",
                       "scan",
                       {"scan", "out.mrc", "2", "--invert", "--mrc2014"},
                       {"--mrc2014", "--invert", "scan", "out.mrc", "2"}},
        placement_case{"preview_last",
                       "scan",
                       {"scan", "out.mrc", "--preview", "p.png"},
                       {"--preview", "p.png", "scan", "out.mrc"}},
        placement_case{"double_dash_names_beginning_with_dashes",
                       "--scan",
                       {"--mrc2014", "--", "--scan", "--out.mrc"},
                       {"--mrc2014", "scan", "out.mrc"},
                       {{"out.mrc", "--out.mrc"}}},
        placement_case{"double_dash_then_an_option_word",
                       "scan",
                       {"scan", "--", "--mrc2014"},
                       {"scan", "out.mrc"},
                       {{"out.mrc", "--mrc2014"}}}),
    case_name<placement_case>);

// ---------------------------------------------------------------------------
// Command lines refused before any file is touched: the reason on standard
// error, the usage line on standard output, exit status 1.

struct refusal_case {
    std::string name;
    std::vector<std::string> arguments;
    // The complete text on standard error, line end included; it is compared for equality, so a
    // second message would fail the case.
    std::string err;
};

// Each case starts from a directory that already holds a scan and an output, and expects to find
// it exactly as it was after the refusal.
class refused_options : public ::testing::TestWithParam<refusal_case> {};

TEST_P(refused_options, touch_nothing) {
    scratch_dir dir;
    write_small_scan(dir.path());
    // An output from before is put in place so that merely opening out.mrc for writing, which
    // would empty it, shows up as a change.
    write_file(dir / "out.mrc", earlier_output);
    const auto before = snapshot(dir.path());

    const run_result result = run_dorvex(GetParam().arguments, dir.path());

    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, GetParam().err);
    EXPECT_EQ(result.out, usage);
    // The snapshots cover the directory as a whole, so this also catches a new file under some
    // other name, such as a preview or a directory made too early.
    EXPECT_EQ(snapshot(dir.path()), before);
}

// A missing value and an unusable one have different messages: --bin at the end of the line "needs
// a whole number", while 0, 257, 2.5 or x brings up the range from 1 to 256. Words such as -1 and
// -2 right after an option are taken as its value, so they are reported as bad numbers and not as
// unknown options. Infinity is refused although it is greater than 0, and 1.5A because the whole
// word must be a number.
INSTANTIATE_TEST_SUITE_P(
    options, refused_options,
    ::testing::Values(
        refusal_case{"unknown_last", {"scan", "out.mrc", "--bogus"}, "Unknown option: --bogus\n"},
        refusal_case{"unknown_first", {"--bogus", "scan", "out.mrc"}, "Unknown option: --bogus\n"},
        refusal_case{"unknown_between", {"scan", "--mrc", "out.mrc"}, "Unknown option: --mrc\n"},
        refusal_case{"preview_without_file", {"scan", "out.mrc", "--preview"}, "Option --preview needs a file name\n"},
        refusal_case{"outdir_without_directory", {"scan", "--outdir"}, "Option --outdir needs a directory\n"},
        refusal_case{"bin_without_number", {"scan", "out.mrc", "--bin"}, "Option --bin needs a whole number\n"},
        refusal_case{
            "angpix_without_number", {"--mrc2014", "scan", "out.mrc", "--angpix"}, "Option --angpix needs a number\n"},
        refusal_case{"magnification_without_number",
                     {"scan", "out.mrc", "--magnification"},
                     "Option --magnification needs a number\n"},
        refusal_case{
            "angpix_without_mrc2014", {"--angpix", "1.5", "scan", "out.mrc"}, "Option --angpix needs --mrc2014\n"},
        refusal_case{"float_without_mrc2014", {"--float", "scan", "out.mrc"}, "Option --float needs --mrc2014\n"},
        refusal_case{"angpix_0",
                     {"--mrc2014", "--angpix", "0", "scan", "out.mrc"},
                     "Option --angpix needs a number greater than 0\n"},
        refusal_case{"angpix_negative",
                     {"--mrc2014", "--angpix", "-1", "scan", "out.mrc"},
                     "Option --angpix needs a number greater than 0\n"},
        refusal_case{"angpix_word",
                     {"--mrc2014", "--angpix", "abc", "scan", "out.mrc"},
                     "Option --angpix needs a number greater than 0\n"},
        refusal_case{"angpix_nan",
                     {"--mrc2014", "--angpix", "nan", "scan", "out.mrc"},
                     "Option --angpix needs a number greater than 0\n"},
        refusal_case{"angpix_infinite",
                     {"--mrc2014", "--angpix", "inf", "scan", "out.mrc"},
                     "Option --angpix needs a number greater than 0\n"},
        refusal_case{"angpix_trailing_text",
                     {"--mrc2014", "--angpix", "1.5A", "scan", "out.mrc"},
                     "Option --angpix needs a number greater than 0\n"},
        refusal_case{"bin_0", {"--bin", "0", "scan", "out.mrc"}, "Option --bin needs a whole number from 1 to 256\n"},
        refusal_case{
            "bin_257", {"--bin", "257", "scan", "out.mrc"}, "Option --bin needs a whole number from 1 to 256\n"},
        refusal_case{
            "bin_fraction", {"--bin", "2.5", "scan", "out.mrc"}, "Option --bin needs a whole number from 1 to 256\n"},
        refusal_case{
            "bin_word", {"--bin", "x", "scan", "out.mrc"}, "Option --bin needs a whole number from 1 to 256\n"},
        refusal_case{
            "bin_negative", {"--bin", "-2", "scan", "out.mrc"}, "Option --bin needs a whole number from 1 to 256\n"},
        refusal_case{"skip_existing_without_outdir",
                     {"--skip-existing", "scan", "out.mrc"},
                     "Option --skip-existing needs --outdir\n"},
        refusal_case{"magnification_twice",
                     {"--magnification", "2", "scan", "out.mrc", "3"},
                     "Option --magnification and a third argument cannot both give the magnification\n"}),
    case_name<refusal_case>);

// ---------------------------------------------------------------------------
// Refusals that need the scan's shape: after the summary, on standard
// output, exit status 1, and no MRC file.

struct shape_case {
    std::string name;
    // With the default scan axis Y this is the image's width, and lines_done is its height; lines
    // is the height the scan was meant to have.
    std::int32_t pixels_per_line;
    std::int32_t lines;
    std::int32_t lines_done;
    std::vector<std::string> arguments;
    // All that standard output holds beyond the summary, so a case with fewer lines done than
    // planned has to include the warning about it.
    std::string after_summary;
};

// These command lines are valid in themselves. They can be refused only once the scan's header has
// been read, which is why the summary is expected first, unlike in the refusals above.
class refused_shape : public ::testing::TestWithParam<shape_case> {};

TEST_P(refused_shape, after_the_summary) {
    const shape_case& c = GetParam();
    header_fields fields = small_scan();
    fields.pixels_per_line = c.pixels_per_line;
    fields.lines = c.lines;
    fields.lines_done = c.lines_done;
    scratch_dir dir;
    write_small_scan(dir.path(), "scan", fields);

    const run_result result = run_dorvex(c.arguments, dir.path());

    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "");
    // Compared as a whole: a progress line, which would mean that the conversion had begun, makes
    // the case fail.
    EXPECT_EQ(result.out, expected_summary(fields) + c.after_summary);
    EXPECT_TRUE(no_mrc_file(dir / "out.mrc"));
    // The spectrum cases name this file, and a refused run must not leave it behind either.
    EXPECT_FALSE(fs::exists(dir / "ps.png"));
}

// Held as a std::string so that it can be joined to incomplete_scan(2) with + and fill the field
// of a case directly.
const std::string bin_too_large(bin_larger_than_image);

// The limits apply to the output image, not to the planned scan. Bin 3 would fit the 4 planned
// lines of bin_taller_than_the_rows_done, but just 2 are done. In
// spectrum_binned_smaller_than_a_tile, 40 pixels binned by 3 leave 13, fewer than the 16 a tile
// needs, although the scan itself is large enough.
INSTANTIATE_TEST_SUITE_P(
    options, refused_shape,
    ::testing::Values(
        shape_case{"bin_wider_than_the_image", 3, 4, 4, {"--bin", "4", "scan", "out.mrc"}, bin_too_large},
        shape_case{"bin_taller_than_the_image", 4, 3, 3, {"scan", "out.mrc", "--bin", "4"}, bin_too_large},
        shape_case{"bin_larger_than_both", 3, 4, 4, {"--mrc2014", "--bin", "256", "scan", "out.mrc"}, bin_too_large},
        shape_case{"bin_taller_than_the_rows_done",
                   4,
                   4,
                   2,
                   {"--bin", "3", "scan", "out.mrc"},
                   incomplete_scan(2) + bin_too_large},
        shape_case{"mrc2014_no_rows_done",
                   3,
                   4,
                   0,
                   {"--mrc2014", "scan", "out.mrc"},
                   "Warning: scan was incomplete. Did only 0 lines.\nNo rows to convert !\n"},
        shape_case{"mrc2014_negative_rows_done",
                   3,
                   4,
                   -3,
                   {"--mrc2014", "scan", "out.mrc"},
                   "Warning: scan was incomplete. Did only -3 lines.\nNo rows to convert !\n"},
        // The spectrum's tiles need 16 x 16 pixels of the output image.
        shape_case{"spectrum_narrower_than_a_tile",
                   15,
                   40,
                   40,
                   {"--spectrum", "ps.png", "scan", "out.mrc"},
                   "Option --spectrum needs an image of 16 x 16 pixels or more !\n"},
        shape_case{"spectrum_rows_done_fewer_than_a_tile",
                   40,
                   40,
                   15,
                   {"--spectrum", "ps.png", "scan", "out.mrc"},
                   incomplete_scan(15) + "Option --spectrum needs an image of 16 x 16 pixels or more !\n"},
        shape_case{"spectrum_binned_smaller_than_a_tile",
                   40,
                   40,
                   40,
                   {"--bin", "3", "--spectrum", "ps.png", "scan", "out.mrc"},
                   "Option --spectrum needs an image of 16 x 16 pixels or more !\n"}),
    case_name<shape_case>);

// The default layout keeps its header-only file for a scan without rows.
TEST(no_rows, default_layout_writes_the_header_alone) {
    // A header may also hold a negative count of lines done; it has to behave like 0 and not be
    // taken for a huge unsigned number of rows.
    for (const std::int32_t done : {0, -3}) {
        SCOPED_TRACE(done);
        header_fields fields = small_scan();
        fields.lines_done = done;
        scratch_dir dir;
        write_small_scan(dir.path(), "scan", fields);

        const run_result result = run_dorvex({"scan", "out.mrc"}, dir.path());

        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.err, "");
        // The second line end is the one that closes the progress output. It is printed even
        // though no row, and so no progress line, came before it.
        EXPECT_EQ(result.out, expected_summary(fields) + "Warning: scan was incomplete. Did only " +
                                  std::to_string(done) + " lines.\n\n");
        // The expected header is built from the count itself, so -3 is not brought up to 0 on the
        // way, and the empty list of rows adds no pixel data after it.
        EXPECT_TRUE(read_file(dir / "out.mrc") == expected_mrc_file(classic_header(fields, {}, done), {}))
            << "out.mrc differs";
    }
}

// ---------------------------------------------------------------------------
// Without the new options, or with --bin 1, the default layout is the one it
// always was: every byte built from the format's rules.

TEST(default_layout, is_unchanged_without_processing_and_with_bin_1) {
    header_fields fields = small_scan();
    fields.pixels_per_line = 5;
    fields.lines = 3;
    fields.lines_done = 3;
    fields.scan_type = 'R';  // the middle row stored reversed
    const pixel_rows rows = pattern_rows(5, 3, 11);
    // Built once, outside the loop: the three command lines must lead to the very same bytes,
    // labels included.
    const std::string expected = expected_mrc_file(classic_header(fields, rows, 3), rows);

    // The first element spells out its type because the loop's element type is deduced from it;
    // nothing can be deduced from the bare lists that follow.
    for (const std::vector<std::string>& arguments : {std::vector<std::string>{"scan", "out.mrc"},
                                                      {"--bin", "1", "scan", "out.mrc"},
                                                      {"scan", "out.mrc", "--bin", "1"}}) {
        SCOPED_TRACE(arguments.front());
        scratch_dir dir;
        write_scan(dir.path(), fields, rows);
        const run_result result = run_dorvex(arguments, dir.path());
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_TRUE(read_file(dir / "out.mrc") == expected) << "out.mrc differs";
    }
}

TEST(mrc2014_layout, bin_1_changes_nothing) {
    scratch_dir dir;
    write_small_scan(dir.path());
    ASSERT_EQ(run_dorvex({"--mrc2014", "scan", "plain.mrc"}, dir.path()).status, 0);
    ASSERT_EQ(run_dorvex({"--mrc2014", "--bin", "1", "scan", "binned.mrc"}, dir.path()).status, 0);
    // Equal files also mean equal labels: --bin 1 must not leave a processing note. The comparison
    // works for two separate runs because the runner fixes the conversion time through
    // SOURCE_DATE_EPOCH.
    EXPECT_TRUE(read_file(dir / "plain.mrc") == read_file(dir / "binned.mrc"));
}

// ---------------------------------------------------------------------------
// The MRC2014 cell: xlen / mx is the pixel size along X, ylen / my along Y,
// and zlen, for a single image, the pixel size along X again. The 3 x 4
// scan has steps of 10 and 20 microns: 100000 and 200000 angstrom.

struct cell_case {
    std::string name;
    std::vector<std::string> options;
    // The size of the output image, after binning.
    std::int32_t nx;
    std::int32_t ny;
    // The size of one output pixel, so a binned case gives the size of a whole box.
    float pixel_x;  // angstrom
    float pixel_y;
};

class mrc2014_cell : public ::testing::TestWithParam<cell_case> {};

TEST_P(mrc2014_cell, holds_the_pixel_size) {
    const cell_case& c = GetParam();
    scratch_dir dir;
    write_small_scan(dir.path());
    std::vector<std::string> arguments = c.options;
    // The layout option goes in front of the case's own options and the file names behind them, so
    // the table lists just what differs from case to case.
    arguments.insert(arguments.begin(), "--mrc2014");
    arguments.insert(arguments.end(), {"scan", "out.mrc"});

    ASSERT_EQ(run_dorvex(arguments, dir.path()).status, 0);

    const std::string file = read_file(dir / "out.mrc");
    EXPECT_EQ(static_cast<std::int32_t>(file_header_word(file, 1, false)), c.nx);
    EXPECT_EQ(static_cast<std::int32_t>(file_header_word(file, 2, false)), c.ny);
    // The product is formed in double and rounded to float once, so the expected value carries no
    // second rounding error. For the case angpix it is 3 x 1.5 = 4.5.
    EXPECT_EQ(le_real(file, 11), static_cast<float>(c.nx * static_cast<double>(c.pixel_x)));  // xlen
    EXPECT_EQ(le_real(file, 12), static_cast<float>(c.ny * static_cast<double>(c.pixel_y)));  // ylen
    EXPECT_EQ(le_real(file, 13), c.pixel_x);                                                  // zlen
}

// Binning by 2 turns the 3 x 4 scan into 1 x 2 pixels; the third column fills no box and is
// dropped. A pixel then covers 2 x 10 microns, or 200000 angstrom. With --angpix the number
// describes the output pixel as it stands: 0.75 stays 0.75 and is not multiplied by the bin.
INSTANTIATE_TEST_SUITE_P(
    options, mrc2014_cell,
    ::testing::Values(cell_case{"from_the_steps", {}, 3, 4, 100000.0F, 200000.0F},
                      cell_case{"at_magnification_4", {"--magnification", "4"}, 3, 4, 25000.0F, 50000.0F},
                      cell_case{"angpix", {"--angpix", "1.5"}, 3, 4, 1.5F, 1.5F},
                      cell_case{"binned", {"--bin", "2"}, 1, 2, 200000.0F, 400000.0F},
                      cell_case{"binned_angpix", {"--bin", "2", "--angpix", "0.75"}, 1, 2, 0.75F, 0.75F}),
    case_name<cell_case>);

// ---------------------------------------------------------------------------
// Label 0: the scan time as the header holds it (line end included), the
// conversion time, and the processing note when it fits in 79 characters.
// MRC2014 readers show labels as text: control characters become blanks.

struct label_case {
    std::string name;
    std::string scanned_at;  // on its header line
    bool crlf;               // header lines end in CR LF
    std::vector<std::string> options;
    // The label without its padding, as the program should write it, control characters included.
    std::string label;
    std::string second_label = {};  // label 1, where the note goes when label 0 has no room
};

// Each case writes a scan with a given scan time and line ending, converts it, and checks the
// first two labels and the count of labels in the header.
class label_zero_text : public ::testing::TestWithParam<label_case> {};

TEST_P(label_zero_text, is_exact) {
    const label_case& c = GetParam();
    header_fields fields = small_scan();
    fields.scanned_at = c.scanned_at;
    std::string header = header_text(fields);
    if (c.crlf) {
        std::string with_cr;
        for (const char ch : header) {
            // Each line feed becomes CR LF throughout the header text, so the reader meets the
            // carriage return on every line and not just on the one with the scan time.
            with_cr += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
        }
        header = with_cr;
    }
    scratch_dir dir;
    write_scan(dir.path(), header, scan_image(fields, pattern_rows(3, 4)));
    std::vector<std::string> arguments = c.options;
    arguments.insert(arguments.end(), {"scan", "out.mrc"});

    const run_result result = run_dorvex(arguments, dir.path());

    ASSERT_EQ(result.status, 0) << result.err;
    // A check of the table itself: a label field has 80 characters, and the note is to be used in
    // label 0 up to 79.
    ASSERT_LT(c.label.size(), 80U);
    const std::string mrc = read_file(dir / "out.mrc");
    EXPECT_EQ(label_zero(mrc), padded_label(c.label));
    // Labels start at byte 224, right after word 56, and take 80 bytes each, so label 1 starts at
    // 224 + 80 = 304.
    EXPECT_EQ(mrc.substr(304, 80), padded_label(c.second_label));
    const bool mrc2014 = std::find(c.options.begin(), c.options.end(), "--mrc2014") != c.options.end();
    // The byte order follows the layout: big-endian for the default file, little-endian for
    // MRC2014. The count must grow to 2 when the note moves to label 1, or readers would not look
    // at it.
    EXPECT_EQ(file_header_word(mrc, 56, !mrc2014), c.second_label.empty() ? 1U : 2U);  // nlabl
}

// The runner fixes the clock, so this part of the label is constant and 39 characters long.
const std::string converted = std::string(" -- Converted: ") + epoch_zero_time;

// The room in label 0 is counted with the line end. "Scanned: " is 9 characters, 13-DEC-2026 is
// 11, the line end 1, the conversion part 39 and " -- bin 2, inverted" 19: together 79, which
// fits. The scan time 13-DEC-26 09 is one character longer, makes 80, and sends the note to label
// 1 with another prefix. The note reads the same whichever of --bin and --invert comes first.
// Under MRC2014 a CR LF becomes two blanks, so the length does not change.
INSTANTIATE_TEST_SUITE_P(
    options, label_zero_text,
    ::testing::Values(
        label_case{
            "crlf_short_time", "13-DEC-26 09:15", true, {}, std::string("Scanned: 13-DEC-26 09:15\r\n") + converted},
        label_case{"crlf_short_time_mrc2014",
                   "13-DEC-26 09:15",
                   true,
                   {"--mrc2014"},
                   std::string("Scanned: 13-DEC-26 09:15  ") + converted},
        label_case{"line_end_mrc2014",
                   "13-DEC-2026 09:15",
                   false,
                   {"--mrc2014"},
                   std::string("Scanned: 13-DEC-2026 09:15 ") + converted},
        label_case{"bin_and_invert",
                   "13-DEC-26",
                   false,
                   {"--bin", "2", "--invert"},
                   std::string("Scanned: 13-DEC-26\n") + converted + " -- bin 2, inverted"},
        label_case{"bin_and_invert_mrc2014",
                   "13-DEC-26",
                   false,
                   {"--mrc2014", "--bin", "2", "--invert"},
                   std::string("Scanned: 13-DEC-26 ") + converted + " -- bin 2, inverted"},
        label_case{"note_filling_79_characters",
                   "13-DEC-2026",
                   false,
                   {"--invert", "--bin", "2"},
                   std::string("Scanned: 13-DEC-2026\n") + converted + " -- bin 2, inverted"},
        label_case{"note_needing_80_characters_in_label_1",
                   "13-DEC-26 09",
                   false,
                   {"--invert", "--bin", "2"},
                   std::string("Scanned: 13-DEC-26 09\n") + converted,
                   "dorvex: bin 2, inverted"},
        label_case{"note_in_label_1_after_a_full_scan_time",
                   "13-DEC-2026 09:15",
                   false,
                   {"--bin", "2", "--invert"},
                   std::string("Scanned: 13-DEC-2026 09:15\n") + converted,
                   "dorvex: bin 2, inverted"},
        label_case{"short_note_fits_mrc2014",
                   "13-DEC-2026 09:15",
                   false,
                   {"--mrc2014", "--bin", "3"},
                   std::string("Scanned: 13-DEC-2026 09:15 ") + converted + " -- bin 3"},
        label_case{"invert_alone",
                   "13-DEC-2026 09:15",
                   false,
                   {"--invert"},
                   std::string("Scanned: 13-DEC-2026 09:15\n") + converted + " -- inverted"},
        label_case{"bin_alone",
                   "13-DEC-2026 09:15",
                   false,
                   {"--bin", "2"},
                   std::string("Scanned: 13-DEC-2026 09:15\n") + converted + " -- bin 2"}),
    case_name<label_case>);

// ---------------------------------------------------------------------------
// The preview's grey levels: each box of the output image (cut short at the
// edges) stretched from its exact mean, rounded once, halves up:
//   round(255 (sum / count - min) / (max - min)).
// A long scan shrinks by 5, so box means fall on fifths; with values from 0
// to 6, 255 (mean - min) / range falls on halves too, where rounding the
// mean first, or rounding down, shows.

struct preview_case {
    std::string name;
    std::int32_t nx;
    std::int32_t ny;
    // With 1 the option is left out of the command line altogether.
    std::int32_t bin;
    std::uint16_t top;  // pixel values from 0 to top
};

// The test works out the binned image and its preview again with whole numbers alone, so no
// floating-point rounding of its own can hide or cause a difference.
class preview_grey : public ::testing::TestWithParam<preview_case> {};

TEST_P(preview_grey, is_the_rounded_exact_box_mean) {
    const preview_case& c = GetParam();
    header_fields fields = scan_fields(c.nx, c.ny);
    fields.record_length = 16;
    pixel_rows rows = pattern_rows(c.nx, c.ny, 5);
    for (auto& row : rows) {
        for (auto& pixel : row) {
            // The remainder keeps values within 0 to top, both included; for 65535 the divisor is
            // 65536 and the pattern stays as it is.
            pixel = static_cast<std::uint16_t>(pixel % (c.top + 1U));
        }
    }
    scratch_dir dir;
    write_scan(dir.path(), fields, rows);

    // The output image: each pixel the mean of a bin x bin box, halves up.
    const auto bin = static_cast<std::size_t>(c.bin);
    // The division drops columns and rows that do not fill a whole box, as the program does.
    const std::size_t out_nx = static_cast<std::size_t>(c.nx) / bin;
    const std::size_t out_ny = static_cast<std::size_t>(c.ny) / bin;
    std::vector<std::vector<std::uint64_t>> image(out_ny, std::vector<std::uint64_t>(out_nx));
    for (std::size_t y = 0; y < out_ny; ++y) {
        for (std::size_t x = 0; x < out_nx; ++x) {
            std::uint64_t sum = 0;
            for (std::size_t dy = 0; dy < bin; ++dy) {
                for (std::size_t dx = 0; dx < bin; ++dx) {
                    sum += rows[y * bin + dy][x * bin + dx];
                }
            }
            const std::uint64_t count = bin * bin;
            // Adding half the divisor before the whole-number division rounds halves up: four
            // pixels with the sum 10 have the mean 2.5, and (20 + 4) / 8 gives 3.
            image[y][x] = (2 * sum + count) / (2 * count);
        }
    }
    // The range is taken from the binned image, not from the scan, because averaging can narrow
    // it. The starting values are the opposite ends, so the first row replaces them.
    std::uint64_t low = 65535;
    std::uint64_t high = 0;
    for (const auto& row : image) {
        low = std::min(low, *std::min_element(row.begin(), row.end()));
        high = std::max(high, *std::max_element(row.begin(), row.end()));
    }
    // The smallest whole factor that brings the longer side down to 1024 or less: 5000 gives 6023
    // / 1024 = 5, and 2500 gives 3.
    const std::size_t scale = (std::max(out_nx, out_ny) + 1023) / 1024;
    // Rounded up, so a last, partial box still gets a pixel: 2500 columns in boxes of 3 make 834,
    // the last holding one column.
    const std::size_t width = (out_nx + scale - 1) / scale;
    const std::size_t height = (out_ny + scale - 1) / scale;

    std::vector<std::string> arguments{"--preview", "p.png", "scan", "out.mrc"};
    if (c.bin > 1) {
        arguments.insert(arguments.begin(), {"--bin", std::to_string(c.bin)});
    }
    ASSERT_EQ(run_dorvex(arguments, dir.path()).status, 0);
    const grey_image preview = read_grey_png(dir / "p.png");
    // These have to stop the test when they fail, since the loops below index the preview's rows
    // by the expected width and height.
    ASSERT_EQ(preview.width, width);
    ASSERT_EQ(preview.height, height);

    int wrong = 0;
    for (std::size_t by = 0; by < height; ++by) {
        for (std::size_t bx = 0; bx < width; ++bx) {
            std::uint64_t sum = 0;
            std::uint64_t count = 0;
            // The upper bound is cut at the image's edge, and count records how many pixels were
            // really there, so an edge box is averaged over its own pixels.
            for (std::size_t y = by * scale; y < std::min(out_ny, (by + 1) * scale); ++y) {
                for (std::size_t x = bx * scale; x < std::min(out_nx, (bx + 1) * scale); ++x) {
                    sum += image[y][x];
                    ++count;
                }
            }
            // 255 (sum / count - low) / (high - low) = numerator / denominator;
            // halves up: floor((2 numerator + denominator) / (2 denominator)).
            const std::uint64_t numerator = 255 * (sum - low * count);
            // This is zero for an image of one single value, so a new case must still have two
            // different values after binning.
            const std::uint64_t denominator = (high - low) * count;
            // With values from 0 to 6, a box of 5 pixels with the sum 7 gives 1785 / 30 = 59.5,
            // and (3570 + 30) / 60 = 60. Rounding down would give 59, and rounding the mean 1.4 to
            // 1 first would give 43.
            const auto grey = static_cast<int>((2 * numerator + denominator) / (2 * denominator));
            const int shown = preview.rows[by][bx];
            // The counter goes up only for a wrong box, and just the first five are described, so
            // a shift of the whole picture does not flood the report. The total is checked after
            // the loops.
            if (shown != grey && ++wrong <= 5) {
                ADD_FAILURE() << "box (" << bx << ", " << by << "): " << shown << " instead of " << grey;
            }
        }
    }
    EXPECT_EQ(wrong, 0);
}

INSTANTIATE_TEST_SUITE_P(options, preview_grey,
                         ::testing::Values(preview_case{"one_row_of_5000", 5000, 1, 1, 65535},
                                           preview_case{"one_row_of_5000_from_0_to_6", 5000, 1, 1, 6},
                                           preview_case{"one_column_of_5000_from_0_to_6", 1, 5000, 1, 6},
                                           // 2500 x 1 binned pixels: boxes of 3, the last of 1.
                                           preview_case{"binned_by_2", 5000, 2, 2, 6}),
                         case_name<preview_case>);

}  // namespace

// Binned, the single-scan form prints (and flushes) the progress line once
// for each band of rows that makes an output row, the first row's
// percentage, and for the rows left below the last band; unbinned, before
// every row.
TEST(e2e_options, progress_once_per_output_row) {
    // Of the 10 rows, bin 3 leaves one row below its last band and bin 4 leaves two, while bin 1
    // leaves none.
    for (const std::int32_t bin : {1, 3, 4}) {
        SCOPED_TRACE(bin);
        scratch_dir dir;
        write_pattern_scan(dir.path(), scan_fields(8, 10));
        const run_result result = run_dorvex({"--bin", std::to_string(bin), "scan", "out.mrc"}, dir.path());
        ASSERT_EQ(result.status, 0) << result.err;
        std::string expected;
        // Stepping by the bin also reaches the leftover rows: for 3 it visits 0, 3, 6 and 9, where
        // row 9 fills no band but still has its line, so the percentages are 0, 30, 60 and 90.
        for (std::int32_t row = 0; row < 10; row += bin) {
            // The percentage is at least two characters wide, so 0 alone needs the extra blank.
            // One row of 10 is 10 percent, hence the factor.
            expected += " % converted: " + std::string(row == 0 ? " " : "") + std::to_string(row * 10) + "\r";
        }
        const std::size_t start = result.out.find(" % converted:");
        // Without this stop, substr would throw for a position that was not found.
        ASSERT_NE(start, std::string::npos) << result.out;
        // Compared up to the end of the output: after the last progress line there is one line end
        // and nothing more.
        EXPECT_EQ(result.out.substr(start), expected + "\n");
    }
}
