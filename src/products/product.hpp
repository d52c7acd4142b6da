// What a run makes of a scan besides the MRC file: a product. Each product
// is one unit that declares its options (the command line's table takes
// them), the file it writes (its suffix in the names beside a scan), the
// noun its refusals and failures call that file by, its member of the record
// and how the archive's index reads it back; and that makes, for one run,
// its row stages, its files once the MRC file is complete, and its member.
// The command line, the run and the archive go through the list of products
// (product_list.hpp); doc/architecture.md says how to add one.
#pragma once

#include <array>
#include <cstdio>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "conversion_jobs.hpp"
#include "density_stats.hpp"
#include "output_file.hpp"
#include "record_json.hpp"
#include "row_pipeline.hpp"
#include "scan_names.hpp"
#include "scan_shapes.hpp"

namespace dorvex {

class power_spectrum;

// What a file to be written must not be, and the message for each.
struct target_refusals {
    std::string overwrites_input;
    std::string overwrites_stream;
    std::string is_pipe;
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
    // Stops the spectrum's worker, if it has one (power_spectrum::stop_worker):
    // before anything it hands tiles to goes.
    void stop_worker() noexcept;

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

// An option of a product, as the command line's table holds it: how it is
// spelled, its value's placeholder in the help (every product option takes
// a value) and what its refusal says it needs when the line ends before
// it, the options it needs (each "--a|--b": one of them; checked in order)
// or cannot go with, and its help (lines of at most 56 characters).
struct product_option {
    std::string_view name;
    std::string_view value_name;
    std::string_view missing;
    // Stores the value and returns the refusal when it is not one the option
    // takes, else "". nullptr: the value is the product's file (batch: its
    // directory), stored in the job's products.
    std::string (*apply)(product_settings& settings, std::string_view option, std::string_view value) = nullptr;
    // With `apply`: the value that stores what `settings` hold, in the
    // words apply reads (a command line written back reads the same).
    std::string (*value_of)(const product_settings& settings) = nullptr;
    std::array<std::string_view, 3> needs{};
    std::string_view not_with{};
    std::string_view help;
};

// The file a product writes beside each scan: NAME + `suffix` (a batch's
// NAME_ps.png), and its place among the products' files, which is where its
// options stand in the help and when its file is checked and refused.
struct product_file {
    std::string_view suffix;
    int order = 0;
};

// A member of the record that the archive's index cannot read as its type
// (from_json of a product's member throws it).
struct unreadable_member : std::runtime_error {
    unreadable_member() : std::runtime_error("unreadable record member") {}
};

// What the index reads back of a product's member of a record: the member
// as its type says, and the product's picture beside the scan that it names
// (relative to the record's directory), if any.
struct member_reading {
    bool readable = true;  // false: there, but not of its type (the record is left out of the index)
    std::optional<std::string> picture;
};

// A kind of product: what the command line, the run and the archive need to
// know of it before making one.
struct product_kind {
    std::string_view member;  // its member of the record
    // Whether a record without the product holds the member as null (the
    // products older records already had, which say so) or leaves it out (a
    // new product: the records of runs without it stay as they were).
    bool null_when_absent = false;
    // Its options, the first of which names its file, if it writes one.
    std::span<const product_option> options{};
    // The file it writes, if it writes one, and the noun its refusals (single
    // scan: over an input or output, over standard output or error, a pipe;
    // batch: the directory) and its failed write call that file by, as it
    // stands inside a sentence ("preview", "CTF").
    std::optional<product_file> file{};
    std::string_view noun{};
    // The command line's refusal when the product is asked for and the line
    // gives no pixel size (--angpix, --magnification or a third word); empty
    // for a product that needs none.
    std::string_view needs_pixel_size{};
    // Whether the microscope's options (--voltage, --cs, --amp-contrast)
    // serve it, in the single-scan form too.
    bool reads_microscope = false;
    // Whether the job asks for it; nullptr: when the job holds its file.
    bool (*wanted)(const conversion_job& job) = nullptr;
    // Refusals that need the output's shape, before any row is read.
    void (*check)(const conversion_job& job, const scan_header& header, const output_geometry& output) = nullptr;
    std::unique_ptr<product> (*make)(const product_setup& setup) = nullptr;
    // How the index reads its member among the record's products' members
    // (`members`, an object); nullptr: the index takes nothing of it.
    member_reading (*read_back)(const nlohmann::json& members) = nullptr;
    // Whether its member of a record (`member`, not null) was made with the
    // settings `job` asks for (none: it has none of its own); a set made with
    // others is converted again, `settings` naming them in the line.
    bool (*same_settings)(const conversion_job& job, const record_json& member) = nullptr;
    std::string_view settings{};
};

// The refusals of the files of `kind`, in its noun.
target_refusals refusals_of(const product_kind& kind);

// Whether `job` asks for `kind`.
bool wanted(const product_kind& kind, const conversion_job& job);

// Member `kind.member` of a record's products' members, read as its type
// `Member` (nlohmann's from_json, found beside the type): none when it is
// absent or null; throws unreadable_member when it is of another shape.
template <typename Member>
std::optional<Member> read_member(const nlohmann::json& members, const product_kind& kind) {
    if (!members.is_object()) {
        return std::nullopt;
    }
    const auto found = members.find(std::string(kind.member));
    if (found == members.end() || found->is_null()) {
        return std::nullopt;
    }
    return found->get<Member>();
}

// The read_back of a product whose member is `Member`, with its picture
// (`Member::image`), if it has one.
template <typename Member>
member_reading read_back_as(const nlohmann::json& members, const product_kind& kind) {
    member_reading reading;
    try {
        if (const std::optional<Member> value = read_member<Member>(members, kind)) {
            if constexpr (requires { value->image; }) {
                reading.picture = value->image;
            }
        }
    } catch (const unreadable_member&) {
        reading.readable = false;
    }
    return reading;
}

// Helpers for a member type's from_json: the number `key` of `object`,
// which must be there (else unreadable_member); one that may be absent,
// null or of another type (none); an array of numbers, absent or null
// empty; a name member (record_json.hpp).
double required_number_in(const nlohmann::json& object, const char* key);
std::optional<double> number_in(const nlohmann::json& object, const char* key);
std::vector<double> numbers_in(const nlohmann::json& object, const char* key);
std::optional<std::string> name_in(const nlohmann::json& object, const char* key);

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
