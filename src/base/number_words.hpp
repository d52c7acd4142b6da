// Numbers as the command line's words give them: a decimal number, the
// whole word, as strtod reads it, and two of them as "A:B". The options of
// the program and of its products read their values with these.
#pragma once

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace dorvex {

// A decimal number, the whole word, as strtod reads it. Past the range of
// a double it is kept with `out_of_range` set (then infinite or less than
// the smallest normal double); "inf", "nan" and a leading blank are not
// numbers.
struct decimal {
    double value = 0.0;
    bool out_of_range = false;
};

inline std::optional<decimal> decimal_number(std::string_view text) {
    const std::string word(text);
    if (word.empty() || std::isspace(static_cast<unsigned char>(word[0])) != 0) {
        return std::nullopt;
    }
    errno = 0;
    char* end = nullptr;
    const double value = std::strtod(word.c_str(), &end);
    const bool out_of_range = errno == ERANGE;
    if (end != word.c_str() + word.size() || (!std::isfinite(value) && !out_of_range) || std::isnan(value)) {
        return std::nullopt;
    }
    return decimal{value, out_of_range};
}

// A number as a word decimal_number reads back to the same double.
inline std::string number_word(double value) {
    char text[32];
    (void)std::snprintf(text, sizeof text, "%.17g", value);
    return text;
}

// Two numbers as "A:B", each as decimal_number reads it, both finite.
inline std::optional<std::pair<double, double>> number_pair(std::string_view text) {
    const std::size_t colon = text.find(':');
    if (colon == std::string_view::npos) {
        return std::nullopt;
    }
    const std::optional<decimal> first = decimal_number(text.substr(0, colon));
    const std::optional<decimal> second = decimal_number(text.substr(colon + 1));
    if (!first || !second || first->out_of_range || second->out_of_range) {
        return std::nullopt;
    }
    return std::pair{first->value, second->value};
}

}  // namespace dorvex
