// Every text the program shows goes through here and nowhere else: the
// scan's summary, the progress line, notes and verdicts on standard output,
// fatal errors and notes on their stream. Standard output is buffered as the
// C library buffers it; the row loop decides when it is flushed.
#pragma once

#include <cstddef>
#include <string_view>

#include "fatal_error.hpp"

namespace dorvex {

// Text on standard output, as it is.
void say(std::string_view text) noexcept;

// The progress line's bytes on standard output; then every output stream
// flushed (`all_streams`: a failed flush of the MRC file sets its error
// indicator) or standard output alone.
void say_progress(std::string_view line, bool all_streams) noexcept;

// Whatever standard output holds, written now (before a wait, so that what
// the run has said shows).
void flush_said() noexcept;

// Text on standard error, after whatever standard output still holds, so
// that both streams, if they go to one place, keep their order.
void note(std::string_view text) noexcept;

// Whether every text said so far reached standard output.
[[nodiscard]] bool said_everything() noexcept;

}  // namespace dorvex
