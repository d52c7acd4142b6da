// The step-by-step reference the one-pass kernel is tested and benchmarked
// against, checked on its own against bytes worked out by hand.
#include "reference_conversion.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "case_table.hpp"

namespace {

using dorvex::testing::case_name;
using dorvex::testing::PrintTo;

TEST(exchange_byte_pairs, exchanges_each_pair_of_the_row_only) {
    // 4660 and 43981 as stored, then filler; only the row's bytes are exchanged.
    const std::vector<unsigned char> stored{0x34, 0x12, 0xCD, 0xAB, 0xEE, 0xEE};
    // The filler 0x5A differs from the stored filler 0xEE, so a function that ran past the 4 bytes
    // of the row would change the last two bytes here.
    std::vector<unsigned char> exchanged(6, 0x5A);
    dorvex::reference::exchange_byte_pairs(stored.data(), exchanged.data(), 4);
    EXPECT_EQ(exchanged, (std::vector<unsigned char>{0x12, 0x34, 0xAB, 0xCD, 0x5A, 0x5A}));
}

struct orient_case {
    std::string name;
    char scan_type;
    std::int32_t row;
    bool reversed;
};

class orient_row_test : public ::testing::TestWithParam<orient_case> {};

TEST_P(orient_row_test, reverses_only_odd_raster_rows) {
    const orient_case& c = GetParam();
    // Pixels 258, 772 and 1286, most significant byte first.
    const std::vector<unsigned char> exchanged{0x01, 0x02, 0x03, 0x04, 0x05, 0x06};
    const std::vector<unsigned char> reversed{0x05, 0x06, 0x03, 0x04, 0x01, 0x02};
    // 0xAA occurs in neither expected row, so a byte that was not written shows up in the
    // comparison.
    std::vector<unsigned char> output(6, 0xAA);
    dorvex::reference::orient_row(c.scan_type, c.row, exchanged.data(), output.data(), 3);
    EXPECT_EQ(output, c.reversed ? reversed : exchanged);
}

// Both conditions are needed for a reversal: type R and an odd row. Rows 0 and 2 fail the second,
// and row 1 of types E and F fails the first.
INSTANTIATE_TEST_SUITE_P(
    cases, orient_row_test,
    ::testing::Values(orient_case{"raster_row_0", 'R', 0, false}, orient_case{"raster_row_1", 'R', 1, true},
                      orient_case{"raster_row_2", 'R', 2, false}, orient_case{"raster_row_3", 'R', 3, true},
                      orient_case{"edge_row_1", 'E', 1, false}, orient_case{"flip_row_1", 'F', 1, false}),
    case_name<orient_case>);

TEST(orient_row, reverses_one_pixel_and_even_widths) {
    // Reversal moves whole pixels and keeps the two bytes of each in order, so a single pixel
    // comes out as it went in. Swapping single bytes would give CD AB.
    const std::vector<unsigned char> one{0xAB, 0xCD};
    std::vector<unsigned char> out_one(2);
    dorvex::reference::orient_row('R', 1, one.data(), out_one.data(), 1);
    EXPECT_EQ(out_one, one);

    const std::vector<unsigned char> four{1, 2, 3, 4, 5, 6, 7, 8};
    std::vector<unsigned char> out_four(8);
    dorvex::reference::orient_row('R', 1, four.data(), out_four.data(), 4);
    // An even width has no middle pixel: pixel 0 (1, 2) trades places with pixel 3, and pixel 1
    // with pixel 2.
    EXPECT_EQ(out_four, (std::vector<unsigned char>{7, 8, 5, 6, 3, 4, 1, 2}));
}

TEST(invert_row, each_value_from_the_top) {
    // Each value becomes 65535 minus itself: 0x1234 is 4660 and turns into 60875, which is 0xEDCB.
    // The seventh byte lies past the three pixels and must stay 0xEE.
    std::vector<unsigned char> row{0x00, 0x00, 0xFF, 0xFF, 0x12, 0x34, 0xEE};
    dorvex::reference::invert_row(row.data(), 3);
    EXPECT_EQ(row, (std::vector<unsigned char>{0xFF, 0xFF, 0x00, 0x00, 0xED, 0xCB, 0xEE}));
}

TEST(add_row_statistics, extremes_totals_and_count_across_rows) {
    // One object takes both rows, so the minimum has to come from the second row and the maximum
    // from the first.
    dorvex::density_stats stats;
    const std::vector<unsigned char> first{0x00, 0x03, 0xFF, 0xFF};  // 3, 65535
    const std::vector<unsigned char> second{0x00, 0x02};             // 2
    dorvex::reference::add_row_statistics(first.data(), 2, true, stats);
    dorvex::reference::add_row_statistics(second.data(), 1, true, stats);
    EXPECT_EQ(stats.pixel_count, 3U);
    EXPECT_EQ(stats.min_units, 2U);
    EXPECT_EQ(stats.max_units, 65535U);
    // 3 + 65535 + 2 is 65540, one more than a 16-bit total could hold by far; the squares below
    // add up to 4294836238.
    EXPECT_TRUE(stats.total == 65540U);
    EXPECT_TRUE(stats.square_total == dorvex::wide_uint{9} + 4 + dorvex::wide_uint{65535} * 65535);
}

}  // namespace
