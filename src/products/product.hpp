// What a run makes of a scan besides the MRC file: a product. Each product
// is one unit that says which option asks for it, which file it writes (for
// the refusals made before anything is written), which row stages it adds,
// what it writes once the MRC file is complete, and its member of the
// record. The run goes through the list of products (product_list.hpp) and
// names none of them; doc/architecture.md says how to add one.
#pragma once

#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "density_stats.hpp"
#include "jobs.hpp"
#include "output_file.hpp"
#include "record_json.hpp"
#include "row_pipeline.hpp"
#include "scan_names.hpp"
#include "scan_shapes.hpp"

namespace dorvex {

class power_spectrum;

// What a file to be written must not be, and the message for each.
struct target_refusals {
    std::string_view overwrites_input;
    std::string_view overwrites_stream;
    std::string_view is_pipe;
};

// The tile-averaged power spectrum of the output, made at most once a run
// however many products read it.
class shared_spectrum {
public:
    explicit shared_spectrum(const output_geometry& output);
    shared_spectrum(const shared_spectrum&) = delete;
    shared_spectrum& operator=(const shared_spectrum&) = delete;
    ~shared_spectrum();

    // The spectrum, made (and its stage added to the rows) on first use.
    power_spectrum& get();
    [[nodiscard]] bool made() const noexcept { return spectrum_ != nullptr; }
    // Adds the spectrum's stage, if it was made, to the rows.
    void add_stage(row_pipeline& pipeline);

private:
    output_geometry output_;
    std::unique_ptr<power_spectrum> spectrum_;
};

// What a product is made from: the job, the scan and the output's shape.
struct product_setup {
    const conversion_job& job;
    const scan_header& header;
    const output_geometry& output;
    shared_spectrum& spectrum;
};

// What a product may use once the MRC file is complete.
struct finished_conversion {
    const conversion_job& job;
    const density_stats& stats;
    // Where each file a product writes is described as written (with its
    // checksum), for the record; nullptr: not asked for.
    std::vector<written_file>* written = nullptr;
};

// One product as one run makes it.
class product {
public:
    product() = default;
    product(const product&) = delete;
    product& operator=(const product&) = delete;
    virtual ~product() = default;

    // Adds its row stages to the rows (a stage it shares, such as the
    // spectrum, is added by whoever owns it).
    virtual void add_stages(row_pipeline& /*pipeline*/) {}
    // Called once every row is converted, before the MRC header is written:
    // its work on the whole image, and a line of its own after the progress,
    // if it has one.
    virtual void rows_done() {}
    // The flags it raises on the scan, once the rows are done (the record
    // lists every product's flags together, in the list's order).
    virtual void add_flags(std::vector<std::string>& /*flags*/) const {}
    // Writes its file, once the MRC file is complete. Throws fatal_error with
    // the product's own message when it cannot.
    virtual void write_files(const finished_conversion& /*done*/) {}
    // Its member of the record in `record_file`; `flags` are every
    // product's flags. A text is a file's name, written as a name member
    // (set_name_member); a name within an object is set by the product. The
    // record type (scan_record) holds the value as it is: the product owns
    // its member, and adding one changes neither the type nor its readers.
    [[nodiscard]] virtual record_json record_member(const std::string& record_file,
                                                    const std::vector<std::string>& flags) const = 0;
};

// A kind of product: what the run needs to know before making one.
struct product_kind {
    std::string_view member;  // its member of the record
    // Whether a record without the product holds the member as null (the
    // products older records already had) or leaves it out.
    bool null_when_absent = true;
    // The file it writes, if it writes one: its kind in the names unit and
    // the messages of the refusals (single scan) and of the batch.
    std::optional<scan_output> file;
    target_refusals refusals{};
    std::string_view directory_unusable;
    // Whether the job asks for it.
    bool (*wanted)(const conversion_job& job) = nullptr;
    // Refusals that need the output's shape, before any row is read.
    void (*check)(const conversion_job& job, const scan_header& header, const output_geometry& output) = nullptr;
    std::unique_ptr<product> (*make)(const product_setup& setup) = nullptr;
};

// Writes an image of the conversion (a preview, a spectrum) to `path`, only
// once the MRC file is complete: one that cannot be written costs the run
// its status, never the MRC file. In place, the cut-off file this run
// created (or truncated) is removed; an atomic one never takes its name.
// Anything but a regular file (a device such as /dev/full), or a file that
// has taken the name since, is left alone. The file is described as written
// into `done.written` (its identity, and the XXH3 of its bytes taken as they
// are written), when asked for. Throws fatal_error with `failure_message`.
void write_product_image(const std::string& path, const finished_conversion& done, std::string_view failure_message,
                         const std::function<void(std::FILE*)>& write_png);

}  // namespace dorvex
