// Faults of the file system and of memory, end to end: each run must end
// with the program's own message on its own stream and exit status 1, and
// leave on disk exactly what the failing phase leaves.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "case_table.hpp"
#include "messages.hpp"
#include "process_runner.hpp"
#include "scan_fixture.hpp"

using namespace dorvex::testing;
using namespace dorvex::messages;
namespace fs = std::filesystem;

namespace {

// Cases are reported by name (case_table.hpp).
using dorvex::testing::PrintTo;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool address_sanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool address_sanitizer = true;
#else
constexpr bool address_sanitizer = false;
#endif
#else
constexpr bool address_sanitizer = false;
#endif

constexpr const char* progress_row0 = " % converted:  0\r";

// A small valid scan pair in `dir`: scan.HDR and scan.IMG.
struct small_scan {
    header_fields fields;
    pixel_rows rows;
    std::string hdr;
    std::string img;

    explicit small_scan(const scratch_dir& dir, std::int32_t ny = 3) : fields(scan_fields(3, ny)) {
        rows = pattern_rows(fields.pixels_per_line, ny);
        hdr = header_text(fields);
        img = scan_image(fields, rows);
        write_scan(dir.path(), hdr, img);
    }

    void expect_untouched(const scratch_dir& dir) const {
        EXPECT_EQ(read_file(dir / "scan.HDR"), hdr);
        EXPECT_EQ(read_file(dir / "scan.IMG"), img);
    }
};

}  // namespace

// /dev/full takes seeks and fills the stream's buffer without complaint; it
// fails only when bytes are written to it. A one-row scan's row (6 bytes)
// stays in the buffer through the row loop (the flush before each read comes
// before that row is written), so the first write to the device is the
// flush made by positioning at the header: the header write fails although
// every row "was written". The final close never runs.
TEST(fault_injection, full_disk_fails_at_header_write) {
    scratch_dir dir;
    const small_scan scan(dir, 1);
    const run_result result = run_dorvex({"scan", "/dev/full"}, dir.path());
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, header_write_error);
    EXPECT_TRUE(result.out.ends_with(std::string(progress_row0) + "\n")) << result.out;
    scan.expect_untouched(dir);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator{}), 2);
}

struct output_case {
    const char* name;
    const char* outfile;
    std::function<void(const scratch_dir&)> prepare;
};

class uncreatable_output : public ::testing::TestWithParam<output_case> {};

// The output cannot be opened: nothing is read, nothing printed on standard
// output, and whatever stands in the way is left as it was.
TEST_P(uncreatable_output, refused_before_reading) {
    scratch_dir dir;
    const small_scan scan(dir);
    GetParam().prepare(dir);
    const run_result result = run_dorvex({"scan", GetParam().outfile}, dir.path());
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, no_output);
    scan.expect_untouched(dir);
    if (fs::is_regular_file(dir / "plain")) {
        EXPECT_EQ(read_file(dir / "plain"), "not a directory\n");
    }
    if (fs::is_directory(dir / "out.mrc")) {
        EXPECT_TRUE(fs::is_empty(dir / "out.mrc"));
    }
}

INSTANTIATE_TEST_SUITE_P(
    fault_injection, uncreatable_output,
    ::testing::Values(output_case{"path_under_regular_file", "plain/out.mrc",
                                  [](const scratch_dir& dir) { write_file(dir / "plain", "not a directory\n"); }},
                      output_case{"path_is_directory", "out.mrc",
                                  [](const scratch_dir& dir) { fs::create_directory(dir / "out.mrc"); }}),
    case_name<output_case>);

struct unreadable_input_case {
    const char* name;
    std::function<void(const scratch_dir&)> prepare;  // over a valid scan pair
    std::string_view stdout_end;                      // what standard output ends with
    std::string_view err;
};

class unreadable_input : public ::testing::TestWithParam<unreadable_input_case> {};

// Opening a directory for reading succeeds; the first read from it fails.
// A header that reads as nothing has no lines and fails the first check; an
// image that cannot be read fails at row 0. Either way the output file has
// been created and holds nothing.
TEST_P(unreadable_input, ends_with_message_and_empty_output) {
    scratch_dir dir;
    const small_scan scan(dir);
    GetParam().prepare(dir);
    const run_result result = run_dorvex({"scan", "out.mrc"}, dir.path());
    EXPECT_EQ(result.status, 1);
    EXPECT_TRUE(result.out.ends_with(GetParam().stdout_end)) << result.out;
    EXPECT_EQ(result.err, GetParam().err);
    ASSERT_TRUE(fs::is_regular_file(dir / "out.mrc"));
    EXPECT_EQ(fs::file_size(dir / "out.mrc"), 0U);
}

