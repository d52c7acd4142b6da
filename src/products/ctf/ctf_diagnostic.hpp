// The CTF estimate's diagnostic picture: the left half the spectrum over
// its radial trend, the right half CTF^2 of the fit (write_ctf_png, in
// ctf_estimate.hpp, writes it).
#pragma once

#include <cstdint>
#include <span>

#include "ctf_model.hpp"
#include "ctf_spectrum.hpp"

namespace dorvex::ctf {

// What the picture shows of the spectrum and of the fit, as radii in
// spectrum pixels: the data from `data_from` out; the model to
// `model_to`, the fit's resolution (0: none, for a film without a fit,
// whose right half says "no fit" instead). The data are scaled by their mean
// and spread over `data_from` to `spread_to`.
struct diagnostic_extent {
    double data_from = 0.0;
    double spread_to = 0.0;
    double model_to = 0.0;
};

// The picture of a `frame.side` tile's half spectrum `half_power`, row by
// row into `picture` (side x side), the upper and the lower half of the
// rows side by side when `two`: left the amplitude over the smooth radial
// `trend` the fit divides by, one scale for the whole half (the mean and
// spread of `flattened`, the rotational average of the same, over the
// extent's range), so that round rings stay round; right CTF^2 of `best`
// (white where it is 1) to the fit's resolution, mid grey beyond it.
void draw_diagnostic(const spectrum_frame& frame, std::span<const double> half_power, const radial_trend& trend,
                     const radial_profile& flattened, const astigmatic_defocus& best, const diagnostic_extent& extent,
                     bool two, std::span<unsigned char> picture);

// "no fit" written on the right half of the picture, `side` x `side`.
void write_no_fit(std::int32_t side, std::span<unsigned char> picture);

}  // namespace dorvex::ctf
