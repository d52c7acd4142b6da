// Runs the built dorvex binary as a child process in a scratch directory and
// captures its exit status, standard output and standard error.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace dorvex::testing {

struct run_result {
    int status = -1;  // exit status, or 128 + signal number
    std::string out;
    std::string err;
    bool timed_out = false;  // killed when run_options::timeout ran out
};

struct run_options {
    // Set in the child's environment (SOURCE_DATE_EPOCH=0 unless given).
    std::vector<std::pair<std::string, std::string>> environment;
    // Remove from the child's environment.
    std::vector<std::string> unset;
    // RLIMIT_AS for the child, in bytes.
    std::optional<unsigned long long> address_space_limit;
    // Run under this program (e.g. valgrind) with these leading arguments.
    std::vector<std::string> wrapper;
    // Send the child's standard output or error to this file (opened for
    // appending, created if missing, never truncated) instead of capturing it.
    std::optional<std::filesystem::path> stdout_file;
    std::optional<std::filesystem::path> stderr_file;
    // Read at most this many bytes of the child's standard output, then
    // close the pipe's read end: a reader that goes away (0: before the
    // child writes anything).
    std::optional<std::size_t> stdout_read_limit;
    // Kill the child (SIGKILL) if it has not ended by then.
    std::optional<std::chrono::milliseconds> timeout;
};

// Writes beyond 1 KiB fail, as on a full disk: the child runs under
// `ulimit -f 1` with SIGXFSZ ignored.
run_options file_size_limited();

// What an earlier output holds, for the runs that must leave it alone.
inline const std::string earlier_output = "earlier output";

// The path of the binary under test.
std::filesystem::path dorvex_binary();

run_result run_dorvex(const std::vector<std::string>& arguments, const std::filesystem::path& directory,
                      const run_options& options = {});

// A fresh temporary directory, removed with everything in it.
class scratch_dir {
public:
    scratch_dir();
    ~scratch_dir();
    scratch_dir(const scratch_dir&) = delete;
    scratch_dir& operator=(const scratch_dir&) = delete;
    [[nodiscard]] const std::filesystem::path& path() const noexcept { return path_; }
    [[nodiscard]] std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

std::string read_file(const std::filesystem::path& file);
void write_file(const std::filesystem::path& file, std::string_view bytes);

// Every entry under `root` by its path relative to it: a regular file by its
// bytes, anything else by what it is (a symbolic link, not followed, with
// its target; a pipe or socket is never opened, so a snapshot cannot block).
std::map<std::string, std::string> snapshot(const std::filesystem::path& root);

}  // namespace dorvex::testing
