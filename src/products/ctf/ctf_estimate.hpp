// The CTF estimate of a scan: defocus, astigmatism and the resolution to
// which a fit of the contrast transfer function holds, from the
// tile-averaged power spectrum the run computes as the rows pass.
//
// Model, as RELION writes and reads it (rlnDefocusU, rlnDefocusV,
// rlnDefocusAngle): at the spatial frequency g (1/Å) in the direction alpha,
// measured from +x (the MRC column) towards +y (the MRC row, in file order),
//
//   CTF(g, alpha) = sin(chi),
//   chi = pi lambda g^2 (df(alpha) - lambda^2 g^2 Cs / 2) + asin(Q),
//   df(alpha) = (U + V) / 2 + (U - V) / 2 cos(2 (alpha - angle)),
//
// with U >= V the defoci along the two axes of the ellipse (positive is
// underfocus), angle the direction of U, Cs the spherical aberration, Q the
// amplitude contrast and lambda the relativistic electron wavelength.
//
// Method, after CTFFIND4 (A. Rohou and N. Grigorieff, "CTFFIND4: Fast and
// accurate defocus estimation from electron micrographs", J. Struct. Biol.
// 192 (2015) 216-221), written afresh:
// 1. Tiles: each tile's power is kept in one of a few sums by its variance;
//    tiles far from the median variance (labels, scratches, film edges) are
//    left out of the average.
// 2. The amplitude spectrum (the square root of the average power) is
//    divided by a smooth radial trend (a polynomial in the logarithm of the
//    radius fitted to the logarithm of its rotational average).
// 3. A 1D search over the defocus range on the rotational average: for each
//    defocus, a least-squares fit of a smooth background plus a smooth
//    envelope times CTF^2; the score is the share of what the background
//    leaves that the rings explain.
// 4. The astigmatism to start from: the same search in 18 sectors of 10
//    degrees, and df(alpha) fitted through their defoci.
// 5. Local 2D refinement of U, V and the angle (simplex search) of the
//    normalised correlation between the background-subtracted spectrum and
//    CTF^2 over the fit range. The correlation at the optimum is the figure
//    of merit.
// 6. The fit's resolution: the spectrum averaged along lines of equal phase
//    of the fitted CTF, correlated with CTF^2 in a window of about two
//    rings around each frequency; the fit holds up to the first frequency
//    where that correlation falls below 0.3.
//
// Each step is a unit of its own beside this one: 1 and 2 ctf_spectrum, 3
// and 4 ctf_defocus_search, 5 ctf_refinement, 6 ctf_resolution, and the
// diagnostic picture ctf_diagnostic (see ctf_model.hpp).
//
// Fit range: from `fit_low_angstrom` (30 Å) to `fit_high_angstrom` (5 Å),
// limited to 2.1 pixels and to the frequency where the rings of the largest
// defocus come closer than 2 spectrum pixels (beyond it they alias at the
// tile size).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <memory_resource>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "power_spectrum.hpp"

