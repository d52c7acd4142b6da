// The record beside each output: one JSON object that says what the MRC
// file is, which scan it came from and how it was made, for pipelines and
// for the next run's --skip-existing and the index. Written like the MRC file
// itself, and after it and every product's file: the record lists them all,
// and the set is whole while each is as listed.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "jobs.hpp"
#include "mrc_header_writer.hpp"
#include "output_file.hpp"
#include "record_json.hpp"
#include "scan_shapes.hpp"

namespace dorvex {

// What tells one state of a scan's image file from another between runs:
// a file rewritten in place keeps its inode but not its change time; one
// replaced by another keeps neither, whatever its size and modification
// time.
struct image_identity {
    std::uint64_t bytes = 0;    // st_size
    std::int64_t mtime_ns = 0;  // st_mtim, nanoseconds since the epoch
    std::uint64_t inode = 0;    // st_ino
    std::int64_t ctime_ns = 0;  // st_ctim, nanoseconds since the epoch
    bool operator==(const image_identity&) const = default;
};

image_identity identify_image(const struct stat& status) noexcept;

// A time of a file's status in nanoseconds since the epoch (saturated past
// the year 2262).
std::int64_t time_ns(const struct timespec& time) noexcept;

// One file of a scan's set as the record lists it: its name from the
// record's directory, its size and its modification time, taken once it is
// complete.
struct listed_file {
    std::string path;  // as the run names it
    std::uint64_t bytes = 0;
    std::int64_t mtime_ns = 0;
};

// The file at `path` as the record would list it; nullopt when it is not
// there.
std::optional<listed_file> list_file(const std::string& path);

// The scan as a run finds it now: its image file and the checksum of its
// header file's bytes (nullopt: not there, or not readable).
struct scan_state {
    std::optional<image_identity> image;
    std::optional<std::uint64_t> header_checksum;
};

// The scan `base` as a conversion would open it: BASE.IMG, else BASE.img,
// and BASE.HDR, else BASE.hdr.
scan_state identify_scan(const std::string& base);

// The image file of the scan `base` as a conversion would open it (BASE.IMG,
// else BASE.img); nullopt when there is none.
std::optional<image_identity> identify_scan_image(const std::string& base);

// What a record is made of, as the run has it.
struct scan_record_values {
    std::string header_path;  // the scan's files, as opened
    std::string image_path;
    image_identity image;
    std::optional<std::uint64_t> header_checksum;  // XXH3 of the header file's bytes
    const scan_header* header = nullptr;
    conversion_options options;
    const mrc_header* mrc = nullptr;             // the header as written: shape, mode, densities
    std::uint64_t output_bytes = 0;              // the whole MRC file
    std::optional<std::uint64_t> data_checksum;  // XXH3 of its data area
    std::string output_file;
    std::string record_file;   // the paths of the outputs are given from its directory
    std::string converted_at;  // conversion_time_utc
};

// The record's own members: "dorvex", "converted_at", "scan", "options",
// "output" and "stats". The products' members follow, each product's from
// its own unit (the manual describes every member).
record_json build_scan_record(const scan_record_values& values);

// The record's "files" member: every file of the scan's set (the MRC file,
// then each product's), the last member of a record.
record_json record_files(const std::string& record_file, const std::vector<listed_file>& files);

// Whether a record's set is whole: the record lists its files, the MRC file
// among them, and each is a regular file of the listed size and
// modification time. The resume and the index both ask this.
enum class set_state {
    whole,
    no_files,  // no list (a record of an older version), or one without the MRC file
    missing,   // a listed file is not there, or not a regular file
    changed,   // a listed file has another size or modification time
};

struct set_check {
    set_state state = set_state::whole;
    std::string file;  // the first file that is missing or changed, as listed
};

set_check check_record_set(const std::string& record_file, const nlohmann::json& record);

// The record's "options" member for these options.
record_json record_options(const conversion_options& options);

// The record as written: indented by two, ending with a line end. Bytes that
// are not UTF-8 (a header's text, a file name) become U+FFFD.
std::string record_text(const record_json& record);

// Writes the record to `path` as an output of this publishing and returns
// it complete (atomic: under its temporary name, synced), for the caller to
// publish when the time has come. Throws fatal_error (messages::record_write_failed,
// standard error) when it cannot be written.
output_file write_scan_record(const std::string& path, output_publishing publishing, const record_json& record);

// Writes the record into `file`, created before, and completes it; false
// when that fails.
[[nodiscard]] bool write_scan_record_to(output_file& file, const record_json& record);

// What an existing output's record says of a conversion about to be made.
enum class record_match {
    same,             // same options, same image: the output is this conversion's
    missing,          // no record (an output from before records)
    unreadable,       // not a record this program reads
    options_differ,   // made with other options
    products_differ,  // made with other products
    image_differs,    // made from another state of the image (or its image is gone)
    header_differs,   // made from other header bytes (or the header is gone)
    set_incomplete,   // a file of the set is missing (or the record lists none)
    set_changed,      // a file of the set is not as the record lists it
};

struct record_verdict {
    record_match match = record_match::same;
    std::string file;  // set_incomplete, set_changed: the file, as listed; empty for a record without a list
};

// `products`: the products this conversion makes; an output made with
// others (a preview, a spectrum, a CTF estimate more or fewer) is made again.
// Checked in this order: the options, the products, the set, the image, the
// header.
record_verdict match_scan_record(const std::string& path, const conversion_options& options, const scan_state& now,
                                 const product_paths& products = {});

}  // namespace dorvex
