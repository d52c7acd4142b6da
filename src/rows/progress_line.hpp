// The progress line printed while the rows are converted, each over the
// last: " % converted: NN\r", and a line end after the last row.
#pragma once

#include <cstddef>
#include <cstdint>

namespace dorvex {

// Percentage shown before row `row` of `ny` is read, in single precision
// as the progress line has always shown it (row 53 of 100 shows 52).
int progress_percent(std::int32_t row, std::int32_t ny) noexcept;

// Room for the longest progress line (a 32-bit percentage and its sign).
inline constexpr std::size_t progress_line_capacity = 32;

// Writes the progress line for `percent` into `line`, the same characters
// as printf(" %% converted: %2d\r", percent), and returns its length.
std::size_t format_progress_line(int percent, char (&line)[progress_line_capacity]) noexcept;

// Prints the progress line before the scan rows that start an output row
// (every row; binned, the first of each band of `bin` rows), which come in
// order from row 0. Flushing each row, the line comes before each of them,
// and every output stream is flushed with it, so that the progress and the
// rows written so far leave the process together, row by row. Otherwise the
// line comes only when its percentage changes, and standard output alone
// is flushed.
class progress_printer {
public:
    progress_printer(std::int32_t ny, std::int32_t bin, bool flush_each_row) noexcept
        : ny_(ny), bin_(bin), flush_each_row_(flush_each_row) {}

    void before_row(std::int32_t row) noexcept;

    // The line end after the last row (printed even when there was none).
    static void finish() noexcept;

private:
    std::int32_t ny_;
    std::int32_t bin_;
    bool flush_each_row_;
    std::int32_t rows_to_band_ = 0;  // rows before the next band starts
    char line_[progress_line_capacity] = {};
    std::size_t line_length_ = 0;
    int shown_ = -1;  // no percentage is negative
};

}  // namespace dorvex
