// Where a run may write, and what it leaves when it may not: the output or
// the preview naming the program's own standard output or error, an input,
// each other, a pipe or a socket is refused before anything is created or
// truncated. Also the exit status when the help cannot be written, and a
// conversion whose progress reader goes away. Each case checks the exit
// status, both streams and every entry of the directory afterwards.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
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
using namespace std::chrono_literals;

// Long enough for any of these runs; a run that blocks opening a pipe is
// killed then and fails its case instead of stalling the suite.
constexpr auto hang_limit = 10s;

void make_fifo(const fs::path& path) {
    if (mkfifo(path.c_str(), 0644) != 0) {
        throw std::runtime_error("mkfifo failed");
    }
}

// A bound unix socket left at `path` (closing the descriptor keeps the name).
void make_socket(const fs::path& path) {
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string name = path.string();
    if (fd < 0 || name.size() >= sizeof address.sun_path) {
        throw std::runtime_error("socket failed");
    }
    std::memcpy(address.sun_path, name.c_str(), name.size() + 1);
    const int bound = bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    close(fd);
    if (bound != 0) {
        throw std::runtime_error("bind failed");
    }
}

// The 3 x 4 scan "scan", a header without its image ("lonely"), an earlier
// output and preview, a FIFO and a socket.
void write_setting(const fs::path& dir) {
    header_fields fields;
    fields.record_length = 8;  // small files, short failure reports
    write_pattern_scan(dir, fields);
    write_file(dir / "lonely.HDR", header_text(fields));
    write_file(dir / "keep.mrc", earlier_output);
    write_file(dir / "keep.png", "earlier preview");
    make_fifo(dir / "fifo");
    make_socket(dir / "socket");
}

// ---------------------------------------------------------------------------
// Refused runs: exit status 1, one message on standard error, nothing on
// standard output, and no file created, truncated or written.

struct refusal_case {
    std::string name;
    std::vector<std::string> arguments;
    std::string_view err;                             // on the captured standard error
    std::optional<std::string> stdout_to;             // the child's standard output goes to this file
    std::optional<std::string> stderr_to;             // likewise its standard error
    std::map<std::string, std::string> changed = {};  // entries expected to differ afterwards
};

class refused_target : public ::testing::TestWithParam<refusal_case> {};

TEST_P(refused_target, leaves_every_file_as_it_was) {
    const refusal_case& c = GetParam();
    scratch_dir dir;
    write_setting(dir.path());
    auto expected = snapshot(dir.path());
    for (const auto& [name, contents] : c.changed) {
        expected[name] = contents;
    }

    run_options options;
    options.stdout_file = c.stdout_to;
    options.stderr_file = c.stderr_to;
    options.timeout = hang_limit;
    const run_result result = run_dorvex(c.arguments, dir.path(), options);

    EXPECT_FALSE(result.timed_out) << "blocked until killed";
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, c.err);
    EXPECT_EQ(snapshot(dir.path()), expected);
}

