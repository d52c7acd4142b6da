// The 1024-byte MRC header: 56 words and ten 80-character labels, in one of
// two layouts. The default is the older layout, every word big-endian; the
// MRC2014 layout (--mrc2014) is little-endian with its map id, machine stamp,
// format version and rms deviation. Both are the same record: they differ
// only in the byte order and in the words they fill.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "byte_order.hpp"
#include "conversion_label.hpp"
#include "density_stats.hpp"
#include "fatal_error.hpp"
#include "jobs.hpp"
#include "scan_shapes.hpp"

namespace dorvex {

// Header words by the format's own names and numbers (from 1; word w starts
// at byte offset 4 (w - 1)).
namespace mrc_word {
inline constexpr int nx = 1;       // columns
inline constexpr int ny = 2;       // rows
inline constexpr int nz = 3;       // sections
inline constexpr int mode = 4;     // 1 signed 16-bit, 2 32-bit real, 6 unsigned 16-bit
inline constexpr int nxstart = 5;  // words 5-7: first column, row, section
inline constexpr int mx = 8;       // words 8-10: sampling along X, Y, Z
inline constexpr int my = 9;
inline constexpr int mz = 10;
inline constexpr int xlen = 11;  // words 11-13: cell (in pixels, or angstrom in MRC2014)
inline constexpr int ylen = 12;
inline constexpr int zlen = 13;
inline constexpr int alpha = 14;  // words 14-16: cell angles, degrees
inline constexpr int beta = 15;
inline constexpr int gamma = 16;
inline constexpr int mapc = 17;  // words 17-19: axes along columns, rows, sections
inline constexpr int mapr = 18;
inline constexpr int maps = 19;
inline constexpr int amin = 20;      // minimum density (dmin in MRC2014)
inline constexpr int amax = 21;      // maximum density (dmax)
inline constexpr int amean = 22;     // mean density (dmean)
inline constexpr int ispg = 23;      // space group; 0 = image
inline constexpr int nsymbt = 24;    // symmetry (extended header) bytes
inline constexpr int extra = 25;     // older layout: words 25-53; 25 and 26 the pixel spacing
inline constexpr int exttyp = 27;    // MRC2014: extended header type
inline constexpr int nversion = 28;  // MRC2014: format version
inline constexpr int origin = 50;    // MRC2014: words 50-52, origin
inline constexpr int map = 53;       // MRC2014: "MAP "
inline constexpr int machst = 54;    // MRC2014: machine stamp (older layout: xorigin)
inline constexpr int rms = 55;       // MRC2014: rms deviation (older layout: yorigin)
inline constexpr int nlabl = 56;     // labels in use
inline constexpr int labels = 57;    // words 57-256: ten labels of 80 characters
}  // namespace mrc_word

// The header's length: the data area starts right after it.
inline constexpr std::size_t mrc_header_length = 1024;
using mrc_header_bytes_t = std::array<unsigned char, mrc_header_length>;

// The header record as it stands in the file: words set by number, each
// stored at once in the record's byte order (the one place that order is
// applied). Every byte not set is zero.
class mrc_header {
public:
    explicit mrc_header(byte_order order) noexcept : order_(order) {}

    void set_int(int word, std::int32_t value) noexcept;
    void set_real(int word, float value) noexcept;
    // Four bytes as they stand, whatever the byte order (map id, stamp).
    void set_bytes(int word, const std::array<unsigned char, 4>& bytes) noexcept;
    void set_label(std::size_t index, const mrc_label& label) noexcept;

    [[nodiscard]] std::int32_t get_int(int word) const noexcept;
    [[nodiscard]] float get_real(int word) const noexcept;
    [[nodiscard]] const mrc_header_bytes_t& bytes() const noexcept { return bytes_; }

private:
    byte_order order_;
    mrc_header_bytes_t bytes_{};
};

// step / magnification in microns, times 1000 in single precision,
// truncated toward zero and saturated to 32 bits.
std::int32_t pixel_spacing(std::int32_t step, std::int32_t magnification) noexcept;

// The output pixel in angstrom along X and Y: --angpix when given, else the
// scan's step (microns, 10000 angstrom each, on film that shows the
// specimen magnified) times the bin over the magnification. Unknown (the
// MRC2014 cell is then in pixels) when a step or the magnification is not
// above zero.
struct pixel_size {
    double x = 0.0;
    double y = 0.0;
};
std::optional<pixel_size> output_pixel_size(std::int32_t step_x, std::int32_t step_y,
                                            const conversion_options& options) noexcept;

// What a conversion hands to its header.
struct mrc_header_values {
    output_geometry output;  // the data area's shape
    const density_stats* stats = nullptr;
    std::int32_t step_x = 0;  // microns, from the scan header
    std::int32_t step_y = 0;
    std::string scanned_at;       // the scan header's scan time
    std::string conversion_time;  // conversion_time_text
    conversion_options options;
};

// The header of either layout for a finished conversion.
mrc_header build_mrc_header(const mrc_header_values& values);

// What the options did to the pixels, for the labels: e.g. "bin 2, inverted";
// empty when nothing was done. It ends label 0 when it fits there, else it
// is label 1 ("dorvex: bin 2, inverted").
std::string processing_note(const conversion_options& options);

// Writes the header over the first 1024 bytes of mrc_file. Throws
// fatal_error (standard error) when the write fails.
void write_mrc_header(std::FILE* mrc_file, const mrc_header& header);

}  // namespace dorvex
