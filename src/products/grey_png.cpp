#include "grey_png.hpp"

#include <png.h>
#include <zlib.h>

#include <csetjmp>
#include <vector>

namespace dorvex {
namespace {

// libpng reports an error by calling this, which must not return: it jumps
// back to the setjmp in encode_png. Nothing is printed; the caller reports.
[[noreturn]] void stop_on_png_error(png_structp png, png_const_charp /*message*/) {
    png_longjmp(png, 1);
}

void ignore_png_warning(png_structp /*png*/, png_const_charp /*message*/) {}

// Called between the setjmp and a possible longjmp: only trivially
// destructible locals here, so the jump skips no destructor (each row is
// complete before libpng sees it).
void emit_png(png_structp png, png_infop info, std::FILE* file, std::int32_t width, std::int32_t height,
              grey_picture picture, const grey_row_source& rows, unsigned char* grey) {
    png_init_io(png, file);
    png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8, PNG_COLOR_TYPE_GRAY,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    if (picture == grey_picture::noisy) {
        // Noise neither filters nor deflates: no filter, and runs of one
        // level (flat or black areas) only. A spectrum of 512 x 512 comes
        // out 3 % smaller than with libpng's defaults, in a third of the
        // time those take to find that out.
        png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_NONE);
        png_set_compression_strategy(png, Z_RLE);
    }
    png_write_info(png, info);
    for (std::int32_t y = 0; y < height; ++y) {
        rows(y, grey);
        png_write_row(png, grey);
    }
    png_write_end(png, nullptr);
}

bool encode_png(std::FILE* file, std::int32_t width, std::int32_t height, grey_picture picture,
                const grey_row_source& rows, unsigned char* grey) {
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, stop_on_png_error, ignore_png_warning);
    if (png == nullptr) {
        return false;
    }
    png_infop info = png_create_info_struct(png);
    if (info == nullptr) {
        png_destroy_write_struct(&png, nullptr);
        return false;
    }
    if (setjmp(png_jmpbuf(png)) != 0) {
        png_destroy_write_struct(&png, &info);
        return false;
    }
    emit_png(png, info, file, width, height, picture, rows, grey);
    png_destroy_write_struct(&png, &info);
    return true;
}

}  // namespace

bool write_grey_png(std::FILE* file, std::int32_t width, std::int32_t height, const grey_row_source& rows,
                    grey_picture picture) {
    std::vector<unsigned char> grey(static_cast<std::size_t>(width));
    return encode_png(file, width, height, picture, rows, grey.data()) && std::fflush(file) == 0 &&
           std::ferror(file) == 0;
}

}  // namespace dorvex
