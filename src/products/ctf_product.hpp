// The CTF estimate (--ctf FILE.png; in a batch --ctf DIR, NAME_ctf.png):
// defocus, astigmatism and the fit's resolution from the power spectrum the
// run computes, its diagnostic picture, a line after the progress, the
// flags `no-fit` and `astigmatic`, and its member of the record.
#pragma once

#include "product.hpp"

namespace dorvex {

extern const product_kind ctf_product;

}  // namespace dorvex
