/*
 * Passes text unchanged to the C library's two output streams; a failed write to standard output
 * goes unnoticed at the call and shows only when said_everything asks.
 */
#include "reporter.hpp"

#include <cstdio>

#include "messages.hpp"

namespace dorvex {

void say(std::string_view text) noexcept {
    (void)std::fwrite(text.data(), 1, text.size(), stdout);
}

void say_progress(std::string_view line, bool all_streams) noexcept {
    (void)std::fwrite(line.data(), 1, line.size(), stdout);
    (void)std::fflush(all_streams ? nullptr : stdout);
}

void flush_said() noexcept {
    (void)std::fflush(stdout);
}

void note(std::string_view text) noexcept {
    (void)std::fflush(stdout);
    (void)std::fwrite(text.data(), 1, text.size(), stderr);
}

bool said_everything() noexcept {
    // The flush comes first because buffered text can fail only once it is written; ferror then
    // catches earlier failures too.
    return std::fflush(stdout) == 0 && std::ferror(stdout) == 0;
}

void report(const fatal_error& error) noexcept {
    if (error.stream() == message_stream::standard_error) {
        note(error.what());
        return;
    }
    flush_said();
    say(error.what());
}

fatal_error no_memory_error() {
    return {message_stream::standard_output, messages::no_memory};
}

}  // namespace dorvex
