// The CTF estimate (--ctf FILE.png; in a batch --ctf DIR, NAME_ctf.png):
// defocus, astigmatism and the fit's resolution from the power spectrum the
// run computes, its diagnostic picture, a line after the progress, the
// flags `no-fit`, `astigmatic`, `drift` and `tilted`, and its member of the
// record.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "product.hpp"

namespace dorvex {

extern const product_kind ctf_product;

// Its member of the record, `ctf` (each figure 0 where the fit gave none),
// as the record holds it; the archive's index reads it back as this type.
struct ctf_member {
    double defocus_u_angstrom = 0.0;
    double defocus_v_angstrom = 0.0;
    double defocus_angle_degrees = 0.0;
    double astigmatism_angstrom = 0.0;
    double figure_of_merit = 0.0;
    double max_resolution_angstrom = 0.0;
    std::uint64_t tiles_used = 0;
    std::uint64_t tiles = 0;
    double voltage_kv = 0.0;
    double cs_mm = 0.0;
    double amp_contrast = 0.0;
    double pixel_size_angstrom = 0.0;
    std::array<double, 2> defocus_range_um{};
    std::array<double, 2> fit_range_angstrom{};
    // The verdict: "fit", or why not (ctf_verdict_name); "" in a record from
    // before verdicts. The finest resolution the film can show in the tile.
    std::string verdict;
    double resolution_limit_angstrom = 0.0;
    // The settings as asked (none in a record from before they were).
    struct settings_asked {
        std::array<double, 2> defocus_range_um{};    // --defocus-range
        std::array<double, 2> fit_range_angstrom{};  // --fit-range
        double max_astigmatism_angstrom = 0.0;       // --max-astigmatism
        double max_drift = 0.0;                      // --max-drift
        double max_tilt_degrees = 0.0;               // --max-tilt
    };
    std::optional<settings_asked> settings;
    // The rings' fading with direction (drift): its direction, B-factor and
    // the share lost at the fit's resolution; the specimen's tilt and its
    // axis; none where not measured (without a fit).
    std::optional<double> drift_angle_degrees;
    std::optional<double> drift_b_factor_angstrom2;
    std::optional<double> drift_fading;
    std::optional<double> tilt_angle_degrees;
    std::optional<double> tilt_axis_degrees;
    // local_defocus_angstrom: the patches row by row, each its centre
    // (pixels of the image) and mean defocus (none where not found).
    struct patch {
        double x = 0.0;
        double y = 0.0;
        std::optional<double> defocus;
    };
    std::vector<std::vector<patch>> local_defocus;
    std::optional<std::string> image;  // the diagnostic, relative to the record
    // curves: frequency_per_angstrom, spectrum, fit, correlation: what the
    // contact sheet plots (empty when the record has none).
    std::vector<double> frequency;
    std::vector<double> spectrum;
    std::vector<double> fit;
    std::vector<double> correlation;
};

void to_json(record_json& json, const ctf_member& member);
// Throws unreadable_member when a figure the index needs (defocus, angle,
// astigmatism, figure of merit, resolution, the microscope) is not a
// number, the image not a name member, or the curves (absent or null: none)
// not lists of numbers; tiles, pixel size and ranges read as 0 when absent.
void from_json(const nlohmann::json& json, ctf_member& member);

}  // namespace dorvex
