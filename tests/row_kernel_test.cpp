// The one-pass row conversion (in place) against the same conversion one
// step at a time (tests/support/reference_conversion), for both target byte
// orders, with and without inversion and squares, on rows shaped to hit the
// vector loop's edges: single pixels, lengths on and off the vector width and
// twice the width (a reversed row takes a vector from each end), odd middles,
// and rows longer than the block whose sums are kept in 32 bits.
#include "row_kernel.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "case_table.hpp"
#include "density_stats.hpp"
#include "reference_conversion.hpp"

namespace {

using dorvex::testing::case_name;
using dorvex::testing::PrintTo;

struct kernel_case {
    const char* name;
    std::size_t nx;
    bool reverse;
    std::uint16_t fill;  // 0: varied values; otherwise every pixel this value
};

std::vector<unsigned char> stored_row(const kernel_case& c) {
    std::vector<unsigned char> stored(2 * c.nx);
    std::uint32_t state = static_cast<std::uint32_t>(c.nx) * 2654435761U + (c.reverse ? 1U : 0U);
    for (std::size_t p = 0; p < c.nx; ++p) {
        state = state * 1103515245U + 12345U;
        std::uint16_t value = c.fill != 0 ? c.fill : static_cast<std::uint16_t>(state >> 15U);
        if (c.fill == 0 && c.nx > 2) {
            // Both extremes somewhere inside the row, and at its two ends.
            if (p == c.nx / 3 || p == 0) {
                value = 65535;
            } else if (p == 2 * c.nx / 3 || p == c.nx - 1) {
                value = 0;
            }
        }
        stored[2 * p] = static_cast<unsigned char>(value & 0xFFU);
        stored[2 * p + 1] = static_cast<unsigned char>(value >> 8U);
    }
    return stored;
}

class row_kernel : public ::testing::TestWithParam<kernel_case> {};

// What the kernel should leave in the row and return, step by step.
struct reference_result {
    std::vector<unsigned char> row;
    dorvex::density_stats stats;
};

reference_result reference_conversion(const std::vector<unsigned char>& stored, const kernel_case& c,
                                      const dorvex::pixel_transform& transform) {
    // Row 1 of a raster scan is reversed, row 0 is not.
    const auto nx = static_cast<std::int32_t>(c.nx);
    std::vector<unsigned char> exchanged(stored.size());
    reference_result expected{std::vector<unsigned char>(stored.size()), {}};
    dorvex::reference::exchange_byte_pairs(stored.data(), exchanged.data(), stored.size());
    dorvex::reference::orient_row('R', c.reverse ? 1 : 0, exchanged.data(), expected.row.data(), nx);
    if (transform.invert) {
        dorvex::reference::invert_row(expected.row.data(), nx);
    }
    dorvex::reference::add_row_statistics(expected.row.data(), nx, transform.squares, expected.stats);
    if (transform.target == dorvex::byte_order::little_endian) {
        std::vector<unsigned char> big_endian = expected.row;
        dorvex::reference::exchange_byte_pairs(big_endian.data(), expected.row.data(), big_endian.size());
    }
    return expected;
}

TEST_P(row_kernel, matches_step_by_step_conversion) {
    const kernel_case& c = GetParam();
    const std::vector<unsigned char> stored = stored_row(c);

    using converter = dorvex::row_summary (*)(unsigned char*, std::size_t, const dorvex::pixel_transform&) noexcept;
    for (const auto target : {dorvex::byte_order::big_endian, dorvex::byte_order::little_endian}) {
        for (const bool invert : {false, true}) {
            for (const bool squares : {false, true}) {
                const dorvex::pixel_transform transform{target, c.reverse, invert, squares};
                SCOPED_TRACE(::testing::Message()
                             << (target == dorvex::byte_order::big_endian ? "big-endian" : "little-endian")
                             << (invert ? ", inverted" : "") << (squares ? ", squares" : ""));
                const reference_result expected = reference_conversion(stored, c, transform);
                ASSERT_EQ(expected.stats.pixel_count, c.nx);

                // The reference itself, on one pixel: the ends of the row
                // exchanged (big-endian) or kept (little-endian).
                const std::size_t first = c.reverse ? c.nx - 1 : 0;
                const unsigned char flip = invert ? 0xFF : 0x00;
                const bool big = target == dorvex::byte_order::big_endian;
                EXPECT_EQ(expected.row[0], (big ? stored[2 * first + 1] : stored[2 * first]) ^ flip);
                EXPECT_EQ(expected.row[1], (big ? stored[2 * first] : stored[2 * first + 1]) ^ flip);

                for (const converter convert :
                     {converter{dorvex::convert_row_pixels}, converter{dorvex::convert_row_pixels_portable}}) {
                    // The row in place, followed by filler that must stay as it is.
                    std::vector<unsigned char> row = stored;
                    row.insert(row.end(), 3, 0xA5);
                    const dorvex::row_summary summary = convert(row.data(), c.nx, transform);
                    EXPECT_EQ(std::vector<unsigned char>(row.end() - 3, row.end()),
                              std::vector<unsigned char>(3, 0xA5));
                    row.resize(stored.size());
                    EXPECT_EQ(row, expected.row);
                    EXPECT_EQ(summary.min_value, expected.stats.min_units);
                    EXPECT_EQ(summary.max_value, expected.stats.max_units);
                    EXPECT_EQ(summary.total, expected.stats.total);
                    EXPECT_TRUE(summary.square_total == expected.stats.square_total);
                }
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    shapes, row_kernel,
    ::testing::Values(kernel_case{"one_pixel", 1, false, 0}, kernel_case{"one_pixel_reversed", 1, true, 0},
                      kernel_case{"two", 2, false, 0}, kernel_case{"three_reversed", 3, true, 0},
                      kernel_case{"fifteen", 15, false, 0}, kernel_case{"sixteen_reversed", 16, true, 0},
                      kernel_case{"seventeen_reversed", 17, true, 0}, kernel_case{"thirty_one", 31, false, 0},
                      kernel_case{"thirty_two_reversed", 32, true, 0}, kernel_case{"forty_seven_reversed", 47, true, 0},
                      kernel_case{"forty_eight_reversed", 48, true, 0}, kernel_case{"sixty_five_reversed", 65, true, 0},
                      kernel_case{"thirty_three_reversed", 33, true, 0}, kernel_case{"sixty_four", 64, false, 0},
                      kernel_case{"thousand_and_one_reversed", 1001, true, 0},
                      kernel_case{"block_plus_one_reversed", 65537, true, 0},
                      kernel_case{"two_blocks_and_tail", 2 * 65536 + 21, false, 0},
                      kernel_case{"all_maximal_past_32_bits", 65538, false, 65535},
                      kernel_case{"all_maximal_wide_reversed", 200003, true, 65535},
                      kernel_case{"all_above_32767", 1000, false, 40000}),
    case_name<kernel_case>);

TEST(row_kernel_totals, wide_row_sums_exactly_in_64_bits) {
    // 65538 pixels of 65535: the sum passes 2^32.
    const kernel_case c{"", 65538, false, 65535};
    const std::vector<unsigned char> stored = stored_row(c);
    std::vector<unsigned char> row = stored;
    const dorvex::row_summary summary = dorvex::convert_row_pixels(row.data(), c.nx, {.squares = true});
    EXPECT_EQ(summary.total, std::uint64_t{65538} * 65535U);
    // 65538 * 65535^2 passes 2^64.
    EXPECT_TRUE(summary.square_total == dorvex::wide_uint{65538} * 65535U * 65535U);
    EXPECT_EQ(summary.min_value, 65535U);
    EXPECT_EQ(summary.max_value, 65535U);
}

}  // namespace
