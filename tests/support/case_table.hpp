// Helpers for tests written as tables of named cases.
#pragma once

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace dorvex::testing {

// The name gtest gives a parameterised case: the case's own `name`.
template <typename Case>
std::string case_name(const ::testing::TestParamInfo<Case>& info) {
    return info.param.name;
}

// A failing case is reported by its name rather than by its bytes.
template <typename Case>
requires requires(const Case& c) {
    c.name;
}
void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

}  // namespace dorvex::testing
