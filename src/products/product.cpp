/*
 * Holds what the products have in common: how kinds are ordered and selected, how members of a
 * record are read back, the spectrum they share, and how a picture reaches the disk. The JSON
 * readers all go through one lookup and report a malformed member with one exception type, which
 * read_back_as turns into an unreadable result. A picture is written through a checksumming stream
 * into an output file, then completed, described if asked, and published, in that order.
 */
#include "product.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <new>
#include <utility>

#include "fatal_error.hpp"
#include "file_checksum.hpp"
#include "messages.hpp"
#include "output_file.hpp"
#include "power_spectrum.hpp"

namespace dorvex {

// Both kinds must have a file, since the optional is dereferenced unchecked; products_with_files
// filters out the others before it sorts.
bool in_file_order::operator()(const product_kind* a, const product_kind* b) const noexcept {
    return a->file->order < b->file->order;
}

target_refusals refusals_of(const product_kind& kind) {
    return {messages::file_over_file(kind.noun), messages::file_over_stream(kind.noun),
            messages::file_is_pipe(kind.noun)};
}

// A kind's own test takes precedence over the job's products. A product without a file, such as
// the quality one, relies on it.
bool wanted(const product_kind& kind, const conversion_job& job) {
    return kind.wanted != nullptr ? kind.wanted(job) : job.products.contains(&kind);
}

namespace {

// Separates a container of the wrong shape, which throws, from a missing key, which gives nullptr.
// The pointer refers into `object`, so it is good only while that object lives unchanged.
const nlohmann::json* found_in(const nlohmann::json& object, const char* key) {
    if (!object.is_object()) {
        throw unreadable_member();
    }
    const auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

}  // namespace

double required_number_in(const nlohmann::json& object, const char* key) {
    const nlohmann::json* found = found_in(object, key);
    if (found == nullptr || !found->is_number()) {
        throw unreadable_member();
    }
    return found->get<double>();
}

// Lenient about the value but not about the container: a text under `key` gives none, while an
// `object` that is not a JSON object still throws.
std::optional<double> number_in(const nlohmann::json& object, const char* key) {
    const nlohmann::json* found = found_in(object, key);
    if (found == nullptr || !found->is_number()) {
        return std::nullopt;
    }
    return found->get<double>();
}

std::vector<double> numbers_in(const nlohmann::json& object, const char* key) {
    const nlohmann::json* found = found_in(object, key);
    std::vector<double> values;
    if (found == nullptr || found->is_null()) {
        return values;
    }
    if (!found->is_array()) {
        throw unreadable_member();
    }
    values.reserve(found->size());
    // One bad element rejects the whole array, so [1, "x"] throws instead of giving a shortened
    // list.
    for (const nlohmann::json& value : *found) {
        if (!value.is_number()) {
            throw unreadable_member();
        }
        values.push_back(value.get<double>());
    }
    return values;
}

std::optional<std::string> name_in(const nlohmann::json& object, const char* key) {
    std::optional<std::string> name;
    if (!read_name_member(object, key, name)) {
        throw unreadable_member();
    }
    return name;
}

shared_spectrum::shared_spectrum(const output_geometry& output) : output_(output) {}

// Defined here because the header only forward-declares power_spectrum, and unique_ptr needs the
// complete type to delete it.
shared_spectrum::~shared_spectrum() = default;

// The reference stays valid for the life of this object, as the pointer is never reset; each
// product that asks gets the same spectrum.
power_spectrum& shared_spectrum::get() {
    if (!spectrum_) {
        spectrum_ = std::make_unique<power_spectrum>(output_);
    }
    return *spectrum_;
}

// Has an effect only after some product has called get(), so it must follow the products' own
// setup.
void shared_spectrum::add_stage(row_pipeline& pipeline) {
    if (spectrum_) {
        pipeline.add_stage(*spectrum_);
    }
}

namespace {

// A stream that passes every byte on to `target` and into a checksum: the
// picture's XXH3 is that of the bytes as they are written.
class checksummed_stream {
public:
    // The stream keeps `this` as its cookie, which is why copying is deleted. It has no seek
    // function, so whatever writes to it must go strictly forward. A failed open leaves stream_
    // null for the caller to test.
    explicit checksummed_stream(std::FILE* target) : target_(target) {
        const cookie_io_functions_t io{nullptr, &checksummed_stream::write, nullptr, nullptr};
        stream_ = ::fopencookie(this, "w", io);
    }
    checksummed_stream(const checksummed_stream&) = delete;
    checksummed_stream& operator=(const checksummed_stream&) = delete;
    ~checksummed_stream() { (void)close(); }

