// 8-bit greyscale PNG files, written with libpng row by row: the preview and
// the power spectrum both leave their pictures this way.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>

namespace dorvex {

// Fills `grey` with the `width` grey levels of picture row `y` (0 the top).
using grey_row_source = std::function<void(std::int32_t y, unsigned char* grey)>;

// What a picture looks like, for how it is packed.
enum class grey_picture {
    smooth,  // an image: libpng's filters and deflate pay
    noisy,   // a power spectrum: stored with runs of one level packed, fast
};

// Writes a width x height picture to `file`, asking `rows` for each row in
// turn, and flushes it. False when libpng or the file fails; the caller
// reports it and closes the file.
[[nodiscard]] bool write_grey_png(std::FILE* file, std::int32_t width, std::int32_t height, const grey_row_source& rows,
                                  grey_picture picture = grey_picture::smooth);

}  // namespace dorvex
