/*
 * Counts the pixel values of the output image in equal bins, draws the counts as a small grey PNG
 * and stores them in the JSON record. Rows pass through a pipeline stage that adds to one set of
 * counters, and both the picture and the record member are derived from those counters, so they
 * are complete only after the last row. Pixels at exactly 0 or exactly the top value are also
 * counted separately, which lets the picture show saturation without flattening the rest. A record
 * can be read back into the same member structure.
 */
#include "histogram_product.hpp"

#include <algorithm>
#include <array>

#include "fatal_error.hpp"
#include "grey_png.hpp"
#include "messages.hpp"

namespace dorvex {

// Adds one row to the running counts; nothing is reset between rows. The row's divisor must not be
// 0.
void density_histogram::take_output_row(const output_row& row) {
    const std::uint64_t divisor = row.divisor;
    // The limits are scaled up by the divisor instead of dividing the units, so no pixel is
    // rounded into another bin. With a divisor of 4, 1030 units stand for 257.5, and 1030 / 1024
    // gives bin 1.
    const std::uint64_t top = std::uint64_t{histogram_top_value} * divisor;
    const std::uint64_t width = std::uint64_t{histogram_bin_width} * divisor;
    for (const std::uint32_t units : row.units) {
        // The value is units / divisor, exactly: its bin is floor(units / (256 divisor)).
        const std::uint64_t bin = divisor == 1 ? units / histogram_bin_width : units / width;
        ++counts_[std::min<std::uint64_t>(bin, histogram_bins - 1)];
        // Only exact ends count as saturated. With a divisor of 4, 262139 units are 65534.75: the
        // last bin, but not high_.
        low_ += units == 0 ? 1 : 0;
        high_ += units == top ? 1 : 0;
    }
}

namespace {

constexpr std::int32_t slot_width = 12;
constexpr std::int32_t gap = 4;
constexpr std::int32_t bar_width = 2;
// From left to right: low slot, gap, bars, gap, high slot. The first bar starts at 12 + 4 = 16;
// the static_assert below keeps this layout in step with the declared picture width.
constexpr std::int32_t bars_left = slot_width + gap;
constexpr std::int32_t high_slot_left = bars_left + static_cast<std::int32_t>(histogram_bins) * bar_width + gap;
static_assert(high_slot_left + slot_width == histogram_picture_width);

constexpr unsigned char background = 255;
constexpr unsigned char slot = 224;
constexpr unsigned char bar = 0;
constexpr unsigned char saturated_bar = 128;

// ceil(height * count / peak), within [0, height].
std::int32_t bar_height(std::uint64_t count, std::uint64_t peak) {
    constexpr auto height = static_cast<std::uint64_t>(histogram_picture_height);
    if (count == 0) {
        return 0;
    }
    // The peak leaves saturated pixels out, so it is 0 when all pixels are saturated, and a count
    // may exceed it. Both cases get a full bar, which also avoids dividing by 0.
    if (peak == 0 || count >= peak) {
        return histogram_picture_height;
    }
    // Rounding up keeps at least one row for any count above 0, however large the peak.
    return static_cast<std::int32_t>((height * count + peak - 1) / peak);
}

}  // namespace

std::vector<unsigned char> density_histogram::picture() const {
    std::array<std::uint64_t, histogram_bins> unsaturated = counts_;
    // Saturated pixels are in the end bins too. Taking them out keeps a large black or white area
    // from setting the scale and shrinking the other bars.
    unsaturated.front() -= low_;
    unsaturated.back() -= high_;
    const std::uint64_t peak = *std::max_element(unsaturated.begin(), unsaturated.end());
    const auto end_height = [peak](std::uint64_t saturated) {
        // Even a single saturated pixel gets a bar of an eighth of the picture height, so it can't
        // be overlooked.
        return saturated == 0 ? 0 : std::max(bar_height(saturated, peak), histogram_picture_height / 8);
    };
    // Each column's bar: its height and grey; the slots' background is pale.
    std::array<std::int32_t, histogram_picture_width> heights{};
    std::array<unsigned char, histogram_picture_width> greys{};
    std::array<unsigned char, histogram_picture_width> behind{};
    behind.fill(background);
    for (std::int32_t x = 0; x < slot_width; ++x) {
        const auto low = static_cast<std::size_t>(x);
        const auto high = static_cast<std::size_t>(high_slot_left) + low;
        heights[low] = end_height(low_);
        heights[high] = end_height(high_);
        greys[low] = greys[high] = saturated_bar;
        behind[low] = behind[high] = slot;
    }
    for (std::size_t bin = 0; bin < histogram_bins; ++bin) {
        for (std::int32_t x = 0; x < bar_width; ++x) {
            const auto column = static_cast<std::size_t>(bars_left) + bin * bar_width + static_cast<std::size_t>(x);
            // Uses the full counts, so an end bin holding many saturated pixels may pass the peak
            // and is cut off at the full height.
            heights[column] = bar_height(counts_[bin], peak);
            greys[column] = bar;
        }
    }
    std::vector<unsigned char> grey(static_cast<std::size_t>(histogram_picture_width) * histogram_picture_height);
    for (std::int32_t y = 0; y < histogram_picture_height; ++y) {
        unsigned char* row = grey.data() + static_cast<std::size_t>(y) * histogram_picture_width;
        for (std::size_t x = 0; x < greys.size(); ++x) {
            // Row 0 is the top, so bars grow from the bottom: the last row needs a height of 1,
            // row 0 the full height.
            row[x] = histogram_picture_height - y <= heights[x] ? greys[x] : behind[x];
        }
    }
    return grey;
}

namespace {

class histogram_made final : public product {
public:
    explicit histogram_made(const product_setup& setup) : path_(setup.job.products.at(&histogram_product)) {}

