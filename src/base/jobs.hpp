// What a run is asked to do, as records: the options every conversion of a
// run shares, one scan's conversion and a batch's. The command line fills
// them; the run modules read them. Nothing here depends on how a run works.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "scan_names.hpp"

namespace dorvex {

// The largest box side --bin takes: the sum of a box of 16-bit values must
// fit the 32 bits of its accumulator.
inline constexpr std::int32_t max_bin = 256;

// A pixel of a metre and more: no image of a specimen has one, and the
// cell of any image stays well inside single precision.
inline constexpr double max_angpix = 1e10;

enum class output_layout { classic, mrc2014 };

// What the command line asks of every conversion of a run, beside its file
// names: the options as one record.
struct conversion_options {
    output_layout layout = output_layout::classic;
    std::int32_t magnification = 1;  // divides the step sizes; never 0
    std::int32_t bin = 1;            // N x N boxes of pixels averaged into one
    bool invert = false;             // each value v becomes 65535 - v
    bool float_pixels = false;       // 32-bit reals (mode 2); MRC2014 only
    std::optional<double> angpix;    // angstrom per output pixel; MRC2014 only
};

enum class output_publishing {
    // Created (or truncated) under its own name, growing while it is
    // written; a failed run leaves what was written.
    in_place,
    // Written under a hidden temporary name beside the final one
    // (DIR/.NAME.part), locked while it is written, made durable and renamed
    // into place only when complete, and the rename made durable too. A
    // failed run removes it; a run that is killed leaves only the temporary
    // file, which the next run replaces. Nothing else at the temporary name
    // is ever written: a hard link to another file, a file of another user,
    // a symbolic link or a pipe is removed and a new file made.
    atomic,
};

// The microscope, for the STAR file's optics groups.
struct relion_optics {
    double voltage_kv = 0.0;          // _rlnVoltage: kV, above 0
    double cs_mm = 0.0;               // _rlnSphericalAberration: mm, 0 or more
    double amplitude_contrast = 0.1;  // _rlnAmplitudeContrast: in [0, 1)
};

// What the CTF estimate is asked for: the microscope, and where to look.
struct ctf_request {
    relion_optics optics;
    double defocus_min_um = 0.5;  // --defocus-range MIN:MAX
    double defocus_max_um = 5.0;
    double fit_low_angstrom = 30.0;  // --fit-range LOW:HIGH
    double fit_high_angstrom = 5.0;
    double max_astigmatism_angstrom = 1000.0;  // above it, the scan is flagged `astigmatic`
};

// What a run makes beside the MRC file and its record, each product by the
// kind of file it writes: the file's path in the single-scan form, the
// directory its files go to in a batch. A product is made when it is here.
using product_paths = std::map<scan_output, std::string>;

// One scan into one MRC file.
struct conversion_job {
    std::string infile;                      // base name: infile.HDR / .hdr and infile.IMG / .img
    std::string outfile;                     // the MRC file
    std::optional<std::string> record_file;  // the JSON record of the conversion, if any
    product_paths products;                  // the products' files
    ctf_request ctf;                         // for the CTF estimate, when it is asked for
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
    ctf_request ctf;                      // for the CTF estimate, when it is asked for
    std::optional<relion_optics> optics;  // for the STAR file, if given
    conversion_options options;
    bool skip_existing = false;  // leave out the scans whose whole set was made so
};

// The archive's fixity check (--check): every set of each directory, or the
// set of each record, read whole and compared with its record.
struct check_job {
    std::vector<std::string> targets;     // directories, or records (DIR/NAME.json)
    std::vector<std::string> files_from;  // files listing more, read as the batch's lists are
    bool null_separated = false;          // that list's names end with a zero byte, not a line end
};

}  // namespace dorvex
