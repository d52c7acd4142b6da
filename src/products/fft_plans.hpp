// The plans of the spectrum's Fourier transforms: FFTW's single-precision
// 2-D real-to-complex transform of a side x side tile, out of place, on
// arrays from fftwf_malloc (so aligned alike, and any two such arrays can be
// given to fftwf_execute_dft_r2c in place of the ones planned with).
//
// Which plan: the one FFTW_PATIENT found on the machine the program was
// developed on, shipped with the program as FFTW wisdom
// (src/products/fft_wisdom.inc, written by tools/fft_wisdom.sh) for every
// tile side the spectrum uses, 16 to 512. FFTW takes a wisdom only from the
// FFTW version and configuration it was made with, its SIMD extensions
// included: here Debian's FFTW 3.3.10 (SSE2 and AVX codelets) on a
// processor with AVX. Wherever it applies, every run has the same plan, so
// the same spectrum to the bit, whoever runs it and whatever ran before;
// elsewhere (another FFTW build, a processor without AVX) the plan is
// FFTW_ESTIMATE's, the same every run too. Figures for 512 x 512 on the
// development machine (AMD EPYC, 2 cores): FFTW_ESTIMATE's plan transforms
// in 0.55 ms quiet, the shipped one in 0.40 ms (0.77 to 0.82 of
// FFTW_ESTIMATE's time when loaded), FFTW_MEASURE's in 0.41 ms (0.81 to
// 0.86); importing the wisdom and planning take 3.5 ms, as FFTW_ESTIMATE's
// planning does. Measuring at run time instead (FFTW_MEASURE) would cost
// 0.24 s a side (0.4 s loaded) to save 0.04 s per 8192 x 8192 scan, and
// could pick another plan each run; wisdom kept per user (in the XDG cache)
// would pay that once per user and side but make a spectrum's bytes depend
// on who converted the scan and whether their cache existed, which an
// archive keeping checksums cannot have. The shipped plan for 512 copies
// the columns through buffers: each execution takes two (33 KB and 4 KB)
// from malloc on the thread that runs it, and gives them back.
#pragma once

#include <fftw3.h>

#include <cstdint>
#include <map>

namespace dorvex {

class r2c_plans {
public:
    // Imports `wisdom` (FFTW's text form) into FFTW's planner, which is
    // global: it serves every plan the process makes after it. A wisdom
    // FFTW refuses (another version or configuration, or not a wisdom)
    // changes nothing.
    explicit r2c_plans(const char* wisdom);
    r2c_plans(const r2c_plans&) = delete;
    r2c_plans& operator=(const r2c_plans&) = delete;
    // Destroys its plans (not FFTW's other memory: see run_r2c_plans).
    ~r2c_plans();

    // Whether FFTW took the wisdom.
    [[nodiscard]] bool wisdom_imported() const noexcept { return imported_; }

    // The plan for side x side, made the first time a side is asked for:
    // the wisdom's, else FFTW_ESTIMATE's. `in` and `out` (T x T reals, T x
    // (T/2 + 1) complex values, from fftwf_malloc) are left as they are.
    // Plans are made (and wisdom imported, plans destroyed) one at a time
    // whatever the thread and the r2c_plans, FFTW's planner not being
    // thread-safe; executing a plan, on other arrays too, is.
    fftwf_plan plan(std::int32_t side, float* in, fftwf_complex* out);

    // Whether the plan for `side` came from the wisdom (false if not made).
    [[nodiscard]] bool from_wisdom(std::int32_t side) const;

private:
    struct made_plan {
        fftwf_plan plan;
        bool from_wisdom;
    };
    bool imported_ = false;
    std::map<std::int32_t, made_plan> plans_;
};

// The wisdom shipped with the program, for the sides 16 to 512.
extern const char* const shipped_fft_wisdom;

// The run's plans, with the shipped wisdom, made the first time they are
// needed and kept until the process ends, when they and all that FFTW's
// planner keeps are freed (memory checkers see no leak).
r2c_plans& run_r2c_plans();

}  // namespace dorvex
