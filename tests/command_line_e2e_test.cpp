// The command line of the built binary: argument counts, help and version,
// finding the scan's two files, creating the output, the magnification, long
// names and refusing to overwrite the scan. Each case checks the exit status,
// both output streams and every file in the directory afterwards.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "case_table.hpp"
#include "expected_mrc.hpp"
#include "messages.hpp"
#include "process_runner.hpp"
#include "scan_fixture.hpp"

namespace {

// Found by argument-dependent lookup for the case records below.
using dorvex::testing::case_name;
using dorvex::testing::PrintTo;

namespace fs = std::filesystem;
using namespace dorvex::testing;
using namespace dorvex::messages;

// Runs the built program on small generated scans and compares what it prints and leaves on disk
// with values built in the test. Most tests are table driven: a case record supplies the
// arguments, and often a setup, to one parameterised body. That body fills a scratch directory,
// takes a snapshot, starts the program there and compares a second snapshot with the first,
// adjusted for the output the case expects. The snapshot has to be taken after the last setup step
// and before the run, or the setup itself would count as a change. The helpers below build header
// and image from the same default fields, so expected pixels can be computed again instead of
// stored.
constexpr std::size_t mrc_header_size = 1024;

// The default fixture scan: 3 pixels by 4 rows, type E (no row reversed),
// with a "scanned by" text that tells header files apart.
header_fields fields_by(const std::string& scanned_by) {
    // The other fields keep their defaults, so headers made here differ in this text alone and
    // still describe the same image.
    header_fields fields;
    fields.scanned_by = scanned_by;
    return fields;
}

// Two calls with the same text are expected to give the same bytes; the last test relies on this
// when it compares a header file after the run with a fresh call.
std::string header_bytes(const std::string& scanned_by = "A. Tester") {
    return header_text(fields_by(scanned_by));
}

// The size has to agree with the default header fields, which are written beside these rows. The
// seed picks the pixel values: a test passes the same seed again to get the rows it expects in the
// output.
pixel_rows scan_rows(std::uint16_t seed = 1) {
    return pattern_rows(3, 4, seed);
}

// The record length comes from the default fields, not from the header a case writes. A case that
// sets the header's record length to 0 therefore still gets a well-formed image, and the header is
// the one thing wrong with it.
std::string image_of(std::uint16_t seed = 1) {
    return image_bytes(scan_rows(seed), header_fields{}.record_length);
}

// Writes base.HDR and base.IMG, both suffixes in capitals. The base may hold directories too, as
// in the long name test, but they have to exist already.
void write_default_scan(const fs::path& dir, const std::string& base = "scan") {
    write_scan(dir, header_bytes(), image_of(), base);
}

// A setup: the default image under a header with `change` made to the
// default fields.
std::function<void(const fs::path&)> scan_where(void (*change)(header_fields&)) {
    // The function pointer is captured by copy, so the setup stays usable after scan_where has
    // returned. Each run of the setup starts from fresh default fields. A plain pointer accepts
    // only lambdas that capture nothing.
    return [change](const fs::path& d) { write_scan(d, header_text(with(header_fields{}, change)), image_of()); };
}

// ---------------------------------------------------------------------------
// Command lines that end before any file is touched.

struct argument_case {
    std::string name;
    // The words after the program name, so "four_arguments" lists four strings. File names in them
    // are relative to the scratch directory.
    std::vector<std::string> arguments;
    int status;
    // A view does not own its text: give it a literal or a constant that outlives the table, not a
    // temporary string.
    std::string_view out;
    bool out_is_prefix;  // the help goes on after the usage line
};

class command_line_words : public ::testing::TestWithParam<argument_case> {};

TEST_P(command_line_words, end_before_any_file_is_touched) {
    const argument_case& c = GetParam();
    scratch_dir dir;
    write_default_scan(dir.path());
    write_file(dir / "out.mrc", earlier_output);
    const auto before = snapshot(dir.path());

    const run_result result = run_dorvex(c.arguments, dir.path());

    EXPECT_EQ(result.status, c.status);
    if (c.out_is_prefix) {
        EXPECT_EQ(result.out.substr(0, c.out.size()), c.out);
        EXPECT_GT(result.out.size(), c.out.size());
    } else {
        EXPECT_EQ(result.out, c.out);
    }
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(snapshot(dir.path()), before);
}

INSTANTIATE_TEST_SUITE_P(
    cli, command_line_words,
    ::testing::Values(argument_case{"no_arguments", {}, 1, usage, false},
                      argument_case{"only_infile", {"scan"}, 1, usage, false},
                      argument_case{"only_existing_outfile", {"out.mrc"}, 1, usage, false},
                      argument_case{"unknown_option", {"-v"}, 1, usage, false},
                      argument_case{"help", {"--help"}, 0, help_usage, true},
                      argument_case{"help_short", {"-h"}, 0, help_usage, true},
                      argument_case{"version", {"--version"}, 0, "dorvex 1.0.0\n", false},
                      argument_case{"four_arguments_new_outfile", {"scan", "new.mrc", "2", "extra"}, 1, usage, false},
                      argument_case{
                          "four_arguments_existing_outfile", {"scan", "out.mrc", "2", "extra"}, 1, usage, false},
                      argument_case{"five_arguments", {"scan", "new.mrc", "1", "2", "3"}, 1, usage, false}),
    case_name<argument_case>);

// ---------------------------------------------------------------------------
// Missing inputs, an output that cannot be created and a header that fails
// its checks: the message, and what happens to outfile.

struct run_failure_case {
    std::string name;
    // Runs before the snapshot, so whatever it writes counts as the starting state, including an
    // earlier out.mrc.
    std::function<void(const fs::path&)> setup;
    std::vector<std::string> arguments;
    // Messages about files that cannot be opened are expected in err, those of the header checks
    // in out. Each case fills one of the two and leaves the other empty, which pins the stream as
    // well as the text.
    std::string_view out;
    std::string_view err;
    // An empty string is not the same as nullopt: it means that out.mrc exists with no contents.
    // For a directory in that place the expected entry is the word "directory".
    std::optional<std::string> outfile_after;  // out.mrc afterwards; nullopt: absent
};

class run_failure : public ::testing::TestWithParam<run_failure_case> {};

TEST_P(run_failure, prints_message_and_leaves_outfile_as_expected) {
    const run_failure_case& c = GetParam();
    scratch_dir dir;
    c.setup(dir.path());
    // Starts from the state after the setup and changes the out.mrc entry alone. A damaged scan
    // file or a stray new file then shows up as a difference without being named in the case.
    auto expected = snapshot(dir.path());
    if (c.outfile_after) {
        expected["out.mrc"] = *c.outfile_after;
    } else {
        // Erasing a key that is not there does nothing, so this also suits the cases whose setup
        // wrote no out.mrc.
        expected.erase("out.mrc");
    }

    const run_result result = run_dorvex(c.arguments, dir.path());

    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, c.err);
    EXPECT_EQ(snapshot(dir.path()), expected);
}

