// Fuzz target: a whole conversion, run phase by phase as main runs it, from
// an arbitrary header and image. The input is the header file's bytes, the
// separator "#IMG#", then the image file's bytes (no separator: no image).
//
// Beyond "no crash, no out-of-bounds access", every run is checked against
// what a converted file must be:
// - success: exactly 1024 + 2 * nx * ny bytes; every row the image row with
//   its byte pairs exchanged (odd rows of an R scan reversed); amin, amax
//   and amean the true minimum, maximum and mean of the pixels;
// - a failed image read: the rows before it stand behind 1024 unwritten
//   bytes (an empty file when no row was written), and nothing more;
// - any other end: one of the program's own messages.

#include <sys/mman.h>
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
#include "memory_stream.hpp"
#include "mrc_header_writer.hpp"
#include "records.hpp"
#include "row_conversion.hpp"
#include "row_input.hpp"
#include "scan_header_reader.hpp"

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

// The output file lives in memory and is reused by every run.
int output_fd = -1;

constexpr std::array<std::string_view, 13> program_messages{
    "Something's strange. Zero pixels and zero lines in image\n",
    "Couldn't have zero micron increment\n",
    "Undefined scan axis not possible\n",
    "Undefined scan type not possible\n",
    "File record length is zero.  Check HDR file\n",
    "Row size out of range.  Check HDR file\n",
    "Couldn't allocate memory.\n",
    "\nError reading KELVARINE IMG data.\n",
    "\nEOF on KELVARINE IMG data encountered.\n",
    "\nError writing MRC data.\n",
    "\nEOF on MRC data encountered.\n",
    "Error writing MRC header.\n",
    "EOF on MRC header encountered.\n",
};

// Counts the rows that reach the output.
class row_counter : public dorvex::row_observer {
public:
    void observe_row(std::int32_t /*row*/, const unsigned char* /*output_row*/,
                     const dorvex::raster_geometry& /*geometry*/) override {
        ++rows_;
    }
    [[nodiscard]] std::int64_t rows() const noexcept { return rows_; }

private:
    std::int64_t rows_ = 0;
};

std::string output_contents() {
    struct stat status {};
    require(fstat(output_fd, &status) == 0);
    std::string bytes(static_cast<std::size_t>(status.st_size), '\0');
    require(pread(output_fd, bytes.data(), bytes.size(), 0) == static_cast<ssize_t>(bytes.size()));
    return bytes;
}

float header_float(const std::string& mrc, std::size_t offset) {
    return std::bit_cast<float>(dorvex::get_be32(reinterpret_cast<const unsigned char*>(mrc.data()), offset));
}

std::int32_t header_int(const std::string& mrc, std::size_t offset) {
    return static_cast<std::int32_t>(dorvex::get_be32(reinterpret_cast<const unsigned char*>(mrc.data()), offset));
}

bool same_bits(float a, float b) {
    return std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b);
}

// Rows 0 to rows - 1 of the data area against the image, and the exact
// statistics of their pixels.
struct pixel_summary {
    std::uint32_t min_value = std::numeric_limits<std::uint32_t>::max();
    std::uint32_t max_value = 0;
    std::uint64_t total = 0;
};

pixel_summary check_rows(const std::string& mrc, const std::string& image, const dorvex::scan_header& header,
                         const dorvex::raster_geometry& geometry, std::int64_t rows) {
    pixel_summary summary;
    const auto nx = static_cast<std::size_t>(geometry.nx);
    const auto read_bytes = static_cast<std::size_t>(geometry.read_bytes);
    for (std::size_t row = 0; row < static_cast<std::size_t>(rows); ++row) {
        const bool reversed = header.scan_type == 'R' && row % 2 == 1;
        for (std::size_t p = 0; p < nx; ++p) {
            const std::size_t stored = reversed ? nx - 1 - p : p;
            const auto low = static_cast<unsigned char>(image[row * read_bytes + 2 * stored]);
            const auto high = static_cast<unsigned char>(image[row * read_bytes + 2 * stored + 1]);
            const std::size_t at = 1024 + (row * nx + p) * 2;
            require(static_cast<unsigned char>(mrc[at]) == high);
            require(static_cast<unsigned char>(mrc[at + 1]) == low);
            const std::uint32_t value = (std::uint32_t{high} << 8U) | low;
            summary.min_value = std::min(summary.min_value, value);
            summary.max_value = std::max(summary.max_value, value);
            summary.total += value;
        }
    }
    return summary;
}