namespace dorvex {

namespace ctf {
class tile_patches;
}  // namespace ctf
// What the refusals and failures of the estimate's file call it.
inline constexpr std::string_view ctf_noun = "CTF";

namespace messages {

// The single-scan form's line on the CTF estimate, after the progress:
// defocus U and V in µm, the angle of U in degrees, the fit's resolution in
// Å; a scan without a fit gets no number.
inline std::string ctf_estimate_line(double defocus_u_um, double defocus_v_um, double angle_degrees,
                                     double resolution_angstrom) {
    char line[160];
    std::snprintf(line, sizeof line, "CTF: defocus %.2f/%.2f um at %.1f deg, fit to %.1f A\n", defocus_u_um,
                  defocus_v_um, angle_degrees, resolution_angstrom);
    return line;
}
// Without a fit, why: the verdict in words (ctf_verdict_words).
inline std::string ctf_no_fit_line(std::string_view why) {
    return "CTF: no fit: " + std::string(why) + "\n";
}
// The verdicts' words, each naming the range and the option that widens it.
inline std::string ctf_no_rings(std::string_view low_angstrom, std::string_view high_angstrom) {
    return "no rings in the fit range " + std::string(low_angstrom) + "-" + std::string(high_angstrom) +
           " A (--fit-range)";
}
inline std::string ctf_edge_of_range(std::string_view min_um, std::string_view max_um) {
    return "best defocus at the edge of " + std::string(min_um) + "-" + std::string(max_um) +
           " um searched (--defocus-range)";
}
inline std::string ctf_too_few_tiles(std::uint64_t used, std::uint64_t total) {
    return "too few usable tiles (" + std::to_string(used) + " of " + std::to_string(total) + ")";
}
inline constexpr std::string_view ctf_flat_spectrum = "spectrum too flat";

inline constexpr std::string_view ctf_needs_pixel_size =
    "Option --ctf needs a pixel size: --angpix, or --magnification with the scan's step\n";
inline constexpr std::string_view ctf_settings_refused = "CTF optics or search out of range !\n";
inline constexpr std::string_view ctf_no_pixel_size = "Option --ctf needs a pixel size above 0 !\n";

}  // namespace messages

// The microscope, and the pixel of the image the spectrum was taken of.
struct ctf_optics {
    double angpix = 0.0;        // Å per pixel
    double voltage_kv = 0.0;    // accelerating voltage
    double cs_mm = 0.0;         // spherical aberration
    double amp_contrast = 0.1;  // amplitude contrast, 0 to below 1
};

// Where to look.
struct ctf_search {
    double defocus_min_um = 0.5;
    double defocus_max_um = 5.0;
    double fit_low_angstrom = 30.0;            // the lowest frequency fitted
    double fit_high_angstrom = 5.0;            // the highest
    double max_astigmatism_angstrom = 1000.0;  // above it, `astigmatic`
    // Above it, `drift`: the share of the rings' strength lost along the
    // direction of strongest fading at the fit's resolution (ctf_fading.hpp).
    double max_drift = 0.5;
    double max_tilt_degrees = 5.0;  // above it, `tilted` (ctf_tilt.hpp)
};

// The verdict on a fit. A fit needs a figure of merit of at least this (a
// noise-only spectrum's is about 0.01, a film's with rings 0.3 and more),
// and a fit that holds over at least this many rings past the fit range's
// start (CTF phase turns of pi), or to the finest resolution the film can
// show (`resolution_limit_angstrom`: the fit range's end, 2.1 pixels, or
// where the rings of U come closer than 2 spectrum pixels in the tile).
inline constexpr double ctf_min_figure_of_merit = 0.1;
inline constexpr double ctf_min_rings = 1.0;
// A film without a fit whose rotational average fits this well (the 1D
// search's share of it explained by the rings: rings 0.9 and more, noise
// up to about 0.3 where the rings of a large defocus alias soon) with a
// defocus beyond the range searched, and at least twice as well as within
// it, has its best
// defocus at the edge of that range. The probe goes to a third of the
// range's low end (but not where the fit range holds fewer than two rings)
// and to twice its high end.
inline constexpr double ctf_edge_score = 0.6;

// What the estimate concludes, and why there is no fit when there is none.
enum class ctf_verdict {
    fit,            // rings, and a fit to them
    no_rings,       // no rings in the fit range
    edge_of_range,  // the rings' defocus lies beyond the range searched
    too_few_tiles,  // no rings, from fewer than ctf_min_tiles tiles near the median variance
    flat_spectrum,  // a spectrum without a trend to divide by (a blank scan)
};

// The verdict's name in the record: "fit", "no-rings", "edge-of-range",
// "too-few-tiles", "flat-spectrum"; and back (nullopt for another name).
[[nodiscard]] std::string_view ctf_verdict_name(ctf_verdict verdict) noexcept;
[[nodiscard]] std::optional<ctf_verdict> ctf_verdict_named(std::string_view name) noexcept;

// Why there is no fit, in words, naming the range searched and the option
// that widens it ("best defocus at the edge of 0.5-5 um searched
// (--defocus-range)"); "" for a fit. The ranges are the search's (µm) and
// the fit range used (Å), the tiles those kept and all.
struct ctf_verdict_context {
    double defocus_min_um = 0.0;
    double defocus_max_um = 0.0;
    double fit_low_angstrom = 0.0;
    double fit_high_angstrom = 0.0;
    std::uint64_t tiles_used = 0;
    std::uint64_t tiles_total = 0;
};
[[nodiscard]] std::string ctf_verdict_words(ctf_verdict verdict, const ctf_verdict_context& context);

// A film without rings in the fit range whose average has fewer tiles than
// this has too few usable tiles: its rings may be there, under the noise of
// too small an average.
inline constexpr std::uint64_t ctf_min_tiles = 4;
// Tiles whose variance is more than this factor from the median are left out.
inline constexpr double ctf_tile_variance_factor = 2.0;

// The curves the contact sheet plots, one value per spectrum pixel of
// radius from the fit range's low end to the highest frequency evaluated.
struct ctf_curves {
    std::vector<double> frequency;    // 1/Å
    std::vector<double> spectrum;     // equiphase average, background subtracted
    std::vector<double> fit;          // fitted envelope times CTF^2
    std::vector<double> correlation;  // windowed correlation of the two
};

struct ctf_estimate {
    double defocus_u_angstrom = 0.0;
    double defocus_v_angstrom = 0.0;
    double defocus_angle_degrees = 0.0;  // 0 to below 180
    double astigmatism_angstrom = 0.0;   // U - V
    double figure_of_merit = 0.0;        // -1 to 1
    double max_resolution_angstrom = 0.0;
    double fit_low_angstrom = 0.0;  // the fit range used
    double fit_high_angstrom = 0.0;
    // The finest resolution this film can show in the tile: the fit range's
    // end, or where the rings of U alias.
    double resolution_limit_angstrom = 0.0;
    std::uint64_t tiles_used = 0;
    std::uint64_t tiles_total = 0;
    ctf_verdict verdict = ctf_verdict::no_rings;
    bool no_fit = true;  // verdict is not fit
    bool astigmatic = false;
    // The rings' fading with direction (ctf_fading.hpp): the direction of
    // strongest fading (as the defocus angle), its B-factor B_d (Å^2) and
    // the share of the rings' strength lost along it at the fit's
    // resolution; `drift` above ctf_search::max_drift.
    bool fading_measured = false;
    double drift_angle_degrees = 0.0;
    double drift_b_factor = 0.0;
    double drift_fading = 0.0;
    bool drift = false;
    // The local defocus and the tilt (ctf_tilt.hpp); with a tilt above
    // ctf_search::max_tilt_degrees (`tilted`), U, V and the angle are the
    // film's at its centre with the tilt taken out.
    bool tilt_measured = false;
    double tilt_angle_degrees = 0.0;  // 0 to below 90
    double tilt_axis_degrees = 0.0;   // 0 to below 360
    bool tilted = false;
    struct patch {
        double x = 0.0;  // its centre, pixels of the image
        double y = 0.0;
        double defocus_angstrom = 0.0;  // its mean defocus, 0 when none was found
        bool fitted = false;
    };
    std::int32_t patches_across = 0;
    std::int32_t patches_down = 0;
    std::vector<patch> local_defocus;  // row by row
    ctf_curves curves;
    // The diagnostic picture, T x T grey levels row by row, oriented as the
    // spectrum PNG: the left half (x < T/2) the background-subtracted
    // spectrum, the right half the fitted CTF^2 (white where it is 1).
    std::int32_t side = 0;
    std::vector<unsigned char> diagnostic;
};

// The relativistic wavelength of electrons accelerated through `kv`, in Å.
[[nodiscard]] double electron_wavelength_angstrom(double kv) noexcept;

// Keeps the tiles' powers in a few sums by the tiles' variance, so that the
// tiles far from the median can be left out at the end without keeping
// every tile: half an octave of variance each, at most `max_sums` of them
// (a tile beyond that goes to the nearest sum there is), made as they are
// first needed. A tile's measure is its variance.
class ctf_tile_power final : public tile_power_sink {
public:
    static constexpr std::size_t max_sums = 10;

