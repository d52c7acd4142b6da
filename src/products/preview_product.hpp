// The preview (--preview FILE.png; in a batch --preview DIR, NAME.png): a
// greyscale PNG of the output, made from its rows as they pass.
#pragma once

#include "product.hpp"

namespace dorvex {

extern const product_kind preview_product;

}  // namespace dorvex
