// What the stages of the row pipeline see, and the two kinds of stage that
// work besides the MRC file plugs in as: one that sees every scan row as it
// was read, and one that sees every row of the data area. The image is read
// once, whatever the stages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "byte_order.hpp"
#include "density_stats.hpp"

namespace dorvex {

// One row of the scan as the kernel left it: its pixels in output order
// (odd rows of a raster scan put back), inverted on request, each a 16-bit
// value stored in `order`, with their summary (the sum of squares only when
// a stage or the layout asks for it).
struct scan_row {
    std::int32_t index = 0;                 // the row's place in the image, from 0
    std::span<const unsigned char> pixels;  // 2 * nx bytes
    byte_order order = byte_order::big_endian;
    row_summary summary;

    [[nodiscard]] std::size_t nx() const noexcept { return pixels.size() / 2; }
    [[nodiscard]] std::uint32_t value(std::size_t p) const noexcept { return get16(pixels.data(), 2 * p, order); }
};

// One row of the MRC data area: pixel p has the value units[p] / divisor
// (the divisor is 1 for whole values, bin * bin for the exact box means
// that binning writes as reals).
struct output_row {
    std::int32_t index = 0;  // the row's place in the data area, from 0
    std::span<const std::uint32_t> units;
    std::uint32_t divisor = 1;
};

// A stage that sees every scan row, in order, each once, including the rows
// that binning leaves out below the last whole band of boxes.
class scan_row_stage {
public:
    scan_row_stage() = default;
    scan_row_stage(const scan_row_stage&) = delete;
    scan_row_stage& operator=(const scan_row_stage&) = delete;
    virtual ~scan_row_stage() = default;

    // Whether the rows' summaries must hold the sums of squares of their
    // values; the kernel gathers them only when someone asks.
    [[nodiscard]] virtual bool needs_squares() const noexcept { return false; }
    virtual void take_scan_row(const scan_row& row) = 0;
};

// A stage that sees every row of the data area, in order, each once, as it
// is written.
class output_row_stage {
public:
    output_row_stage() = default;
    output_row_stage(const output_row_stage&) = delete;
    output_row_stage& operator=(const output_row_stage&) = delete;
    virtual ~output_row_stage() = default;

    virtual void take_output_row(const output_row& row) = 0;
};

}  // namespace dorvex
