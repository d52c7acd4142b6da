// The power spectrum as a product: the tile-averaged power spectrum of the
// output (power_spectrum.hpp) as a PNG, with its option, refusals and record
// member (in a batch, NAME_ps.png in its directory).
#pragma once

#include "product.hpp"

namespace dorvex {

extern const product_kind spectrum_product;

}  // namespace dorvex
