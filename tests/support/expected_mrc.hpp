// The MRC header a conversion should produce, built from the format's rules
// alone: every word written at its offset, in the byte order of its layout,
// by a writer of its own, so a fault in the program's encoder cannot hide in
// the expected bytes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "scan_fixture.hpp"

namespace dorvex::testing {

// The conversion time every test run shows (SOURCE_DATE_EPOCH=0, in UTC).
inline constexpr const char* epoch_zero_time = "Thu Jan  1 00:00:00 1970";

// The older layout (every word big-endian) or MRC2014 (little-endian).
enum class header_layout { classic, mrc2014 };

// One 32-bit word of the header by its number (from 1, as the format counts
// them): a value stored in the layout's byte order, or four bytes that stand
// as they are in either layout.
struct header_word {
    int number = 0;
    std::uint32_t value = 0;
    std::string bytes;  // when not empty: exactly four bytes, as they stand
};

header_word int_word(int number, std::int32_t value);
header_word real_word(int number, float value);
header_word bytes_word(int number, std::string four_bytes);

// Word `number` of the header bytes `header`, read in the layout's byte
// order: as an integer, or as a real.
std::int32_t int_of_word(const std::string& header, int number, header_layout layout);
float real_of_word(const std::string& header, int number, header_layout layout);

// 1024 bytes: the given words in the layout's byte order, label 0 (at most
// 79 characters) at byte 224, every other byte zero.
std::string header_of_words(header_layout layout, const std::vector<header_word>& words, const std::string& label);

struct expected_header {
    std::int32_t nx = 0;
    std::int32_t ny = 0;
    float amin = 32767.0F;
    float amax = -32768.0F;
    float amean = 0.0F;
    std::int32_t spacing_x = 0;  // older layout: thousandths of a micron
    std::int32_t spacing_y = 0;
    std::string label;  // label 0, at most 79 characters
    header_layout layout = header_layout::classic;
    std::int32_t mode = 1;
    // MRC2014: the cell (the older layout's is nx, ny, 1) and rms deviation.
    float cell_x = 0.0F;
    float cell_y = 0.0F;
    float cell_z = 0.0F;
    float rms = -1.0F;
    std::string second_label = {};  // label 1 (then nlabl is 2), at most 79 characters
};

// The 1024 header bytes for `values`, in their layout.
std::string expected_mrc_header(const expected_header& values);

// "Scanned: <scanned_at> -- Converted: <converted>".
std::string expected_label(const std::string& scanned_at, const std::string& converted = epoch_zero_time);

struct expected_densities {
    float amin = 32767.0F;
    float amax = -32768.0F;
    float amean = 0.0F;
};

// amin, amax and amean for the converted rows (output order): the true
// smallest and largest pixel values and the exact mean rounded once to
// single precision. With no rows: 32767, -32768 and, for ny = 0, the quiet
// NaN 7FC00000, for a negative ny a negative zero.
expected_densities expected_statistics(const pixel_rows& converted_rows, std::int32_t ny);

// The header of the older layout for a run without options that converted
// `converted_rows` (output order; ny of them, or none for ny <= 0) of a scan
// with `fields`: its statistics, the spacing of the steps at magnification 1
// and label 0 from the scan time.
expected_header classic_header(const header_fields& fields, const pixel_rows& converted_rows, std::int32_t ny);

// The 16-bit rows (output order) in the layout's byte order.
std::string expected_data(header_layout layout, const pixel_rows& converted_rows);

// The whole output file: header for `values`, then the 16-bit rows in the
// layout's byte order.
std::string expected_mrc_file(const expected_header& values, const pixel_rows& converted_rows);

// Header word `word` (counted from 1) of an MRC file's bytes, read in either
// byte order.
std::uint32_t file_header_word(const std::string& file, int word, bool big_endian);

// Label 0 of an MRC file's bytes: the 80 bytes at offset 224.
std::string label_zero(const std::string& file);

// `text` padded with zero bytes to a label's 80.
std::string padded_label(const std::string& text);

}  // namespace dorvex::testing
