// The quality figures (with --record, and in every batch): what the scan's
// rows say of the film and the scanner, and the flags that follow, in the
// record and on a line after the progress when a flag is raised.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "product.hpp"

namespace dorvex {

extern const product_kind quality_product;

// Its member of the record, `quality`: the pixels at 0 and at 65535, the
// scan's standard deviation (null without a pixel), and every product's
// flags.
struct quality_member {
    std::uint64_t at_zero = 0;
    std::uint64_t at_full = 0;
    std::optional<double> rms;
    std::vector<std::string> flags;
};

void to_json(record_json& json, const quality_member& member);
// Throws unreadable_member when it is not an object, or its flags are not
// a list of texts (absent or null: none); the figures read as none or 0
// when absent or of another type.
void from_json(const nlohmann::json& json, quality_member& member);

}  // namespace dorvex
