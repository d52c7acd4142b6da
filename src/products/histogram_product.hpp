// The density histogram (--histogram FILE.png; in a batch --histogram DIR,
// NAME_hist.png): how the output's values are spread, with the pixels at its
// two ends (0 and 65535, where the film or the scanner saturated) counted
// apart, so that under- and over-exposed film shows at a glance.
//
// Bins: 256 over the output's whole range, each 256 values wide: bin i holds
// the values v with 256 i <= v < 256 (i + 1), v the pixel as the MRC file
// holds it (after --invert; with --bin the box mean, exact). A pixel at 0 or
// at 65535 (with --bin: a box all of whose pixels are there) is counted in
// its bin and in `saturated_low` or `saturated_high` too.
//
// Picture: 8-bit grey, 544 x 128 pixels. From the left: a slot 12 pixels
// wide for the pixels at 0, a gap of 4, the 256 bins as black bars 2 pixels
// wide, a gap of 4 and the slot for the pixels at 65535; background white.
// The slots are pale grey (224), and a saturated end is a mid-grey (128) bar
// in its slot. A bin's bar is ceil(128 count / peak) high, the peak the
// largest count of a bin without its saturated pixels; a saturated end's bar
// ceil(128 saturated / peak) high, at least 16 (an eighth) and at most 128,
// so that a few saturated pixels still show; with no pixel but saturated
// ones, 128.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "product.hpp"

namespace dorvex {

extern const product_kind histogram_product;

inline constexpr std::size_t histogram_bins = 256;
inline constexpr std::uint32_t histogram_bin_width = 256;
inline constexpr std::uint32_t histogram_top_value = 65535;  // the output's largest value
inline constexpr std::int32_t histogram_picture_width = 544;
inline constexpr std::int32_t histogram_picture_height = 128;

// The histogram of the output rows, as they are written.
class density_histogram final : public output_row_stage {
public:
    void take_output_row(const output_row& row) override;

    [[nodiscard]] const std::array<std::uint64_t, histogram_bins>& counts() const noexcept { return counts_; }
    [[nodiscard]] std::uint64_t saturated_low() const noexcept { return low_; }    // pixels at 0
    [[nodiscard]] std::uint64_t saturated_high() const noexcept { return high_; }  // pixels at 65535

    // The picture's grey levels, row by row from the top.
    [[nodiscard]] std::vector<unsigned char> picture() const;

private:
    std::array<std::uint64_t, histogram_bins> counts_{};
    std::uint64_t low_ = 0;
    std::uint64_t high_ = 0;
};

// Its member of the record, `histogram` (only in records of a run with
// --histogram): the bins and their width, the range of values they cover,
// the saturated pixels at each end, each bin's count and the picture.
struct histogram_member {
    std::uint64_t saturated_low = 0;
    std::uint64_t saturated_high = 0;
    std::vector<std::uint64_t> counts;
    std::optional<std::string> image;  // the picture, relative to the record
};

void to_json(record_json& json, const histogram_member& member);
// Throws unreadable_member when it is not an object, its counts are not a
// list of whole numbers of 0 or more, or its picture not a name member.
void from_json(const nlohmann::json& json, histogram_member& member);

}  // namespace dorvex
