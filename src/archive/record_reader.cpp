#include "record_reader.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

namespace dorvex {
namespace {

using json = nlohmann::json;

// Reads what `fd` holds, up to one byte past the limit (a file that grew
// since it was looked at). False when reading fails.
bool read_bounded(int fd, std::size_t expected, std::string& text) {
    text.resize(std::min(expected, record_size_limit) + 1);
    std::size_t done = 0;
    for (;;) {
        if (done == text.size()) {
            if (text.size() > record_size_limit) {
                break;
            }
            text.resize(std::min(2 * text.size(), record_size_limit + 1));
        }
        const ssize_t got = ::read(fd, text.data() + done, text.size() - done);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            return false;
        }
        if (got == 0) {
            break;
        }
        done += static_cast<std::size_t>(got);
    }
    text.resize(done);
    return true;
}

}  // namespace

record_problem parse_record(std::string_view text, json& record) {
    record = nullptr;
    if (text.size() > record_size_limit) {
        return record_problem::too_large;
    }
    // The parser keeps its own stack, so any depth parses without
    // recursion; what lies deeper than the limit is dropped as it comes
    // (nothing of it is built), and the text is then no record.
    bool too_deep = false;
    const json::parser_callback_t within_limit = [&too_deep](int depth, json::parse_event_t event, json& /*parsed*/) {
        // `depth` counts the arrays and objects around the one starting.
        if ((event == json::parse_event_t::object_start || event == json::parse_event_t::array_start) &&
            depth >= record_depth_limit) {
            too_deep = true;
            return false;
        }
        return true;
    };
    json value = json::parse(text.begin(), text.end(), within_limit, false);
    if (value.is_discarded()) {
        return record_problem::not_json;
    }
    if (too_deep) {
        return record_problem::too_deep;
    }
    if (!value.is_object()) {
        return record_problem::not_an_object;
    }
    record = std::move(value);
    return record_problem::none;
}

record_problem read_record(const std::string& path, json& record) {
    record = nullptr;
    // Looked at before it is opened: the open of a pipe waits for a writer,
    // and that of a device may do anything.
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) {
        return errno == ENOENT ? record_problem::missing : record_problem::unreadable;
    }
    if (!S_ISREG(status.st_mode)) {
        return record_problem::not_a_file;
    }
    if (static_cast<std::uintmax_t>(status.st_size) > record_size_limit) {
        return record_problem::too_large;
    }
    // Without waiting, in case something else has taken the name since.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        return errno == ENOENT ? record_problem::missing : record_problem::unreadable;
    }
    std::string text;
    record_problem problem = record_problem::none;
    const bool known = ::fstat(fd, &status) == 0;
    if (known && !S_ISREG(status.st_mode)) {
        problem = record_problem::not_a_file;
    } else if (!known || !read_bounded(fd, static_cast<std::size_t>(status.st_size), text)) {
        problem = record_problem::unreadable;
    }
    (void)::close(fd);
    return problem == record_problem::none ? parse_record(text, record) : problem;
}

}  // namespace dorvex