INSTANTIATE_TEST_SUITE_P(
    run, refused_target,
    ::testing::Values(
        // The output is where the program's own messages go.
        refusal_case{"output_is_standard_output", {"scan", "keep.mrc"}, output_over_stream, "keep.mrc", {}},
        refusal_case{"output_dev_stdout_to_a_file", {"scan", "/dev/stdout"}, output_over_stream, "keep.mrc", {}},
        refusal_case{"output_is_standard_error",
                     {"scan", "keep.mrc"},
                     "",
                     {},
                     "keep.mrc",
                     {{"keep.mrc", std::string(earlier_output) + std::string(output_over_stream)}}},
        refusal_case{"output_dev_stderr_to_a_file",
                     {"scan", "/dev/stderr"},
                     "",
                     {},
                     "log.txt",
                     {{"log.txt", std::string(output_over_stream)}}},
        refusal_case{"preview_is_standard_output",
                     {"--preview", "keep.png", "scan", "new.mrc"},
                     "Preview file would overwrite standard output or error !\n",
                     "keep.png",
                     {}},
        refusal_case{"preview_dev_stdout_to_a_file",
                     {"--preview", "/dev/stdout", "scan", "keep.mrc"},
                     "Preview file would overwrite standard output or error !\n",
                     "log.txt",
                     {},
                     {{"log.txt", ""}}},
        // A refused preview leaves the existing output alone.
        refusal_case{"preview_is_the_header",
                     {"--preview", "scan.HDR", "scan", "keep.mrc"},
                     "Preview file would overwrite an input or output file !\n",
                     {},
                     {}},
        refusal_case{"preview_is_the_image",
                     {"--preview", "scan.IMG", "scan", "keep.mrc"},
                     "Preview file would overwrite an input or output file !\n",
                     {},
                     {}},
        refusal_case{"preview_is_the_output",
                     {"--preview", "keep.mrc", "scan", "keep.mrc"},
                     "Preview file would overwrite an input or output file !\n",
                     {},
                     {}},
        refusal_case{"preview_is_the_output_by_another_name",
                     {"--preview", "./keep.mrc", "scan", "keep.mrc"},
                     "Preview file would overwrite an input or output file !\n",
                     {},
                     {}},
        refusal_case{"preview_is_the_new_output",
                     {"--preview", "new.mrc", "scan", "new.mrc"},
                     "Preview file would overwrite an input or output file !\n",
                     {},
                     {}},
        // Every other refusal likewise.
        refusal_case{"missing_header", {"--preview", "keep.png", "nosuch", "keep.mrc"}, no_header, {}, {}},
        refusal_case{"missing_image", {"lonely", "keep.mrc"}, no_image, {}, {}},
        refusal_case{"output_is_the_image", {"--preview", "keep.png", "scan", "scan.IMG"}, output_over_input, {}, {}},
        refusal_case{"output_is_the_header", {"scan", "scan.HDR"}, output_over_input, {}, {}},
        // A pipe or socket would block the open or could not take the header.
        refusal_case{"output_is_a_fifo", {"scan", "fifo"}, output_is_pipe, {}, {}},
        refusal_case{"output_is_a_socket", {"scan", "socket"}, output_is_pipe, {}, {}},
        refusal_case{"preview_is_a_fifo",
                     {"--preview", "fifo", "scan", "keep.mrc"},
                     "Preview file cannot be a pipe !\n",
                     {},
                     {}},
        refusal_case{"preview_is_a_socket",
                     {"--preview", "socket", "scan", "keep.mrc"},
                     "Preview file cannot be a pipe !\n",
                     {},
                     {}},
        // The power spectrum: the preview's refusals, and the preview too.
        refusal_case{"spectrum_is_standard_output",
                     {"--spectrum", "keep.png", "scan", "new.mrc"},
                     "Spectrum file would overwrite standard output or error !\n",
                     "keep.png",
                     {}},
        refusal_case{"spectrum_dev_stderr_to_a_file",
                     {"--spectrum", "/dev/stderr", "scan", "keep.mrc"},
                     "",
                     {},
                     "log.txt",
                     {{"log.txt", std::string("Spectrum file would overwrite standard output or error !\n")}}},
        refusal_case{"spectrum_is_the_header",
                     {"--spectrum", "scan.HDR", "scan", "keep.mrc"},
                     "Spectrum file would overwrite an input or output file !\n",
                     {},
                     {}},
        refusal_case{"spectrum_is_the_image",
                     {"--spectrum", "scan.IMG", "scan", "keep.mrc"},
                     "Spectrum file would overwrite an input or output file !\n",
                     {},
                     {}},
        refusal_case{"spectrum_is_the_output",
                     {"--spectrum", "keep.mrc", "scan", "keep.mrc"},
                     "Spectrum file would overwrite an input or output file !\n",
                     {},
                     {}},
        refusal_case{"spectrum_is_the_new_output",
                     {"--spectrum", "./new.mrc", "scan", "new.mrc"},
                     "Spectrum file would overwrite an input or output file !\n",
                     {},
                     {}},
        refusal_case{"spectrum_is_the_preview",
                     {"--preview", "keep.png", "--spectrum", "keep.png", "scan", "keep.mrc"},
                     "Spectrum file would overwrite an input or output file !\n",
                     {},
                     {}},
        refusal_case{"spectrum_is_the_new_preview",
                     {"--preview", "new.png", "--spectrum", "./new.png", "scan", "keep.mrc"},
                     "Spectrum file would overwrite an input or output file !\n",
                     {},
                     {}},
        refusal_case{"spectrum_is_the_record",
                     {"--record", "keep.json", "--spectrum", "keep.json", "scan", "keep.mrc"},
                     "Spectrum file would overwrite an input or output file !\n",
                     {},
                     {}},
        refusal_case{"spectrum_is_a_fifo",
                     {"--spectrum", "fifo", "scan", "keep.mrc"},
                     "Spectrum file cannot be a pipe !\n",
                     {},
                     {}},
        refusal_case{"spectrum_is_a_socket",
                     {"--spectrum", "socket", "scan", "keep.mrc"},
                     "Spectrum file cannot be a pipe !\n",
                     {},
                     {}}),
    case_name<refusal_case>);

