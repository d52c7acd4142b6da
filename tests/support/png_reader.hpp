// Decodes a PNG with libpng, so tests check what any viewer would show.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

namespace dorvex::testing {

struct grey_image {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::vector<unsigned char>> rows;  // top row first
};

// The grey levels of an 8-bit greyscale PNG; throws std::runtime_error for
// a file that is not one (or not a PNG at all).
grey_image read_grey_png(const std::filesystem::path& file);

}  // namespace dorvex::testing
