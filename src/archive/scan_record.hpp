// The record beside each output: one JSON object that says what the MRC
// file is, which scan it came from and how it was made, for pipelines and
// for the next run's --skip-existing. Written like the MRC file itself, and
// before it, so that an MRC file under its final name always has its record.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>

#include "jobs.hpp"
#include "mrc_header_writer.hpp"
#include "output_file.hpp"
#include "record_json.hpp"
#include "scan_shapes.hpp"

namespace dorvex {

// What tells one state of a scan's image file from another between runs.
struct image_identity {
    std::uint64_t bytes = 0;    // st_size
    std::int64_t mtime_ns = 0;  // st_mtim, nanoseconds since the epoch
    bool operator==(const image_identity&) const = default;
};

image_identity identify_image(const struct stat& status) noexcept;

// The image file of the scan `base` as a conversion would open it (BASE.IMG,
// else BASE.img); nullopt when there is none.
std::optional<image_identity> identify_scan_image(const std::string& base);

// What a record is made of, as the run has it.
struct scan_record_values {
    std::string header_path;  // the scan's files, as opened
    std::string image_path;
    image_identity image;
    const scan_header* header = nullptr;
    conversion_options options;
    const mrc_header* mrc = nullptr;  // the header as written: shape, mode, densities
    std::uint64_t output_bytes = 0;   // the whole MRC file
    std::string output_file;
    std::string record_file;   // the paths of the outputs are given from its directory
    std::string converted_at;  // conversion_time_utc
};

// The record's own members: "dorvex", "converted_at", "scan", "options",
// "output" and "stats". The products' members follow, each product's from
// its own unit (the manual describes every member).
record_json build_scan_record(const scan_record_values& values);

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

// What an existing output's record says of a conversion about to be made.
enum class record_match {
    same,             // same options, same image: the output is this conversion's
    missing,          // no record (an output from before records)
    unreadable,       // not a record this program reads
    options_differ,   // made with other options
    products_differ,  // made with other products
    image_differs,    // made from another state of the image (or its image is gone)
};

// `products`: the products this conversion makes; an output made with
// others (a preview, a spectrum, a CTF estimate more or fewer) is made again.
record_match match_scan_record(const std::string& path, const conversion_options& options,
                               const std::optional<image_identity>& image, const product_paths& products = {});

}  // namespace dorvex