void check_complete_output(const std::string& image, const dorvex::scan_header& header,
                           const dorvex::raster_geometry& geometry) {
    const std::string mrc = output_contents();
    const std::int64_t rows = std::max(geometry.ny, 0);
    require(mrc.size() == static_cast<std::size_t>(1024 + std::int64_t{geometry.row_bytes} * rows));
    require(image.size() >= static_cast<std::size_t>(rows * geometry.read_bytes));
    require(header_int(mrc, 0) == geometry.nx && header_int(mrc, 4) == geometry.ny && header_int(mrc, 12) == 1);

    const pixel_summary pixels = check_rows(mrc, image, header, geometry, rows);
    const float amin = header_float(mrc, 76);
    const float amax = header_float(mrc, 80);
    const float amean = header_float(mrc, 84);
    if (rows == 0) {
        require(same_bits(amin, 32767.0F) && same_bits(amax, -32768.0F));
        require(geometry.ny == 0 ? std::isnan(amean) : same_bits(amean, -0.0F));
    } else {
        require(same_bits(amin, static_cast<float>(pixels.min_value)));
        require(same_bits(amax, static_cast<float>(pixels.max_value)));
        const double count = static_cast<double>(geometry.nx) * static_cast<double>(rows);
        require(same_bits(amean, static_cast<float>(static_cast<double>(pixels.total) / count)));
    }
    // Label 0 is a terminated text; labels 1 to 9 are empty.
    const std::string_view labels = std::string_view(mrc).substr(224, 800);
    require(labels.substr(0, 9) == "Scanned: " && labels.substr(0, 80).find('\0') != std::string_view::npos);
    require(labels.substr(80).find_first_not_of('\0') == std::string_view::npos);
}

// After a failed image read: the rows converted so far behind the 1024
// bytes kept for the header, or nothing at all when no row was written.
void check_partial_output(const std::string& image, const dorvex::scan_header& header,
                          const dorvex::raster_geometry& geometry, std::int64_t rows) {
    const std::string mrc = output_contents();
    if (rows == 0) {
        require(mrc.empty());
        return;
    }
    require(mrc.size() == static_cast<std::size_t>(1024 + std::int64_t{geometry.row_bytes} * rows));
    require(mrc.substr(0, 1024).find_first_not_of('\0') == std::string::npos);
    (void)check_rows(mrc, image, header, geometry, rows);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
    // Progress lines and summaries are written for every run; nobody reads them.
    require(std::freopen("/dev/null", "w", stdout) != nullptr);
    // A fixed conversion time, as a reproducible build would set it.
    require(setenv("SOURCE_DATE_EPOCH", "0", 1) == 0);
    output_fd = memfd_create("dorvex-fuzz-output", 0);
    require(output_fd >= 0);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t cut = input.find(image_separator);
    std::string header_bytes(input.substr(0, cut));
    std::string image_bytes(cut == std::string_view::npos ? "" : input.substr(cut + image_separator.size()));
    const std::int32_t magnification = magnifications[size % magnifications.size()];

    dorvex::file_handle hdr_file = open_memory(header_bytes);
    dorvex::file_handle img_file = open_memory(image_bytes);
    require(ftruncate(output_fd, 0) == 0 && lseek(output_fd, 0, SEEK_SET) == 0);
    dorvex::file_handle mrc_file(fdopen(dup(output_fd), "w+"));
    require(hdr_file != nullptr && img_file != nullptr && mrc_file != nullptr);

    dorvex::scan_header header;
    dorvex::raster_geometry geometry;
    row_counter counter;
    try {
        header = dorvex::read_scan_header(std::move(hdr_file));
        dorvex::print_scan_summary(header);
        geometry = dorvex::derive_raster_geometry(header);
        require(geometry.nx >= 1 && geometry.row_bytes == 2 * geometry.nx && geometry.read_bytes >= geometry.row_bytes);
        require(geometry.read_bytes % header.record_length == 0);
        if (geometry.read_bytes > max_fuzzed_read_bytes) {
            return -1;
        }
        dorvex::row_buffers buffers = dorvex::allocate_row_buffers(geometry);
        dorvex::density_stats stats;
        dorvex::row_observer* const observers[] = {&counter};
        dorvex::convert_rows(img_file.get(), mrc_file.get(), header.scan_type, geometry, buffers, stats, observers);
        dorvex::write_mrc_header(mrc_file.get(), geometry, stats, header.step_x, header.step_y, header.scanned_at,
                                 magnification);
        require(std::fclose(mrc_file.release()) == 0);
        check_complete_output(image_bytes, header, geometry);
    } catch (const dorvex::fatal_error& error) {
        const std::string_view message = error.what();
        require(std::find(program_messages.begin(), program_messages.end(), message) != program_messages.end());
        require(std::fclose(mrc_file.release()) == 0);
        // A write failure cannot be had on this output; every other error
        // leaves the rows before it (none when it comes before the rows).
        require(message.find("writing MRC") == std::string_view::npos &&
                message.find("on MRC") == std::string_view::npos);
        check_partial_output(image_bytes, header, geometry, counter.rows());
    }
    return 0;
}
