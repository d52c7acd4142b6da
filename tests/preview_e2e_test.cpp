// --preview FILE.png through the built binary: the preview of a raster scan
// in output order, a run that is otherwise unchanged, and the ways a preview
// cannot be written, none of which may cost the MRC file.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "case_table.hpp"
#include "messages.hpp"
#include "png_reader.hpp"
#include "process_runner.hpp"
#include "scan_fixture.hpp"

namespace {

using namespace dorvex::testing;
using namespace dorvex::messages;

// 4 x 3 raster scan; row 1, odd, is stored reversed. Range 1000 to 26500.
const pixel_rows output_rows = {
    {26500, 1000, 1000, 1000},
    {1000, 1000, 1000, 26500},
    {1000, 9500, 18000, 26500},
};

void write_raster_scan(const scratch_dir& dir, std::int32_t lines_done = 3) {
    header_fields fields = scan_fields(4, 3);
    fields.lines_done = lines_done;
    fields.scan_type = 'R';
    write_scan(dir.path(), fields, output_rows);
}

TEST(e2e_preview, shows_raster_scan_in_output_order) {
    scratch_dir dir;
    write_raster_scan(dir);
    const run_result result = run_dorvex({"--preview", "scan.png", "scan", "out.mrc", "2"}, dir.path());
    ASSERT_EQ(result.status, 0) << result.err;
    const grey_image image = read_grey_png(dir / "scan.png");
    ASSERT_EQ(image.width, 4U);
    ASSERT_EQ(image.height, 3U);
    EXPECT_EQ(image.rows[0], (std::vector<unsigned char>{255, 0, 0, 0}));
    EXPECT_EQ(image.rows[1], (std::vector<unsigned char>{0, 0, 0, 255}));
    EXPECT_EQ(image.rows[2], (std::vector<unsigned char>{0, 85, 170, 255}));
}

TEST(e2e_preview, changes_nothing_else) {
    scratch_dir dir;
    write_raster_scan(dir);
    const run_result plain = run_dorvex({"scan", "plain.mrc", "2"}, dir.path());
    const run_result with_preview = run_dorvex({"--preview", "scan.png", "scan", "out.mrc", "2"}, dir.path());
    EXPECT_EQ(plain.status, 0);
    EXPECT_EQ(with_preview.status, plain.status);
    EXPECT_EQ(with_preview.out, plain.out);
    EXPECT_EQ(with_preview.err, plain.err);
    EXPECT_EQ(read_file(dir / "out.mrc"), read_file(dir / "plain.mrc"));
    EXPECT_EQ(read_file(dir / "out.mrc").substr(1024), mrc_data_bytes(output_rows));
}

// Options combine in either order: the MRC2014 file is the one written
// without a preview, and the preview shows the same image.
TEST(e2e_preview, combines_with_mrc2014_in_either_order) {
    scratch_dir dir;
    write_raster_scan(dir);
    const run_result alone = run_dorvex({"--mrc2014", "scan", "alone.mrc"}, dir.path());
    const run_result preview_first = run_dorvex({"--preview", "a.png", "--mrc2014", "scan", "a.mrc"}, dir.path());
    const run_result preview_last = run_dorvex({"--mrc2014", "--preview", "b.png", "scan", "b.mrc"}, dir.path());
    ASSERT_EQ(alone.status, 0) << alone.err;
    for (const run_result* combined : {&preview_first, &preview_last}) {
        EXPECT_EQ(combined->status, 0);
        EXPECT_EQ(combined->out, alone.out);
        EXPECT_EQ(combined->err, alone.err);
    }
    EXPECT_EQ(read_file(dir / "a.mrc"), read_file(dir / "alone.mrc"));
    EXPECT_EQ(read_file(dir / "b.mrc"), read_file(dir / "alone.mrc"));
    const grey_image image = read_grey_png(dir / "b.png");
    ASSERT_EQ(image.height, 3U);
    EXPECT_EQ(image.rows[1], (std::vector<unsigned char>{0, 0, 0, 255}));
    EXPECT_EQ(read_file(dir / "a.png"), read_file(dir / "b.png"));
}

struct unwritable_case {
    const char* name;
    const char* preview;  // relative to the scan's directory
    const char* message;
    friend void PrintTo(const unwritable_case& c, std::ostream* os) { *os << c.preview; }
};

class e2e_preview_unwritable : public ::testing::TestWithParam<unwritable_case> {};

// The conversion has finished and the MRC file is closed when the preview
// fails: it stays complete, byte for byte, and the status says the run failed.
TEST_P(e2e_preview_unwritable, reports_and_keeps_mrc_file) {
    const unwritable_case& c = GetParam();
    scratch_dir dir;
    write_raster_scan(dir);
    std::filesystem::create_directory(dir / "directory.png");
    const run_result plain = run_dorvex({"scan", "plain.mrc"}, dir.path());
    const run_result result = run_dorvex({"--preview", c.preview, "scan", "out.mrc"}, dir.path());
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, c.message);
    EXPECT_EQ(result.out, plain.out);
    EXPECT_EQ(read_file(dir / "out.mrc"), read_file(dir / "plain.mrc"));
}

