#include "scan_record.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <utility>

#include "file_checksum.hpp"
#include "messages.hpp"
#include "product_list.hpp"
#include "record_reader.hpp"
#include "scan_names.hpp"

#ifndef DORVEX_VERSION
#define DORVEX_VERSION "unknown"
#endif

namespace dorvex {
namespace {

// A header text as a reader means it: without the line end that a short
// line leaves in its columns, and without the blanks that pad it.
std::string header_text_value(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
        text.pop_back();
    }
    return text;
}

std::string character_value(char c) {
    return c == '\0' ? std::string() : std::string(1, c);
}

// A header's real, exactly: every float is a double, and a double is
// written so that it reads back the same. NaN (the mean of an image without
// rows) is no JSON number: null.
record_json real_value(float value) {
    if (!std::isfinite(value)) {
        return nullptr;
    }
    return static_cast<double>(value);
}

std::string layout_name(output_layout layout) {
    return layout == output_layout::mrc2014 ? "mrc2014" : "classic";
}

}  // namespace

std::int64_t time_ns(const struct timespec& time) noexcept {
    constexpr std::int64_t per_second = 1'000'000'000;
    constexpr std::int64_t max_seconds = std::numeric_limits<std::int64_t>::max() / per_second - 1;
    // Past the year 2262 nanoseconds no longer fit 64 bits: such a time
    // saturates, and still tells one file from another by its size.
    const std::int64_t seconds = std::clamp<std::int64_t>(time.tv_sec, -max_seconds, max_seconds);
    return seconds * per_second + time.tv_nsec;
}

image_identity identify_image(const struct stat& status) noexcept {
    image_identity identity;
    identity.bytes = static_cast<std::uint64_t>(status.st_size);
    identity.mtime_ns = time_ns(status.st_mtim);
    identity.inode = static_cast<std::uint64_t>(status.st_ino);
    identity.ctime_ns = time_ns(status.st_ctim);
    return identity;
}

std::optional<listed_file> list_file(const std::string& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) {
        return std::nullopt;
    }
    return listed_file{path, static_cast<std::uint64_t>(status.st_size), time_ns(status.st_mtim)};
}

scan_state identify_scan(const std::string& base) {
    scan_state scan;
    scan.image = identify_scan_image(base);
    for (const std::string_view suffix : header_suffixes) {
        // The header a conversion would open: the first name that opens.
        const std::string path = base + std::string(suffix);
        if (std::FILE* stream = std::fopen(path.c_str(), "r")) {
            scan.header_checksum = checksum_of_file(fileno(stream));
            (void)std::fclose(stream);
            break;
        }
    }
    return scan;
}

std::optional<image_identity> identify_scan_image(const std::string& base) {
    for (const std::string_view suffix : image_suffixes) {
        struct stat status {};
        if (::stat((base + std::string(suffix)).c_str(), &status) == 0) {
            return identify_image(status);
        }
    }
    return std::nullopt;
}

record_json record_options(const conversion_options& options) {
    record_json member = record_json::object();
    member["layout"] = layout_name(options.layout);
    member["float"] = options.float_pixels;
    member["bin"] = options.bin;
    member["invert"] = options.invert;
    member["angpix"] = options.angpix ? record_json(*options.angpix) : record_json(nullptr);
    member["magnification"] = options.magnification;
    return member;
}

record_json build_scan_record(const scan_record_values& values) {
    const scan_header& header = *values.header;
    const mrc_header& mrc = *values.mrc;

    record_json record = record_json::object();
    record["dorvex"] = DORVEX_VERSION;
    record["converted_at"] = values.converted_at;

    record_json& scan = record["scan"];
    set_name_member(scan, "header", values.header_path);
    set_name_member(scan, "image", values.image_path);
    scan["image_bytes"] = values.image.bytes;
    scan["image_mtime"] = values.image.mtime_ns;
    scan["image_inode"] = values.image.inode;
    scan["image_ctime"] = values.image.ctime_ns;
    scan["header_xxh3"] = values.header_checksum ? record_json(checksum_text(*values.header_checksum)) : nullptr;
    scan["lines"] = header.lines;
    scan["pixels_per_line"] = header.pixels_per_line;
    scan["lines_done"] = header.lines_done;
    scan["step_x_um"] = header.step_x;
    scan["step_y_um"] = header.step_y;
    scan["scan_axis"] = character_value(header.scan_axis);
    scan["scan_type"] = character_value(header.scan_type);
    scan["record_length"] = header.record_length;
    scan["scanned_by"] = header_text_value(header.scanned_by);
    scan["scanned_at"] = header_text_value(header.scanned_at);

    record["options"] = record_options(values.options);

    record_json& output = record["output"];
    set_name_member(output, "file", path_in_record(values.record_file, values.output_file));
    output["nx"] = mrc.get_int(mrc_word::nx);
    output["ny"] = mrc.get_int(mrc_word::ny);
    output["mode"] = mrc.get_int(mrc_word::mode);
    const std::optional<pixel_size> pixel = output_pixel_size(header.step_x, header.step_y, values.options);
    output["pixel_size_angstrom"] = pixel ? record_json(pixel->x) : record_json(nullptr);
    output["bytes"] = values.output_bytes;
    output["data_xxh3"] = values.data_checksum ? record_json(checksum_text(*values.data_checksum)) : nullptr;

    // The densities exactly as the header holds them; the older layout has
    // no rms word.
    record_json& stats = record["stats"];
    stats["min"] = real_value(mrc.get_real(mrc_word::amin));
    stats["max"] = real_value(mrc.get_real(mrc_word::amax));
    stats["mean"] = real_value(mrc.get_real(mrc_word::amean));
    stats["rms"] = values.options.layout == output_layout::mrc2014 ? real_value(mrc.get_real(mrc_word::rms)) : nullptr;

    return record;
}

