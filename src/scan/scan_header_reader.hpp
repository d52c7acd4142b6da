// The scan header file: 20 text lines with values at fixed columns.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "fatal_error.hpp"
#include "row_streams.hpp"
#include "scan_shapes.hpp"

namespace dorvex {

// One header line holds at most 79 characters; a longer physical line is
// read as several header lines.
inline constexpr int header_line_capacity = 79;

inline constexpr std::size_t integer_column = 20;
inline constexpr std::size_t character_column = 28;
inline constexpr std::size_t text_column = 19;
inline constexpr std::size_t scanned_by_width = 40;
inline constexpr std::size_t scanned_at_width = 18;

// The number from `column` on, read as " %i" reads it (blanks skipped, sign,
// 0x.. hexadecimal, 0.. octal, else decimal), saturated to 32 bits; 0 when
// there is no number or the column lies at or past the end of the line.
std::int32_t header_integer(std::string_view line, std::size_t column = integer_column);

// The byte at `column`, or the zero byte when the line ends before it.
char header_character(std::string_view line, std::size_t column = character_column);

// Up to `width` characters from `column`, the line end included when it
// falls within them.
std::string header_text(std::string_view line, std::size_t width, std::size_t column = text_column);

// Reads and checks the header lines, then closes the file. Throws
// fatal_error (standard output) at the first check that fails.
scan_header read_scan_header(file_handle hdr_file);

// The seven summary lines, on standard output.
void print_scan_summary(const scan_header& header);

}  // namespace dorvex
