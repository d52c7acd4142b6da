// The CTF estimate's local defocus and specimen tilt: the defocus in a grid
// of patches of the film, each with the film's astigmatism held, and a
// plane through them, after CTFTILT (J. A. Mindell and N. Grigorieff,
// "Accurate determination of local defocus and specimen tilt in electron
// microscopy", J. Struct. Biol. 142 (2003) 334-347) and CTFFIND5 (J.
// Elferich, L. Kong, X. Zhang and N. Grigorieff, "CTFFIND5 provides
// improved insight into quality, tilt and thickness of TEM samples", eLife
// 13 (2024) RP97227), written afresh.
//
// Patches: the spectrum's tiles (rows of them from the image's top left)
// fall into patch_grid x patch_grid patches (fewer where the image has
// fewer tiles across or down): tile column c of C goes to patch column
// c * across / C, and so down. Each patch keeps its tiles' powers, by the
// same variance sums as the film (so that the tiles the film leaves out are
// left out of the patches too), in patch_sectors sectors of the half plane
// by whole pixels of radius: a few hundred kilobytes in all.
//
// Local defocus: each patch's amplitude over the film's radial trend, less
// a cubic in each sector, correlated with CTF^2 of the patch's defocus plus
// the film's astigmatism in that sector; its best defocus within tan(70
// deg) times its distance from the centre (3000 Å at least) of the film's,
// searched on the low frequencies first and then finer on all of them.
//
// Tilt: the plane df(x, y) = df0 + a x + b y through the patches' defoci
// (x, y in Å from the image's centre, x along the column, y along the row
// in file order), weighted by tiles times correlation, patches far off the
// plane left out (three times the residuals' median deviation). Its tilt
// is atan(hypot(a, b)); its axis the direction (0 to below 360 degrees,
// from +x towards +y) along which the defocus stays df0, the defocus
// growing (more underfocus) on the side to which the axis points turned by
// +90 degrees: df = df0 + tan(tilt) (-x sin(axis) + y cos(axis)).
//
// The film's defocus with the tilt taken out: U, V and the angle refined
// (simplex search) against every patch at once, each patch's CTF^2 at the
// plane's offset for it; twice, the patches' defoci found again with that
// astigmatism held.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <vector>

#include "ctf_model.hpp"
#include "ctf_spectrum.hpp"

namespace dorvex::ctf {

inline constexpr int patch_grid = 4;
inline constexpr int patch_sectors = 24;
inline constexpr double tilt_search_degrees = 70.0;

// The tiles' powers of each patch, in sectors by radius.
class tile_patches {
public:
    // Tiles of `side` of an image of nx x ny pixels, as the spectrum takes
    // them: rows of nx / side tiles from the top left, ny / side rows.
    tile_patches(std::int32_t side, std::int32_t nx, std::int32_t ny);

    // Tile number `tile` (in the order taken), of the variance sum `key`.
    void take(std::uint64_t tile, int key, std::span<const float> power);

    [[nodiscard]] int across() const noexcept { return across_; }
    [[nodiscard]] int down() const noexcept { return down_; }
    [[nodiscard]] std::int32_t side() const noexcept { return side_; }
    [[nodiscard]] std::size_t bins() const noexcept { return bins_; }
    // The widest patch's width (or height), pixels.
    [[nodiscard]] double patch_width() const noexcept {
        return across_ > 0 && down_ > 0 ? static_cast<double>(side_) *
                                              std::max((columns_ + across_ - 1) / across_, (rows_ + down_ - 1) / down_)
                                        : 0.0;
    }
    // The image's centre, pixels.
    [[nodiscard]] double centre_x() const noexcept { return 0.5 * nx_; }
    [[nodiscard]] double centre_y() const noexcept { return 0.5 * ny_; }

    struct average {
        double x = 0.0;  // the centre of its tiles, pixels
        double y = 0.0;
        std::uint64_t tiles = 0;
        std::vector<double> power;  // sector * bins() + radius: the average power
    };
    // Patch `index` (row by row) over the sums `keys`.
    [[nodiscard]] average patch(std::size_t index, std::span<const int> keys) const;

private:
    struct patch_sums {
        double x_sum = 0.0;
        double y_sum = 0.0;
        std::map<int, std::pair<std::uint64_t, std::vector<float>>> by_key;
    };
    std::int32_t side_;
    std::int32_t nx_;
    std::int32_t ny_;
    std::int32_t columns_;  // tiles across
    std::int32_t rows_;
    int across_;
    int down_;
    std::size_t bins_;
    // Per frequency of the half spectrum its bin, sector * bins() + radius,
    // or one past the last bin when it is not kept.
    std::vector<std::uint16_t> bin_of_;
    std::vector<float> lanes_;   // a tile's sums, four to a bin (see take)
    std::vector<double> count_;  // frequencies in each bin
    std::vector<patch_sums> patches_;
};

struct local_defocus {
    double x = 0.0;  // the patch's centre, pixels of the image
    double y = 0.0;
    double defocus = 0.0;  // Å, mean defocus; 0 when not fitted
    double score = 0.0;    // the correlation at it
    std::uint64_t tiles = 0;
    bool fitted = false;
    bool on_plane = false;  // used for the plane
};

struct tilt_fit {
    bool measured = false;
    double df0 = 0.0;  // the plane: df0 + a x + b y, Å from the image's centre
    double a = 0.0;
    double b = 0.0;
    double angle_degrees = 0.0;  // 0 to below 90
    double axis_degrees = 0.0;   // 0 to below 360
    astigmatic_defocus centre;   // the film's at its centre, the tilt taken out
    double centre_score = 0.0;
    int across = 0;  // 0 when there are too few patches or radii for a plane
    int down = 0;
    std::vector<local_defocus> patches;  // row by row
};

// The tilt from the patches over the sums `keys`, the film's fit `film`,
// the trend the film's amplitudes were divided by, over the radii `first`
// to `high_radius` (the fit range's end before aliasing), defoci not below
// `defocus_floor` (Å). The patches side by side when `two`.
[[nodiscard]] tilt_fit fit_tilt(const spectrum_frame& frame, const tile_patches& patches, std::span<const int> keys,
                                const radial_trend& trend, const astigmatic_defocus& film, int first,
                                double high_radius, double defocus_floor, double angpix, bool two);

// The patches' points with the tilt taken out: each patch's amplitude over
// the trend in its sectors (at their centres' directions) over the radii
// `first` to `last`, each at the frequency where the film's defocus at the
// centre, `fit.centre`, has the phase the patch's own defocus (the
// plane's) has at the frequency measured; for the fit's resolution and
// fading as on the film.
[[nodiscard]] spectrum_points tilt_corrected_points(const spectrum_frame& frame, const tile_patches& patches,
                                                    std::span<const int> keys, const radial_trend& trend,
                                                    const tilt_fit& fit, int first, int last, double angpix);

}  // namespace dorvex::ctf
