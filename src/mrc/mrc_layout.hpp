// What each layout of the MRC file decides, derived in this one place: the
// row plan and the header writer both read it.
#pragma once

#include <cstdint>

#include "byte_order.hpp"
#include "jobs.hpp"

namespace dorvex {

struct layout_properties {
    byte_order order;    // of every header word and every pixel
    bool records_rms;    // word 55 holds the rms deviation: the rows' sums of squares are gathered
    bool unsigned_mode;  // 16-bit pixels above 32767 are mode 6 (unsigned), else mode 1 (signed)
    bool text_labels;    // readers show the labels as text: no control characters in them
};

// The older layout: every word big-endian, 16-bit pixels always mode 1, the
// labels as the scan header has them. MRC2014: little-endian, with the rms
// deviation, the mode by what the pixels hold, labels as plain text.
constexpr layout_properties layout_properties_of(output_layout layout) noexcept {
    if (layout == output_layout::mrc2014) {
        return {byte_order::little_endian, true, true, true};
    }
    return {byte_order::big_endian, false, false, false};
}

// The mode word: 2 for 32-bit reals; for 16-bit pixels 6 when the layout has
// it and the largest pixel needs it (mode 1 reads pixels as signed, exact
// only up to 32767), else 1.
constexpr std::int32_t pixel_mode(const layout_properties& layout, bool float_pixels, float max_value) noexcept {
    if (float_pixels) {
        return 2;
    }
    return layout.unsigned_mode && max_value > 32767.0F ? 6 : 1;
}

}  // namespace dorvex
