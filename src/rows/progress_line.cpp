#include "progress_line.hpp"

#include <cstdio>
#include <cstring>
#include <string_view>

#include "reporter.hpp"

namespace dorvex {

int progress_percent(std::int32_t row, std::int32_t ny) noexcept {
    const float fraction = static_cast<float>(row) / static_cast<float>(ny);
    return static_cast<int>(fraction * 100.0F);
}

std::size_t format_progress_line(int percent, char (&line)[progress_line_capacity]) noexcept {
    constexpr std::string_view prefix = " % converted: ";
    std::memcpy(line, prefix.data(), prefix.size());
    std::size_t length = prefix.size();
    // %2d: the decimal digits, after a minus sign for a negative value,
    // padded on the left with blanks to two characters.
    char reversed[12];
    std::size_t count = 0;
    unsigned magnitude = percent < 0 ? 0U - static_cast<unsigned>(percent) : static_cast<unsigned>(percent);
    do {
        reversed[count++] = static_cast<char>('0' + magnitude % 10U);
        magnitude /= 10U;
    } while (magnitude != 0);
    if (percent < 0) {
        reversed[count++] = '-';
    }
    if (count < 2) {
        line[length++] = ' ';
    }
    while (count > 0) {
        line[length++] = reversed[--count];
    }
    line[length++] = '\r';
    return length;
}

void progress_printer::before_row(std::int32_t row) noexcept {
    // Binned, only the first row of a band starts an output row.
    if (rows_to_band_ > 0) {
        --rows_to_band_;
        return;
    }
    rows_to_band_ = bin_ - 1;
    const int percent = progress_percent(row, ny_);
    const bool changed = percent != shown_;
    if (changed) {
        line_length_ = format_progress_line(percent, line_);
        shown_ = percent;
    }
    if (flush_each_row_ || changed) {
        // Flushing each row: every output stream (a failed flush of the MRC
        // file sets its error indicator, which the check after its next
        // write reports). Otherwise the line alone.
        say_progress(std::string_view(line_, line_length_), flush_each_row_);
    }
}

void progress_printer::finish() noexcept {
    say("\n");
}

}  // namespace dorvex