const std::string long_component(300, 'n');  // longer than any file name may be

INSTANTIATE_TEST_SUITE_P(
    cli, run_failure,
    ::testing::Values(run_failure_case{"no_header_no_image_outfile_kept",
                                       [](const fs::path& d) { write_file(d / "out.mrc", earlier_output); },
                                       {"scan", "out.mrc"},
                                       "",
                                       no_header,
                                       earlier_output},
                      run_failure_case{"no_header_outfile_not_created",
                                       [](const fs::path& d) { write_file(d / "scan.IMG", image_of()); },
                                       {"scan", "out.mrc"},
                                       "",
                                       no_header,
                                       std::nullopt},
                      run_failure_case{"no_image_outfile_not_created",
                                       [](const fs::path& d) { write_file(d / "scan.HDR", header_bytes()); },
                                       {"scan", "out.mrc"},
                                       "",
                                       no_image,
                                       std::nullopt},
                      run_failure_case{"no_image_outfile_kept",
                                       [](const fs::path& d) {
                                           write_file(d / "scan.hdr", header_bytes());
                                           write_file(d / "out.mrc", earlier_output);
                                       },
                                       {"scan", "out.mrc"},
                                       "",
                                       no_image,
                                       earlier_output},
                      run_failure_case{"outfile_in_missing_directory",
                                       [](const fs::path& d) { write_default_scan(d); },
                                       {"scan", "no/such/dir/out.mrc"},
                                       "",
                                       no_output,
                                       std::nullopt},
                      run_failure_case{"outfile_is_a_directory",
                                       [](const fs::path& d) {
                                           write_default_scan(d);
                                           fs::create_directory(d / "out.mrc");
                                       },
                                       {"scan", "out.mrc"},
                                       "",
                                       no_output,
                                       "directory"},
                      run_failure_case{"infile_name_refused_by_system",
                                       [](const fs::path& d) { write_default_scan(d); },
                                       {long_component, "out.mrc"},
                                       "",
                                       no_header,
                                       std::nullopt},
                      run_failure_case{"outfile_name_refused_by_system",
                                       [](const fs::path& d) { write_default_scan(d); },
                                       {"scan", long_component},
                                       "",
                                       no_output,
                                       std::nullopt},
                      run_failure_case{"header_check_truncates_outfile",
                                       [](const fs::path& d) {
                                           scan_where([](header_fields& f) { f.step_x = 0; })(d);
                                           write_file(d / "out.mrc", earlier_output);
                                       },
                                       {"scan", "out.mrc"},
                                       "Couldn't have zero micron increment\n",
                                       "",
                                       ""},
                      run_failure_case{"header_check_leaves_empty_outfile",
                                       scan_where([](header_fields& f) { f.pixels_per_line = 0; }),
                                       {"scan", "out.mrc"},
                                       "Something's strange. Zero pixels and zero lines in image\n",
                                       "",
                                       ""},
                      run_failure_case{"header_check_scan_axis",
                                       scan_where([](header_fields& f) { f.scan_axis = 'x'; }),
                                       {"scan", "out.mrc"},
                                       "Undefined scan axis not possible\n",
                                       "",
                                       ""},
                      run_failure_case{"header_check_scan_type",
                                       scan_where([](header_fields& f) { f.scan_type = 'r'; }),
                                       {"scan", "out.mrc"},
                                       "Undefined scan type not possible\n",
                                       "",
                                       ""},
                      run_failure_case{"header_check_record_length",
                                       scan_where([](header_fields& f) { f.record_length = 0; }),
                                       {"scan", "out.mrc"},
                                       "File record length is zero.  Check HDR file\n",
                                       "",
                                       ""},
                      run_failure_case{"empty_header_file",
                                       [](const fs::path& d) { write_scan(d, "", image_of()); },
                                       {"scan", "out.mrc"},
                                       "Something's strange. Zero pixels and zero lines in image\n",
                                       "",
                                       ""}),
    case_name<run_failure_case>);

