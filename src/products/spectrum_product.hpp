// The power spectrum as a product: the tile-averaged power spectrum of the
// output (power_spectrum.hpp) as a PNG, with its option, refusals and record
// member (in a batch, NAME_ps.png in its directory).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "product.hpp"

namespace dorvex {

extern const product_kind spectrum_product;

// Its member of the record, `spectrum`: the tile's side, how many tiles
// were averaged, and the picture (a name member, relative to the record).
struct spectrum_member {
    std::int64_t tile = 0;
    std::int64_t tiles = 0;
    std::optional<std::string> image;  // its picture
};

void to_json(record_json& json, const spectrum_member& member);
// Throws unreadable_member when the picture is not a name member; the
// figures, which the index does not need, are 0 when absent.
void from_json(const nlohmann::json& json, spectrum_member& member);

}  // namespace dorvex
