// What a run is asked to do, as records: one scan's conversion and a
// batch's, each with the products it asks for. The command line fills them;
// the run modules read them. Nothing here depends on how a run works.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "ctf_request.hpp"
#include "jobs.hpp"

namespace dorvex {

struct product_kind;

// The products' files in the order of their options (the help's), which is
// the order their files are checked and refused in.
struct in_file_order {
    bool operator()(const product_kind* a, const product_kind* b) const noexcept;
};

// What a run makes beside the MRC file and its record, each product by its
// kind: the file's path in the single-scan form, the directory its files go
// to in a batch. A product with a file is made when it is here.
using product_paths = std::map<const product_kind*, std::string, in_file_order>;

// What the products that take settings of their own are asked for, as their
// options give it (product_option::apply).
struct product_settings {
    ctf_request ctf;  // the CTF estimate's search
};

// One scan into one MRC file.
struct conversion_job {
    std::string infile;                      // base name: infile.HDR / .hdr and infile.IMG / .img
    std::string outfile;                     // the MRC file
    std::optional<std::string> record_file;  // the JSON record of the conversion, if any
    product_paths products;                  // the products' files
    product_settings settings;               // the products' own settings
    relion_optics optics;                    // the microscope, as --voltage, --cs and --amp-contrast give it
    conversion_options options;
    output_publishing publishing = output_publishing::in_place;
    // Every output stream flushed before each row is read, so that the
    // output grows row by row under the eyes of whoever watches it; without,
    // the rows leave in large blocks. A batch writes its files whole.
    bool flush_each_row = true;
    bool skip_existing = false;  // atomic only: leave a whole set of this conversion alone
};

// Many scans, each to DIR/NAME.mrc.
struct batch_job {
    std::vector<std::string> scans;       // base names, or their .HDR / .hdr files
    std::vector<std::string> files_from;  // files listing more scans, read in order ("-": standard input)
    bool null_separated = false;          // that list's names end with a zero byte, not a line end
    std::string outdir;                   // NAME.mrc (and NAME.json) go here
    product_paths product_dirs;           // each product's files go to its directory
    product_settings settings;            // the products' own settings
    std::optional<relion_optics> optics;  // the microscope, if given: for the STAR file and the products
    conversion_options options;
    bool skip_existing = false;  // leave out the scans whose whole set was made so
};

}  // namespace dorvex
