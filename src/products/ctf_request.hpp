// What the CTF estimate is asked for, as the command line gives it: the
// microscope (which the STAR files name too) and where to look.
#pragma once

namespace dorvex {

// The microscope, for the CTF estimate and the STAR file's optics groups.
struct relion_optics {
    double voltage_kv = 0.0;          // _rlnVoltage: kV, above 0
    double cs_mm = 0.0;               // _rlnSphericalAberration: mm, 0 or more
    double amplitude_contrast = 0.1;  // _rlnAmplitudeContrast: in [0, 1)
};

// Where the CTF estimate looks.
struct ctf_request {
    double defocus_min_um = 0.5;  // --defocus-range MIN:MAX
    double defocus_max_um = 5.0;
    double fit_low_angstrom = 30.0;  // --fit-range LOW:HIGH
    double fit_high_angstrom = 5.0;
    double max_astigmatism_angstrom = 1000.0;  // above it, the scan is flagged `astigmatic`
    double max_drift = 0.5;                    // --max-drift: above it, `drift`
    double max_tilt_degrees = 5.0;             // --max-tilt: above it, `tilted`
};

}  // namespace dorvex
