#include "output_row_writer.hpp"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>

#include "fatal_error.hpp"
#include "messages.hpp"
#include "output_file.hpp"
#include "row_kernel.hpp"
#include "row_streams.hpp"

namespace dorvex {
namespace {

// Eight values at a time, in vector instructions where the processor has them.
using words = std::uint32_t __attribute__((vector_size(32)));
using halves = std::uint16_t __attribute__((vector_size(16)));

// A converted row's values (native order) as 32-bit reals, and as units.
template <bool exchange>
void reals_of_row(const unsigned char* row, std::uint32_t* units, unsigned char* out, std::size_t nx) noexcept {
    for (std::size_t p = 0; p < nx; ++p) {
        std::uint16_t value = 0;
        std::memcpy(&value, row + 2 * p, 2);
        units[p] = value;
        std::uint32_t word = std::bit_cast<std::uint32_t>(static_cast<float>(value));
        word = exchange ? __builtin_bswap32(word) : word;
        std::memcpy(out + 4 * p, &word, 4);
    }
}

// units / divisor as 32-bit reals. A power of two scales a rounded value
// exactly; other divisors divide in double, rounded once more to single
// (the quotient never holds the run of equal bits that would make the two
// roundings disagree).
template <bool exchange>
row_summary reals_of_units(const std::uint32_t* units, std::uint32_t divisor, unsigned char* out,
                           std::size_t count) noexcept {
    const bool exact_scale = std::has_single_bit(divisor);
    const float scale = 1.0F / static_cast<float>(divisor);
    row_summary summary;
    summary.min_value = 0xFFFFFFFFU;
    for (std::size_t p = 0; p < count; ++p) {
        const std::uint32_t sum = units[p];
        const float value =
            exact_scale ? static_cast<float>(sum) * scale : static_cast<float>(static_cast<double>(sum) / divisor);
        std::uint32_t word = std::bit_cast<std::uint32_t>(value);
        word = exchange ? __builtin_bswap32(word) : word;
        std::memcpy(out + 4 * p, &word, 4);
        summary.min_value = std::min(summary.min_value, sum);
        summary.max_value = std::max(summary.max_value, sum);
    }
    // Sums of up to 2^32: their squares need the full width.
    for (std::size_t p = 0; p < count; ++p) {
        summary.total += units[p];
        summary.square_total += static_cast<wide_uint>(std::uint64_t{units[p]} * units[p]);
    }
    return summary;
}

}  // namespace

void data_area_stream::fail() const {
    if (stream_failed(mrc_file_)) {
        throw fatal_error(message_stream::standard_error, messages::with_cause(messages::data_write_error, errno));
    }
    throw fatal_error(message_stream::standard_error, messages::data_eof);
}

void data_area_stream::hand_over(std::size_t bytes) noexcept {
    // Without a flush per row, the file's pages go to the disk in the
    // background every so often, while the rows are being converted.
    constexpr std::size_t writeback_bytes = std::size_t{8} << 20;
    unsent_bytes_ += bytes;
    if (unsent_bytes_ >= writeback_bytes) {
        start_writeback(mrc_file_);
        unsent_bytes_ = 0;
    }
}

void whole_row_writer::allocate() {
    row_ = std::make_unique_for_overwrite<unsigned char[]>(output_.row_bytes);
}

row_summary whole_row_writer::write(std::span<const std::uint32_t> values) {
    // The values as the image file would store them, then through the row
    // kernel like any row: into the file's byte order, with the summary.
    unsigned char* const out = row_.get();
    const std::size_t count = values.size();
    std::size_t p = 0;
    if constexpr (std::endian::native == std::endian::little) {
        for (; p + 8 <= count; p += 8) {
            words wide;
            std::memcpy(&wide, values.data() + p, sizeof wide);
            const halves narrow = __builtin_convertvector(wide, halves);
            std::memcpy(out + 2 * p, &narrow, sizeof narrow);
        }
    }
    for (; p < count; ++p) {
        put_le16(out, 2 * p, values[p]);
    }
    pixel_transform transform;
    transform.target = order_;
    transform.squares = squares_;
    const row_summary summary = convert_row_pixels(out, count, transform);
    stream_.write(out, output_.row_bytes);
    return summary;
}

void real_row_writer::allocate() {
    row_ = std::make_unique_for_overwrite<unsigned char[]>(output_.row_bytes);
}

void real_row_writer::write(const scan_row& row, std::span<std::uint32_t> units) {
    if (order_ != native_byte_order) {
        reals_of_row<true>(row.pixels.data(), units.data(), row_.get(), units.size());
    } else {
        reals_of_row<false>(row.pixels.data(), units.data(), row_.get(), units.size());
    }
    stream_.write(row_.get(), output_.row_bytes);
}

row_summary real_row_writer::write(std::span<const std::uint32_t> units, std::uint32_t divisor) {
    const row_summary summary = order_ != native_byte_order
                                    ? reals_of_units<true>(units.data(), divisor, row_.get(), units.size())
                                    : reals_of_units<false>(units.data(), divisor, row_.get(), units.size());
    stream_.write(row_.get(), output_.row_bytes);
    return summary;
}

}  // namespace dorvex
