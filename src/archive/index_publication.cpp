#include "index_publication.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <optional>

#include "fatal_error.hpp"
#include "messages.hpp"
#include "output_file.hpp"

namespace dorvex {

index_lock::index_lock(const std::string& directory) {
    const std::string path = (std::filesystem::path(directory) / ".index.lock").string();
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd_ < 0) {
        throw fatal_error(message_stream::standard_error, messages::index_write_failed);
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
    if (std::fwrite(text.data(), 1, text.size(), file->stream()) != text.size() || !file->complete() ||
        !file->publish()) {
        throw fatal_error(message_stream::standard_error, failure_message);
    }
}

}  // namespace dorvex