// ---------------------------------------------------------------------------
// Suffix look-up: all capitals first, then all small letters, the header and
// the image each on their own. Files of each case differ, so the summary
// shows which header was read and the output rows which image.

struct lookup_case {
    std::string name;
    std::string infile;
    // Written in this order before the run. Cases that list one name in two letter cases need a
    // file system that tells them apart; elsewhere the second write would replace the first file.
    std::vector<std::string> files;
    std::string_view err;   // empty: the run converts
    std::string header_by;  // scanned-by text of the header that was read
    // 1 for the image with a capital suffix, 2 for the lower-case one, as write_lookup_file
    // assigns them. It is 0 where the run fails, since the test returns before using it.
    std::uint16_t image_seed;
};

class suffix_lookup : public ::testing::TestWithParam<lookup_case> {};

// Every file name in a case holds its own contents, told apart by its suffix.
void write_lookup_file(const fs::path& dir, const std::string& name) {
    // For "scan.HDR" the dot is at 4 and the suffix starts at 5. A name without a dot gives npos +
    // 1, which wraps to 0, so the whole name is taken as the suffix and gets the image of the last
    // branch.
    const std::string suffix = name.substr(name.rfind('.') + 1);
    if (suffix == "HDR" || suffix == "Hdr") {
        write_file(dir / name, header_bytes("upper"));
    } else if (suffix == "hdr") {
        write_file(dir / name, header_bytes("lower"));
    } else if (suffix == "IMG" || suffix == "Img") {
        write_file(dir / name, image_of(1));
    } else {
        write_file(dir / name, image_of(2));
    }
}