    [[nodiscard]] std::FILE* stream() const noexcept { return stream_; }
    // Passes on what it still holds; false when a write failed.
    bool close() noexcept {
        if (stream_ == nullptr) {
            return !failed_;
        }
        // The member is cleared before closing so that the destructor cannot close it twice.
        // fclose flushes the remaining bytes through write(), so failed_ is read afterwards, and
        // the digest is complete only from here on.
        const bool closed = std::fclose(std::exchange(stream_, nullptr)) == 0;
        return closed && !failed_;
    }
    [[nodiscard]] std::uint64_t digest() const noexcept { return checksum_.digest(); }

private:
    static ssize_t write(void* cookie, const char* bytes, std::size_t count) noexcept {
        auto* self = static_cast<checksummed_stream*>(cookie);
        if (std::fwrite(bytes, 1, count, self->target_) != count) {
            self->failed_ = true;
            return -1;
        }
        // Reached only when the target took the whole chunk, so the checksum covers just the bytes
        // passed on.
        self->checksum_.update(bytes, count);
        return static_cast<ssize_t>(count);
    }

    std::FILE* target_;
    std::FILE* stream_ = nullptr;
    checksum_stream checksum_;
    bool failed_ = false;
};

}  // namespace

void shared_spectrum::stop_worker() noexcept {
    if (spectrum_) {
        spectrum_->stop_worker();
    }
}

// Failures inside the block are gathered into `written` and `error`, and are reported only after
// the output_file has been destroyed.
void write_product_image(const std::string& path, const finished_conversion& done, std::string_view failure_message,
                         const std::function<void(std::FILE*)>& write_png) {
    const output_publishing publishing = done.job.publishing;
    bool written = false;
    int error = 0;  // the failed write's errno
    struct stat opened {};
    {
        std::optional<output_file> png_file = output_file::create(path, publishing, false, failure_message);
        if (::fstat(fileno(png_file->stream()), &opened) != 0 || !S_ISREG(opened.st_mode)) {
            // Inode 0 marks a target that must not be removed; the cleanup below tests for it.
            opened.st_ino = 0;
        }
        try {
            checksummed_stream tee(png_file->stream());
            if (tee.stream() == nullptr) {
                throw std::bad_alloc();
            }
            write_png(tee.stream());
            // The tee must close first, since that pushes its buffered bytes into the file that
            // complete() then finishes. If the close fails, complete() is not called.
            written = tee.close() && png_file->complete();
            if (written && done.written != nullptr) {
                written_file file = png_file->written().value_or(undescribed_file(path));
                file.checksum = tee.digest();
                done.written->push_back(std::move(file));
            }
            written = written && png_file->publish();
            // Taken before the block ends, as destroying the output_file could change errno.
            error = errno;
        } catch (const fatal_error&) {
            written = false;
            error = errno;
        }
    }
    if (!written) {
        // lstat does not follow links, so a symbolic link now at `path` is compared as itself,
        // fails to match the opened file, and stays.
        struct stat named {};
        if (publishing == output_publishing::in_place && opened.st_ino != 0 && ::lstat(path.c_str(), &named) == 0 &&
            same_file(opened, named)) {
            (void)::unlink(path.c_str());
        }
        throw fatal_error(message_stream::standard_error, messages::with_cause(failure_message, error));
    }
}

}  // namespace dorvex
