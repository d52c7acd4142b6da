// The files a conversion writes (the MRC file and its products' files), and how
// each comes into being under its final name.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "jobs.hpp"

namespace dorvex {

// Whether two files' status names one file.
inline bool same_file(const struct stat& a, const struct stat& b) noexcept {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// What a file of this status is when it is not a regular file of one name
// ("a directory", "a symbolic link", "a hard link of another file"), for a
// message; empty for a regular file of one name.
inline std::string_view not_a_plain_file(const struct stat& status) noexcept {
    if (S_ISDIR(status.st_mode)) {
        return "a directory";
    }
    if (S_ISLNK(status.st_mode)) {
        return "a symbolic link";
    }
    if (S_ISFIFO(status.st_mode) || S_ISSOCK(status.st_mode)) {
        return "a pipe or socket";
    }
    if (!S_ISREG(status.st_mode)) {
        return "a device";
    }
    if (status.st_nlink != 1) {
        return "a hard link of another file";
    }
    return {};
}

// A time of a file's status in nanoseconds since the epoch (saturated past
// the year 2262).
std::int64_t time_ns(const struct timespec& time) noexcept;

// A file of a scan's set as this run wrote it: taken on its own descriptor
// once it is complete, before it takes its final name, so that it describes
// this run's file whatever another process puts at the name. A record lists
// these (`files`), and a set is whole while each name holds that file.
struct written_file {
    std::string path;  // its final name, as the run names it
    std::uint64_t bytes = 0;
    std::int64_t mtime_ns = 0;
    // Its identity: which file it is, whatever its size and times.
    std::optional<std::uint64_t> device;
    std::optional<std::uint64_t> inode;
    // XXH3 of its bytes as written: a picture's every byte, the MRC file's
    // data area (after its header); and of the MRC file's header.
    std::optional<std::uint64_t> checksum;
    std::optional<std::uint64_t> header_checksum;
};

// A file of that name that could not be described: size 0, time 0.
inline written_file undescribed_file(const std::string& path) {
    written_file file;
    file.path = path;
    return file;
}

// The file as `status` describes it (no checksums).
written_file describe_file(const std::string& path, const struct stat& status);

class output_file {
public:
    // Creates the file, or throws fatal_error(`failure_message`, standard
    // error). An atomic file first waits for any other process writing the
    // same one (standard output is flushed before it waits, and a wait of
    // more than a second is announced there: "waiting for another run
    // converting NAME"); then, with `skip_existing`, nothing is created (and
    // nullopt returned) when the final name exists.
    static std::optional<output_file> create(const std::string& path, output_publishing publishing, bool skip_existing,
                                             std::string_view failure_message);

    output_file(output_file&& other) noexcept;
    output_file& operator=(output_file&&) = delete;
    output_file(const output_file&) = delete;
    output_file& operator=(const output_file&) = delete;
    // Closes the stream if it is still open; an atomic file that was not
    // published is removed.
    ~output_file();

    [[nodiscard]] std::FILE* stream() const noexcept { return stream_; }

    // Collects what is written in a buffer of `bytes` that the file owns (a
    // stream's buffer must outlive the stream), so that many short rows
    // leave in a few large writes. Before anything is written; without the
    // memory, the stream keeps its own smaller buffer.
    void write_behind(std::size_t bytes) noexcept;

    // Finishes writing: in place the file is closed; an atomic file is
    // flushed to the disk and stays open (and locked) until it is published.
    // False when that fails. Either way the file is described first, on its
    // descriptor (written()).
    [[nodiscard]] bool complete() noexcept;

    // The file as complete() found it, under its final name (no checksums);
    // nullopt before, or when it could not be described.
    [[nodiscard]] const std::optional<written_file>& written() const noexcept { return written_; }

    // An atomic file takes its final name, its directory is synced, and it
    // is closed; in place, nothing is left to do. False when that fails.
    [[nodiscard]] bool publish() noexcept;

private:
    output_file(std::FILE* stream, std::string path, std::string temporary, output_publishing publishing) noexcept
        : stream_(stream), path_(std::move(path)), temporary_(std::move(temporary)), publishing_(publishing) {}

    struct buffer_free {
        void operator()(char* buffer) const noexcept;
    };

    std::unique_ptr<char, buffer_free> buffer_;  // the stream's, when write_behind gave it one
    std::FILE* stream_ = nullptr;
    std::string path_;       // the final name
    std::string temporary_;  // what an atomic file is written as
    output_publishing publishing_;
    bool published_ = false;
    std::optional<written_file> written_;
};

// Whether this process has met a file system without locks (and said so,
// once, on standard error: messages::running_unlocked).
bool met_no_locks() noexcept;

namespace messages {

// Said once by a process that finds no file locks where it writes (the
// fallback: each process writes temporary files of its own).
inline constexpr std::string_view running_unlocked =
    "No file locks on this file system: running unlocked (two runs converting one scan at once both convert "
    "it)\n";

}  // namespace messages

// Removes the file at `path` and makes that durable; true when nothing is
// left at the name (nothing was there either).
bool remove_durably(const std::string& path) noexcept;

// Whether another run holds the lock of the temporary name of `path` now
// (is writing that file). Takes nothing, and never waits.
bool being_written(const std::string& path) noexcept;

// Removes what killed runs left at the temporary names of `paths`: each one
// only once its lock is taken without waiting, so that a temporary file
// another run is writing is left alone. For a run that holds the scan's
// lock. Nothing is removed on a file system without locks.
void remove_temporaries(const std::vector<std::string>& paths) noexcept;

// The same for a run that does not hold the scan's lock, the lock of the
// temporary name of `lock_path`: it is taken without waiting, and nothing is
// done while another run holds it; then the lock's own temporary file goes
// too.
void tidy_temporaries(const std::string& lock_path, const std::vector<std::string>& paths) noexcept;

// Asks the system to start writing the stream's file to the disk now, in
// the background, so that the sync that completes an atomic file has less
// left to wait for. Changes nothing the stream holds; a hint that may be
// ignored.
void start_writeback(std::FILE* stream) noexcept;

}  // namespace dorvex
