#include "preview_product.hpp"

#include <optional>

#include "messages.hpp"
#include "preview_writer.hpp"

namespace dorvex {
namespace {

class preview_made final : public product {
public:
    explicit preview_made(const product_setup& setup)
        : path_(setup.job.products.at(scan_output::preview)), writer_(setup.output) {}

    void add_stages(row_pipeline& pipeline) override { pipeline.add_stage(writer_); }

    void write_files(const finished_conversion& done) override {
        write_product_image(path_, done, messages::preview_write_failed,
                            [&](std::FILE* file) { writer_.write_png(file, done.stats); });
    }

    [[nodiscard]] record_json record_member(const std::string& record_file,
                                            const std::vector<std::string>& /*flags*/) const override {
        return path_in_record(record_file, path_);
    }

private:
    std::string path_;
    preview_writer writer_;
};

}  // namespace

const product_kind preview_product{
    .member = "preview",
    .null_when_absent = true,
    .file = scan_output::preview,
    .refusals = {messages::preview_over_file, messages::preview_over_stream, messages::preview_is_pipe},
    .directory_unusable = messages::preview_dir_unusable,
    .wanted = [](const conversion_job& job) { return job.products.contains(scan_output::preview); },
    .check = nullptr,
    .make = [](const product_setup& setup) -> std::unique_ptr<product> {
        return std::make_unique<preview_made>(setup);
    },
};

}  // namespace dorvex
