// The record's JSON value, and how a path goes into a record. Every part of
// the record (the run's own members and each product's) is built from these.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace dorvex {

// Members stay in the order they are set, the order a reader expects.
using record_json = nlohmann::ordered_json;

// `path` as the record in `record_file` names it: relative to the record's
// directory, or absolute where no relative path can be had. The directories
// on the way are resolved (links included), the file's own name is not: a
// link planted at an output's name is named as the output, never as the file
// it points to.
std::string path_in_record(const std::string& record_file, const std::string& path);

}  // namespace dorvex
