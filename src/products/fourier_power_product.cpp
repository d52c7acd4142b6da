/*
 * Offers the power spectrum of the output image as a product of a conversion: a PNG file plus an
 * entry in the JSON record. The PNG is begun when the product object is constructed and written
 * out once the conversion has finished, so both ends work on one power_spectrum that the setup
 * supplies. The descriptor at the end decides whether a job wants the product, refuses images too
 * small for it and builds the object.
 */
#include "fourier_power_product.hpp"

#include "fatal_error.hpp"
#include "fourier_power.hpp"
#include "messages.hpp"

namespace dorvex {
namespace {

class spectrum_made final : public product {
public:
    explicit spectrum_made(const product_setup& setup)
        : path_(setup.job.products.at(scan_output::spectrum)), spectrum_(setup.spectrum.get()) {
        // The picture is made beside the end of the MRC file.
        spectrum_.make_png_early();
    }

    void write_files(const finished_conversion& done) override {
        // The constructor only began the picture, so it has to be complete before write_png puts
        // it in the file.
        spectrum_.wait_for_png();
        write_product_image(path_, done, messages::spectrum_write_failed,
                            [&](std::FILE* file) { spectrum_.write_png(file); });
    }

    [[nodiscard]] record_json record_member(const std::string& record_file,
                                            const std::vector<std::string>& /*flags*/) const override {
        record_json member = record_json::object();
        member["tile"] = spectrum_.tile();
        member["tiles"] = spectrum_.tiles();
        set_name_member(member, "image", path_in_record(record_file, path_));
        return member;
    }

private:
    std::string path_;
    // A reference, not a copy: the spectrum has to outlive this object.
    power_spectrum& spectrum_;
};

}  // namespace

const product_kind spectrum_product{
    .member = "spectrum",
    .null_when_absent = true,
    .file = scan_output::spectrum,
    .refusals = {messages::spectrum_over_file, messages::spectrum_over_stream, messages::spectrum_is_pipe},
    .directory_unusable = messages::spectrum_dir_unusable,
    .wanted = [](const conversion_job& job) { return job.products.contains(scan_output::spectrum); },
    // The tiles need room in the output image (after --bin).
    .check =
        [](const conversion_job&, const scan_header&, const output_geometry& output) {
            // A side of 0 means that no tile fits.
            if (spectrum_tile_side(output) == 0) {
                throw fatal_error(message_stream::standard_output, messages::spectrum_image_too_small);
            }
        },
    .make = [](const product_setup& setup) -> std::unique_ptr<product> {
        return std::make_unique<spectrum_made>(setup);
    },
};

}  // namespace dorvex
