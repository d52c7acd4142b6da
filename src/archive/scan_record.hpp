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

#include "conversion_jobs.hpp"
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

// One file of a scan's set as the record lists it: as this run wrote it
// (output_file::written, with its checksums), its name as the run names it.
using listed_file = written_file;

// The file now at `path` (no checksums); nullopt when it is not there.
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

// The record, one type for its writer and every reader: the run fills it
// and to_json writes it; the resume and the index apply from_json to what
// the record reader (record_reader.hpp) gives and ask it. Members in the
// order written. Names are name members (record_json.hpp): KEY, and
// KEY_exact only for a name that is not UTF-8.
//
// A record may be one written by hand or by an older version: from_json
// throws nothing of its own, and a member it cannot read is nullopt (absent), as is one
// that is absent; each reader decides what it needs (the resume the scan,
// the options and the files; the index the output and the stats).
//
// The products own their members: each product's unit makes its member as
// a JSON value (product::record_member), and the record holds them as they
// are, in the product list's order, in `products`. Adding a product is its
// unit and its line in the list; this type does not change.

// "scan": the scan's files and header. A reader needs image_bytes and
// image_mtime; the rest is read when it is there.
struct record_scan {
    std::string header;  // the scan's files, as opened
    std::string image;
    std::uint64_t image_bytes = 0;
    std::int64_t image_mtime = 0;
    std::optional<std::uint64_t> image_inode;  // absent from older records
    std::optional<std::int64_t> image_ctime;
    std::optional<std::string> header_xxh3;  // null: the header was not read
    std::int32_t lines = 0;
    std::int32_t pixels_per_line = 0;
    std::int32_t lines_done = 0;
    std::int32_t step_x_um = 0;
    std::int32_t step_y_um = 0;
    std::string scan_axis;
    std::string scan_type;
    std::int32_t record_length = 0;
    std::string scanned_by;
    std::string scanned_at;
};

// "options": those of the conversion; nullopt in `value` for an object that
// holds other members than these (options of no run of this version).
struct record_options {
    std::optional<conversion_options> value;
};

// "output": the MRC file. `file` is always there (else there is no
// output member); the others are nullopt when absent or of another type,
// and pixel_size_angstrom's inner nullopt is null (no pixel size).
struct record_output {
    std::string file;  // from the record's directory
    std::optional<std::int64_t> nx;
    std::optional<std::int64_t> ny;
    std::optional<std::int64_t> mode;
    std::optional<std::optional<double>> pixel_size_angstrom;
    std::optional<std::uint64_t> bytes;
    std::optional<std::string> data_xxh3;  // null: not computed
};

// "stats": the densities as the MRC header holds them; null (nullopt) for
// none (a NaN mean, the older layout's rms). All four are there, numbers or
// null, or there are no stats.
struct record_stats {
    std::optional<double> min;
    std::optional<double> max;
    std::optional<double> mean;
    std::optional<double> rms;
};

// One entry of "files", its name from the record's directory. The identity
// and the checksums are absent from older records.
struct record_set_entry {
    std::string file;
    std::uint64_t bytes = 0;
    std::int64_t mtime_ns = 0;
    std::optional<std::uint64_t> device;  // st_dev
    std::optional<std::uint64_t> inode;   // st_ino
    // XXH3 of the file's bytes (the MRC file: of its data area, as
    // output.data_xxh3) and, for the MRC file, of its header.
    std::optional<std::string> xxh3;
    std::optional<std::string> header_xxh3;
};

struct scan_record {
    std::string dorvex;  // the version that wrote it
    std::string converted_at;
    std::optional<record_scan> scan;
    std::optional<record_options> options;
    std::optional<record_output> output;
    std::optional<record_stats> stats;
    // Each product's member (a member and its _exact, for a name), as its
    // unit made it (product_set::add_members), in the list's order.
    record_json products = record_json::object();
    // Every file of the set (the MRC file, then each product's); nullopt for
    // no list (an older record) or one with an entry of another form.
    std::optional<std::vector<record_set_entry>> files;
};

void to_json(record_json& json, const record_scan& scan);
void from_json(const nlohmann::json& json, record_scan& scan);
void to_json(record_json& json, const record_options& options);
void from_json(const nlohmann::json& json, record_options& options);
void to_json(record_json& json, const record_output& output);
void from_json(const nlohmann::json& json, record_output& output);
void to_json(record_json& json, const record_stats& stats);
void from_json(const nlohmann::json& json, record_stats& stats);
void to_json(record_json& json, const record_set_entry& file);
void from_json(const nlohmann::json& json, record_set_entry& file);
// The nested from_json above throw nlohmann::json::exception for what they
// cannot read; this one throws nothing of its own (std::bad_alloc as any
// allocation may): what it cannot read is nullopt.
void to_json(record_json& json, const scan_record& record);
void from_json(const nlohmann::json& json, scan_record& record);

// The record of this run, but for its products' members and its files.
scan_record make_scan_record(const scan_record_values& values);

// The same as JSON (to_json of make_scan_record).
record_json build_scan_record(const scan_record_values& values);

// The record's "files" member: every file of the scan's set (the MRC file,
// then each product's), named from the record's directory.
std::vector<record_set_entry> record_file_list(const std::string& record_file, const std::vector<listed_file>& files);

// The same as JSON.
record_json record_files(const std::string& record_file, const std::vector<listed_file>& files);

// Whether a record's set is whole: the record lists its files, the MRC file
// among them, and each is a regular file of the listed size and
// modification time and, when the record gives it, the listed identity
// (device and inode): the very file that run wrote, not another put at its
// name since. The resume and the index both ask this; no data is read.
enum class set_state {
    whole,
    no_files,  // no list (a record of an older version), or one without the MRC file
    missing,   // a listed file is not there, or not a regular file
    changed,   // a listed file has another size or modification time, or is another file
};

struct set_check {
    set_state state = set_state::whole;
    std::string file;  // the first file that is missing or changed, as listed
};

set_check check_record_set(const std::string& record_file, const scan_record& record);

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
    settings_differ,  // a product made with other settings of its own
    other_output,     // the record names an MRC file other than its own scan's
};

struct record_verdict {
    record_match match = record_match::same;
    std::string file;  // set_incomplete, set_changed: the file, as listed; empty for a record without a list
                       // settings_differ: the product's settings, named ("CTF settings")
};

// `products`: the products this conversion makes; an output made with
// others (a preview, a spectrum, a CTF estimate more or fewer, or one in
// another place: each product's file, as the set lists it, is part of what
// the set is) is made again.
// `job`, when given: the job whose products' own settings are compared
// (product_kind::same_settings). Checked in this order: the options, the
// products, their settings, the set, the image, the header.
record_verdict match_scan_record(const std::string& path, const conversion_options& options, const scan_state& now,
                                 const product_paths& products = {}, const conversion_job* job = nullptr);

}  // namespace dorvex
