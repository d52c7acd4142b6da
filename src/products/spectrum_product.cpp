/*
 * Offers the power spectrum as an optional PNG output and describes it in the record. The check
 * refuses an output too small for one tile; otherwise a product is made that asks for the picture
 * early, waits for it, then writes it. The spectrum itself is borrowed from the setup, and the
 * record's figures are read from that same object.
 */
#include "spectrum_product.hpp"

#include <array>

#include "fatal_error.hpp"
#include "messages.hpp"
#include "power_spectrum.hpp"

namespace dorvex {
namespace {

class spectrum_made final : public product {
public:
    explicit spectrum_made(const product_setup& setup)
        : path_(setup.job.products.at(&spectrum_product)), spectrum_(setup.spectrum.get()) {
        // The picture is made beside the end of the MRC file.
        spectrum_.make_png_early();
    }

    void write_files(const finished_conversion& done) override {
        // The picture was requested in the constructor, so it must be complete before the callback
        // below writes it.
        spectrum_.wait_for_png();
        write_product_image(path_, done, messages::write_failed(spectrum_product.noun),
                            [&](std::FILE* file) { spectrum_.write_png(file); });
    }

    [[nodiscard]] record_json record_member(const std::string& record_file,
                                            const std::vector<std::string>& /*flags*/) const override {
        return spectrum_member{spectrum_.tile(), static_cast<std::int64_t>(spectrum_.tiles()),
                               path_in_record(record_file, path_)};
    }

private:
    std::string path_;
    // A reference, not owned: the spectrum must outlive this product.
    power_spectrum& spectrum_;
};

constexpr std::array options{
    product_option{.name = "--spectrum",
                   .value_name = "FILE.png",
                   .missing = "a file name",
                   .help = "also write the image's power spectrum as a PNG file\n"
                           "(batch: a directory for NAME_ps.png)"},
};

}  // namespace

void to_json(record_json& json, const spectrum_member& member) {
    json = record_json::object();
    json["tile"] = member.tile;
    json["tiles"] = member.tiles;
    set_name_member(json, "image", member.image.value_or(""));
}

void from_json(const nlohmann::json& json, spectrum_member& member) {
    // Reset first, so a reused member keeps no earlier values.
    member = spectrum_member{};
    member.image = name_in(json, "image");
    // The figures are read as floating point and truncated: 2.7 would become 2, an absent one 0.
    member.tile = static_cast<std::int64_t>(number_in(json, "tile").value_or(0.0));
    member.tiles = static_cast<std::int64_t>(number_in(json, "tiles").value_or(0.0));
}

// Its address is the key under which the job holds the file name, so compare or look up this
// object, never a copy.
const product_kind spectrum_product{
    .member = "spectrum",
    .null_when_absent = true,
    .options = options,
    .file = product_file{.suffix = "_ps.png", .order = 2},
    .noun = "spectrum",
    // The tiles need room in the output image (after --bin).
    .check =
        [](const conversion_job&, const scan_header&, const output_geometry& output) {
            if (spectrum_tile_side(output) == 0) {
                // The message names the first option, so `--spectrum` must stay at index 0.
                throw fatal_error(message_stream::standard_output,
                                  messages::image_too_small(options[0].name, spectrum_tile_min));
            }
        },
    .make = [](const product_setup& setup) -> std::unique_ptr<product> {
        return std::make_unique<spectrum_made>(setup);
    },
    .read_back = [](const nlohmann::json& members) { return read_back_as<spectrum_member>(members, spectrum_product); },
};

}  // namespace dorvex
