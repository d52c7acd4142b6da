// Binning (--bin N): each N x N box of scan pixels becomes one pixel of the
// data area. The sums of a band of N scan rows gather box by box; once the
// band is complete they are the output row's values in units of 1 / (N * N),
// or their means rounded to whole numbers take their place. The pixels
// right of the last whole box and the rows below the last whole band are
// left out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "row_stages.hpp"
#include "scan_shapes.hpp"

namespace dorvex {

class box_binning {
public:
    // Nothing is allocated yet.
    box_binning(std::int32_t bin, const output_geometry& output) noexcept;

    // The box sums, one per output pixel. Throws std::bad_alloc.
    void allocate();

    // Adds a scan row (its values in native byte order) to its band's box
    // sums. True when the row completes a band: the sums are then those of
    // output row row.index / bin.
    bool add(const scan_row& row) noexcept;

    // The completed band's box sums.
    [[nodiscard]] std::span<const std::uint32_t> sums() const noexcept { return {sums_.get(), boxes_}; }

    // The completed band's box means, each rounded half up to a whole
    // number, in place of the sums.
    std::span<const std::uint32_t> whole_means() noexcept;

    // Pixels in a box: bin * bin.
    [[nodiscard]] std::uint32_t box_pixels() const noexcept { return box_pixels_; }

private:
    std::int32_t bin_;
    std::uint32_t box_pixels_;
    std::size_t boxes_;         // output pixels per row
    std::int32_t binned_rows_;  // scan rows in whole bands
    std::unique_ptr<std::uint32_t[]> sums_;
};

}  // namespace dorvex
