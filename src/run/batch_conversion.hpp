// Batch conversion: many scans in one run, each to DIR/NAME.mrc through an
// atomic output, one after another. Runs side by side with others on the
// same directory (other shells, xargs -P, array jobs): outputs appear under
// their final name only when complete, and two runs converting the same scan
// take turns.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "conversion_jobs.hpp"

namespace dorvex {

// A scan word as the batch takes it: the word as typed (for messages), its
// base name (a .HDR or .hdr suffix dropped) and NAME, the base name's last
// path component.
struct batch_scan {
    std::string word;
    std::string base;
    std::string name;
};

batch_scan batch_scan_of(const std::string& word);

// Converts every scan and returns the exit status: 1 if any failed, else 0.
// Throws fatal_error, before anything is written, when the batch as a whole
// is refused (a missing or unwritable directory, a word that names no scan
// or one without a header file, two scans of one NAME, an output that is
// one of the scans' own files).
int run_batch(const batch_job& batch);

}  // namespace dorvex
