/*
 * Turns the scan's text header into a scan_header by walking the lines strictly in order. A value
 * is known by its line's position alone, so each next() or skip() call decides what the later
 * fields are read from. Each line goes to a column reader that yields 0, a zero byte or an empty
 * string when the line is too short, and the checks then refuse such a value where the run cannot
 * do without it.
 */
#include "scan_header_reader.hpp"

#include <array>
#include <cstdio>
#include <cstring>
#include <limits>

#include "messages.hpp"
#include "reporter.hpp"

namespace dorvex {
namespace {

bool is_c_space(char c) noexcept {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Anything that is no digit gives 99, which is above every base used here, so the one test
// digit_value(c) < base both accepts a digit and ends the number.
int digit_value(char c) noexcept {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return 99;
}

// Header lines come through one buffer of 79 characters and a zero byte.
// A read that takes nothing (end of file, or an input error) leaves the
// previous line in place, so missing lines repeat the last line read.
class header_line_reader {
public:
    explicit header_line_reader(std::FILE* file) noexcept : file_(file) {}

    // The view points into line_, so it holds only until the next call; a caller that keeps text
    // copies it, as header_text does.
    std::string_view next() {
        // Reading into a second buffer keeps line_ whole when fgets fails, since an input error
        // may leave the buffer it was given in an undefined state.
        std::array<char, header_line_capacity + 1> fresh{};
        if (std::fgets(fresh.data(), static_cast<int>(fresh.size()), file_) != nullptr) {
            line_ = fresh;
        }
        // A zero byte inside the line ends it, as for any C string.
        return {line_.data(), std::strlen(line_.data())};
    }

    void skip(int count) {
        for (int i = 0; i < count; ++i) {
            next();
        }
    }

private:
    std::FILE* file_;
    std::array<char, header_line_capacity + 1> line_{};
};

}  // namespace

std::int32_t header_integer(std::string_view line, std::size_t column) {
    if (column >= line.size()) {
        return 0;
    }
    std::string_view text = line.substr(column);
    std::size_t at = 0;
    while (at < text.size() && is_c_space(text[at])) {
        ++at;
    }
    bool negative = false;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
        negative = text[at] == '-';
        ++at;
    }
    int base = 10;
    if (at < text.size() && text[at] == '0') {
        // The zero is not consumed here, as it is an octal digit itself: "017" gives 15, "0" gives
        // 0, and "08" also gives 0 because the 8 ends the number.
        base = 8;
        if (at + 1 < text.size() && (text[at + 1] == 'x' || text[at + 1] == 'X')) {
            if (at + 2 < text.size() && digit_value(text[at + 2]) < 16) {
                base = 16;
                at += 2;
            } else {
                return 0;  // "0x" with no hexadecimal digit after it
            }
        }
    }
    // Accumulate the magnitude, stopping once it is past every 32-bit value.
    constexpr std::int64_t limit = std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1;
    std::int64_t magnitude = 0;
    for (; at < text.size() && digit_value(text[at]) < base; ++at) {
        // The magnitude is at most 2^31 before this step, so even times 16 plus 15 it stays far
        // inside 64 bits.
        magnitude = magnitude * base + digit_value(text[at]);
        if (magnitude > limit) {
            magnitude = limit;
        }
    }
    const std::int64_t value = negative ? -magnitude : magnitude;
    // Only the positive side can be too large: "2147483648" comes down to 2147483647, while
    // "-2147483648" is exactly the lowest 32-bit value and passes.
    if (value > std::numeric_limits<std::int32_t>::max()) {
        return std::numeric_limits<std::int32_t>::max();
    }
    return static_cast<std::int32_t>(value);
}

char header_character(std::string_view line, std::size_t column) {
    return column < line.size() ? line[column] : '\0';
}

std::string header_text(std::string_view line, std::size_t width, std::size_t column) {
    if (column >= line.size()) {
        return {};
    }
    return std::string(line.substr(column, width));
}

scan_header read_scan_header(file_handle hdr_file) {
    header_line_reader reader(hdr_file.get());
    scan_header header;

    // The calls from here on take 20 lines in all. Adding, dropping or moving one shifts every
    // field after it.
    reader.skip(1);
    header.lines = header_integer(reader.next());
    header.pixels_per_line = header_integer(reader.next());
    if (header.lines == 0 || header.pixels_per_line == 0) {
        throw fatal_error(message_stream::standard_output, messages::no_pixels);
    }

    reader.skip(2);
    header.direction_x = header_character(reader.next());
    header.direction_y = header_character(reader.next());
    header.step_x = header_integer(reader.next());
    header.step_y = header_integer(reader.next());
    if (header.step_x == 0 || header.step_y == 0) {
        throw fatal_error(message_stream::standard_output, messages::zero_step);
    }

    header.scan_axis = header_character(reader.next());
    // A line too short to reach the column gives the zero byte, which is refused here like any
    // other letter.
    if (header.scan_axis != 'X' && header.scan_axis != 'Y') {
        throw fatal_error(message_stream::standard_output, messages::undefined_axis);
    }

    reader.skip(1);
    header.scan_type = header_character(reader.next());
    if (header.scan_type != 'R' && header.scan_type != 'F' && header.scan_type != 'E') {
        throw fatal_error(message_stream::standard_output, messages::undefined_type);
    }

    reader.skip(2);
    header.scanned_by = header_text(reader.next(), scanned_by_width);
    header.record_length = header_integer(reader.next());
    if (header.record_length == 0) {
        throw fatal_error(message_stream::standard_output, messages::zero_record);
    }

    header.scanned_at = header_text(reader.next(), scanned_at_width);
    reader.skip(2);
    header.lines_done = header_integer(reader.next());

    // The reader still holds the raw pointer, so no line may be read after this.
    hdr_file.reset();
    return header;
}

void print_scan_summary(const scan_header& header) {
    say(messages::scan_summary(header));
}

}  // namespace dorvex
