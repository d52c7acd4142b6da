// The archive's fixity check, `dorvex --check DIR...`: every set of each
// directory verified against its record by reading every byte of every
// file it lists (size, modification time, XXH3; a file other than the one
// its run wrote, a copy or a restore, is whole when its checksums vouch
// for every byte, and the set says it is a copy), and the files no
// set claims (an MRC file without a record, a picture of no set, a
// temporary file) named. Read-only: it writes nothing, takes no lock, and
// may run beside a converting run.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "scan_record.hpp"

namespace dorvex {

// The archive's fixity check (--check): every set of each directory, or the
// set of each record, read whole and compared with its record.
struct check_job {
    std::vector<std::string> targets;     // directories, or records (DIR/NAME.json)
    std::vector<std::string> files_from;  // files listing more, read as the batch's lists are
    bool null_separated = false;          // that list's names end with a zero byte, not a line end
};

// What one file of a set is found to be, against its record's entry.
enum class file_fixity {
    whole,         // every byte as the record lists it
    missing,       // not there (incomplete)
    damaged,       // there, but not as listed: `what` says how
    unverifiable,  // as listed, but the record holds no checksum of it (an older version's)
};

struct file_verdict {
    file_fixity state = file_fixity::whole;
    std::string what;  // damaged: "size 10, recorded 12", "XXH3 differs", ...; unverifiable: "no checksum"
    std::uint64_t bytes_read = 0;
    bool copied = false;  // whole, but not the file its run wrote (another device or inode): a copy, a restore
};

// Reads every byte of the file `path` and compares it with `entry`;
// `is_output`: the record's MRC file, whose header and data area have their
// own checksums (`data_xxh3`: output.data_xxh3, for an entry without one).
// `progress` is called with the bytes read as they are read.
file_verdict check_set_file(const std::string& path, const record_set_entry& entry, bool is_output,
                            const std::optional<std::string>& data_xxh3,
                            void (*progress)(std::uint64_t bytes, void* context) = nullptr, void* context = nullptr);

// Checks every directory or record `job` names and says what it finds, one
// line a set (and a line for each file of no set), then the counts. Returns
// the exit status: 0 only when every set is whole and no file is left
// unclaimed.
int check_archive(const check_job& job);

namespace messages {

// Each set's line: RECORD, then what is found.
inline std::string set_whole(std::string_view record) {
    return std::string(record) + ": ok\n";
}

// Whole, but some of its files are not those its run wrote (copied,
// restored from a backup): their checksums vouch for every byte.
inline std::string set_whole_copied(std::string_view record) {
    return std::string(record) + ": ok (copied: not the files its run wrote, every byte as recorded)\n";
}

inline std::string set_file_damaged(std::string_view record, std::string_view file, std::string_view what) {
    return std::string(record) + ": damaged: " + std::string(file) + " (" + std::string(what) + ")\n";
}

inline std::string set_file_missing(std::string_view record, std::string_view file) {
    return std::string(record) + ": incomplete: " + std::string(file) + " missing\n";
}

inline std::string set_file_unverifiable(std::string_view record, std::string_view file, std::string_view what) {
    return std::string(record) + ": unverifiable: " + std::string(file) + " (" + std::string(what) + ")\n";
}

inline std::string set_lists_no_files(std::string_view record) {
    return std::string(record) + ": unverifiable: lists no files\n";
}

inline std::string set_record_unreadable(std::string_view record) {
    return std::string(record) + ": unreadable record\n";
}

// Files no set claims.
inline std::string claimed_by_no_set(std::string_view file) {
    return std::string(file) + ": claimed by no set\n";
}

// `in_use`: some process holds its lock now (or, without locks, the process
// its name ends with is running).
inline std::string temporary_file(std::string_view file, bool in_use) {
    return std::string(file) +
           (in_use ? ": temporary file of a run converting now\n" : ": temporary file left by a stopped run\n");
}

inline std::string not_checkable(std::string_view word) {
    return "Cannot check " + std::string(word) + ": not a directory or a record\n";
}

// The last line.
inline std::string check_counts(std::size_t whole, std::size_t not_whole, std::size_t unclaimed) {
    return std::to_string(whole) + " whole, " + std::to_string(not_whole) + " not whole, " + std::to_string(unclaimed) +
           " claimed by no set\n";
}

}  // namespace messages

}  // namespace dorvex
