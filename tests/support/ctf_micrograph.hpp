// Synthetic micrographs with a known CTF, for the estimate's tests: white
// noise filtered by the CTF and a B-factor envelope, plus white noise (and,
// on request, a smooth background), scaled to 16 bits. The CTF is computed
// here on its own, from the formula RELION uses, so that a convention the
// estimate gets wrong (a mirrored axis, the sign of the angle, the
// wavelength) shows as a wrong answer.
//
// Drift: the amplitude has the extra envelope exp(-B_d (g.d)^2), d the unit
// vector of `drift_angle_degrees` (from +x towards +y).
// Tilt: the defocus varies across the film as tan(tilt) times the distance
// from the tilt axis through the film's centre, growing towards the side the
// axis points to when turned by +90 degrees (from +x towards +y); the film
// is made of square regions of `tilt_region` pixels, each its own noise
// filtered with the defocus at its centre.
#pragma once

#include <cstdint>

#include "scan_fixture.hpp"

namespace dorvex::testing {

struct ctf_micrograph_spec {
    std::int32_t side = 1024;  // pixels, square
    double angpix = 1.0;       // Å
    double voltage_kv = 300.0;
    double cs_mm = 2.7;
    double amp_contrast = 0.1;
    double defocus_u = 20000.0;  // Å, U >= V, underfocus positive
    double defocus_v = 20000.0;
    double angle_degrees = 0.0;  // of U, from +x (the column) towards +y (the row, in file order)
    double b_factor = 100.0;     // Å^2: the amplitude falls as exp(-B g^2 / 4)
    double snr = 1.0;            // signal variance over noise variance; 0: noise only
    // A smooth background in the signal, as film and its scanner add: noise
    // whose amplitude falls as background / (1 + (40 Å g)^2), against the
    // CTF's 1 at most.
    double background = 0.0;
    double drift_b = 0.0;  // Å^2
    double drift_angle_degrees = 0.0;
    double tilt_degrees = 0.0;
    double tilt_axis_degrees = 0.0;  // 0 to below 360
    std::int32_t tilt_region = 256;  // pixels, a divisor of the side
    std::uint64_t seed = 1;
};

// Rows in file order (row 0 first), each `side` pixels.
pixel_rows ctf_micrograph(const ctf_micrograph_spec& spec);

}  // namespace dorvex::testing