// /dev/null is a device, not a stream of the program's: a conversion into
// it runs to the end.
TEST(run_targets, dev_null_takes_the_output_and_the_preview) {
    for (const std::vector<std::string>& arguments : {std::vector<std::string>{"scan", "/dev/null"},
                                                      {"--mrc2014", "scan", "/dev/null"},
                                                      {"--preview", "/dev/null", "scan", "new.mrc"}}) {
        SCOPED_TRACE(arguments.front());
        scratch_dir dir;
        write_setting(dir.path());
        auto expected = snapshot(dir.path());

        run_options options;
        options.timeout = hang_limit;
        const run_result result = run_dorvex(arguments, dir.path(), options);

        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.out.substr(0, expected_summary(header_fields{}).size()), expected_summary(header_fields{}));
        auto after = snapshot(dir.path());
        if (arguments.back() == "new.mrc") {
            EXPECT_EQ(after.count("new.mrc"), 1U);
            after.erase("new.mrc");
        }
        EXPECT_EQ(after, expected);
    }
}

// A working directory removed under the run: a relative record cannot be
// written there, which the run says like any failed write; it never aborts.
TEST(run_targets, removed_working_directory_fails_the_record_cleanly) {
    scratch_dir dir;
    write_setting(dir.path());
    std::filesystem::create_directory(dir / "gone");
    run_options options;
    options.timeout = hang_limit;
    options.wrapper = {"/bin/sh", "-c", R"(cd gone && rmdir ../gone && exec "$0" "$@")"};
    const run_result result =
        run_dorvex({"--record", "r.json", "--preview", "p.png", (dir / "scan").string(), (dir / "new.mrc").string()},
                   dir.path(), options);
    EXPECT_EQ(result.status, 1) << result.err;
    EXPECT_EQ(result.err, "Couldn't write preview file !\n");
}

// ---------------------------------------------------------------------------
// Help and version that never reached their reader are not a success.

struct full_disk_case {
    std::string name;
    std::vector<std::string> arguments;
};

class text_to_full_disk : public ::testing::TestWithParam<full_disk_case> {};

TEST_P(text_to_full_disk, exits_with_status_1) {
    scratch_dir dir;
    run_options options;
    options.stdout_file = "/dev/full";
    options.timeout = hang_limit;
    const run_result result = run_dorvex(GetParam().arguments, dir.path(), options);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "");
}

INSTANTIATE_TEST_SUITE_P(run, text_to_full_disk,
                         ::testing::Values(full_disk_case{"help", {"--help"}}, full_disk_case{"help_short", {"-h"}},
                                           full_disk_case{"version", {"--version"}}),
                         case_name<full_disk_case>);

// ---------------------------------------------------------------------------
// A reader of the progress that goes away (a closed pipe) costs the
// conversion nothing: no death by SIGPIPE, the status is the conversion's,
// and the MRC file is complete and exact.

struct reader_case {
    std::string name;
    std::size_t bytes_read;  // of standard output, before the reader closes it
};

class progress_reader_gone : public ::testing::TestWithParam<reader_case> {};

TEST_P(progress_reader_gone, conversion_completes) {
    // 3000 rows: a progress write and a flush each, long after the reader left.
    header_fields fields;
    fields.pixels_per_line = 8;
    fields.lines = 3000;
    fields.lines_done = 3000;
    fields.scan_type = 'R';
    const pixel_rows rows = pattern_rows(fields.pixels_per_line, fields.lines, 7);
    scratch_dir dir;
    write_scan(dir.path(), fields, rows);

    run_options options;
    options.stdout_read_limit = GetParam().bytes_read;
    options.timeout = hang_limit;
    const run_result result = run_dorvex({"scan", "out.mrc"}, dir.path(), options);

    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.out, expected_summary(fields).substr(0, GetParam().bytes_read));
    EXPECT_TRUE(read_file(dir / "out.mrc") == expected_mrc_file(classic_header(fields, rows, fields.lines), rows))
        << "out.mrc differs";
}

INSTANTIATE_TEST_SUITE_P(run, progress_reader_gone,
                         ::testing::Values(reader_case{"before_the_first_write", 0},
                                           reader_case{"after_100_bytes", 100}),
                         case_name<reader_case>);

}  // namespace
