// The progress line: its percentage in single precision, its characters as
// printf writes them.
#include "progress_line.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <string>

namespace {

// --- progress_percent ---------------------------------------------------

struct progress_case {
    std::int32_t row;
    std::int32_t ny;
    int expected;
};

class progress_percent_test : public ::testing::TestWithParam<progress_case> {};

TEST_P(progress_percent_test, single_precision_percentage) {
    const progress_case& c = GetParam();
    EXPECT_EQ(dorvex::progress_percent(c.row, c.ny), c.expected);
}

INSTANTIATE_TEST_SUITE_P(cases, progress_percent_test,
                         ::testing::Values(progress_case{0, 1, 0}, progress_case{0, 3, 0}, progress_case{1, 3, 33},
                                           progress_case{2, 3, 66}, progress_case{53, 100, 52},
                                           progress_case{59, 100, 58}, progress_case{99, 100, 99},
                                           progress_case{16777215, 16777216, 99}),
                         [](const auto& param_info) {
                             // gtest takes only letters, digits and underscores in these names and
                             // needs each one once, so a repeated pair of row and ny would clash.
                             return "row_" + std::to_string(param_info.param.row) + "_of_" +
                                    std::to_string(param_info.param.ny);
                         });

TEST(progress_percent, hundred_rows_show_their_index_except_53_and_59) {
    for (std::int32_t row = 0; row < 100; ++row) {
        // In single precision 53/100 and 59/100 fall just below their decimal values, so cutting
        // off the fraction shows 52 and 58. Whole-number arithmetic would give 53 and 59 and fail
        // here.
        const int expected = row == 53 || row == 59 ? row - 1 : row;
        EXPECT_EQ(dorvex::progress_percent(row, 100), expected) << "row " << row;
    }
}

TEST(progress_line, formats_as_printf_does) {
    // These values lie on both sides of the two-character field: 9 is padded with a space, -9
    // fills it, 100 and -10 run past it. INT_MIN has no positive counterpart in an int, so a
    // formatter that simply negates would overflow.
    for (const int percent : {0, 1, 9, 10, 33, 52, 99, 100, 12345, INT_MAX, -1, -9, -10, -100, INT_MIN}) {
        char expected[dorvex::progress_line_capacity];
        const int length = std::snprintf(expected, sizeof expected, " %% converted: %2d\r", percent);
        char line[dorvex::progress_line_capacity];
        const std::size_t formatted = dorvex::format_progress_line(percent, line);
        // Building the string from the returned length catches a wrong count as well as a wrong
        // character, and needs no terminator in line.
        EXPECT_EQ(std::string(line, formatted), std::string(expected, static_cast<std::size_t>(length))) << percent;
    }
}

}  // namespace
