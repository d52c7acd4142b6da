// Fuzz target: a whole conversion, through the same library call main makes
// (run_conversion), from an arbitrary header and image. The input is the
// header file's bytes, the separator "#IMG#", then the image file's bytes
// (no separator: no image). The input's last byte chooses the options, so
// that every option is reached: bit 0 --mrc2014, bit 1 --float (with
// --mrc2014), bit 2 --invert, bits 3-4 --bin 1, 2 or 3, bit 5 --preview,
// bit 6 --angpix (with --mrc2014); the magnification goes by the input's
// length.
//
// The files live in a directory of this process's own, made once. Beyond
// "no crash, no out-of-bounds access", every run is checked against what a
// converted file must be:
// - success: exactly 1024 + nx * ny * (2 or 4) bytes for the binned image;
//   every pixel the mean of its box of image pixels (odd rows of an R scan
//   reversed, inverted on request), rounded half up or exact as a real, in
//   the layout's byte order; amin, amax and amean those of the pixels; the
//   preview a PNG of the expected size;
// - a failed image read: the rows before it stand behind 1024 unwritten
//   bytes (an empty file when no row was written), and no preview;
// - any other end: one of the program's own messages, and an empty file.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <string_view>

#include "byte_order.hpp"
#include "conversion_run.hpp"
#include "fatal_error.hpp"
#include "jobs.hpp"
#include "memory_stream.hpp"
#include "messages.hpp"
#include "preview_product.hpp"
#include "row_input.hpp"
#include "scan_header_reader.hpp"
#include "scan_shapes.hpp"

using dorvex::fuzzing::open_memory;
using dorvex::fuzzing::require;

namespace {

constexpr std::string_view image_separator = "#IMG#";

// Rows longer than this are not converted: the image could never fill one,
// and the buffers would only cost time.
constexpr std::int32_t max_fuzzed_read_bytes = 1 << 20;

// Magnifications tried, one per input by its length: ordinary ones, a
// negative one and the 32-bit extremes.
constexpr std::array<std::int32_t, 8> magnifications{
    1, 2, 3, -1, -2, 1000, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()};

// Every message a conversion may end with here: its output is a file of its
// own on a working disk, so a write failure is not one of them.
constexpr std::array<std::string_view, 11> program_messages{
    dorvex::messages::no_pixels,        dorvex::messages::zero_step,   dorvex::messages::undefined_axis,
    dorvex::messages::undefined_type,   dorvex::messages::zero_record, dorvex::messages::row_size_out_of_range,
    dorvex::messages::no_memory,        dorvex::messages::no_rows,     dorvex::messages::bin_larger_than_image,
    dorvex::messages::image_read_error, dorvex::messages::image_eof,
};

// This process's directory and its files. The output files are there from
// the start: the run must truncate the MRC file itself, and a preview is one
// that is not empty.
std::string work_directory;
std::string scan_base;
std::string hdr_path;
std::string img_path;
std::string mrc_path;
std::string png_path;

// The header file's bytes, and what a run wrote, read back (each keeps its
// memory from run to run).
std::string header_bytes;
std::string output_bytes;

void remove_work_directory() {
    for (const std::string* path : {&hdr_path, &img_path, &mrc_path, &png_path}) {
        (void)std::remove(path->c_str());
    }
    (void)rmdir(work_directory.c_str());
}

// The files are written and read with plain system calls: a stdio stream
// would allocate (and the address sanitizer fill) a buffer for each.
void put_file(const std::string& path, std::string_view bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    require(fd >= 0);
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        require(written > 0);
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    require(::close(fd) == 0);
}

// The whole file in `bytes` (which keeps its capacity from run to run).
void get_file(const std::string& path, std::string& bytes) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    require(fd >= 0);
    struct stat status {};
    require(::fstat(fd, &status) == 0);
    bytes.resize(static_cast<std::size_t>(status.st_size));
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t count = ::read(fd, bytes.data() + done, bytes.size() - done);
        require(count > 0);
        done += static_cast<std::size_t>(count);
    }
    (void)::close(fd);
}

std::int64_t file_size(const std::string& path) {
    struct stat status {};
    require(::stat(path.c_str(), &status) == 0);
    return status.st_size;
}

