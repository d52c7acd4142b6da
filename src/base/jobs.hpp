// What every conversion of a run shares, as records: the options that shape
// the MRC file and how its files are published. The jobs themselves, which
// name the products too, are the products' layer's (conversion_jobs.hpp).
// Nothing here depends on how a run works.
#pragma once

#include <cstdint>
#include <optional>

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

    // Every member alike (a record's options against a run's, for the resume).
    bool operator==(const conversion_options&) const = default;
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

}  // namespace dorvex
