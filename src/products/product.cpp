#include "product.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include "fatal_error.hpp"
#include "output_file.hpp"
#include "power_spectrum.hpp"

namespace dorvex {

shared_spectrum::shared_spectrum(const output_geometry& output) : output_(output) {}

shared_spectrum::~shared_spectrum() = default;

power_spectrum& shared_spectrum::get() {
    if (!spectrum_) {
        spectrum_ = std::make_unique<power_spectrum>(output_);
    }
    return *spectrum_;
}

void shared_spectrum::add_stage(row_pipeline& pipeline) {
    if (spectrum_) {
        pipeline.add_stage(*spectrum_);
    }
}

void shared_spectrum::stop_worker() noexcept {
    if (spectrum_) {
        spectrum_->stop_worker();
    }
}

void write_product_image(const std::string& path, output_publishing publishing, std::string_view failure_message,
                         const std::function<void(std::FILE*)>& write_png) {
    bool written = false;
    struct stat opened {};
    {
        std::optional<output_file> png_file = output_file::create(path, publishing, false, failure_message);
        if (::fstat(fileno(png_file->stream()), &opened) != 0 || !S_ISREG(opened.st_mode)) {
            opened.st_ino = 0;
        }
        try {
            write_png(png_file->stream());
            written = png_file->complete() && png_file->publish();
        } catch (const fatal_error&) {
            written = false;
        }
    }
    if (!written) {
        struct stat named {};
        if (publishing == output_publishing::in_place && opened.st_ino != 0 && ::lstat(path.c_str(), &named) == 0 &&
            same_file(opened, named)) {
            (void)::unlink(path.c_str());
        }
        throw fatal_error(message_stream::standard_error, failure_message);
    }
}

}  // namespace dorvex
