/*
 * Makes the PNG preview a product of the run: the table entry at the end supplies the option, the
 * file's suffix and the functions that create the product and read its record member back. A
 * created product puts its writer among the row stages, so the picture is gathered as the output
 * rows pass. The PNG is written only after that, as it needs the finished conversion's statistics.
 */
#include "preview_product.hpp"

#include <array>
#include <optional>

#include "messages.hpp"
#include "preview_writer.hpp"

namespace dorvex {
namespace {

class preview_made final : public product {
public:
    // The path is looked up by the address of preview_product, so the job must hold an entry under
    // that very object.
    explicit preview_made(const product_setup& setup)
        : path_(setup.job.products.at(&preview_product)), writer_(setup.output) {}

    void add_stages(row_pipeline& pipeline) override { pipeline.add_stage(writer_); }

    void write_files(const finished_conversion& done) override {
        write_product_image(path_, done, messages::write_failed(preview_product.noun),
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

constexpr std::array options{
    product_option{.name = "--preview",
                   .value_name = "FILE.png",
                   .missing = "a file name",
                   .help = "also write a greyscale PNG preview of the image, at\n"
                           "most 1024 pixels on its longer side (batch: a\n"
                           "directory for NAME.png)"},
};

}  // namespace

const product_kind preview_product{
    .member = "preview",
    .null_when_absent = true,
    .options = options,
    .file = product_file{.suffix = ".png", .order = 1},
    .noun = "preview",
    .make = [](const product_setup& setup) -> std::unique_ptr<product> {
        return std::make_unique<preview_made>(setup);
    },
    // The member is the picture's name, a name member of the record itself.
    .read_back =
        [](const nlohmann::json& members) {
            member_reading reading;
            // The key is the kind's own member name, "preview", so changing that field changes
            // what is read from records too.
            reading.readable = read_name_member(members, std::string(preview_product.member), reading.picture);
            return reading;
        },
};

}  // namespace dorvex
