// Streams over fuzz inputs held in memory, so a run touches no file system.
#pragma once

#include <cstdio>
#include <string>

#include "row_streams.hpp"

namespace dorvex::fuzzing {

// A read-only stream over `bytes`, which must outlive it. An empty input
// reads as an empty file (fmemopen refuses a zero-length buffer). The
// stream reads through one buffer kept for the process instead of one
// allocated for each stream, so only one such stream may be open at a time.
inline file_handle open_memory(std::string& bytes) {
    file_handle stream(bytes.empty() ? std::fopen("/dev/null", "r") : fmemopen(bytes.data(), bytes.size(), "r"));
    static char buffer[BUFSIZ];
    if (stream != nullptr) {
        (void)std::setvbuf(stream.get(), buffer, _IOFBF, sizeof buffer);
    }
    return stream;
}

// Ends the fuzz run with a crash report when a property does not hold.
inline void require(bool holds) {
    if (!holds) {
        __builtin_trap();
    }
}

}  // namespace dorvex::fuzzing
