#include "output_file.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <thread>
#include <utility>

#include "fatal_error.hpp"
#include "messages.hpp"
#include "reporter.hpp"
#include "scan_names.hpp"
#include "stop_request.hpp"

namespace dorvex {

std::int64_t time_ns(const struct timespec& time) noexcept {
    constexpr std::int64_t per_second = 1'000'000'000;
    constexpr std::int64_t max_seconds = std::numeric_limits<std::int64_t>::max() / per_second - 1;
    // Past the year 2262 nanoseconds no longer fit 64 bits: such a time
    // saturates, and still tells one file from another by its size.
    const std::int64_t seconds = std::clamp<std::int64_t>(time.tv_sec, -max_seconds, max_seconds);
    return seconds * per_second + time.tv_nsec;
}

written_file describe_file(const std::string& path, const struct stat& status) {
    written_file file;
    file.path = path;
    file.bytes = static_cast<std::uint64_t>(status.st_size);
    file.mtime_ns = time_ns(status.st_mtim);
    file.device = static_cast<std::uint64_t>(status.st_dev);
    file.inode = static_cast<std::uint64_t>(status.st_ino);
    return file;
}

namespace {

std::atomic<bool> no_locks_met{false};

// Says once that this process runs without locks.
void say_running_unlocked() noexcept {
    if (!no_locks_met.exchange(true)) {
        note(messages::running_unlocked);
    }
}

// Whether `fd` is the file that `name` names now (a symbolic link at the
// name is another file).
bool named(int fd, const std::string& name) noexcept {
    struct stat opened {};
    struct stat at_name {};
    return ::fstat(fd, &opened) == 0 && ::lstat(name.c_str(), &at_name) == 0 && same_file(opened, at_name);
}

// Whether flock failed because the file system has no locks at all.
bool locks_unsupported(int error) noexcept {
    return error == ENOLCK || error == EOPNOTSUPP || error == ENOSYS;
}

// Opens whatever is at the temporary name, or creates it (`created` says
// which): for writing if allowed, else for reading, which is enough to take
// its lock (a file left by another user). A pipe there does not block the
// open; a symbolic link is not followed. -1 when nothing there can be
// opened.
int open_temporary(const std::string& temporary, bool& created) noexcept {
    created = false;
    for (;;) {
        int fd = ::open(temporary.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
        if (fd >= 0) {
            created = true;
            return fd;
        }
        if (errno != EEXIST) {
            return fd;
        }
        fd = ::open(temporary.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0 && errno == EACCES) {
            fd = ::open(temporary.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        }
        if (fd >= 0 || errno != ENOENT) {
            return fd;
        }
        // Gone between the two opens (a run published or removed it).
    }
}

// Removes the temporary file this process created to take its lock when
// the lock cannot be had at all (no locks here): it was only ever the lock.
void remove_if_created(const std::string& temporary, int fd, bool created) noexcept {
    if (created && named(fd, temporary)) {
        (void)::unlink(temporary.c_str());
    }
}

// Takes the lock on `fd`. When another run holds it, standard output is
// flushed first (the scan's announcement shows), and a wait of more than
// a second says what it waits for. errno is set when it fails. A signal
// asking the run to stop ends the wait: `fd` is closed, and
// stop_requested_error thrown.
bool lock(int fd, const std::string& path) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
        return true;
    }
    if (errno != EWOULDBLOCK) {
        return false;
    }
    flush_said();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            return true;
        }
        if (errno != EWOULDBLOCK) {
            return false;
        }
    }
    say(messages::waiting_for_lock(std::filesystem::path(path).stem().string()));
    flush_said();
    // Looked at again and again rather than waited for in one call: a
    // signal asking the run to stop ends the wait (the call would be
    // restarted after it).
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            return true;
        }
        if (errno != EWOULDBLOCK) {
            return false;
        }
        if (const int signal = stop_signal(); signal != 0) {
            (void)::close(fd);
            throw stop_requested_error{signal};
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

// Whether a locked temporary file may be written: a regular file of this
// user, opened for writing, with no other name that its truncation would
// reach.
bool ours(int fd) noexcept {
    struct stat status {};
    const int flags = ::fcntl(fd, F_GETFL);
    return ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_nlink == 1 &&
           status.st_uid == ::geteuid() && flags >= 0 && (flags & O_ACCMODE) == O_RDWR;
}

// Opens and locks the temporary file, and returns a file this run may
// write. Another process converting the same scan holds the lock until it
// has renamed the file into place or removed it; a file that is no longer
// at the temporary name once the lock is ours was one of those, and the
// name is opened again. What a killed run left is ours to reuse if it is a
// plain file of this user with no other name; anything else there (a hard
// link to another file, another user's file, a symbolic link, a pipe) is
// removed, never written, and a new file created that no one else has
// opened. On a file system without locks, the file gets a name of this
// process's own (`temporary` changes).
int open_locked(std::string& temporary, const std::string& path) {
    for (;;) {
        bool created = false;
        const int fd = open_temporary(temporary, created);
        if (fd < 0) {
            // Nothing there can be opened (a symbolic link, a socket, a
            // file that is not readable): not ours, and removed.
            if ((errno != ELOOP && errno != ENXIO && errno != EACCES) || ::unlink(temporary.c_str()) != 0) {
                return -1;
            }
            continue;
        }
        if (!lock(fd, path)) {
            const int error = errno;
            if (locks_unsupported(error)) {
                remove_if_created(temporary, fd, created);
            }
            (void)::close(fd);
            if (!locks_unsupported(error)) {
                return -1;
            }
            say_running_unlocked();
            temporary = process_temporary_path(path, ::getpid());
            // A name this process's number may share with what an earlier
            // process left.
            if (::unlink(temporary.c_str()) != 0 && errno != ENOENT) {
                return -1;
            }
            return ::open(temporary.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        }
        if (!named(fd, temporary)) {
            (void)::close(fd);
            continue;
        }
        if (ours(fd)) {
            // Opened without blocking in case it was a pipe; it is a file.
            const int flags = ::fcntl(fd, F_GETFL);
            if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
                (void)::close(fd);
                return -1;
            }
            return fd;
        }
        // Removed while locked, so that a process waiting for the lock
        // sees the name go and starts afresh.
        if (::unlink(temporary.c_str()) != 0) {
            (void)::close(fd);
            return -1;
        }
        const int fresh = ::open(temporary.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        const int error = errno;
        (void)::close(fd);
        if (fresh < 0) {
            if (error == EEXIST) {
                continue;  // another run made it first: its lock decides
            }
            return -1;
        }
        // Another run may have opened the new name already: whoever locks
        // it first has it.
        if (::flock(fresh, LOCK_EX | LOCK_NB) != 0 || !named(fresh, temporary)) {
            (void)::close(fresh);
            continue;
        }
        return fresh;
    }
}

// What the failure to create `temporary` says besides its message when
// another user's file is there in a sticky directory, where only its owner
// (or the directory's) may remove it: whose it is. Empty otherwise.
std::string held_by_another_user(const std::string& temporary) {
    struct stat file {};
    struct stat directory {};
    const std::string parent = std::filesystem::path(temporary).parent_path().string();
    if (::lstat(temporary.c_str(), &file) != 0 || file.st_uid == ::geteuid() ||
        ::stat(parent.empty() ? "." : parent.c_str(), &directory) != 0 || (directory.st_mode & S_ISVTX) == 0) {
        return {};
    }
    std::string owner = "uid " + std::to_string(file.st_uid);
    std::vector<char> buffer(16384);
    struct passwd entry {};
    struct passwd* found = nullptr;
    if (::getpwuid_r(file.st_uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
        owner = found->pw_name;
    }
    return messages::left_by_another_user(temporary, owner);
}

// Makes a rename in the directory of `path` durable. A file system that
// cannot sync a directory says EINVAL, and has nothing to make durable.
bool sync_directory(const std::string& path) noexcept {
    const std::filesystem::path parent = std::filesystem::path(path).parent_path();
    const int fd = ::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    const bool synced = ::fsync(fd) == 0 || errno == EINVAL;
    (void)::close(fd);
    return synced;
}

}  // namespace

std::optional<output_file> output_file::create(const std::string& path, output_publishing publishing,
                                               bool skip_existing, std::string_view failure_message) {
    if (publishing == output_publishing::in_place) {
        std::FILE* stream = std::fopen(path.c_str(), "w");
        if (stream == nullptr) {
            throw fatal_error(message_stream::standard_error, failure_message);
        }
        return output_file(stream, path, {}, publishing);
    }

    std::string temporary = temporary_path(path);
    const int fd = open_locked(temporary, path);
    if (fd < 0) {
        throw fatal_error(message_stream::standard_error,
                          std::string(failure_message) + held_by_another_user(temporary));
    }
    if (skip_existing && ::access(path.c_str(), F_OK) == 0) {
        // Done by another run while this one waited for the lock.
        (void)::unlink(temporary.c_str());
        (void)::close(fd);
        return std::nullopt;
    }
    // What a killed run left is replaced.
    std::FILE* stream = ::ftruncate(fd, 0) == 0 ? ::fdopen(fd, "w") : nullptr;
    if (stream == nullptr) {
        (void)::unlink(temporary.c_str());
        (void)::close(fd);
        throw fatal_error(message_stream::standard_error, failure_message);
    }
    return output_file(stream, path, temporary, publishing);
}

output_file::output_file(output_file&& other) noexcept
    : buffer_(std::move(other.buffer_)),
      stream_(std::exchange(other.stream_, nullptr)),
      path_(std::move(other.path_)),
      temporary_(std::move(other.temporary_)),
      publishing_(other.publishing_),
      published_(other.published_) {}

void output_file::buffer_free::operator()(char* buffer) const noexcept {
    std::free(buffer);
}

void output_file::write_behind(std::size_t bytes) noexcept {
    buffer_.reset(static_cast<char*>(std::malloc(bytes)));
    if (buffer_) {
        (void)std::setvbuf(stream_, buffer_.get(), _IOFBF, bytes);
    }
}

output_file::~output_file() {
    if (stream_ == nullptr) {
        return;
    }
    if (publishing_ == output_publishing::atomic && !published_) {
        // Removed while still locked, so that a process waiting for the
        // lock sees the name go and starts afresh.
        (void)::unlink(temporary_.c_str());
    }
    (void)std::fclose(stream_);
}

bool output_file::complete() noexcept {
    // The description needs every byte written; a failed flush is a failed
    // close, as the close itself would have said.
    const bool pushed = std::fflush(stream_) == 0;
    const bool flushed = pushed && std::ferror(stream_) == 0;
    const bool synced = publishing_ == output_publishing::in_place || (flushed && ::fsync(fileno(stream_)) == 0);
    struct stat status {};
    written_.reset();
    if (flushed && ::fstat(fileno(stream_), &status) == 0) {
        try {
            written_ = describe_file(path_, status);
        } catch (...) {  // std::bad_alloc of the name: no description
            written_.reset();
        }
    }
    if (publishing_ == output_publishing::in_place) {
        return std::fclose(std::exchange(stream_, nullptr)) == 0 && pushed;
    }
    return flushed && synced;
}

bool output_file::publish() noexcept {
    if (publishing_ == output_publishing::in_place) {
        return true;
    }
    if (std::rename(temporary_.c_str(), path_.c_str()) != 0) {
        return false;
    }
    // The data reached the disk before the name: after a crash the final
    // name holds the whole file or is not there at all (and the scan is
    // converted again). The directory is synced while the lock is held, so
    // that a run that finds the name after waiting finds a durable one.
    published_ = true;
    const bool synced = sync_directory(path_);
    // The lock goes with the close.
    return std::fclose(std::exchange(stream_, nullptr)) == 0 && synced;
}

bool remove_durably(const std::string& path) noexcept {
    if (::unlink(path.c_str()) != 0) {
        return errno == ENOENT;
    }
    return sync_directory(path);
}

bool being_written(const std::string& path) noexcept {
    const int fd = ::open(temporary_path(path).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    const bool locked = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    (void)::close(fd);
    return locked;
}

void remove_temporaries(const std::vector<std::string>& paths) noexcept {
    for (const std::string& path : paths) {
        const std::string temporary = temporary_path(path);
        const int fd = ::open(temporary.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            if (errno == ELOOP) {
                (void)::unlink(temporary.c_str());  // a symbolic link: no run writes it
            }
            continue;
        }
        // Removed while locked, so that a run waiting for the lock sees the
        // name go and starts afresh.
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && named(fd, temporary)) {
            (void)::unlink(temporary.c_str());
        }
        (void)::close(fd);
    }
}

void tidy_temporaries(const std::string& lock_path, const std::vector<std::string>& paths) noexcept {
    const std::string temporary = temporary_path(lock_path);
    bool created = false;
    const int fd = open_temporary(temporary, created);
    if (fd < 0) {
        return;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
        if (named(fd, temporary)) {
            remove_temporaries(paths);
            (void)::unlink(temporary.c_str());
        }
    } else if (locks_unsupported(errno)) {
        say_running_unlocked();
        remove_if_created(temporary, fd, created);
    }
    (void)::close(fd);
}

bool met_no_locks() noexcept {
    return no_locks_met.load();
}

void start_writeback(std::FILE* stream) noexcept {
#if defined(__linux__)
    // Every dirty page of the file not yet on its way to the disk.
    (void)::sync_file_range(fileno(stream), 0, 0, SYNC_FILE_RANGE_WRITE);
#else
    (void)stream;
#endif
}

}  // namespace dorvex
