// What the command line asks of every conversion of a run, beside its file
// names: the options as one record, and their limits.
#pragma once

#include <cstdint>
#include <optional>

namespace dorvex {

enum class output_layout { classic, mrc2014 };

struct conversion_options {
    output_layout layout = output_layout::classic;
    std::int32_t magnification = 1;  // divides the step sizes; never 0
    std::int32_t bin = 1;            // N x N boxes of pixels averaged into one
    bool invert = false;             // each value v becomes 65535 - v
    bool float_pixels = false;       // 32-bit reals (mode 2); MRC2014 only
    std::optional<double> angpix;    // angstrom per output pixel; MRC2014 only
};

// The largest box side --bin takes: the sum of a box of 16-bit values must
// fit the 32 bits of its accumulator.
inline constexpr std::int32_t max_bin = 256;

}  // namespace dorvex