dorvex::conversion_options options_of(std::uint8_t choice, std::size_t size) {
    dorvex::conversion_options options;
    const bool mrc2014 = (choice & 1U) != 0;
    options.layout = mrc2014 ? dorvex::output_layout::mrc2014 : dorvex::output_layout::classic;
    options.float_pixels = mrc2014 && (choice & 2U) != 0;
    options.invert = (choice & 4U) != 0;
    options.bin = 1 + static_cast<std::int32_t>(((choice >> 3U) & 3U) % 3);
    if (mrc2014 && (choice & 64U) != 0) {
        options.angpix = 1.5;
    }
    options.magnification = magnifications[size % magnifications.size()];
    return options;
}

// The image as the output sees it: pixel p of row r after orientation and
// inversion.
struct oriented_image {
    std::string_view bytes;
    const dorvex::raster_geometry& geometry;
    char scan_type;
    bool invert;

    [[nodiscard]] std::uint32_t pixel(std::int64_t r, std::int64_t p) const {
        const std::int64_t nx = geometry.nx;
        const std::int64_t stored = scan_type == 'R' && r % 2 == 1 ? nx - 1 - p : p;
        const auto at = static_cast<std::size_t>(r * geometry.read_bytes + 2 * stored);
        const std::uint32_t value = std::uint32_t{static_cast<unsigned char>(bytes[at])} |
                                    (std::uint32_t{static_cast<unsigned char>(bytes[at + 1])} << 8U);
        return invert ? 65535U - value : value;
    }
};

// The shape of the output, worked out from the scan and the options.
struct expected_shape {
    std::int64_t nx = 0;
    std::int64_t ny = 0;  // 0 when there is no row
    std::int64_t pixel_bytes = 2;
};

expected_shape shape_of(const dorvex::raster_geometry& geometry, const dorvex::conversion_options& options) {
    expected_shape shape;
    shape.nx = geometry.nx / options.bin;
    shape.ny = std::max<std::int64_t>(geometry.ny, 0) / options.bin;
    shape.pixel_bytes = options.float_pixels ? 4 : 2;
    return shape;
}

std::uint32_t word_at(const std::string& mrc, std::size_t offset, dorvex::byte_order order) {
    return dorvex::get32(reinterpret_cast<const unsigned char*>(mrc.data()), offset, order);
}

bool same_bits(float a, float b) {
    return std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b);
}

// Rows 0 to rows - 1 of the data area against the image, and the exact
// statistics of their pixels (in units: box sums for real pixels).
struct pixel_summary {
    std::uint64_t min_units = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t max_units = 0;
    std::uint64_t total = 0;
};

pixel_summary check_rows(const std::string& mrc, const oriented_image& image, const expected_shape& shape,
                         const dorvex::conversion_options& options, std::int64_t rows) {
    pixel_summary summary;
    const dorvex::byte_order order = options.layout == dorvex::output_layout::mrc2014
                                         ? dorvex::byte_order::little_endian
                                         : dorvex::byte_order::big_endian;
    const std::int64_t bin = options.bin;
    const auto* data = reinterpret_cast<const unsigned char*>(mrc.data()) + 1024;
    for (std::int64_t y = 0; y < rows; ++y) {
        for (std::int64_t x = 0; x < shape.nx; ++x) {
            std::uint64_t sum = 0;
            for (std::int64_t r = y * bin; r < (y + 1) * bin; ++r) {
                for (std::int64_t p = x * bin; p < (x + 1) * bin; ++p) {
                    sum += image.pixel(r, p);
                }
            }
            const auto at = static_cast<std::size_t>((y * shape.nx + x) * shape.pixel_bytes);
            const auto box = static_cast<std::uint64_t>(bin * bin);
            std::uint64_t units = sum;
            if (options.float_pixels) {
                const auto value = static_cast<float>(static_cast<double>(sum) / static_cast<double>(box));
                require(same_bits(std::bit_cast<float>(dorvex::get32(data, at, order)), value));
            } else {
                units = (2 * sum + box) / (2 * box);  // halves rounded up
                require(dorvex::get16(data, at, order) == units);
            }
            summary.min_units = std::min(summary.min_units, units);
            summary.max_units = std::max(summary.max_units, units);
            summary.total += units;
        }
    }
    return summary;
}

