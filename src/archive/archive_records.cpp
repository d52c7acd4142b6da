#include "archive_records.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <system_error>
#include <utility>

#include "archive_messages.hpp"
#include "ctf_product.hpp"
#include "fatal_error.hpp"
#include "messages.hpp"
#include "product_list.hpp"
#include "quality_product.hpp"
#include "record_json.hpp"
#include "record_reader.hpp"
#include "scan_names.hpp"
#include "scan_record.hpp"

namespace dorvex {
namespace {

using json = nlohmann::json;

// Whether the sheet may link `path`, a picture of scan NAME that its record
// names: relative to DIR (`root`) with every component a name (none empty,
// "." or "..", no NUL byte), the last the one the names unit gives NAME's `kind`, and a
// regular file there. A record can name anything; the sheet links nothing
// but the scan's own pictures inside DIR.
bool linkable_picture(const std::filesystem::path& root, const std::string& path, std::string_view name,
                      std::string_view suffix) {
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
    return last == output_name(name, suffix) && std::filesystem::is_regular_file(root / path, error);
}

void drop_unlinkable(const std::filesystem::path& root, archive_entry& entry) {
    std::erase_if(entry.pictures, [&](const auto& picture) {
        const auto& [kind, path] = picture;
        return !kind->file || !linkable_picture(root, path, entry.name, kind->file->suffix);
    });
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
    entry.name = name_of_output(output.file, mrc_suffix);
    if (entry.name.empty() || entry.name.find('/') != std::string::npos) {
        return std::nullopt;
    }
    if (output_name(entry.name, record_suffix) != record_file) {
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
    // The products' members, as their units wrote them, each read by its
    // product as its type; a member a record may not have yet is none.
    entry.products = json(record.products);
    for (const product_kind* kind : product_kinds()) {
        if (kind->read_back == nullptr) {
            continue;
        }
        member_reading reading = kind->read_back(entry.products);
        if (!reading.readable) {
            return std::nullopt;
        }
        if (reading.picture) {
            entry.pictures[kind] = std::move(*reading.picture);
        }
    }
    if (const std::optional<quality_member> quality = read_member<quality_member>(entry.products, quality_product)) {
        entry.flags = quality->flags;
        // The older layout has no rms word: the scan's deviation instead.
        if (!entry.rms) {
            entry.rms = quality->rms;
        }
    }
    entry.ctf = read_member<ctf_member>(entry.products, ctf_product);
    return entry;
}

archive_listing read_archive(const std::string& directory) {
    // One pass over the directory: the records, and the outputs that exist.
    std::vector<std::string> records;
    std::vector<std::string> outputs;  // NAME of each NAME.mrc
    std::error_code error;
    for (std::filesystem::directory_iterator it(directory, error), end; !error && it != end; it.increment(error)) {
        std::string file = it->path().filename().string();
        if (!name_of_output(file, record_suffix).empty()) {
            records.push_back(std::move(file));
        } else if (const std::string_view name = name_of_output(file, mrc_suffix); !name.empty()) {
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
        records_of_outputs.insert(output_name(name, record_suffix));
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
