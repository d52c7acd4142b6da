// The streams the rows travel through: handles that close them, the block
// reads and writes of the row loop, and the buffers the streams move rows in.
#pragma once

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "scan_shapes.hpp"

namespace dorvex {

struct c_free {
    void operator()(void* memory) const noexcept { std::free(memory); }
};
using byte_buffer = std::unique_ptr<unsigned char[], c_free>;

struct file_closer {
    void operator()(std::FILE* stream) const noexcept { (void)std::fclose(stream); }
};
using file_handle = std::unique_ptr<std::FILE, file_closer>;

// The block reads and writes of the row loop and the indicators tested
// after them. A run has one thread, so these calls need not take the
// stream's lock: glibc's unlocked forms, with the same buffering and the
// same error and end-of-file indicators (elsewhere the standard calls).
inline void read_block(void* data, std::size_t bytes, std::FILE* stream) noexcept {
#if defined(__GLIBC__)
    (void)fread_unlocked(data, bytes, 1, stream);
#else
    (void)std::fread(data, bytes, 1, stream);
#endif
}

inline void write_block(const void* data, std::size_t bytes, std::FILE* stream) noexcept {
#if defined(__GLIBC__)
    (void)fwrite_unlocked(data, bytes, 1, stream);
#else
    (void)std::fwrite(data, bytes, 1, stream);
#endif
}

inline bool stream_failed(std::FILE* stream) noexcept {
#if defined(__GLIBC__)
    return ferror_unlocked(stream) != 0;
#else
    return std::ferror(stream) != 0;
#endif
}

inline bool stream_ended(std::FILE* stream) noexcept {
#if defined(__GLIBC__)
    return feof_unlocked(stream) != 0;
#else
    return std::feof(stream) != 0;
#endif
}

// The image stream's buffer: rows of 64 KiB or more get one row's worth and
// are then read straight into the record buffer, one read each (a read as
// long as the buffer bypasses it), so the buffer itself is never touched;
// shorter rows are copied out of 256 KiB blocks read ahead.
std::size_t read_ahead_bytes(const raster_geometry& geometry) noexcept;

// The output stream's buffer when its rows are not flushed one by one.
inline constexpr std::size_t write_behind_bytes = std::size_t{1} << 20;

// Sets how the output stream moves rows flushed one by one, before it is
// used: a row shorter than the stream's own buffer collects there and
// leaves at the next flush in one write; a longer row leaves unbuffered,
// in one write straight from the row. Leaves the bytes written as they are.
void write_rows_whole(std::FILE* mrc_file, const output_geometry& output) noexcept;

}  // namespace dorvex