const std::string_view zero_lines = no_pixels;

INSTANTIATE_TEST_SUITE_P(fault_injection, unreadable_input,
                         ::testing::Values(unreadable_input_case{"image_is_directory",
                                                                 [](const scratch_dir& dir) {
                                                                     fs::remove(dir / "scan.IMG");
                                                                     fs::create_directory(dir / "scan.IMG");
                                                                 },
                                                                 progress_row0, image_read_error},
                                           unreadable_input_case{"header_is_directory",
                                                                 [](const scratch_dir& dir) {
                                                                     fs::remove(dir / "scan.HDR");
                                                                     fs::create_directory(dir / "scan.HDR");
                                                                 },
                                                                 zero_lines, ""},
                                           unreadable_input_case{
                                               "header_is_empty",
                                               [](const scratch_dir& dir) { write_file(dir / "scan.HDR", ""); },
                                               zero_lines, ""}),
                         case_name<unreadable_input_case>);

// A header file whose row needs about 1 GiB, under a 256 MiB address space:
// the first buffer cannot be had. The summary has been printed, no row is
// read, and the output file stays empty.
TEST(fault_injection, allocation_failure_under_limited_address_space) {
    if (address_sanitizer) {
        GTEST_SKIP() << "the address sanitizer reserves far more address space than any limit this test sets";
    }
    scratch_dir dir;
    const header_fields fields = scan_fields(500'000'000, 2);  // 1e9 bytes per row
    write_scan(dir.path(), header_text(fields), "");
    run_options options;
    options.address_space_limit = 256ULL << 20U;
    const run_result result = run_dorvex({"scan", "out.mrc"}, dir.path(), options);
    EXPECT_EQ(result.status, 1);
    EXPECT_TRUE(result.out.starts_with("# of lines, # of pixels/line .... : 2, 500000000\n")) << result.out;
    EXPECT_TRUE(result.out.ends_with("\n" + std::string(no_memory))) << result.out;
    EXPECT_EQ(result.err, "");
    ASSERT_TRUE(fs::is_regular_file(dir / "out.mrc"));
    EXPECT_EQ(fs::file_size(dir / "out.mrc"), 0U);
}

// A header that claims rows of 200 million pixels (400 MB each) over an
// empty image: every form of the run reads the first row before it takes
// the buffers the options need beyond it, so each fails at that row, as
// the default conversion does, within the address space the default
// conversion needs (the stream's buffer and the record buffer, a row each).
class oversized_rows_over_empty_image : public ::testing::TestWithParam<const char*> {};

TEST_P(oversized_rows_over_empty_image, end_of_image_before_large_buffers) {
    if (address_sanitizer) {
        GTEST_SKIP() << "the address sanitizer reserves far more address space than any limit this test sets";
    }
    scratch_dir dir;
    const header_fields fields = scan_fields(200'000'000, 4);
    write_scan(dir.path(), header_text(fields), "");
    std::vector<std::string> arguments;
    std::istringstream words(GetParam());
    for (std::string word; words >> word;) {
        arguments.push_back(word);
    }
    arguments.insert(arguments.end(), {"scan", "out.mrc"});
    run_options options;
    options.address_space_limit = 1024ULL << 20U;
    const run_result result = run_dorvex(arguments, dir.path(), options);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, image_eof);
    EXPECT_TRUE(result.out.ends_with(progress_row0)) << result.out;
}

INSTANTIATE_TEST_SUITE_P(fault_injection, oversized_rows_over_empty_image,
                         ::testing::Values("", "--mrc2014 --float", "--preview scan.png", "--mrc2014 --bin 2",
                                           "--mrc2014 --float --bin 3 --preview scan.png"),
                         [](const auto& tested) {
                             std::string name = tested.param;
                             name.erase(std::remove(name.begin(), name.end(), '-'), name.end());
                             std::replace_if(
                                 name.begin(), name.end(), [](char c) { return c == ' ' || c == '.'; }, '_');
                             return name.empty() ? std::string("default") : name;
                         });
