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

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ctf_card.hpp"
#include "jobs.hpp"

namespace dorvex {

// What the index takes from one record (the record's member in brackets).
struct archive_entry {
    std::string name;     // NAME of DIR/NAME.mrc (output.file)
    std::string record;   // the record's file: NAME.json, cut short with a hash for a long NAME
    std::int64_t nx = 0;  // output.nx: pixels per row
    std::int64_t ny = 0;  // output.ny: rows
    // Null in the record (none here): no pixel size (a step or magnification
    // not positive), no mean (an older-layout image without rows), no rms
    // (the older layout has none).
    std::optional<double> pixel_size;     // output.pixel_size_angstrom
    std::optional<double> min;            // stats.min, as the MRC header holds it
    std::optional<double> max;            // stats.max
    std::optional<double> mean;           // stats.mean
    std::optional<double> rms;            // stats.rms
    std::vector<std::string> flags;       // quality.flags (none when absent)
    std::optional<std::string> preview;   // preview: relative to DIR, or none
    std::optional<std::string> spectrum;  // spectrum.image: relative to DIR, or none
    std::optional<archive_ctf> ctf;       // ctf: the CTF estimate, or none
};

// The entry of the record in file `record_file` of DIR (its text), or
// nullopt when the text is not a record of that name: not JSON, a member the
// index needs is missing or of the wrong type, or output.file is not a
// NAME.mrc whose record file is `record_file` (NAME.json, or its short form
// for a long NAME).
std::optional<archive_entry> parse_archive_record(std::string_view record_file, std::string_view text);

// What DIR holds: the entries of its records, in name order (byte order of
// NAME), and the records left out because they could not be read.
struct archive_listing {
    std::vector<archive_entry> entries;
    std::vector<std::string> unreadable;  // paths of the records left out
};

// Every record DIR/NAME.json whose DIR/NAME.mrc exists. A record that cannot
// be read is left out, and named in `unreadable` when NAME.mrc is there (a
// scan the index then lacks); without its NAME.mrc, it belongs to a scan
// not converted.
archive_listing read_archive(const std::string& directory);

// The contact sheet: one self-contained HTML page, titled by `title` (the
// directory), one card per entry in the order given.
std::string contact_sheet(std::string_view title, const std::vector<archive_entry>& entries);

// micrographs.star as RELION 3.1's import of micrographs writes it: one
// optics group per distinct pixel size, numbered in the order of the first
// entry that has it; micrograph names `directory`/NAME.mrc. Entries RELION
// could not take (a blank in the name, which would split it in two; no
// pixel size) are left out, each with a note for standard error added to
// `notes`.
std::string micrographs_star(std::string_view directory, const std::vector<archive_entry>& entries,
                             const relion_optics& optics, std::vector<std::string>& notes);

// micrographs_ctf.star as RELION 3.1's CTF estimation writes it: the optics
// table of micrographs_star (the same groups), and the micrographs of
// micrographs_star that have an estimate, with _rlnDefocusU, _rlnDefocusV,
// _rlnCtfAstigmatism, _rlnDefocusAngle, _rlnCtfFigureOfMerit and
// _rlnCtfMaxResolution. An estimate made with other optics than `optics`
// (voltage, Cs or amplitude contrast as RELION holds them) is left out, with
// a note added to `notes`: RELION would compute another CTF from its numbers.
// Returns "" when no micrograph has an estimate.
std::string micrographs_ctf_star(std::string_view directory, const std::vector<archive_entry>& entries,
                                 const relion_optics& optics, std::vector<std::string>& notes);

// Rewrites DIR/index.html and, with `optics`, DIR/micrographs.star from the
// records in DIR, in turn with other runs, and DIR/micrographs_ctf.star when
// a micrograph there has an estimate. `directory` is DIR as the
// command line gave it. Returns the notes for standard error (records left
// out, micrographs left out of the STAR file), each with its line end.
// Throws fatal_error (standard error) when a file cannot be written; the
// file is then as it was.
std::vector<std::string> write_archive_index(const std::string& directory, const std::optional<relion_optics>& optics);

}  // namespace dorvex
