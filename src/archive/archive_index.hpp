// The archive at a glance: DIR/index.html, a contact sheet of every scan
// converted into DIR, and (with the microscope's optics) DIR/micrographs.star,
// the micrographs for RELION 3.1. Both are made from the records DIR/NAME.json
// whose NAME.mrc exists, not only from one run's scans, so that whichever
// run ends last (a resumed run, the last task of an array job) leaves both
// complete.
//
// Both files are written under temporary names and renamed into place, while
// the run holds the lock on DIR/.index.lock: runs side by side take turns, and
// each reads the records and publishes both files within its turn, so that a
// later run's files are never replaced by an earlier run's.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "ctf_request.hpp"

namespace dorvex {

// Rewrites DIR/index.html and, with `optics`, DIR/micrographs.star from the
// records in DIR, in turn with other runs, and with `optics`
// DIR/micrographs_ctf.star when a micrograph there has a CTF estimate.
// `directory` is DIR as the command line gave it. Returns the notes for standard error (records left
// out, micrographs left out of the STAR file), each with its line end.
// Throws fatal_error (standard error) when a file cannot be written; the
// file is then as it was.
std::vector<std::string> write_archive_index(const std::string& directory, const std::optional<relion_optics>& optics);

}  // namespace dorvex
