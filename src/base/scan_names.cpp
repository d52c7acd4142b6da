/*
 * Builds and takes apart file names purely as text, without looking at the disk. The composed
 * names, final or hidden, all pass through name_within_limit, which shortens only the middle part
 * and keeps prefix and suffix whole. No state is kept, so equal arguments give equal names in any
 * process.
 */
#include "scan_names.hpp"

#include <algorithm>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <filesystem>

namespace dorvex {
namespace {

// 64-bit FNV-1a: the same on every host and in every run, so that runs
// converting one scan derive one name and meet on its lock.
std::uint64_t name_hash(std::string_view text) noexcept {
    std::uint64_t hash = 0xcbf29ce484222325U;
    for (const char c : text) {
        // Without the cast, a signed char of 0x80 or more would sign-extend and change the hash
        // between hosts.
        hash ^= static_cast<unsigned char>(c);
        hash *= 0x100000001b3U;
    }
    return hash;
}

// A hidden name beside `path`: DIR/.FILE + suffix, within the limit.
std::string hidden_beside(const std::string& path, std::string_view suffix) {
    const std::filesystem::path final_path(path);
    return (final_path.parent_path() / name_within_limit(".", final_path.filename().string(), suffix)).string();
}

}  // namespace

std::string scan_base_of(std::string_view word) {
    for (const std::string_view suffix : header_suffixes) {
        if (word.ends_with(suffix)) {
            word.remove_suffix(suffix.size());
            // One suffix at most is taken off: "A.hdr.HDR" gives "A.hdr", not "A".
            break;
        }
    }
    return std::string(word);
}

std::string scan_name_of(std::string_view base) {
    return std::filesystem::path(base).filename().string();
}

std::string output_name(std::string_view name, std::string_view suffix) {
    return name_within_limit("", name, suffix);
}

std::string output_path(const std::string& directory, std::string_view name, std::string_view suffix) {
    return (std::filesystem::path(directory) / output_name(name, suffix)).string();
}

std::string_view name_of_output(std::string_view file, std::string_view suffix) noexcept {
    // A file named exactly as the suffix has no NAME and gives empty too. The result views the
    // caller's bytes.
    if (file.size() <= suffix.size() || !file.ends_with(suffix)) {
        return {};
    }
    return file.substr(0, file.size() - suffix.size());
}

std::string name_within_limit(std::string_view prefix, std::string_view name, std::string_view suffix) {
    std::string whole;
    whole.reserve(prefix.size() + name.size() + suffix.size());
    whole.append(prefix).append(name).append(suffix);
    if (whole.size() <= longest_file_name) {
        return whole;
    }
    char hash[17];
    (void)std::snprintf(hash, sizeof hash, "%016" PRIx64, name_hash(name));
    // With no prefix and ".mrc", 255 - 0 - 1 - 16 - 4 keeps 234 bytes. Prefix and suffix together
    // must not pass 238 bytes, or the unsigned subtraction wraps.
    std::size_t keep = std::min(name.size(), longest_file_name - prefix.size() - 1 - 16 - suffix.size());
    // name[keep] is the first byte dropped, and exists because a name this long exceeds keep.
    while (keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xC0U) == 0x80U) {
        --keep;  // a UTF-8 continuation byte: not cut inside a character
    }
    whole.assign(prefix).append(name.substr(0, keep)).append("~").append(hash).append(suffix);
    return whole;
}

// A FILE of 249 bytes still fits whole (1 + 249 + 5 = 255).
std::string temporary_path(const std::string& path) {
    return hidden_beside(path, ".part");
}

std::string process_temporary_path(const std::string& path, long process) {
    return hidden_beside(path, ".part." + std::to_string(process));
}

}  // namespace dorvex
