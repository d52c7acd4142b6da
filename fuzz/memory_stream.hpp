// Streams over fuzz inputs held in memory, so a run touches no file system.
#pragma once

#include <cstdio>
#include <string>

#include "row_streams.hpp"

namespace dorvex::fuzzing {

// A read-only stream over `bytes`, which must outlive it. An empty input
// reads as an empty file (fmemopen refuses a zero-length buffer).
inline file_handle open_memory(std::string& bytes) {
    if (bytes.empty()) {
        return file_handle(std::fopen("/dev/null", "r"));
    }
    return file_handle(fmemopen(bytes.data(), bytes.size(), "r"));
}

// Ends the fuzz run with a crash report when a property does not hold.
inline void require(bool holds) {
    if (!holds) {
        __builtin_trap();
    }
}

}  // namespace dorvex::fuzzing
