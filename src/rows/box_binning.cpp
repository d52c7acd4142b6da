#include "box_binning.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

namespace dorvex {
namespace {

// Eight values at a time, in vector instructions where the processor has them.
using words = std::uint32_t __attribute__((vector_size(32)));

// Adds each run of `bin` values of a converted row (native order) to its
// box's sum; the pixels past the last whole box are left out. One sum per
// box: a wide row's sums pass through the caches at a quarter of the row's
// size (binning by 2), not twice it.
void add_to_boxes(const unsigned char* row, std::int32_t bin, std::uint32_t* sums, std::size_t boxes) noexcept {
    std::size_t box = 0;
    if (bin == 2) {
        // Each pair of values is one 32-bit word, whichever half is which.
        for (; box + 8 <= boxes; box += 8) {
            words pairs;
            words added;
            std::memcpy(&pairs, row + 4 * box, sizeof pairs);
            std::memcpy(&added, sums + box, sizeof added);
            added += (pairs & 0xFFFFU) + (pairs >> 16U);
            std::memcpy(sums + box, &added, sizeof added);
        }
    } else if (bin == 4) {
        // Each run of four values is one 64-bit word.
        using quads = std::uint64_t __attribute__((vector_size(32)));
        using quad_sums = std::uint32_t __attribute__((vector_size(16)));
        for (; box + 4 <= boxes; box += 4) {
            quads values;
            quad_sums added;
            std::memcpy(&values, row + 8 * box, sizeof values);
            std::memcpy(&added, sums + box, sizeof added);
            const quads sum =
                (values & 0xFFFFU) + ((values >> 16U) & 0xFFFFU) + ((values >> 32U) & 0xFFFFU) + (values >> 48U);
            added += __builtin_convertvector(sum, quad_sums);
            std::memcpy(sums + box, &added, sizeof added);
        }
    }
    const auto side = static_cast<std::size_t>(bin);
    for (std::size_t p = box * side; box < boxes; ++box) {
        std::uint32_t sum = 0;
        for (std::size_t k = 0; k < side; ++k, ++p) {
            std::uint16_t value = 0;
            std::memcpy(&value, row + 2 * p, 2);
            sum += value;
        }
        sums[box] += sum;
    }
}

}  // namespace

box_binning::box_binning(std::int32_t bin, const output_geometry& output) noexcept
    : bin_(bin),
      box_pixels_(static_cast<std::uint32_t>(bin) * static_cast<std::uint32_t>(bin)),
      boxes_(static_cast<std::size_t>(output.nx)),
      binned_rows_(output.ny > 0 ? output.ny * bin : 0) {}

void box_binning::allocate() {
    // Each band starts by clearing its sums: nothing to fill yet.
    sums_ = std::make_unique_for_overwrite<std::uint32_t[]>(boxes_);
}

bool box_binning::add(const scan_row& row) noexcept {
    if (row.index >= binned_rows_) {
        return false;
    }
    if (row.index % bin_ == 0) {
        std::fill_n(sums_.get(), boxes_, 0U);
    }
    add_to_boxes(row.pixels.data(), bin_, sums_.get(), boxes_);
    return (row.index + 1) % bin_ == 0;
}

std::span<const std::uint32_t> box_binning::whole_means() noexcept {
    const std::uint32_t count = box_pixels_;
    std::uint32_t* const units = sums_.get();
    if (std::has_single_bit(count)) {
        // A sum is at most 65535 * count, so adding half of it stays in 32 bits.
        const int shift = std::countr_zero(count);
        for (std::size_t box = 0; box < boxes_; ++box) {
            units[box] = (units[box] + count / 2) >> shift;
        }
    } else {
        // (2 sum + count) / (2 count) through a reciprocal: a quotient that
        // is not whole lies at least 1 / (2 count) >= 2^-17 below the next
        // whole number, far more than the product's error (below 2^-36)
        // and the 2^-20 added against a whole quotient computed a hair too
        // small.
        const double reciprocal = 1.0 / (2.0 * count);
        for (std::size_t box = 0; box < boxes_; ++box) {
            const auto numerator = static_cast<double>(2 * std::int64_t{units[box]} + count);
            units[box] = static_cast<std::uint32_t>(numerator * reciprocal + 0x1p-20);
        }
    }
    return {units, boxes_};
}

}  // namespace dorvex
