// DIR/micrographs.star: the micrographs converted into DIR, for RELION 3.1.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "archive_records.hpp"
#include "jobs.hpp"

namespace dorvex {

// micrographs.star as RELION 3.1's import of micrographs writes it: one
// optics group per distinct pixel size, numbered in the order of the first
// entry that has it; micrograph names `directory`/NAME.mrc. Entries RELION
// could not take (a blank in the name, which would split it in two; no
// pixel size) are left out, each with a note for standard error added to
// `notes`.
std::string micrographs_star(std::string_view directory, const std::vector<archive_entry>& entries,
                             const relion_optics& optics, std::vector<std::string>& notes);

}  // namespace dorvex