void check_complete_output(const oriented_image& image, const dorvex::conversion_options& options, bool previewed) {
    get_file(mrc_path, output_bytes);
    const std::string& mrc = output_bytes;
    const expected_shape shape = shape_of(image.geometry, options);
    const bool mrc2014 = options.layout == dorvex::output_layout::mrc2014;
    const dorvex::byte_order order = mrc2014 ? dorvex::byte_order::little_endian : dorvex::byte_order::big_endian;
    require(mrc.size() == static_cast<std::size_t>(1024 + shape.nx * shape.ny * shape.pixel_bytes));
    require(image.bytes.size() >= static_cast<std::size_t>(std::max(image.geometry.ny, 0)) *
                                      static_cast<std::size_t>(image.geometry.read_bytes));
    require(word_at(mrc, 0, order) == static_cast<std::uint32_t>(shape.nx));
    require(static_cast<std::int32_t>(word_at(mrc, 4, order)) == (shape.ny > 0 ? shape.ny : image.geometry.ny));

    const pixel_summary pixels = check_rows(mrc, image, shape, options, shape.ny);
    const float amin = std::bit_cast<float>(word_at(mrc, 76, order));
    const float amax = std::bit_cast<float>(word_at(mrc, 80, order));
    const float amean = std::bit_cast<float>(word_at(mrc, 84, order));
    const double divisor = options.float_pixels ? static_cast<double>(options.bin) * options.bin : 1.0;
    if (shape.ny == 0) {
        require(!mrc2014);  // an MRC2014 file without rows is refused
        require(same_bits(amin, 32767.0F) && same_bits(amax, -32768.0F));
        require(image.geometry.ny == 0 ? std::isnan(amean) : same_bits(amean, -0.0F));
    } else {
        require(same_bits(amin, static_cast<float>(static_cast<double>(pixels.min_units) / divisor)));
        require(same_bits(amax, static_cast<float>(static_cast<double>(pixels.max_units) / divisor)));
        const double count = static_cast<double>(shape.nx) * static_cast<double>(shape.ny);
        require(same_bits(amean, static_cast<float>(static_cast<double>(pixels.total) / (count * divisor))));
    }
    const std::uint32_t mode = word_at(mrc, 12, order);
    if (!mrc2014) {
        require(mode == 1);
    } else {
        require(mode == (options.float_pixels ? 2U : pixels.max_units > 32767 ? 6U : 1U));
        require(mrc.substr(208, 4) == "MAP ");
    }
    // Label 0 is a terminated text (without control characters in MRC2014);
    // label 1 is empty, or says what was done to the pixels when label 0
    // had no room for it (and then nlabl is 2); labels 2 to 9 are empty.
    const std::string_view labels = std::string_view(mrc).substr(224, 800);
    const std::string_view label0 = labels.substr(0, labels.substr(0, 80).find('\0'));
    require(label0.size() < 80 && label0.substr(0, 9) == "Scanned: ");
    if (mrc2014) {
        require(std::none_of(label0.begin(), label0.end(), [](char c) { return c == '\n' || c == '\r'; }));
    }
    const std::string_view label1 = labels.substr(80, 80);
    const bool noted = label1.find_first_not_of('\0') != std::string_view::npos;
    require(!noted || (label1.substr(0, 8) == "dorvex: " && (options.bin > 1 || options.invert)));
    require(word_at(mrc, 220, order) == (noted ? 2U : 1U));
    require(labels.substr(160).find_first_not_of('\0') == std::string_view::npos);

    if (!previewed) {
        require(file_size(png_path) == 0);
    } else {
        // Shrunk by the smallest whole factor that brings the longer side to
        // at most 1024 pixels; an image without rows is one pixel.
        get_file(png_path, output_bytes);
        const std::string& png = output_bytes;
        require(png.size() > 24 && png.substr(0, 8) == "\x89PNG\r\n\x1a\n" && png.substr(12, 4) == "IHDR");
        const auto* ihdr = reinterpret_cast<const unsigned char*>(png.data()) + 16;
        const std::int64_t longer = std::max(shape.nx, shape.ny);
        const std::int64_t scale = std::max<std::int64_t>(1, (longer + 1023) / 1024);
        const std::int64_t width = shape.ny > 0 ? (shape.nx + scale - 1) / scale : 1;
        const std::int64_t height = shape.ny > 0 ? (shape.ny + scale - 1) / scale : 1;
        require(dorvex::get_be32(ihdr, 0) == width && dorvex::get_be32(ihdr, 4) == height);
    }
}

