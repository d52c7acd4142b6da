/*
 * Builds the bytes an MRC output should hold and reads single words back out of such bytes. A
 * header starts as a list of numbered words, which are then laid into 1024 zero bytes in the order
 * their layout asks for, with the labels put in last. The pixel statistics feed the header, and
 * the data follow it in the same layout. Word numbers count from 1, so word n starts at byte 4 *
 * (n - 1).
 */
#include "expected_mrc.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <utility>

namespace dorvex::testing {

// Negative values keep their two's complement bits: -1 is stored as FFFFFFFF.
header_word int_word(int number, std::int32_t value) {
    return {number, static_cast<std::uint32_t>(value), {}};
}

// Stores the float's bit pattern, not its rounded value: 1.0 becomes 3F800000.
header_word real_word(int number, float value) {
    return {number, std::bit_cast<std::uint32_t>(value), {}};
}

// Exactly four bytes are required because the text is later spliced over four header bytes;
// another length would shift everything behind it.
header_word bytes_word(int number, std::string four_bytes) {
    if (four_bytes.size() != 4) {
        throw std::invalid_argument("a header word holds four bytes");
    }
    return {number, 0, std::move(four_bytes)};
}

// Each byte goes through unsigned char first, so one of 0x80 or more isn't sign-extended over the
// others. A header too short for the word makes at() throw std::out_of_range.
std::int32_t int_of_word(const std::string& header, int number, header_layout layout) {
    const auto offset = 4 * static_cast<std::size_t>(number - 1);
    std::uint32_t value = 0;
    for (std::size_t k = 0; k < 4; ++k) {
        const auto byte = static_cast<std::uint32_t>(static_cast<unsigned char>(header.at(offset + k)));
        value |= layout == header_layout::mrc2014 ? byte << (8 * k) : byte << (8 * (3 - k));
    }
    return static_cast<std::int32_t>(value);
}

// Reinterprets the same 32 bits as a float with no numeric conversion, so 3F800000 reads as 1.0.
float real_of_word(const std::string& header, int number, header_layout layout) {
    return std::bit_cast<float>(int_of_word(header, number, layout));
}

// Words are written in list order, so a number given twice keeps its last value.
std::string header_of_words(header_layout layout, const std::vector<header_word>& words, const std::string& label) {
    // Label 0 fills bytes 224 to 303; with at most 79 characters, byte 303 stays zero.
    if (label.size() >= 80) {
        throw std::invalid_argument("label 0 holds at most 79 characters and its zero byte");
    }
    std::string bytes(1024, '\0');
    for (const header_word& w : words) {
        const auto offset = 4 * static_cast<std::size_t>(w.number - 1);
        if (!w.bytes.empty()) {
            bytes.replace(offset, 4, w.bytes);
            continue;
        }
        for (std::size_t i = 0; i < 4; ++i) {
            // The value 1 comes out as 00 00 00 01 in the classic layout and as 01 00 00 00 in
            // MRC2014.
            const std::size_t shift = layout == header_layout::classic ? 8 * (3 - i) : 8 * i;
            bytes.at(offset + i) = static_cast<char>((w.value >> shift) & 0xFFU);
        }
    }
    bytes.replace(224, label.size(), label);
    return bytes;
}

// The classic layout takes its cell from nx, ny and 1 and ignores the cell and rms fields; MRC2014
// ignores the spacings.
std::string expected_mrc_header(const expected_header& values) {
    const bool classic = values.layout == header_layout::classic;
    std::vector<header_word> words{
        int_word(1, values.nx),  // nx
        int_word(2, values.ny),  // ny
        int_word(3, 1),          // nz
        int_word(4, values.mode),
        int_word(8, values.nx),                                                  // mx
        int_word(9, values.ny),                                                  // my
        int_word(10, 1),                                                         // mz
        real_word(11, classic ? static_cast<float>(values.nx) : values.cell_x),  // xlen
        real_word(12, classic ? static_cast<float>(values.ny) : values.cell_y),  // ylen
        real_word(13, classic ? 1.0F : values.cell_z),                           // zlen
        {14, 0x42B40000U, {}},                                                   // alpha, beta, gamma 90.0
        {15, 0x42B40000U, {}},
        {16, 0x42B40000U, {}},
        int_word(17, 1),  // mapc
        int_word(18, 2),  // mapr
        int_word(19, 3),  // maps
        real_word(20, values.amin),
        real_word(21, values.amax),
        real_word(22, values.amean),
        int_word(56, values.second_label.empty() ? 1 : 2),  // nlabl
    };
    if (classic) {
        words.push_back(int_word(25, values.spacing_x));  // extra[0]
        words.push_back(int_word(26, values.spacing_y));  // extra[1]
    } else {
        words.push_back(int_word(28, 20140));                                 // nversion
        words.push_back(bytes_word(53, "MAP "));                              // map
        // The explicit length matters: built from the bare literal, the string would end at the
        // first zero byte and bytes_word would throw.
        words.push_back(bytes_word(54, std::string("\x44\x44\x00\x00", 4)));  // machst: little-endian
        words.push_back(real_word(55, values.rms));
    }
    std::string bytes = header_of_words(values.layout, words, values.label);
    if (!values.second_label.empty()) {
        if (values.second_label.size() >= 80) {
            throw std::invalid_argument("label 1 holds at most 79 characters and its zero byte");
        }
        // Label 1 starts 80 bytes after label 0, at 304. Replacing as many bytes as are inserted
        // keeps the header at 1024.
        bytes.replace(304, values.second_label.size(), values.second_label);
    }
    return bytes;
}

std::string expected_label(const std::string& scanned_at, const std::string& converted) {
    return "Scanned: " + scanned_at + " -- Converted: " + converted;
}

// Works in integers until the final division, so the order of the pixels can't affect the mean.
expected_densities expected_statistics(const pixel_rows& converted_rows, std::int32_t ny) {
    expected_densities densities;
    std::uint64_t total = 0;
    std::uint64_t count = 0;
    // The limits start at opposite ends, so the first pixel replaces both.
    std::uint32_t smallest = 65535;
    std::uint32_t largest = 0;
    for (const auto& row : converted_rows) {
        for (const std::uint16_t pixel : row) {
            smallest = std::min<std::uint32_t>(smallest, pixel);
            largest = std::max<std::uint32_t>(largest, pixel);
            total += pixel;
            ++count;
        }
    }
    // With no pixels, amin and amax keep their defaults, and amean is what dividing zero by ny
    // gives in floating point: NaN for 0, -0 for a negative ny.
    if (count == 0) {
        densities.amean = ny == 0 ? std::bit_cast<float>(0x7FC00000U) : -0.0F;
        return densities;
    }
    densities.amin = static_cast<float>(smallest);
    densities.amax = static_cast<float>(largest);
    densities.amean = static_cast<float>(static_cast<double>(total) / static_cast<double>(count));
    return densities;
}

// The layout, mode and rms stay at their defaults, which are those of the classic layout. The row
// length comes from the line count when the scan axis is X, and from the pixels per line
// otherwise.
expected_header classic_header(const header_fields& fields, const pixel_rows& converted_rows, std::int32_t ny) {
    const expected_densities densities = expected_statistics(converted_rows, ny);
    expected_header values;
    values.nx = fields.scan_axis == 'X' ? fields.lines : fields.pixels_per_line;
    values.ny = ny;
    values.amin = densities.amin;
    values.amax = densities.amax;
    values.amean = densities.amean;
    values.spacing_x = fields.step_x * 1000;
    values.spacing_y = fields.step_y * 1000;
    values.label = expected_label(stored_scanned_at(fields));
    return values;
}

// For MRC2014 the low byte goes first: pixel 0x1234 is written as 34 12.
std::string expected_data(header_layout layout, const pixel_rows& converted_rows) {
    if (layout == header_layout::classic) {
        return mrc_data_bytes(converted_rows);
    }
    std::string data;
    for (const auto& row : converted_rows) {
        for (const std::uint16_t pixel : row) {
            data += static_cast<char>(pixel & 0xFFU);
            data += static_cast<char>(pixel >> 8U);
        }
    }
    return data;
}

// Header and data both take their byte order from values.layout, so the two can't disagree.
std::string expected_mrc_file(const expected_header& values, const pixel_rows& converted_rows) {
    return expected_mrc_header(values) + expected_data(values.layout, converted_rows);
}

// Takes bytes from the most significant down, so the bytes 00 00 00 01 read as 1 in big-endian and
// as 0x01000000 in little-endian.
std::uint32_t file_header_word(const std::string& file, int word, bool big_endian) {
    const auto offset = 4 * static_cast<std::size_t>(word - 1);
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        const auto byte = static_cast<unsigned char>(file.at(offset + (big_endian ? i : 3 - i)));
        value = (value << 8U) | byte;
    }
    return value;
}

// The result includes the zero padding, so compare it with padded_label rather than with bare
// text. A file shorter than 224 bytes throws std::out_of_range.
std::string label_zero(const std::string& file) {
    return file.substr(224, 80);
}

// Text longer than 80 bytes is cut to 80.
std::string padded_label(const std::string& text) {
    std::string label = text;
    label.resize(80, '\0');
    return label;
}

}  // namespace dorvex::testing