    explicit ctf_tile_power(std::int32_t side);
    // The same keeping each patch's tiles as well, for the local defocus
    // and the tilt: the tiles of an image of nx x ny pixels, as the
    // spectrum takes them.
    ctf_tile_power(std::int32_t side, std::int32_t nx, std::int32_t ny);
    ~ctf_tile_power() override;
    ctf_tile_power(const ctf_tile_power&) = delete;
    ctf_tile_power& operator=(const ctf_tile_power&) = delete;

    // The variance of the tile whose power this is (Parseval's theorem).
    [[nodiscard]] double measure_tile(std::span<const float> power) const override;
    void take_tile_power(std::span<const float> power, double variance) override;

    [[nodiscard]] std::int32_t side() const noexcept { return side_; }
    [[nodiscard]] std::uint64_t tiles() const noexcept { return variances_.size(); }
    // The patches' tiles, or nullptr when they are not kept.
    [[nodiscard]] const ctf::tile_patches* patches() const noexcept { return patches_.get(); }

    // The average power of the tiles within ctf_tile_variance_factor of the
    // median variance (the half spectrum, as the tiles came), and how many
    // tiles that is.
    // Its power in `memory`.
    struct kept_average {
        std::pmr::vector<double> power;
        std::uint64_t tiles = 0;
        bool flat = false;      // every tile flat (a median variance of 0)
        std::vector<int> keys;  // the variance sums kept
    };
    [[nodiscard]] kept_average average(std::pmr::memory_resource* memory = std::pmr::new_delete_resource()) const;

private:
    struct variance_sum {
        std::uint64_t tiles = 0;
        double least = 0.0;  // the smallest and largest variance in it
        double most = 0.0;
        std::vector<float> power;
    };

