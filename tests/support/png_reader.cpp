/*
 * Reads an 8-bit grey PNG through libpng's simplified interface and splits its pixels into rows,
 * throwing on a file it can't use.
 */
#include "png_reader.hpp"

#include <png.h>

#include <stdexcept>
#include <string>

namespace dorvex::testing {

grey_image read_grey_png(const std::filesystem::path& file) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (png_image_begin_read_from_file(&image, file.c_str()) == 0) {
        throw std::runtime_error("not a PNG: " + file.string() + ": " + image.message);
    }
    // The file's own format: 8-bit grey without alpha, so nothing is converted.
    if (image.format != PNG_FORMAT_GRAY) {
        // Leaving before png_image_finish_read means libpng's read state must be released here.
        png_image_free(&image);
        throw std::runtime_error("not an 8-bit greyscale PNG: " + file.string());
    }
    std::vector<unsigned char> pixels(PNG_IMAGE_SIZE(image));
    if (png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr) == 0) {
        throw std::runtime_error("bad PNG data: " + file.string() + ": " + image.message);
    }
    grey_image grey{image.width, image.height, {}};
    for (std::uint32_t y = 0; y < image.height; ++y) {
        // The zero row stride asked for above packs the rows without padding, so row y starts at y
        // * width; widening y first keeps the product from overflowing 32 bits.
        const auto start = pixels.begin() + static_cast<std::ptrdiff_t>(y) * image.width;
        grey.rows.emplace_back(start, start + image.width);
    }
    return grey;
}

}  // namespace dorvex::testing
