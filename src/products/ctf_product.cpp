#include "ctf_product.hpp"

#include <cmath>
#include <cstdio>
#include <span>
#include <stdexcept>

#include "ctf_estimate.hpp"
#include "fatal_error.hpp"
#include "fourier_power.hpp"
#include "messages.hpp"
#include "mrc_header_writer.hpp"
#include "reporter.hpp"

namespace dorvex {
namespace {

// The output's pixel in Å: --angpix, else the step at the magnification.
std::optional<double> output_angpix(const conversion_options& options, const scan_header& header) {
    if (options.angpix) {
        return *options.angpix;
    }
    const std::optional<pixel_size> pixel = output_pixel_size(header.step_x, header.step_y, options);
    if (!pixel || !(pixel->x > 0.0) || !std::isfinite(pixel->x)) {
        return std::nullopt;
    }
    return pixel->x;
}

// A figure as JSON: a number, or 0 where the fit gave none (such a scan is
// flagged `no-fit`).
record_json figure(double value) {
    return std::isfinite(value) ? value : 0.0;
}

record_json figures(std::span<const double> values) {
    record_json list = record_json::array();
    for (const double value : values) {
        list.push_back(figure(value));
    }
    return list;
}

class ctf_made final : public product {
public:
    explicit ctf_made(const product_setup& setup)
        : path_(setup.job.products.at(scan_output::ctf)),
          request_(setup.job.ctf),
          spectrum_(setup.spectrum.get()),
          tiles_(spectrum_.tile()) {
        optics_.angpix = output_angpix(setup.job.options, setup.header).value_or(0.0);
        optics_.voltage_kv = request_.optics.voltage_kv;
        optics_.cs_mm = request_.optics.cs_mm;
        optics_.amp_contrast = request_.optics.amplitude_contrast;
        search_.defocus_min_um = request_.defocus_min_um;
        search_.defocus_max_um = request_.defocus_max_um;
        search_.fit_low_angstrom = request_.fit_low_angstrom;
        search_.fit_high_angstrom = request_.fit_high_angstrom;
        search_.max_astigmatism_angstrom = request_.max_astigmatism_angstrom;
        spectrum_.set_tile_sink(&tiles_);
    }

    void rows_done() override {
        try {
            // The spectrum's bands are free once the rows are in.
            estimate_ = estimate_ctf(tiles_, optics_, search_, ctf_threads::automatic, spectrum_.idle_memory());
        } catch (const std::invalid_argument&) {
            // Optics or a search the command line would have refused.
            throw fatal_error(message_stream::standard_error, messages::ctf_settings_refused);
        }
        say(ctf_estimate_text(estimate_));
    }

    void add_flags(std::vector<std::string>& flags) const override {
        if (estimate_.no_fit) {
            flags.emplace_back("no-fit");
        } else if (estimate_.astigmatic) {
            flags.emplace_back("astigmatic");
        }
    }

    void write_files(const finished_conversion& done) override {
        write_product_image(path_, done, messages::ctf_write_failed,
                            [&](std::FILE* file) { write_ctf_png(file, estimate_); });
    }

    [[nodiscard]] record_json record_member(const std::string& record_file,
                                            const std::vector<std::string>& /*flags*/) const override {
        record_json member = record_json::object();
        member["defocus_u_angstrom"] = figure(estimate_.defocus_u_angstrom);
        member["defocus_v_angstrom"] = figure(estimate_.defocus_v_angstrom);
        member["defocus_angle_degrees"] = figure(estimate_.defocus_angle_degrees);
        member["astigmatism_angstrom"] = figure(estimate_.astigmatism_angstrom);
        member["figure_of_merit"] = figure(estimate_.figure_of_merit);
        member["max_resolution_angstrom"] = figure(estimate_.max_resolution_angstrom);
        member["tiles_used"] = estimate_.tiles_used;
        member["tiles"] = estimate_.tiles_total;
        member["voltage_kv"] = optics_.voltage_kv;
        member["cs_mm"] = optics_.cs_mm;
        member["amp_contrast"] = optics_.amp_contrast;
        member["pixel_size_angstrom"] = optics_.angpix;
        member["defocus_range_um"] = record_json::array({request_.defocus_min_um, request_.defocus_max_um});
        member["fit_range_angstrom"] =
            record_json::array({figure(estimate_.fit_low_angstrom), figure(estimate_.fit_high_angstrom)});
        set_name_member(member, "image", path_in_record(record_file, path_));
        // What the contact sheet plots.
        record_json& curves = member["curves"];
        curves["frequency_per_angstrom"] = figures(estimate_.curves.frequency);
        curves["spectrum"] = figures(estimate_.curves.spectrum);
        curves["fit"] = figures(estimate_.curves.fit);
        curves["correlation"] = figures(estimate_.curves.correlation);
        return member;
    }

private:
    std::string path_;
    ctf_request request_;
    power_spectrum& spectrum_;
    ctf_tile_power tiles_;
    ctf_optics optics_;
    ctf_search search_;
    ctf_estimate estimate_;
};

}  // namespace

const product_kind ctf_product{
    .member = "ctf",
    // Records from before the estimate have no such member.
    .null_when_absent = false,
    .file = scan_output::ctf,
    .refusals = {messages::ctf_over_file, messages::ctf_over_stream, messages::ctf_is_pipe},
    .directory_unusable = messages::ctf_dir_unusable,
    .wanted = [](const conversion_job& job) { return job.products.contains(scan_output::ctf); },
    // The spectrum's tiles need room in the output image (after --bin), and
    // the estimate a pixel size.
    .check =
        [](const conversion_job& job, const scan_header& header, const output_geometry& output) {
            if (spectrum_tile_side(output) == 0) {
                throw fatal_error(message_stream::standard_output, messages::ctf_image_too_small);
            }
            if (!output_angpix(job.options, header)) {
                throw fatal_error(message_stream::standard_output, messages::ctf_no_pixel_size);
            }
        },
    .make = [](const product_setup& setup) -> std::unique_ptr<product> { return std::make_unique<ctf_made>(setup); },
};

}  // namespace dorvex
