// One conversion of one scan pair into one MRC file (and its preview): every
// phase of a run, in order, from the file names to the closed output.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "conversion_jobs.hpp"

namespace dorvex {

enum class run_outcome {
    converted,     // the MRC file (and preview) complete: exit status 0
    close_failed,  // the final close of the MRC file failed: exit status 255
    skipped,       // skip_existing and a whole set of this conversion was there
};

// Runs the conversion. Every refusal that concerns the files (a missing scan
// file, an output that would overwrite an input, standard output or error,
// or that is a pipe, and the same for the preview and the record) comes
// before the output is created or truncated. Atomic (the batch): the scan's
// old record goes first, then the products and the MRC file take their
// names, and the record, listing them all, last; with skip_existing, a whole
// set of this conversion found once the scan's lock is held is left alone
// (skipped). In place: the products, then the record. Throws fatal_error (and std::bad_alloc) for the
// run's failures, after which an atomic output is removed; and
// stop_requested_error when a signal asks the run to stop before a row, or
// before an atomic set takes its names (once it has begun to, it is
// published whole), which leaves the files as a failure does.
// Each file of the set is described as this run wrote it (on its own
// descriptor, with its checksum), and an atomic record is published only
// while every name of the set still holds this run's file.
run_outcome run_conversion(const conversion_job& job);

namespace messages {

// A file of the set replaced by another process between its rename and the
// record's (another run writing the same names: two batches sharing a
// picture directory, or runs on a file system without locks).
inline std::string set_replaced(std::string_view file) {
    return "Another run replaced " + std::string(file) +
           " while this one converted the scan: its record is not written\n";
}

}  // namespace messages

}  // namespace dorvex
