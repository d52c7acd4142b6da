// Every text the archive's index prints when it fails or leaves a scan out,
// word for word: the index, the STAR files and the files of another user
// in their way. Each text ends with its line end.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace dorvex::messages {

// ---- The archive's index (after the batch's counts line) -------------------

inline constexpr std::string_view index_write_failed = "Couldn't write index.html !\n";
inline constexpr std::string_view star_write_failed = "Couldn't write micrographs.star !\n";
inline constexpr std::string_view ctf_star_write_failed = "Couldn't write micrographs_ctf.star !\n";

// A STAR file of one optics group, written beside the whole: "Couldn't write
// micrographs_opticsGroup2.star !"; and one of an earlier run for a group
// there is no more.
inline std::string group_star_write_failed(std::string_view file) {
    return "Couldn't write " + std::string(file) + " !\n";
}
inline std::string group_star_remove_failed(std::string_view file) {
    return "Couldn't remove " + std::string(file) + " !\n";
}

// After one of those, when a file of another user in a directory the group
// shares stands in the way: what its owner can change.
inline std::string lock_not_shared(std::string_view path) {
    return "Another user's " + std::string(path) +
           " cannot be opened: its owner can let the group use it (chmod g+rw " + std::string(path) + ")\n";
}

inline std::string index_file_not_shared(std::string_view path) {
    return "Another user's " + std::string(path) +
           " can neither be replaced here nor written: its owner can let the group write it (chmod g+w " +
           std::string(path) + ")\n";
}

// Notes on standard error; the exit status stays as it is.
inline std::string record_left_out(std::string_view path) {
    return "Record " + std::string(path) + " cannot be read: left out of the index !\n";
}

inline std::string micrograph_with_blank(std::string_view path) {
    return "Micrograph " + std::string(path) + " has a blank in its name: left out of micrographs.star !\n";
}

inline std::string micrograph_without_pixel_size(std::string_view path) {
    return "Micrograph " + std::string(path) + " has no pixel size: left out of micrographs.star !\n";
}

// `why`: the counts by verdict, "1 no-rings, 2 edge-of-range".
inline std::string micrographs_without_ctf_fit(std::size_t count, std::string_view why) {
    return std::to_string(count) + (count == 1 ? " micrograph" : " micrographs") +
           " without a CTF fit left out of micrographs_ctf.star (" + std::string(why) + ") !\n";
}

inline std::string micrograph_with_other_ctf_optics(std::string_view path) {
    return "Micrograph " + std::string(path) +
           "'s CTF was estimated with other optics: left out of micrographs_ctf.star !\n";
}

}  // namespace dorvex::messages