record_json record_files(const std::string& record_file, const std::vector<listed_file>& files) {
    record_json member = record_json::array();
    for (const listed_file& file : files) {
        record_json entry = record_json::object();
        set_name_member(entry, "file", path_in_record(record_file, file.path));
        entry["bytes"] = file.bytes;
        entry["mtime_ns"] = file.mtime_ns;
        member.push_back(std::move(entry));
    }
    return member;
}

set_check check_record_set(const std::string& record_file, const nlohmann::json& record) {
    const auto files = record.find("files");
    const auto output = record.find("output");
    std::optional<std::string> output_file;
    if (files == record.end() || !files->is_array() || output == record.end() ||
        !read_name_member(*output, "file", output_file)) {
        return {set_state::no_files, {}};
    }
    bool lists_output = false;
    const std::filesystem::path directory = std::filesystem::path(record_file).parent_path();
    for (const nlohmann::json& entry : *files) {
        std::optional<std::string> listed;
        const auto bytes = entry.is_object() ? entry.find("bytes") : entry.end();
        const auto mtime = entry.is_object() ? entry.find("mtime_ns") : entry.end();
        if (!entry.is_object() || !read_name_member(entry, "file", listed) || !listed || bytes == entry.end() ||
            !bytes->is_number_unsigned() || mtime == entry.end() || !mtime->is_number_integer()) {
            return {set_state::no_files, {}};
        }
        lists_output = lists_output || listed == output_file;
        // From the record's directory as the system resolves it (a link on
        // the way included), as the record named it, byte for byte.
        struct stat status {};
        if (::stat((directory / *listed).c_str(), &status) != 0 || !S_ISREG(status.st_mode)) {
            return {set_state::missing, *listed};
        }
        if (static_cast<std::uint64_t>(status.st_size) != bytes->get<std::uint64_t>() ||
            time_ns(status.st_mtim) != mtime->get<std::int64_t>()) {
            return {set_state::changed, *listed};
        }
    }
    if (!lists_output) {
        return {set_state::no_files, {}};
    }
    return {set_state::whole, {}};
}

std::string record_text(const record_json& record) {
    return record.dump(2, ' ', false, record_json::error_handler_t::replace) + '\n';
}

bool write_scan_record_to(output_file& file, const record_json& record) {
    const std::string text = record_text(record);
    const bool written = std::fwrite(text.data(), 1, text.size(), file.stream()) == text.size();
    return written && file.complete();
}

output_file write_scan_record(const std::string& path, output_publishing publishing, const record_json& record) {
    std::optional<output_file> file = output_file::create(path, publishing, false, messages::record_write_failed);
    if (!write_scan_record_to(*file, record)) {
        throw fatal_error(message_stream::standard_error, messages::record_write_failed);
    }
    return std::move(*file);
}

record_verdict match_scan_record(const std::string& path, const conversion_options& options, const scan_state& now,
                                 const product_paths& products) {
    nlohmann::json record;
    const record_problem problem = read_record(path, record);
    if (problem == record_problem::missing) {
        return {record_match::missing, {}};
    }
    if (problem != record_problem::none) {
        return {record_match::unreadable, {}};
    }
    const auto recorded_options = record.find("options");
    const auto scan = record.find("scan");
    if (recorded_options == record.end() || !recorded_options->is_object() || scan == record.end() ||
        !scan->is_object()) {
        return {record_match::unreadable, {}};
    }
    const auto bytes = scan->find("image_bytes");
    const auto mtime = scan->find("image_mtime");
    if (bytes == scan->end() || !bytes->is_number_unsigned() || mtime == scan->end() || !mtime->is_number_integer()) {
        return {record_match::unreadable, {}};
    }

    // Member by member, in any order: a record written by hand still counts.
    const record_json expected = record_options(options);
    bool same_options = recorded_options->size() == expected.size();
    for (const auto& [name, value] : expected.items()) {
        const auto found = recorded_options->find(name);
        same_options = same_options && found != recorded_options->end() && record_json(*found) == value;
    }
    if (!same_options) {
        return {record_match::options_differ, {}};
    }
    // Each product with a file is in the record when it was made.
    for (const product_kind* kind : product_kinds()) {
        if (!kind->file) {
            continue;
        }
        const auto member = record.find(std::string(kind->member));
        const bool made = member != record.end() && !member->is_null();
        if (made != products.contains(*kind->file)) {
            return {record_match::products_differ, {}};
        }
    }
    set_check set = check_record_set(path, record);
    if (set.state == set_state::changed) {
        return {record_match::set_changed, std::move(set.file)};
    }
    if (set.state != set_state::whole) {
        return {record_match::set_incomplete, std::move(set.file)};
    }
    // An older record without the inode and change time is of another state.
    const auto inode = scan->find("image_inode");
    const auto ctime = scan->find("image_ctime");
    const std::optional<image_identity>& image = now.image;
    if (!image || bytes->get<std::uint64_t>() != image->bytes || mtime->get<std::int64_t>() != image->mtime_ns ||
        inode == scan->end() || !inode->is_number_unsigned() || inode->get<std::uint64_t>() != image->inode ||
        ctime == scan->end() || !ctime->is_number_integer() || ctime->get<std::int64_t>() != image->ctime_ns) {
        return {record_match::image_differs, {}};
    }
    const auto header = scan->find("header_xxh3");
    if (!now.header_checksum || header == scan->end() || !header->is_string() ||
        header->get_ref<const std::string&>() != checksum_text(*now.header_checksum)) {
        return {record_match::header_differs, {}};
    }
    return {record_match::same, {}};
}

}  // namespace dorvex
