// Reading a record, DIR/NAME.json, for a resume and for the index. Whoever
// may write DIR may have put anything at that name: a pipe (whose open waits
// for a writer), a device, a directory, a sparse file of a terabyte, or
// arrays nested a hundred thousand deep. The reader takes only a regular
// file of at most record_size_limit bytes holding one JSON object nested at
// most record_depth_limit deep; anything else is no record, with the reason.
// It never waits on what it opens and never holds more than the limit in
// memory, so a run that reads records while holding a lock holds it only as
// long as the reading takes.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace dorvex {

// A record of dorvex is a few KiB; a CTF estimate's curves add some tens.
inline constexpr std::size_t record_size_limit = std::size_t{1} << 20;
// Arrays and objects within one another, the record itself the first. A
// record of dorvex nests four deep.
inline constexpr int record_depth_limit = 32;

// Why a file is no record.
enum class record_problem {
    none,           // a record
    missing,        // nothing at the name (or a symbolic link to nothing)
    not_a_file,     // a pipe, socket, device or directory
    too_large,      // more than record_size_limit bytes
    unreadable,     // cannot be opened or read
    not_json,       // not one JSON text (or not UTF-8)
    too_deep,       // nested deeper than record_depth_limit
    not_an_object,  // JSON, but not an object
};

// The record in `text`, into `record` (an object) when it is one (the
// problem none); `record` is null otherwise. Its objects are std::maps: an
// ordered object finds a duplicate member by looking at every member, which
// for a megabyte of short members would take minutes.
record_problem parse_record(std::string_view text, nlohmann::json& record);

// The same for the file at `path` (a symbolic link is followed). Only a
// regular file is opened, without waiting, and read to at most one byte past
// the limit.
record_problem read_record(const std::string& path, nlohmann::json& record);

}  // namespace dorvex
