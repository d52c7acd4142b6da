// The CTF estimate's fading with direction, the mark of drift and vibration
// during the exposure: an image that moved by a spread of displacements
// along a direction d has its rings faded by the extra envelope
//
//   exp(-B_d (g.d)^2),
//
// B_d = 2 pi^2 s^2 for displacements of spread s (Å) along d: the rings
// reach their furthest across d and fade first along it. Astigmatism moves
// the rings, it does not fade them; the fading is measured on the rings of
// the fitted (astigmatic) CTF, so that one is not taken for the other.
//
// Method: the power over the radial trend in fading_sectors sectors of the
// half plane, each averaged along lines of equal phase of the fit (as the
// fit's resolution is); in bands of the radius, each sector's ring strength
// (a least-squares fit of a line plus a strength times CTF^2); then d and
// B_d by least squares of those strengths against A_band exp(-2 B_d
// g_band^2 cos^2(alpha - d)) (the power's envelope is the amplitude's
// squared), over a grid of d and B_d and then a finer one around the best.
#pragma once

#include <cstddef>

#include "ctf_model.hpp"

namespace dorvex::ctf {

inline constexpr int fading_sectors = 18;

struct fading_measure {
    bool measured = false;
    double angle_degrees = 0.0;  // d, 0 to below 180, as the defocus angle
    double b_factor = 0.0;       // B_d, Å^2
    // The share of the rings' strength lost along d, against across it, at
    // the fit's resolution: 1 - exp(-B_d g^2).
    double fading = 0.0;
};

// The fading of the rings of the fit `best` over the radii `first` to
// `last` (spectrum pixels) of the points, and at the fit's resolution
// `holds` (a radius); not measured when the range holds too few bins.
[[nodiscard]] fading_measure measure_fading(const spectrum_frame& frame, const spectrum_points& points,
                                            std::size_t bins, int first, int last, int holds,
                                            const astigmatic_defocus& best);

}  // namespace dorvex::ctf
