/*
 * Makes the out-of-memory error and writes an error's text unchanged, since each message already
 * carries its line end.
 */
#include "fatal_error.hpp"

#include <cstdio>

#include "messages.hpp"

namespace dorvex {

fatal_error no_memory_error() {
    return {message_stream::standard_output, messages::no_memory};
}

void report(const fatal_error& error) noexcept {
    (void)std::fflush(stdout);
    (void)std::fputs(error.what(), error.stream() == message_stream::standard_output ? stdout : stderr);
}

}  // namespace dorvex