TEST_P(suffix_lookup, opens_upper_case_name_first) {
    const lookup_case& c = GetParam();
    scratch_dir dir;
    for (const auto& name : c.files) {
        write_lookup_file(dir.path(), name);
    }
    auto expected = snapshot(dir.path());

    const run_result result = run_dorvex({c.infile, "out.mrc"}, dir.path());

    // A failed look-up has to leave the directory exactly as it was, without even an empty
    // out.mrc. The checks below need a converted file, so the test ends here.
    if (!c.err.empty()) {
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, c.err);
        EXPECT_EQ(snapshot(dir.path()), expected);
        return;
    }
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    // The scanned-by text is part of the header fields behind this summary, so a match tells which
    // header was read. Only the start of the output is compared; what the program prints after the
    // summary is left open.
    const std::string summary = expected_summary(fields_by(c.header_by));
    EXPECT_EQ(result.out.substr(0, summary.size()), summary);
    const std::string mrc = read_file(dir / "out.mrc");
    // 3 pixels by 4 rows at 2 bytes each make 24 bytes. This is an ASSERT because substr below
    // throws when the string is shorter than its start position.
    ASSERT_EQ(mrc.size(), mrc_header_size + 24);
    EXPECT_EQ(mrc.substr(mrc_header_size), mrc_data_bytes(scan_rows(c.image_seed)));
    // The output was checked above, so it is taken out of both sides and the comparison covers the
    // input files alone.
    expected.erase("out.mrc");
    auto after = snapshot(dir.path());
    after.erase("out.mrc");
    EXPECT_EQ(after, expected);
}

// The last row shows that the suffix is appended and not replaced: infile "scan.HDR" leads to
// names such as "scan.HDR.HDR", which do not exist, although scan.HDR itself does. The mixed-case
// rows show that the two spellings are tried as they are, without regard to similar names.
INSTANTIATE_TEST_SUITE_P(
    cli, suffix_lookup,
    ::testing::Values(
        lookup_case{"upper_case_pair", "scan", {"scan.HDR", "scan.IMG"}, "", "upper", 1},
        lookup_case{"lower_case_pair", "scan", {"scan.hdr", "scan.img"}, "", "lower", 2},
        lookup_case{"lower_header_upper_image", "scan", {"scan.hdr", "scan.IMG"}, "", "lower", 1},
        lookup_case{"upper_header_lower_image", "scan", {"scan.HDR", "scan.img"}, "", "upper", 2},
        lookup_case{"both_header_cases_upper_wins", "scan", {"scan.hdr", "scan.HDR", "scan.IMG"}, "", "upper", 1},
        lookup_case{"both_image_cases_upper_wins", "scan", {"scan.HDR", "scan.img", "scan.IMG"}, "", "upper", 1},
        lookup_case{"mixed_case_header_not_found", "scan", {"scan.Hdr", "scan.IMG"}, no_header, "", 0},
        lookup_case{"mixed_case_image_not_found", "scan", {"scan.HDR", "scan.Img"}, no_image, "", 0},
        lookup_case{"infile_with_suffix_gets_another", "scan.HDR", {"scan.HDR", "scan.IMG"}, no_header, "", 0}),
    case_name<lookup_case>);

// ---------------------------------------------------------------------------
// Magnification, seen in the pixel spacing words of the output header:
// trunc(float(step / magnification) * 1000) for X in word 25 (byte 96), Y in
// word 26.

struct magnification_case {
    std::string name;
    // nullopt leaves the third argument off the command line altogether, which is a different path
    // from passing "0" or text that is no number, though the expected result is the same.
    std::optional<std::string> argument;
    std::int32_t step_x;
    std::int32_t step_y;
    // Steps are divided as integers before the scaling: 7 / 2 is 3 and gives 3000, not 3500, and
    // 1200 / 1201 is 0. The large steps expose wrapping: 4294967298 cut to 32 bits would be 2, and
    // 2147483647 / 2 is far from the expected quotient 1.
    std::int32_t spacing_x;
    std::int32_t spacing_y;
};

class magnification : public ::testing::TestWithParam<magnification_case> {};

