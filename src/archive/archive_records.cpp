#include "archive_records.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <system_error>
#include <utility>

#include "ctf/ctf_estimate.hpp"
#include "fatal_error.hpp"
#include "messages.hpp"
#include "record_json.hpp"
#include "record_reader.hpp"
#include "scan_names.hpp"
#include "scan_record.hpp"

namespace dorvex {
namespace {

using json = nlohmann::json;

const json* member(const json& object, const char* key) {
    if (!object.is_object()) {
        return nullptr;
    }
    const auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

// A number that must be there.
bool read_real(const json& object, const char* key, double& value) {
    const json* found = member(object, key);
    if (found == nullptr || !found->is_number()) {
        return false;
    }
    value = found->get<double>();
    return true;
}

// An array of numbers, or none (absent or null: empty).
bool read_reals(const json* found, std::vector<double>& values) {
    if (found == nullptr || found->is_null()) {
        return true;
    }
    if (!found->is_array()) {
        return false;
    }
    values.reserve(found->size());
    for (const json& value : *found) {
        if (!value.is_number()) {
            return false;
        }
        values.push_back(value.get<double>());
    }
    return true;
}

// The record's `ctf` member, or nullopt when a member the index needs is
// missing or of the wrong type.
std::optional<archive_ctf> read_ctf(const json& ctf) {
    archive_ctf estimate;
    if (!ctf.is_object() || !read_real(ctf, "defocus_u_angstrom", estimate.defocus_u_angstrom) ||
        !read_real(ctf, "defocus_v_angstrom", estimate.defocus_v_angstrom) ||
        !read_real(ctf, "defocus_angle_degrees", estimate.defocus_angle_degrees) ||
        !read_real(ctf, "astigmatism_angstrom", estimate.astigmatism_angstrom) ||
        !read_real(ctf, "figure_of_merit", estimate.figure_of_merit) ||
        !read_real(ctf, "max_resolution_angstrom", estimate.max_resolution_angstrom) ||
        !read_real(ctf, "voltage_kv", estimate.voltage_kv) || !read_real(ctf, "cs_mm", estimate.cs_mm) ||
        !read_real(ctf, "amp_contrast", estimate.amp_contrast) || !read_name_member(ctf, "image", estimate.image)) {
        return std::nullopt;
    }
    for (const auto& [key, value] : {std::pair{"drift_angle_degrees", &estimate.drift_angle_degrees},
                                     std::pair{"drift_fading", &estimate.drift_fading},
                                     std::pair{"tilt_angle_degrees", &estimate.tilt_angle_degrees},
                                     std::pair{"tilt_axis_degrees", &estimate.tilt_axis_degrees}}) {
        if (const json* found = member(ctf, key); found != nullptr && !found->is_null()) {
            if (!found->is_number()) {
                return std::nullopt;
            }
            *value = found->get<double>();
        }
    }
    if (const json* rows = member(ctf, "local_defocus_angstrom"); rows != nullptr && !rows->is_null()) {
        if (!rows->is_array()) {
            return std::nullopt;
        }
        for (const json& row : *rows) {
            if (!row.is_array()) {
                return std::nullopt;
            }
            std::vector<archive_ctf::patch>& patches = estimate.local_defocus.emplace_back();
            for (const json& entry : row) {
                archive_ctf::patch& patch = patches.emplace_back();
                const json* defocus = member(entry, "defocus");
                if (!read_real(entry, "x", patch.x) || !read_real(entry, "y", patch.y) ||
                    (defocus != nullptr && !defocus->is_null() && !defocus->is_number())) {
                    return std::nullopt;
                }
                if (defocus != nullptr && defocus->is_number()) {
                    patch.defocus = defocus->get<double>();
                }
            }
        }
    }
    // Why there is no fit, in the line's words: from the verdict and the
    // ranges and tiles it names (a record from before verdicts has none).
    if (const json* verdict = member(ctf, "verdict"); verdict != nullptr && verdict->is_string()) {
        const std::optional<ctf_verdict> named = ctf_verdict_named(verdict->get<std::string>());
        ctf_verdict_context context;
        const json* range = member(ctf, "defocus_range_um");
        const json* fit_range = member(ctf, "fit_range_angstrom");
        const auto pair_of = [](const json* pair, double& low, double& high) {
            if (pair != nullptr && pair->is_array() && pair->size() == 2 && (*pair)[0].is_number() &&
                (*pair)[1].is_number()) {
                low = (*pair)[0].get<double>();
                high = (*pair)[1].get<double>();
            }
        };
        pair_of(range, context.defocus_min_um, context.defocus_max_um);
        pair_of(fit_range, context.fit_low_angstrom, context.fit_high_angstrom);
        double tiles = 0.0;
        double used = 0.0;
        if (read_real(ctf, "tiles", tiles) && read_real(ctf, "tiles_used", used) && tiles >= 0.0 && used >= 0.0 &&
            tiles < 1e18 && used < 1e18) {
            context.tiles_total = static_cast<std::uint64_t>(tiles);
            context.tiles_used = static_cast<std::uint64_t>(used);
        }
        if (named) {
            estimate.verdict = ctf_verdict_name(*named);
            estimate.no_fit_reason = ctf_verdict_words(*named, context);
        }
    }
    if (const json* curves = member(ctf, "curves"); curves != nullptr && !curves->is_null()) {
        if (!curves->is_object() || !read_reals(member(*curves, "frequency_per_angstrom"), estimate.frequency) ||
            !read_reals(member(*curves, "spectrum"), estimate.spectrum) ||
            !read_reals(member(*curves, "fit"), estimate.fit) ||
            !read_reals(member(*curves, "correlation"), estimate.correlation)) {
            return std::nullopt;
        }
    }
    return estimate;
}

// Whether the sheet may link `path`, a picture of scan NAME that its record
// names: relative to DIR (`root`) with every component a name (none empty,
// "." or "..", no NUL byte), the last the one the names unit gives NAME's `kind`, and a
// regular file there. A record can name anything; the sheet links nothing
// but the scan's own pictures inside DIR.
bool linkable_picture(const std::filesystem::path& root, const std::string& path, std::string_view name,
                      scan_output kind) {
    if (path.find('\0') != std::string::npos) {
        return false;  // no file name holds one: the system would read the path cut there
    }
    std::string_view last;
    for (std::size_t start = 0;;) {
        const std::size_t end = path.find('/', start);
        const std::string_view component =
            std::string_view(path).substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (component.empty() || component == "." || component == "..") {
            return false;
        }
        last = component;
        if (end == std::string::npos) {
            break;
        }
        start = end + 1;
    }
    std::error_code error;
    return last == output_name(name, kind) && std::filesystem::is_regular_file(root / path, error);
}

void drop_unlinkable(const std::filesystem::path& root, archive_entry& entry) {
    if (entry.preview && !linkable_picture(root, *entry.preview, entry.name, scan_output::preview)) {
        entry.preview.reset();
    }
    if (entry.spectrum && !linkable_picture(root, *entry.spectrum, entry.name, scan_output::spectrum)) {
        entry.spectrum.reset();
    }
    if (entry.ctf && entry.ctf->image && !linkable_picture(root, *entry.ctf->image, entry.name, scan_output::ctf)) {
        entry.ctf->image.reset();
    }
}

}  // namespace

std::optional<archive_entry> parse_archive_record(std::string_view record_file, std::string_view text) {
    json record;
    return parse_record(text, record) == record_problem::none ? archive_entry_of(record_file, record) : std::nullopt;
}

std::optional<archive_entry> archive_entry_of(std::string_view record_file, const json& record) {
    return archive_entry_of(record_file, record.get<scan_record>());
}

std::optional<archive_entry> archive_entry_of(std::string_view record_file, const scan_record& record) {
    archive_entry entry;
    entry.record = record_file;
    if (!record.output || !record.stats) {
        return std::nullopt;
    }
    const record_output& output = *record.output;
    // NAME.mrc beside the record, whose record this is.
    entry.name = name_of_output(output.file, scan_output::mrc);
    if (entry.name.empty() || entry.name.find('/') != std::string::npos) {
        return std::nullopt;
    }
    if (output_name(entry.name, scan_output::record) != record_file) {
        return std::nullopt;
    }
    if (!output.nx || !output.ny || !output.pixel_size_angstrom) {
        return std::nullopt;
    }
    entry.nx = *output.nx;
    entry.ny = *output.ny;
    entry.pixel_size = *output.pixel_size_angstrom;
    entry.min = record.stats->min;
    entry.max = record.stats->max;
    entry.mean = record.stats->mean;
    entry.rms = record.stats->rms;
    // The products' members, as their units wrote them.
    const json members(record.products);
    // Members a record may not have yet: treated as empty or null.
    if (const json* quality = member(members, "quality"); quality != nullptr && !quality->is_null()) {
        const json* flags = member(*quality, "flags");
        if (!quality->is_object() || (flags != nullptr && !flags->is_null() && !flags->is_array())) {
            return std::nullopt;
        }
        // The older layout has no rms word: the scan's deviation instead.
        if (const json* rms = member(*quality, "rms"); !entry.rms && rms != nullptr && rms->is_number()) {
            entry.rms = rms->get<double>();
        }
        if (flags != nullptr && flags->is_array()) {
            for (const json& flag : *flags) {
                if (!flag.is_string()) {
                    return std::nullopt;
                }
                entry.flags.push_back(flag.get<std::string>());
            }
        }
    }
    const json* spectrum = member(members, "spectrum");
    if (spectrum != nullptr && !spectrum->is_null() && !read_name_member(*spectrum, "image", entry.spectrum)) {
        return std::nullopt;
    }
    if (!read_name_member(members, "preview", entry.preview)) {
        return std::nullopt;
    }
    if (const json* ctf = member(members, "ctf"); ctf != nullptr && !ctf->is_null()) {
        entry.ctf = read_ctf(*ctf);
        if (!entry.ctf) {
            return std::nullopt;
        }
    }
    return entry;
}

archive_listing read_archive(const std::string& directory) {
    // One pass over the directory: the records, and the outputs that exist.
    std::vector<std::string> records;
    std::vector<std::string> outputs;  // NAME of each NAME.mrc
    std::error_code error;
    for (std::filesystem::directory_iterator it(directory, error), end; !error && it != end; it.increment(error)) {
        std::string file = it->path().filename().string();
        if (!name_of_output(file, scan_output::record).empty()) {
            records.push_back(std::move(file));
        } else if (const std::string_view name = name_of_output(file, scan_output::mrc); !name.empty()) {
            outputs.emplace_back(name);
        }
    }
    if (error) {
        throw fatal_error(message_stream::standard_error, messages::index_write_failed);
    }
    std::sort(outputs.begin(), outputs.end());
    const auto converted = [&outputs](std::string_view name) {
        return std::binary_search(outputs.begin(), outputs.end(), name);
    };
    std::set<std::string> records_of_outputs;  // NAME.json of each NAME.mrc
    for (const std::string& name : outputs) {
        records_of_outputs.insert(output_name(name, scan_output::record));
    }

    archive_listing listing;
    listing.entries.reserve(records.size());
    const std::filesystem::path root(directory);
    for (const std::string& file : records) {
        const std::string path = (root / file).string();
        json text;
        const record_problem problem = read_record(path, text);
        if (problem == record_problem::missing) {
            // Gone since the directory was read: a run converting the scan
            // again removed it, and will publish the new one last.
            continue;
        }
        const scan_record record = problem == record_problem::none ? text.get<scan_record>() : scan_record{};
        std::optional<archive_entry> entry = archive_entry_of(file, record);
        if (entry) {
            // Only a whole set: a conversion that failed or was cut short
            // half-way is not in the archive.
            if (converted(entry->name) && check_record_set(path, record).state == set_state::whole) {
                drop_unlinkable(root, *entry);
                listing.entries.push_back(std::move(*entry));
            }
        } else if (records_of_outputs.contains(file)) {
            // NAME.mrc is there, and would be missing from the index unseen.
            listing.unreadable.push_back(path);
        }
        // Otherwise the record of a scan not (yet) converted: not in the archive.
    }
    std::sort(listing.entries.begin(), listing.entries.end(),
              [](const archive_entry& a, const archive_entry& b) { return a.name < b.name; });
    std::sort(listing.unreadable.begin(), listing.unreadable.end());
    return listing;
}

}  // namespace dorvex
