// Fuzz target: arbitrary bytes as a record (DIR/NAME.json, which anyone who
// may write DIR may have written) and as a list of scans (--files-from),
// from memory and through a file.
//
// Beyond "no crash, no out-of-bounds access, no hang":
// - the record reader takes only an object nested at most
//   record_depth_limit deep; what it takes, written out and read again, is
//   the same record; reading the bytes from a file gives what reading them
//   from memory gives, and so do the resume's and the index's readings of it;
// - a list splits into words that are not empty and hold no separator, in
//   the list's order with only separators and carriage returns between; reading the list from a file gives the same
//   words, or, one a line, the refusal of a NUL byte.

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "archive_records.hpp"
#include "fatal_error.hpp"
#include "memory_stream.hpp"
#include "messages.hpp"
#include "record_reader.hpp"
#include "scan_list.hpp"
#include "scan_record.hpp"

using dorvex::fuzzing::require;

namespace {

using json = nlohmann::json;

// The input as a file: one in memory, rewritten for each input, and its
// name through /proc.
int input_fd = -1;
std::string input_path;

void write_input(std::string_view bytes) {
    require(::ftruncate(input_fd, 0) == 0);
    require(::pwrite(input_fd, bytes.data(), bytes.size(), 0) == static_cast<ssize_t>(bytes.size()));
}

// How deep arrays and objects lie within one another, the value itself the
// first; walked with a stack of its own, never by recursion.
int depth_of(const json& value) {
    int deepest = 0;
    std::vector<std::pair<const json*, int>> pending{{&value, 1}};
    while (!pending.empty()) {
        const auto [next, depth] = pending.back();
        pending.pop_back();
        if (!next->is_structured()) {
            continue;
        }
        deepest = std::max(deepest, depth);
        for (const json& element : *next) {
            pending.emplace_back(&element, depth + 1);
        }
    }
    return deepest;
}

void check_record(std::string_view bytes) {
    json record;
    const dorvex::record_problem problem = dorvex::parse_record(bytes, record);
    const bool read = problem == dorvex::record_problem::none;
    if (read) {
        require(record.is_object());
        require(depth_of(record) <= dorvex::record_depth_limit);
        json again;
        require(dorvex::parse_record(record.dump(), again) == dorvex::record_problem::none && again == record);
    } else {
        require(record.is_null());
    }

    write_input(bytes);
    json from_file;
    require(dorvex::read_record(input_path, from_file) == problem && from_file == record);

    const std::optional<dorvex::archive_entry> entry = dorvex::parse_archive_record("a.json", bytes);
    require(!entry || (read && entry->name == "a"));
    const dorvex::record_match match =
        dorvex::match_scan_record(input_path, dorvex::conversion_options{}, {dorvex::image_identity{}, std::nullopt})
            .match;
    require(read || match == dorvex::record_match::unreadable);
}

void check_list(std::string_view bytes, bool null_separated) {
    const char separator = null_separated ? '\0' : '\n';
    const std::vector<std::string> words = dorvex::split_scan_list(bytes, null_separated);
    // The words in order, each found where the list goes on, with only
    // separators (and, one a line, carriage returns) between.
    std::string_view rest = bytes;
    for (const std::string& word : words) {
        require(!word.empty() && word.find(separator) == std::string::npos);
        const std::size_t at = rest.find(word);
        require(at != std::string_view::npos);
        for (const char skipped : rest.substr(0, at)) {
            require(skipped == separator || (!null_separated && skipped == '\r'));
        }
        rest.remove_prefix(at + word.size());
    }
    for (const char skipped : rest) {
        require(skipped == separator || (!null_separated && skipped == '\r'));
    }

    write_input(bytes);
    try {
        require(dorvex::read_scan_list(input_path, null_separated) == words);
        require(null_separated || bytes.find('\0') == std::string_view::npos);
    } catch (const dorvex::fatal_error& error) {
        require(error.stream() == dorvex::message_stream::standard_error);
        require(!null_separated && error.what() == dorvex::messages::scan_list_holds_nul(input_path));
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
    input_fd = ::memfd_create("dorvex-record-fuzzer", MFD_CLOEXEC);
    require(input_fd >= 0);
    input_path = "/proc/self/fd/" + std::to_string(input_fd);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    check_record(bytes);
    check_list(bytes, false);
    check_list(bytes, true);
    return 0;
}