// After a failed run: the output rows finished before the image ran out
// stand behind the 1024 bytes kept for the header, or the file is empty
// when no row was written; there is no preview.
void check_partial_output(const oriented_image& image, const dorvex::conversion_options& options, std::int64_t rows) {
    require(file_size(png_path) == 0);
    get_file(mrc_path, output_bytes);
    const std::string& mrc = output_bytes;
    if (rows == 0) {
        require(mrc.empty());
        return;
    }
    const expected_shape shape = shape_of(image.geometry, options);
    require(mrc.size() == static_cast<std::size_t>(1024 + shape.nx * shape.pixel_bytes * rows));
    require(mrc.substr(0, 1024).find_first_not_of('\0') == std::string::npos);
    (void)check_rows(mrc, image, shape, options, rows);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
    // Progress lines and summaries are written for every run; nobody reads them.
    require(std::freopen("/dev/null", "w", stdout) != nullptr);
    // A fixed conversion time, as a reproducible build would set it.
    require(setenv("SOURCE_DATE_EPOCH", "0", 1) == 0);
    // The files of every run, in memory where there is a place for it.
    const char* tmpdir = std::getenv("TMPDIR");
    struct stat status {};
    std::string base = ::stat("/dev/shm", &status) == 0 ? "/dev/shm" : tmpdir != nullptr ? tmpdir : "/tmp";
    std::string pattern = base + "/dorvex-fuzz-XXXXXX";
    require(mkdtemp(pattern.data()) != nullptr);
    work_directory = pattern;
    scan_base = work_directory + "/scan";
    hdr_path = scan_base + ".HDR";
    img_path = scan_base + ".IMG";
    mrc_path = work_directory + "/out.mrc";
    png_path = work_directory + "/out.png";
    require(std::atexit(remove_work_directory) == 0);
    put_file(mrc_path, {});
    put_file(png_path, {});
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t cut = input.find(image_separator);
    header_bytes.assign(input.substr(0, cut));
    const std::string_view image_bytes =
        cut == std::string_view::npos ? "" : input.substr(cut + image_separator.size());
    const dorvex::conversion_options options = options_of(size > 0 ? data[size - 1] : 0, size);

    // The scan as the run will see it, to know what to expect and to leave
    // out rows too long for any image to fill.
    dorvex::scan_header header;
    dorvex::raster_geometry geometry;
    bool readable = true;
    std::string refusal;
    try {
        header = dorvex::read_scan_header(open_memory(header_bytes));
        geometry = dorvex::derive_raster_geometry(header);
        require(geometry.nx >= 1 && geometry.row_bytes == 2 * geometry.nx && geometry.read_bytes >= geometry.row_bytes);
        require(geometry.read_bytes % header.record_length == 0);
        if (geometry.read_bytes > max_fuzzed_read_bytes) {
            return -1;
        }
    } catch (const dorvex::fatal_error& error) {
        readable = false;  // the run must end with the same message
        refusal = error.what();
    }

    put_file(hdr_path, header_bytes);
    put_file(img_path, image_bytes);
    // The MRC file keeps what the last run wrote: this run must replace it.
    require(::truncate(png_path.c_str(), 0) == 0);
    dorvex::conversion_job job;
    job.infile = scan_base;
    job.outfile = mrc_path;
    const bool previewed = size > 0 && (data[size - 1] & 32U) != 0;
    if (previewed) {
        job.products[&dorvex::preview_product] = png_path;
    }
    job.options = options;
    const oriented_image image{image_bytes, geometry, header.scan_type, options.invert};
    try {
        const dorvex::run_outcome outcome = dorvex::run_conversion(job);
        require(readable && outcome == dorvex::run_outcome::converted);
        check_complete_output(image, options, previewed);
    } catch (const dorvex::fatal_error& error) {
        const std::string_view message = error.what();
        require(std::find(program_messages.begin(), program_messages.end(), message) != program_messages.end());
        require(readable || message == refusal);
        // Only a short image leaves rows: those of every whole band read.
        std::int64_t rows = 0;
        if (readable && message == dorvex::messages::image_eof) {
            const auto whole_rows = static_cast<std::int64_t>(image_bytes.size()) / geometry.read_bytes;
            rows = std::min(whole_rows / options.bin, shape_of(geometry, options).ny);
        }
        check_partial_output(image, options, rows);
    }
    return 0;
}
