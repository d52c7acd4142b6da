// The rows of the MRC data area, each written whole as it is made, in one
// of the two pixel kinds: 16-bit whole numbers or 32-bit reals, in the
// layout's byte order. Each write returns what the row adds to the density
// statistics.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <span>

#include "byte_order.hpp"
#include "density_stats.hpp"
#include "file_checksum.hpp"
#include "row_stages.hpp"
#include "row_streams.hpp"
#include "scan_shapes.hpp"

namespace dorvex {

// Writes rows to the MRC file at its current position. Throws fatal_error
// (standard error) when a write fails. Rows written behind a large buffer
// (not flushed one by one) are handed to the disk every few megabytes,
// while the next rows are converted.
class data_area_stream {
public:
    data_area_stream(std::FILE* mrc_file, bool flush_each_row) noexcept
        : mrc_file_(mrc_file), flush_each_row_(flush_each_row) {}

    // Every byte written from now on also goes into `checksum` (the data
    // area, from its first byte, when it is set before the first row).
    void checksum_into(checksum_stream& checksum) noexcept { checksum_ = &checksum; }

    void write(const void* row, std::size_t bytes) {
        write_block(row, bytes, mrc_file_);
        if (checksum_ != nullptr) {
            checksum_->update(row, bytes);
        }
        if (stream_failed(mrc_file_) || stream_ended(mrc_file_)) {
            fail();
        }
        if (!flush_each_row_) {
            hand_over(bytes);
        }
    }

private:
    // Throws the failed write's fatal_error.
    [[noreturn]] void fail() const;
    // Counts the bytes written behind, handing them to the disk every few
    // megabytes.
    void hand_over(std::size_t bytes) noexcept;

    std::FILE* mrc_file_;
    bool flush_each_row_;
    checksum_stream* checksum_ = nullptr;
    std::size_t unsent_bytes_ = 0;  // written since the last hand-over
};

// 16-bit pixels.
class whole_row_writer {
public:
    whole_row_writer(data_area_stream& stream, const output_geometry& output, byte_order order, bool squares) noexcept
        : stream_(stream), output_(output), order_(order), squares_(squares) {}

    // The row buffer for rows made of values (binned). Throws std::bad_alloc.
    void allocate();

    // A scan row the kernel left in the file's byte order, written from
    // where it lies; its summary is the kernel's.
    void write(const scan_row& row) { stream_.write(row.pixels.data(), output_.row_bytes); }

    // Whole values below 65536: put into the file's byte order, written.
    row_summary write(std::span<const std::uint32_t> values);

private:
    data_area_stream& stream_;
    output_geometry output_;
    byte_order order_;
    bool squares_;  // the summaries hold the sums of squares
    std::unique_ptr<unsigned char[]> row_;
};

// 32-bit reals.
class real_row_writer {
public:
    real_row_writer(data_area_stream& stream, const output_geometry& output, byte_order order) noexcept
        : stream_(stream), output_(output), order_(order) {}

    // The row buffer. Throws std::bad_alloc.
    void allocate();

    // A scan row (its values in native byte order), each value a real;
    // the values also go to `units`. Its summary is the kernel's.
    void write(const scan_row& row, std::span<std::uint32_t> units);

    // Values of units / divisor, each rounded once to a real, written;
    // returns their summary in units (squares included).
    row_summary write(std::span<const std::uint32_t> units, std::uint32_t divisor);

private:
    data_area_stream& stream_;
    output_geometry output_;
    byte_order order_;
    std::unique_ptr<unsigned char[]> row_;
};

}  // namespace dorvex