    std::int32_t side_;
    std::vector<double> variances_;     // every tile's, in order
    std::map<int, variance_sum> sums_;  // by floor(2 log2 variance)
    std::unique_ptr<ctf::tile_patches> patches_;
};

// How many threads the estimate uses: two when this process may use more
// than one processor (automatic), or as said. Its figures are the same to
// the bit either way: the work is split in fixed halves whose results are
// put together in a fixed order.
enum class ctf_threads {
    automatic,
    one,
    two,
};

// Writes the diagnostic picture as an 8-bit greyscale PNG. Throws
// fatal_error when it cannot be written; the caller closes the file.
void write_ctf_png(std::FILE* file, const ctf_estimate& estimate);

// The line the single-scan form prints: defocus, angle and fit resolution,
// or that there is no fit and why (`search`: the range searched).
[[nodiscard]] std::string ctf_estimate_text(const ctf_estimate& estimate, const ctf_search& search);

// Estimates the CTF from the average power of `side` x `side` tiles, in
// FFTW's half spectrum (`side` rows of side / 2 + 1 values, as
// tile_power_sink receives them); the result's tile counts are left 0.
// Throws std::invalid_argument when the spectrum does not have that size or
// the optics or the search are out of range (the command line refuses them
// first).
// `scratch`: memory the estimate may use for its largest arrays, one piece
// for each half of the spectrum, such as memory already faulted in (on a
// virtual machine a fresh page costs a page fault: megabytes of them cost
// milliseconds); beyond it, and without it, they come from the heap.
using ctf_scratch = std::array<std::span<std::byte>, 2>;
[[nodiscard]] ctf_estimate estimate_ctf(std::int32_t side, std::span<const double> half_power, const ctf_optics& optics,
                                        const ctf_search& search, ctf_threads threads = ctf_threads::automatic,
                                        ctf_scratch scratch = {});

// The same from the tiles kept by their variance, with their counts.
[[nodiscard]] ctf_estimate estimate_ctf(const ctf_tile_power& tiles, const ctf_optics& optics, const ctf_search& search,
                                        ctf_threads threads = ctf_threads::automatic, ctf_scratch scratch = {});

}  // namespace dorvex