TEST_P(magnification, divides_steps_for_pixel_spacing) {
    const magnification_case& c = GetParam();
    scratch_dir dir;
    header_fields fields;
    fields.step_x = c.step_x;
    fields.step_y = c.step_y;
    write_scan(dir.path(), header_text(fields), image_of());
    std::vector<std::string> arguments{"scan", "out.mrc"};
    if (c.argument) {
        arguments.push_back(*c.argument);
    }

    const run_result result = run_dorvex(arguments, dir.path());

    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    const std::string mrc = read_file(dir / "out.mrc");
    // With the size settled, words 25 and 26 (bytes 96 to 103) are sure to lie inside the string.
    ASSERT_EQ(mrc.size(), mrc_header_size + 24);
    // The cast to a signed type matters for a negative magnification: 1200 with -2 is expected as
    // -600000, which an unsigned word would show as a large positive number.
    EXPECT_EQ(static_cast<std::int32_t>(file_header_word(mrc, 25, true)), c.spacing_x);
    EXPECT_EQ(static_cast<std::int32_t>(file_header_word(mrc, 26, true)), c.spacing_y);
}

// With steps 2147483647 and 2147483646 only a magnification of exactly
// 2147483647 gives quotients 1 and 0; with -2147483648 and -2147483647 only
// -2147483648 does.
INSTANTIATE_TEST_SUITE_P(
    cli, magnification,
    ::testing::Values(magnification_case{"absent", std::nullopt, 1200, 7, 1200000, 7000},
                      magnification_case{"one", "1", 1200, 7, 1200000, 7000},
                      magnification_case{"zero_becomes_one", "0", 1200, 7, 1200000, 7000},
                      magnification_case{"no_number_becomes_one", "abc", 1200, 7, 1200000, 7000},
                      magnification_case{"two", "2", 1200, 7, 600000, 3000},
                      magnification_case{"fraction_dropped", "2.5", 1200, 7, 600000, 3000},
                      magnification_case{"trailing_letter_ignored", "3x", 1200, 7, 400000, 2000},
                      magnification_case{"leading_blank_skipped", " 4", 1200, 7, 300000, 1000},
                      magnification_case{"plus_sign", "+4", 1200, 7, 300000, 1000},
                      magnification_case{"negative_kept", "-2", 1200, 7, -600000, -3000},
                      magnification_case{"larger_than_step", "1201", 1200, 7, 0, 0},
                      magnification_case{"largest_32_bit", "2147483647", 2147483647, 2147483646, 1000, 0},
                      magnification_case{"past_32_bits_saturates", "99999999999", 2147483647, 2147483646, 1000, 0},
                      magnification_case{"past_32_bits_does_not_wrap", "4294967298", 2147483647, 2147483646, 1000, 0},
                      magnification_case{"below_32_bits_saturates", "-99999999999", -2147483647 - 1, -2147483647, 1000,
                                         0}),
    case_name<magnification_case>);

// ---------------------------------------------------------------------------
// File names longer than 255 characters are used in full.

TEST(long_names, infile_and_outfile_held_in_full) {
    scratch_dir dir;
    // Directory levels of 60 characters keep every component legal.
    fs::path in_dir;
    fs::path out_dir;
    // Four levels, a to d for the input and, ten letters on, k to n for the output, so the two
    // trees share no directory. The sum of a char and an int is an int, hence the cast back.
    for (char level = 'a'; level < 'e'; ++level) {
        in_dir /= std::string(60, level);
        out_dir /= std::string(60, static_cast<char>(level + 10));
    }
    // Both trees have to exist before the run: as the missing directory case shows, the program
    // does not create directories for its output.
    fs::create_directories(dir / in_dir.string());
    fs::create_directories(dir / out_dir.string());
    // Four levels of 60 and three separators make 243 characters. The file name gets 299 - 243 =
    // 56, and the separator before it brings the path to 300, while each component stays well
    // below 255.
    const std::string infile = (in_dir / std::string(299 - in_dir.string().size(), 's')).string();
    const std::string outfile = (out_dir / std::string(299 - out_dir.string().size(), 'o')).string();
    // Guards the arithmetic above: if the paths came out short, the test would still pass but
    // prove nothing about long names.
    ASSERT_EQ(infile.size(), 300U);
    ASSERT_EQ(outfile.size(), 300U);
    // The long path is the base, so the files on disk have four more characters for the suffix.
    // The program has to hold those 304 characters too, not just the 300 of the argument.
    write_default_scan(dir.path(), infile);
    auto expected = snapshot(dir.path());

    const run_result result = run_dorvex({infile, outfile}, dir.path());

    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    const std::string mrc = read_file(dir / outfile);
    ASSERT_EQ(mrc.size(), mrc_header_size + 24);
    EXPECT_EQ(mrc.substr(mrc_header_size), mrc_data_bytes(scan_rows()));
    // The output's own bytes are entered, so its header is not judged here; the pixel data was
    // compared just above.
    expected[outfile] = mrc;  // and no file under a cut-off name
    EXPECT_EQ(snapshot(dir.path()), expected);
}

