// The optional preview: an 8-bit greyscale PNG of the converted image, built
// from the output rows as they pass, so the image is still read only once.
//
// Scale: the image is shrunk by the smallest whole factor f that brings its
// longer side to at most 1024 pixels (f = 1 for smaller images: never
// enlarged). Preview pixel (X, Y) is the mean of the box of image pixels
// x in [f X, f X + f), y in [f Y, f Y + f), kept exact; a box cut short by
// the right or bottom edge is the mean of the pixels it does hold. The preview is ceil(nx / f) by ceil(ny / f) pixels;
// row 0 of the output (the first row of the MRC data area) is its top row.
//
// Grey levels: linear from the image's smallest pixel value (black, 0) to its
// largest (white, 255), grey = round(255 (mean - min) / (max - min)) with
// halves rounded up, computed exactly from the box's sum and rounded once; a
// flat image (min = max) is mid grey, 128. An image without rows (ny <= 0)
// gives a single mid-grey pixel.
//
// Memory: the box sums (64 bits each, at most 1024 x 1024); nothing grows
// with the rows.
#pragma once

#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <vector>

#include "density_stats.hpp"
#include "row_stages.hpp"
#include "scan_shapes.hpp"

namespace dorvex {

// The shrinking factor f for an image of this shape.
std::int32_t preview_scale(const output_geometry& geometry) noexcept;

class preview_writer final : public output_row_stage {
public:
    static constexpr std::int32_t max_side = 1024;

    explicit preview_writer(const output_geometry& geometry);

    // Rows must come in output order, 0 to ny - 1, each once.
    void take_output_row(const output_row& row) override;
    // An image without rows gives 1 x 1 (its single mid-grey pixel).
    [[nodiscard]] std::int32_t width() const noexcept { return height_ > 0 ? width_ : 1; }
    [[nodiscard]] std::int32_t height() const noexcept { return height_ > 0 ? height_ : 1; }

    // The width() grey levels of one preview row, once every row is in;
    // `stats` are the image's final density statistics (its true smallest
    // and largest pixel, in the units the rows came in).
    void grey_row(std::int32_t preview_row, const density_stats& stats, unsigned char* grey) const;

    // Writes the PNG to `file` once every row is in. Throws fatal_error when
    // it cannot be written; the caller closes the file.
    void write_png(std::FILE* file, const density_stats& stats) const;

private:
    // Pixels in box `box` of a band of `band_rows` rows.
    [[nodiscard]] std::uint64_t box_pixels(std::size_t box, std::int32_t band_rows) const noexcept;

    std::int32_t nx_;
    std::int32_t ny_;
    std::int32_t scale_;
    std::int32_t width_;
    std::int32_t height_;                  // ceil(ny / f), 0 when there are no rows
    std::vector<std::uint64_t> box_sums_;  // every box, row by row of boxes
};

}  // namespace dorvex
