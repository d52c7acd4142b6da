// The power spectrum (--spectrum FILE.png; in a batch --spectrum DIR,
// NAME_ps.png): the output's tile-averaged power spectrum as a PNG.
#pragma once

#include "product.hpp"

namespace dorvex {

extern const product_kind spectrum_product;

}  // namespace dorvex
