// The CTF estimate's fit resolution: the spectrum averaged along lines of
// equal phase of the fitted CTF, correlated with CTF^2 in a window of about
// two rings around each frequency; the fit holds up to the first frequency
// where that correlation falls below 0.3. Also the curves the contact sheet
// plots.
#pragma once

#include <cstddef>

#include "ctf_model.hpp"

namespace dorvex::ctf {

// The windowed correlation the fit's resolution is read from.
inline constexpr double resolution_correlation = 0.3;

struct fit_resolution {
    int holds = 0;  // the last radius (spectrum pixels) to which the fit holds
    int last = 0;   // the last radius evaluated: the end, or where U's rings alias
};

// The resolution of the fit `best` (U its larger defocus) over the radii
// `first` to `end` of the points, and the curves over those radii.
[[nodiscard]] fit_resolution resolve_fit(const spectrum_frame& frame, const spectrum_points& points, std::size_t bins,
                                         int first, int end, const astigmatic_defocus& best, double defocus_u,
                                         ctf_curves& curves);

}  // namespace dorvex::ctf