// ---------------------------------------------------------------------------
// An outfile that is the scan's header or image file, under any name, is
// refused before it is truncated.

struct same_file_case {
    std::string name;
    std::function<void(const fs::path&)> make_outfile;  // in a directory holding the scan
    std::string outfile;
};

class same_file_guard : public ::testing::TestWithParam<same_file_case> {};

TEST_P(same_file_guard, refuses_and_leaves_scan_untouched) {
    const same_file_case& c = GetParam();
    scratch_dir dir;
    // The header is lower case, so it is opened by the second spelling tried, while the image is
    // found by the first. The guard has to cover the file actually opened in both situations.
    write_file(dir / "scan.hdr", header_bytes());
    write_file(dir / "scan.IMG", image_of());
    // Made for every case: "sub/../scan.IMG" resolves only if sub exists, and two of the links are
    // placed in it.
    fs::create_directory(dir / "sub");
    c.make_outfile(dir.path());
    // Taken after make_outfile, so that the links belong to the starting state and have to survive
    // the refusal as well.
    const auto before = snapshot(dir.path());

    const run_result result = run_dorvex({"scan", c.outfile}, dir.path());

    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, output_over_input);
    EXPECT_EQ(snapshot(dir.path()), before);
}

// Comparing names would catch the first two rows at most. The others reach the same file by
// another path, a hard link or a symbolic link, so the files themselves have to be compared. A
// symbolic link's target is read from the link's own directory, hence "../scan.IMG" for the one in
// sub.
INSTANTIATE_TEST_SUITE_P(
    cli, same_file_guard,
    ::testing::Values(
        same_file_case{"header_by_name", [](const fs::path&) {}, "scan.hdr"},
        same_file_case{"image_by_name", [](const fs::path&) {}, "scan.IMG"},
        same_file_case{"image_by_other_path", [](const fs::path&) {}, "sub/../scan.IMG"},
        same_file_case{"header_by_hard_link",
                       [](const fs::path& d) { fs::create_hard_link(d / "scan.hdr", d / "sub" / "out.mrc"); },
                       "sub/out.mrc"},
        same_file_case{"image_by_hard_link",
                       [](const fs::path& d) { fs::create_hard_link(d / "scan.IMG", d / "out.mrc"); }, "out.mrc"},
        same_file_case{"header_by_symbolic_link",
                       [](const fs::path& d) { fs::create_symlink("scan.hdr", d / "out.mrc"); }, "out.mrc"},
        same_file_case{"image_by_symbolic_link",
                       [](const fs::path& d) { fs::create_symlink("../scan.IMG", d / "sub" / "out.mrc"); },
                       "sub/out.mrc"}),
    case_name<same_file_case>);

// Only the files the run opened are guarded: a lower-case header passed over
// for the upper-case one is an ordinary output name.
TEST(same_file_guard_scope, unopened_header_is_ordinary_outfile) {
    scratch_dir dir;
    write_default_scan(dir.path());
    // The default scan already has scan.HDR, which wins the look-up, so this second header is not
    // read and may hold anything.
    write_file(dir / "scan.hdr", "passed over");

    const run_result result = run_dorvex({"scan", "scan.hdr"}, dir.path());

    EXPECT_EQ(result.status, 0) << result.err;
    // The size of a full output, so the old text was replaced by a conversion. The two files that
    // were read are then compared with fresh copies of their contents.
    EXPECT_EQ(read_file(dir / "scan.hdr").size(), mrc_header_size + 24);
    EXPECT_EQ(read_file(dir / "scan.HDR"), header_bytes());
    EXPECT_EQ(read_file(dir / "scan.IMG"), image_of());
}

}  // namespace
