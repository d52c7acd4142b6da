#include "index_publication.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

#include "archive_messages.hpp"
#include "fatal_error.hpp"
#include "messages.hpp"
#include "output_file.hpp"

namespace dorvex {
namespace {

// Whether the group shares `directory`: new files there take its group (the
// setgid bit), or the group may write in it (and not everyone, as in /tmp).
bool shared_by_group(const std::string& directory) {
    struct stat status {};
    if (::stat(directory.empty() ? "." : directory.c_str(), &status) != 0) {
        return false;
    }
    return (status.st_mode & S_ISGID) != 0 || ((status.st_mode & S_IWGRP) != 0 && (status.st_mode & S_IWOTH) == 0);
}

// Gives the group what the owner may do with a file of this user (read,
// write), whatever the umask took away: in a directory the group shares, the
// next run may be another member's, and must take the lock and rewrite the
// index.
void share_with_group(int fd) noexcept {
    struct stat status {};
    if (::fstat(fd, &status) != 0 || status.st_uid != ::geteuid()) {
        return;
    }
    const mode_t mode = status.st_mode & 07777;
    const mode_t shared = mode | ((mode & (S_IRUSR | S_IWUSR)) >> 3);
    if (shared != mode) {
        (void)::fchmod(fd, shared);
    }
}

// Writes `text` over the file at `path`, which must be a regular file with
// no other name (a hard link would carry the text elsewhere). False when
// that fails; the file may then be cut short.
bool rewrite_in_place(const std::string& path, const std::string& text) noexcept {
    const int fd = ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    struct stat status {};
    bool written =
        ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_nlink == 1 && ::ftruncate(fd, 0) == 0;
    for (std::size_t done = 0; written && done < text.size();) {
        const ssize_t wrote = ::write(fd, text.data() + done, text.size() - done);
        if (wrote < 0 && errno == EINTR) {
            continue;
        }
        written = wrote > 0;
        done += written ? static_cast<std::size_t>(wrote) : 0;
    }
    written = written && ::fsync(fd) == 0;
    return ::close(fd) == 0 && written;
}

// Whether the file at `path` is another user's.
bool another_users(const std::string& path) noexcept {
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0 && status.st_uid != ::geteuid();
}

}  // namespace

index_lock::index_lock(const std::string& directory) {
    const std::string path = (std::filesystem::path(directory) / ".index.lock").string();
    // A pipe at the name does not block the open; a lock needs only a
    // descriptor, so a lock file this user may only read will do.
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
    if (fd_ < 0 && errno == EACCES) {
        fd_ = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    }
    if (fd_ < 0) {
        const bool refused = errno == EACCES && another_users(path);
        throw fatal_error(
            message_stream::standard_error,
            std::string(messages::index_write_failed) + (refused ? messages::lock_not_shared(path) : std::string()));
    }
    if (shared_by_group(directory)) {
        share_with_group(fd_);
    }
    int locked = 0;
    while ((locked = ::flock(fd_, LOCK_EX)) != 0 && errno == EINTR) {
    }
    if (locked != 0 && errno != ENOLCK && errno != EOPNOTSUPP && errno != ENOSYS) {
        (void)::close(fd_);
        throw fatal_error(message_stream::standard_error, messages::index_write_failed);
    }
}

index_lock::~index_lock() {
    (void)::close(fd_);
}

void publish_index_file(const std::string& path, const std::string& text, std::string_view failure_message) {
    std::optional<output_file> file = output_file::create(path, output_publishing::atomic, false, failure_message);
    if (shared_by_group(std::filesystem::path(path).parent_path().string())) {
        share_with_group(fileno(file->stream()));
    }
    if (std::fwrite(text.data(), 1, text.size(), file->stream()) != text.size() || !file->complete()) {
        throw fatal_error(message_stream::standard_error, failure_message);
    }
    if (file->publish()) {
        return;
    }
    // In a directory with the sticky bit, only a file's owner may replace
    // it: another user's index file is written over instead, still under
    // the index lock, which the group's file allows.
    if ((errno != EPERM && errno != EACCES) || !another_users(path)) {
        throw fatal_error(message_stream::standard_error, failure_message);
    }
    file.reset();
    if (!rewrite_in_place(path, text)) {
        throw fatal_error(message_stream::standard_error,
                          std::string(failure_message) + messages::index_file_not_shared(path));
    }
}

}  // namespace dorvex
