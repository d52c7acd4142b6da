// The record's JSON value, and how a path goes into a record and comes back
// out of it, byte for byte. Every part of the record (the run's own members
// and each product's) is built from these, and every reader of a name in a
// record reads it with read_name_member.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace dorvex {

// Members stay in the order they are set, the order a reader expects.
using record_json = nlohmann::ordered_json;

// `path` as the record in `record_file` names it: relative to the record's
// directory, or absolute where no relative path can be had. The directories
// on the way are resolved (links included), the file's own name is not: a
// link planted at an output's name is named as the output, never as the file
// it points to.
std::string path_in_record(const std::string& record_file, const std::string& path);

// A file name (or path) is bytes, and JSON holds text. The record keeps
// every name whole: member KEY holds its text (UTF-8, each byte that is not
// UTF-8 replaced by U+FFFD) and, only when the name is not UTF-8, member
// KEY_exact right after it holds the name byte for byte: each byte from '!'
// to '~' but '%' as it is, every other byte as %XX (two upper-case hex
// digits). Every name member of the record is written and read by these.

// The name as text: `name` itself when it is UTF-8, else with each byte
// that is not replaced by U+FFFD, as the record's text member holds it.
std::string name_text(std::string_view name);

// Sets object[key] (and object[key + "_exact"] when needed) to `name`.
void set_name_member(record_json& object, const std::string& key, const std::string& name);

// Reads the name member `key` of `object` (a record as read): KEY_exact
// when it is there, else KEY's text; nullopt in `name` when KEY is absent or
// null. False when either member is of another type, KEY_exact is not a
// well-formed encoding, or the name is empty.
bool read_name_member(const nlohmann::json& object, const std::string& key, std::optional<std::string>& name);

}  // namespace dorvex