INSTANTIATE_TEST_SUITE_P(
    paths, e2e_preview_unwritable,
    ::testing::Values(unwritable_case{"missing_directory", "missing/scan.png", "Couldn't write preview file !\n"},
                      unwritable_case{"path_is_directory", "directory.png", "Couldn't write preview file !\n"},
                      unwritable_case{"device_full", "/dev/full", "Couldn't write preview file !\n"}),
    case_name<unwritable_case>);

// A preview over one of the run's own files would destroy it: refused
// before anything is converted, the scan untouched.
class e2e_preview_over_own_file : public ::testing::TestWithParam<const char*> {};

TEST_P(e2e_preview_over_own_file, is_refused) {
    scratch_dir dir;
    write_raster_scan(dir);
    const std::string hdr = read_file(dir / "scan.HDR");
    const std::string img = read_file(dir / "scan.IMG");
    const run_result result = run_dorvex({"--preview", GetParam(), "scan", "out.mrc"}, dir.path());
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "Preview file would overwrite an input or output file !\n");
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(read_file(dir / "scan.HDR"), hdr);
    EXPECT_EQ(read_file(dir / "scan.IMG"), img);
}

INSTANTIATE_TEST_SUITE_P(files, e2e_preview_over_own_file, ::testing::Values("scan.HDR", "scan.IMG", "out.mrc"),
                         [](const auto& tested) {
                             std::string name = tested.param;
                             name[name.find('.')] = '_';
                             return name;
                         });

TEST(e2e_preview, not_written_when_conversion_fails) {
    scratch_dir dir;
    write_raster_scan(dir);
    std::string img = read_file(dir / "scan.IMG");
    write_file(dir / "scan.IMG", img.substr(0, img.size() - 512 - 3));  // ends inside the last row
    const run_result truncated = run_dorvex({"--preview", "scan.png", "scan", "out.mrc"}, dir.path());
    EXPECT_EQ(truncated.status, 1);
    EXPECT_FALSE(std::filesystem::exists(dir / "scan.png"));

    // No row (nothing done) and a header that reaches the device only at
    // the final close, which fails.
    write_raster_scan(dir, 0);
    const run_result unclosed = run_dorvex({"--preview", "scan.png", "scan", "/dev/full"}, dir.path());
    EXPECT_EQ(unclosed.status, 255);
    EXPECT_FALSE(std::filesystem::exists(dir / "scan.png"));
}

TEST(e2e_preview, option_without_file_is_a_usage_error) {
    scratch_dir dir;
    write_raster_scan(dir);
    const run_result result = run_dorvex({"--preview", "scan", "out.mrc"}, dir.path());
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, usage);
}

}  // namespace

// A preview cut short by a full disk (here a file size limit of 1 KiB,
// which the MRC file on /dev/null does not meet) is removed: no cut-off PNG
// is left under its name. A device stays: /dev/full is still there.
TEST(e2e_preview, cut_short_is_removed) {
    scratch_dir dir;
    write_pattern_scan(dir.path(), scan_fields(200, 200));
    const run_result result =
        run_dorvex({"--preview", "scan.png", "scan", "/dev/null"}, dir.path(), file_size_limited());
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "Couldn't write preview file !\n");
    EXPECT_FALSE(std::filesystem::exists(dir / "scan.png"));

    const run_result device = run_dorvex({"--preview", "/dev/full", "scan", "out.mrc"}, dir.path());
    EXPECT_EQ(device.status, 1);
    EXPECT_TRUE(std::filesystem::exists("/dev/full"));
}

// The spectrum, written the same way, is removed the same way.
TEST(e2e_preview, cut_short_spectrum_is_removed) {
    scratch_dir dir;
    write_pattern_scan(dir.path(), scan_fields(200, 200));
    const run_result result =
        run_dorvex({"--spectrum", "ps.png", "scan", "/dev/null"}, dir.path(), file_size_limited());
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "Couldn't write spectrum file !\n");
    EXPECT_FALSE(std::filesystem::exists(dir / "ps.png"));
}

// A scan cut short while the spectrum's worker is on a band of tiles (eight
// tiles across, the scan ending eight rows after the first band): the run
// stops with the message and writes neither picture. (That the worker stops
// before the CTF estimate's sink goes is forced in the unit test
// power_spectrum_owner.)
TEST(e2e_preview, scan_cut_short_under_the_spectrums_worker) {
    scratch_dir dir;
    header_fields fields = scan_fields(4096, 1024);
    fields.scan_type = 'R';
    std::string image = scan_image(fields, pattern_rows(fields.pixels_per_line, fields.lines));
    image.resize(image.size() / static_cast<std::size_t>(fields.lines) * 520);
    write_scan(dir.path(), header_text(fields), image);
    const run_result result = run_dorvex(
        {"--spectrum", "ps.png", "--ctf", "ctf.png", "--voltage", "300", "--cs", "2.7", "scan", "out.mrc", "100000"},
        dir.path());
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, image_eof);
    EXPECT_FALSE(std::filesystem::exists(dir / "ps.png"));
    EXPECT_FALSE(std::filesystem::exists(dir / "ctf.png"));
}
