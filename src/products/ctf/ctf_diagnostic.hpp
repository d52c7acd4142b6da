// The CTF estimate's diagnostic picture: the left half the spectrum over
// its radial trend, the right half CTF^2 of the fit (write_ctf_png, in
// ctf_estimate.hpp, writes it).
#pragma once

#include <span>

#include "ctf_model.hpp"
#include "ctf_spectrum.hpp"

namespace dorvex::ctf {

// The picture of a `frame.side` tile's half spectrum `half_power`, row by
// row into `picture` (side x side), the upper and the lower half of the
// rows side by side when `two`: left each ring of radius of the amplitude
// over `trend` normalised to the mean and spread of `flattened` there,
// right CTF^2 of `best`.
void draw_diagnostic(const spectrum_frame& frame, std::span<const double> half_power, const radial_trend& trend,
                     const radial_profile& flattened, const astigmatic_defocus& best, bool two,
                     std::span<unsigned char> picture);

}  // namespace dorvex::ctf