    // The stage is the member that write_files and record_member read, so rows must have passed
    // before either is called.
    void add_stages(row_pipeline& pipeline) override { pipeline.add_stage(histogram_); }

    void write_files(const finished_conversion& done) override {
        write_product_image(path_, done, messages::write_failed(histogram_product.noun), [this](std::FILE* file) {
            const std::vector<unsigned char> grey = histogram_.picture();
            // Copies row y out of the finished picture, which stays alive until write_grey_png
            // returns.
            const auto rows = [&grey](std::int32_t y, unsigned char* out) {
                const auto first = grey.begin() + static_cast<std::ptrdiff_t>(y) * histogram_picture_width;
                std::copy(first, first + histogram_picture_width, out);
            };
            if (!write_grey_png(file, histogram_picture_width, histogram_picture_height, rows)) {
                throw fatal_error(message_stream::standard_error, messages::write_failed(histogram_product.noun));
            }
        });
    }

    [[nodiscard]] record_json record_member(const std::string& record_file,
                                            const std::vector<std::string>& /*flags*/) const override {
        // Becomes JSON through to_json below.
        return histogram_member{histogram_.saturated_low(),
                                histogram_.saturated_high(),
                                {histogram_.counts().begin(), histogram_.counts().end()},
                                path_in_record(record_file, path_)};
    }

private:
    std::string path_;
    density_histogram histogram_;
};

constexpr std::array options{
    product_option{.name = "--histogram",
                   .value_name = "FILE.png",
                   .missing = "a file name",
                   .help = "also write the histogram of the image's values as\n"
                           "a PNG file, the pixels at 0 and 65535 marked at its\n"
                           "ends (batch: a directory for NAME_hist.png)"},
};

}  // namespace

void to_json(record_json& json, const histogram_member& member) {
    json = record_json::object();
    json["bins"] = histogram_bins;
    json["bin_width"] = histogram_bin_width;
    json["value_range"] = record_json::array({0, histogram_top_value});
    // These pixels are contained in the first and last entries of counts as well, so adding them
    // to the sum of counts would count them twice.
    json["saturated_low"] = member.saturated_low;
    json["saturated_high"] = member.saturated_high;
    json["counts"] = member.counts;
    set_name_member(json, "image", member.image.value_or(""));
}

// Starts from an empty member, so nothing from an earlier read survives. The bin layout in the
// record is not read.
void from_json(const nlohmann::json& json, histogram_member& member) {
    member = histogram_member{};
    if (!json.is_object()) {
        throw unreadable_member();
    }
    const auto count = [&json](const char* key) -> std::uint64_t {
        const auto found = json.find(key);
        // A missing count, or one that is not an unsigned number, reads as 0; only a malformed
        // counts list is refused.
        return found != json.end() && found->is_number_unsigned() ? found->get<std::uint64_t>() : 0;
    };
    member.saturated_low = count("saturated_low");
    member.saturated_high = count("saturated_high");
    if (const auto counts = json.find("counts"); counts != json.end() && !counts->is_null()) {
        if (!counts->is_array()) {
            throw unreadable_member();
        }
        for (const nlohmann::json& value : *counts) {
            if (!value.is_number_unsigned()) {
                throw unreadable_member();
            }
            member.counts.push_back(value.get<std::uint64_t>());
        }
    }
    member.image = name_in(json, "image");
}

// The address of this object is also the key under which the job keeps the output path.
const product_kind histogram_product{
    .member = "histogram",
    // Records from before the histogram have no such member.
    .null_when_absent = false,
    .options = options,
    .file = product_file{.suffix = "_hist.png", .order = 4},
    .noun = "histogram",
    .make = [](const product_setup& setup) -> std::unique_ptr<product> {
        return std::make_unique<histogram_made>(setup);
    },
    .read_back =
        [](const nlohmann::json& members) { return read_back_as<histogram_member>(members, histogram_product); },
};

}  // namespace dorvex
