// The preview (--preview FILE.png; in a batch --preview DIR, NAME.png): a
// greyscale PNG of the output, made from its rows as they pass. Its member of
// the record is the picture's name itself (a name member: `preview`, and
// `preview_exact` for a name that is not UTF-8).
#pragma once

#include "product.hpp"

namespace dorvex {

extern const product_kind preview_product;

}  // namespace dorvex
