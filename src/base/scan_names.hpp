// Every name the program reads or writes beside a scan is made here: the
// scan's own two files, what a run makes of it (NAME.mrc, NAME.json, and
// NAME + the suffix each product declares for its file) and the hidden
// temporary names those are written under.
//
// A directory entry holds at most 255 bytes. Every name that would pass that
// is cut short the same way: NAME is cut (at a whole UTF-8 character) and
// followed by "~" and 16 hex digits of a hash of the whole NAME, the same in
// every run, so that two long names sharing their beginning still get names
// of their own, and a later run finds the name an earlier one wrote.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace dorvex {

// The longest name one directory entry may have on the file systems Linux
// uses (ext4, xfs, btrfs, tmpfs, NFS).
inline constexpr std::size_t longest_file_name = 255;

// A scan is BASE.HDR (or BASE.hdr) and BASE.IMG (or BASE.img): the
// upper-case name is tried first.
inline constexpr std::array<std::string_view, 2> header_suffixes{".HDR", ".hdr"};
inline constexpr std::array<std::string_view, 2> image_suffixes{".IMG", ".img"};

// A word naming a scan (BASE, or its header BASE.HDR / BASE.hdr) as BASE.
std::string scan_base_of(std::string_view word);

// NAME of the scan BASE: its last path component.
std::string scan_name_of(std::string_view base);

// What follows NAME in the name of each file a run writes of scan NAME: the
// MRC file and its record here; each product declares its own file's
// (product.hpp), which may share a directory with another product's.
inline constexpr std::string_view mrc_suffix = ".mrc";
inline constexpr std::string_view record_suffix = ".json";  // beside NAME.mrc

// NAME + `suffix`, cut short when it would pass the limit.
std::string output_name(std::string_view name, std::string_view suffix);

// DIR/NAME + `suffix`, as output_name.
std::string output_path(const std::string& directory, std::string_view name, std::string_view suffix);

// The NAME of a file named NAME + `suffix`; empty for any other file. A name
// cut short gives its cut form, which is no scan's NAME (and NAME.mrc is
// never cut: NAME.HDR, a file name too, is longer).
std::string_view name_of_output(std::string_view file, std::string_view suffix) noexcept;

// prefix + name + suffix as one file name, `name` cut short as above when
// the whole would pass the limit.
std::string name_within_limit(std::string_view prefix, std::string_view name, std::string_view suffix);

// The hidden name an output is written under before it takes its final
// name: DIR/.FILE.part beside DIR/FILE, FILE cut short as above when that
// would pass the limit.
std::string temporary_path(const std::string& path);

// The same, of one process only (DIR/.FILE.part.PID), for file systems
// without locks, where two processes must never share a temporary file.
std::string process_temporary_path(const std::string& path, long process);

}  // namespace dorvex
