/*
 * Pins the whole-number progress percentage, where 53 of 100 must give 52.
 */
#include <gtest/gtest.h>

#include "progress_line.hpp"

TEST(progress, shows_single_precision_percentage) {
    EXPECT_EQ(dorvex::progress_percent(53, 100), 52);
    EXPECT_EQ(dorvex::progress_percent(1, 3), 33);
}
