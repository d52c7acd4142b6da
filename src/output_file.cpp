#include "output_file.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <utility>

#include "fatal_error.hpp"

namespace dorvex {
namespace {

bool same_file(const struct stat& a, const struct stat& b) noexcept {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Whether flock failed because the file system has no locks at all.
bool locks_unsupported(int error) noexcept {
    return error == ENOLCK || error == EOPNOTSUPP || error == ENOSYS;
}

// Opens and locks the temporary file. Another process converting the same
// scan holds the lock until it has renamed the file into place or removed
// it; a file that is no longer at the temporary name once the lock is ours
// was one of those, and the name is opened again. On a file system without
// locks, the file gets a name of this process's own (`temporary` changes).
int open_locked(std::string& temporary) {
    for (;;) {
        const int fd = ::open(temporary.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd < 0) {
            return -1;
        }
        int locked = 0;
        while ((locked = ::flock(fd, LOCK_EX)) != 0 && errno == EINTR) {
        }
        if (locked != 0 && locks_unsupported(errno)) {
            (void)::close(fd);
            temporary += '.';
            temporary += std::to_string(::getpid());
            return ::open(temporary.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
        }
        struct stat opened {};
        struct stat named {};
        if (locked != 0 || ::fstat(fd, &opened) != 0) {
            (void)::close(fd);
            return -1;
        }
        if (::stat(temporary.c_str(), &named) == 0 && same_file(opened, named)) {
            return fd;
        }
        (void)::close(fd);
    }
}

}  // namespace

std::string output_file::temporary_path(const std::string& path) {
    const std::filesystem::path final_path(path);
    std::string name(1, '.');
    name += final_path.filename().string();
    name += ".part";
    return (final_path.parent_path() / name).string();
}

std::optional<output_file> output_file::create(const std::string& path, output_publishing publishing,
                                               bool skip_existing, const char* failure_message) {
    if (publishing == output_publishing::in_place) {
        std::FILE* stream = std::fopen(path.c_str(), "w");
        if (stream == nullptr) {
            throw fatal_error(message_stream::standard_error, failure_message);
        }
        return output_file(stream, path, {}, publishing);
    }

    std::string temporary = temporary_path(path);
    const int fd = open_locked(temporary);
    if (fd < 0) {
        throw fatal_error(message_stream::standard_error, failure_message);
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
    if (publishing_ == output_publishing::in_place) {
        return std::fclose(std::exchange(stream_, nullptr)) == 0;
    }
    return std::fflush(stream_) == 0 && std::ferror(stream_) == 0 && ::fsync(fileno(stream_)) == 0;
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
    // converted again).
    published_ = true;
    // The lock goes with the close.
    return std::fclose(std::exchange(stream_, nullptr)) == 0;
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
