// The quality figures (with --record, and in every batch): what the scan's
// rows say of the film and the scanner, and the flags that follow, in the
// record and on a line after the progress when a flag is raised.
#pragma once

#include "product.hpp"

namespace dorvex {

extern const product_kind quality_product;

}  // namespace dorvex
