#include "scan_record.hpp"

#include <algorithm>
#include <cerrno>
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
// Lets the file build without the macro. The text goes into the record's "dorvex" member, which
// match_scan_record does not compare, so another version alone does not make a record differ.
#define DORVEX_VERSION "unknown"
#endif

namespace dorvex {
namespace {

// A header text as a reader means it: without the line end that a short
// line leaves in its columns, and without the blanks that pad it.
std::string header_text_value(std::string text) {
    // The three characters are stripped in any mixture: "ab \r\n" gives "ab". Blanks at the front
    // stay, and a text of blanks alone becomes empty.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
        text.pop_back();
    }
    return text;
}

std::string character_value(char c) {
    // A NUL is taken as no value; a string of one NUL would otherwise be written into the JSON as
    // an escaped character.
    return c == '\0' ? std::string() : std::string(1, c);
}

// A header's real, exactly: every float is a double, and a double is
// written so that it reads back the same. NaN (the mean of an image without
// rows) is no JSON number: null.
std::optional<double> real_value(float value) {
    // Infinities become null as well, since JSON has no number for them either.
    if (!std::isfinite(value)) {
        return std::nullopt;
    }
    return static_cast<double>(value);
}

}  // namespace

image_identity identify_image(const struct stat& status) noexcept {
    image_identity identity;
    identity.bytes = static_cast<std::uint64_t>(status.st_size);
    identity.mtime_ns = time_ns(status.st_mtim);
    // The inode tells a file renamed over the old one even when size and modification time agree.
    // The change time tells a file rewritten in place whose modification time was then set back,
    // as setting that time itself updates the change time.
    identity.inode = static_cast<std::uint64_t>(status.st_ino);
    identity.ctime_ns = time_ns(status.st_ctim);
    return identity;
}

std::optional<listed_file> list_file(const std::string& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) {
        return std::nullopt;
    }
    return describe_file(path, status);
}

// Looks up the image and the header separately, and either may be absent from the result.
// match_scan_record takes an absent one as a difference, so a scan that has lost a file never
// counts as the same.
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
    // The order of image_suffixes decides when one base has several images: the first name that
    // stat finds is the one identified.
    for (const std::string_view suffix : image_suffixes) {
        struct stat status {};
        if (::stat((base + std::string(suffix)).c_str(), &status) == 0) {
            return identify_image(status);
        }
    }
    return std::nullopt;
}

namespace {

// What a nested from_json cannot read: a json exception, as the library's
// own get<>() throws, caught by from_json of the record.
void require(bool readable, const nlohmann::json& value) {
    // type_error derives from the library's exception class, so the one handler in read_part
    // catches this as well as what the library throws itself.
    if (!readable) {
        throw nlohmann::json::type_error::create(302, "not a member of a record", &value);
    }
}

// The member `key` of `object`, or nullptr when it is absent.
const nlohmann::json* find_member(const nlohmann::json& object, const std::string& key) {
    const auto found = object.find(key);
    // The pointer is into `object`, so it is good only while that value lives and is not changed.
    return found == object.end() ? nullptr : &*found;
}

// Member readers: false (the member as absent) when it is absent or of
// another type.
template <typename integer>
bool read_integer(const nlohmann::json& object, const std::string& key, integer& value) {
    // `value` is written only on success. from_json of a scan relies on this when it ignores the
    // result: a member that is absent or of another type leaves the field as it was.
    const nlohmann::json* found = find_member(object, key);
    if (found == nullptr || !found->is_number_integer()) {
        return false;
    }
    value = found->get<integer>();
    return true;
}

template <typename integer>
std::optional<integer> optional_integer(const nlohmann::json& object, const std::string& key) {
    integer value{};
    return read_integer(object, key, value) ? std::optional<integer>(value) : std::nullopt;
}

std::optional<std::uint64_t> optional_unsigned(const nlohmann::json& object, const std::string& key) {
    const nlohmann::json* found = find_member(object, key);
    // The parser stores 5 as unsigned, -1 as signed and 5.0 as a real, so a negative or fractional
    // size or inode reads as absent.
    return found != nullptr && found->is_number_unsigned() ? std::optional(found->get<std::uint64_t>()) : std::nullopt;
}

std::optional<std::string> optional_text(const nlohmann::json& object, const std::string& key) {
    const nlohmann::json* found = find_member(object, key);
    return found != nullptr && found->is_string() ? std::optional(found->get<std::string>()) : std::nullopt;
}

// A number or null: the outer nullopt for absent or another type, the inner
// for null.
std::optional<std::optional<double>> optional_number(const nlohmann::json& object, const std::string& key) {
    const nlohmann::json* found = find_member(object, key);
    if (found == nullptr || !(found->is_number() || found->is_null())) {
        return std::nullopt;
    }
    // Null gives an outer value that is set and holds an empty inner one. The readers of options
    // and stats depend on the difference: they accept null, but not a missing member.
    return found->is_null() ? std::optional<double>() : std::optional<double>(found->get<double>());
}

// A name member, empty when it cannot be read.
std::string name_or_empty(const nlohmann::json& object, const std::string& key) {
    std::optional<std::string> name;
    return read_name_member(object, key, name) && name ? *name : std::string();
}

record_json nullable(const std::optional<double>& value) {
    return value ? record_json(*value) : record_json(nullptr);
}

record_json nullable_text(const std::optional<std::string>& value) {
    return value ? record_json(*value) : record_json(nullptr);
}

output_layout layout_of(const std::string& name, bool& known) {
    known = name == "mrc2014" || name == "classic";
    // An unknown name also returns classic, so the result means something only when `known` is
    // true; the caller has to check it first.
    return name == "mrc2014" ? output_layout::mrc2014 : output_layout::classic;
}

// A whole number as a record holds it: an integer, or a real without a
// fraction (a record written by hand).
bool read_whole(const nlohmann::json& object, const std::string& key, std::int32_t& value) {
    const nlohmann::json* found = find_member(object, key);
    if (found == nullptr || !found->is_number()) {
        return false;
    }
    if (found->is_number_integer()) {
        const auto whole = found->get<std::int64_t>();
        // Narrowing and comparing finds a number that 32 bits cannot hold: 4294967298 becomes 2,
        // which is not equal, and is refused. `value` is then already overwritten, so a caller
        // must not use it after false.
        value = static_cast<std::int32_t>(whole);
        return whole == value;
    }
    const auto real = found->get<double>();
    // Converting a real outside the range of the integer is undefined, so it is clamped first. 2.0
    // passes; 2.5 becomes 2 and 1e12 becomes 2147483647, and both fail the comparison with the
    // original.
    value = static_cast<std::int32_t>(std::clamp(real, -2147483648.0, 2147483647.0));
    return static_cast<double>(value) == real;
}

}  // namespace

void to_json(record_json& json, const record_scan& scan) {
    json = record_json::object();
    set_name_member(json, "header", scan.header);
    set_name_member(json, "image", scan.image);
    json["image_bytes"] = scan.image_bytes;
    json["image_mtime"] = scan.image_mtime;
    // The inode and change time are left out when unknown, while an unknown checksum is written as
    // null. Reading gives nullopt for both forms.
    if (scan.image_inode) {
        json["image_inode"] = *scan.image_inode;
    }
    if (scan.image_ctime) {
        json["image_ctime"] = *scan.image_ctime;
    }
    json["header_xxh3"] = nullable_text(scan.header_xxh3);
    json["lines"] = scan.lines;
    json["pixels_per_line"] = scan.pixels_per_line;
    json["lines_done"] = scan.lines_done;
    json["step_x_um"] = scan.step_x_um;
    json["step_y_um"] = scan.step_y_um;
    json["scan_axis"] = scan.scan_axis;
    json["scan_type"] = scan.scan_type;
    json["record_length"] = scan.record_length;
    json["scanned_by"] = scan.scanned_by;
    json["scanned_at"] = scan.scanned_at;
}

void from_json(const nlohmann::json& json, record_scan& scan) {
    require(json.is_object(), json);
    const std::optional<std::uint64_t> bytes = optional_unsigned(json, "image_bytes");
    // Size and modification time are the least that can identify an image, so without either the
    // whole scan part counts as unreadable. The members after them may be missing and then stay
    // empty or keep their initial value.
    require(bytes.has_value() && read_integer(json, "image_mtime", scan.image_mtime), json);
    scan.image_bytes = *bytes;
    scan.header = name_or_empty(json, "header");
    scan.image = name_or_empty(json, "image");
    scan.image_inode = optional_unsigned(json, "image_inode");
    scan.image_ctime = optional_integer<std::int64_t>(json, "image_ctime");
    scan.header_xxh3 = optional_text(json, "header_xxh3");
    (void)read_integer(json, "lines", scan.lines);
    (void)read_integer(json, "pixels_per_line", scan.pixels_per_line);
    (void)read_integer(json, "lines_done", scan.lines_done);
    (void)read_integer(json, "step_x_um", scan.step_x_um);
    (void)read_integer(json, "step_y_um", scan.step_y_um);
    scan.scan_axis = optional_text(json, "scan_axis").value_or("");
    scan.scan_type = optional_text(json, "scan_type").value_or("");
    (void)read_integer(json, "record_length", scan.record_length);
    scan.scanned_by = optional_text(json, "scanned_by").value_or("");
    scan.scanned_at = optional_text(json, "scanned_at").value_or("");
}

void to_json(record_json& json, const record_options& options) {
    json = record_json::object();
    // An empty object reads back as options without a value, because it lacks the six members.
    // match_scan_record then reports that the options differ, not that the record is unreadable.
    if (!options.value) {
        return;
    }
    const conversion_options& value = *options.value;
    json["layout"] = value.layout == output_layout::mrc2014 ? "mrc2014" : "classic";
    json["float"] = value.float_pixels;
    json["bin"] = value.bin;
    json["invert"] = value.invert;
    json["angpix"] = nullable(value.angpix);
    json["magnification"] = value.magnification;
}

void from_json(const nlohmann::json& json, record_options& options) {
    require(json.is_object(), json);
    // Member by member, in any order: a record written by hand still counts;
    // a member more or less is options of no run.
    options.value.reset();
    conversion_options value;
    const nlohmann::json* layout = find_member(json, "layout");
    const nlohmann::json* float_pixels = find_member(json, "float");
    const nlohmann::json* invert = find_member(json, "invert");
    const std::optional<std::optional<double>> angpix = optional_number(json, "angpix");
    bool known_layout = false;
    // With exactly six members and each of the six names found, no unknown member can be present.
    // The count has to grow with the options. Returning without a throw keeps the part present but
    // without a value, which no run's options equal.
    if (json.size() != 6 || layout == nullptr || !layout->is_string() || float_pixels == nullptr ||
        !float_pixels->is_boolean() || invert == nullptr || !invert->is_boolean() || !angpix ||
        !read_whole(json, "bin", value.bin) || !read_whole(json, "magnification", value.magnification)) {
        return;
    }
    value.layout = layout_of(layout->get<std::string>(), known_layout);
    if (!known_layout) {
        return;
    }
    value.float_pixels = float_pixels->get<bool>();
    value.invert = invert->get<bool>();
    value.angpix = *angpix;
    // Set only once every member has been read, so options read halfway are never seen.
    options.value = value;
}

void to_json(record_json& json, const record_output& output) {
    json = record_json::object();
    set_name_member(json, "file", output.file);
    json["nx"] = output.nx ? record_json(*output.nx) : record_json(nullptr);
    json["ny"] = output.ny ? record_json(*output.ny) : record_json(nullptr);
    json["mode"] = output.mode ? record_json(*output.mode) : record_json(nullptr);
    // Both a size that was never read and a size known to be none are written as null, so that
    // difference is lost when a record is written again.
    json["pixel_size_angstrom"] = nullable(output.pixel_size_angstrom.value_or(std::nullopt));
    json["bytes"] = output.bytes ? record_json(*output.bytes) : record_json(nullptr);
    json["data_xxh3"] = nullable_text(output.data_xxh3);
}

void from_json(const nlohmann::json& json, record_output& output) {
    require(json.is_object(), json);
    std::optional<std::string> file;
    // The file name is the one member an output must have, since check_record_set looks for it
    // among the files listed. The others may each be absent.
    require(read_name_member(json, "file", file) && file.has_value(), json);
    output.file = std::move(*file);
    output.nx = optional_integer<std::int64_t>(json, "nx");
    output.ny = optional_integer<std::int64_t>(json, "ny");
    output.mode = optional_integer<std::int64_t>(json, "mode");
    output.pixel_size_angstrom = optional_number(json, "pixel_size_angstrom");
    output.bytes = optional_unsigned(json, "bytes");
    output.data_xxh3 = optional_text(json, "data_xxh3");
}

void to_json(record_json& json, const record_stats& stats) {
    json = record_json::object();
    json["min"] = nullable(stats.min);
    json["max"] = nullable(stats.max);
    json["mean"] = nullable(stats.mean);
    json["rms"] = nullable(stats.rms);
}

void from_json(const nlohmann::json& json, record_stats& stats) {
    require(json.is_object(), json);
    const auto min = optional_number(json, "min");
    const auto max = optional_number(json, "max");
    const auto mean = optional_number(json, "mean");
    const auto rms = optional_number(json, "rms");
    // All four must be present, though each may be null: a record of the classic layout, whose rms
    // is null, still reads back.
    require(min && max && mean && rms, json);
    stats = {*min, *max, *mean, *rms};
}

void to_json(record_json& json, const record_set_entry& file) {
    json = record_json::object();
    set_name_member(json, "file", file.file);
    json["bytes"] = file.bytes;
    json["mtime_ns"] = file.mtime_ns;
    if (file.device) {
        json["device"] = *file.device;
    }
    if (file.inode) {
        json["inode"] = *file.inode;
    }
    if (file.xxh3) {
        json["xxh3"] = *file.xxh3;
    }
    if (file.header_xxh3) {
        json["header_xxh3"] = *file.header_xxh3;
    }
}

void from_json(const nlohmann::json& json, record_set_entry& file) {
    require(json.is_object(), json);
    std::optional<std::string> name;
    const std::optional<std::uint64_t> bytes = optional_unsigned(json, "bytes");
    require(read_name_member(json, "file", name) && name.has_value() && bytes.has_value() &&
                read_integer(json, "mtime_ns", file.mtime_ns),
            json);
    file.file = std::move(*name);
    file.bytes = *bytes;
    file.device = optional_unsigned(json, "device");
    file.inode = optional_unsigned(json, "inode");
    file.xxh3 = optional_text(json, "xxh3");
    file.header_xxh3 = optional_text(json, "header_xxh3");
}

void to_json(record_json& json, const scan_record& record) {
    json = record_json::object();
    json["dorvex"] = record.dorvex;
    json["converted_at"] = record.converted_at;
    if (record.scan) {
        json["scan"] = *record.scan;
    }
    if (record.options) {
        json["options"] = *record.options;
    }
    if (record.output) {
        json["output"] = *record.output;
    }
    if (record.stats) {
        json["stats"] = *record.stats;
    }
    // Products become members of the record itself, beside "scan" and "options". A product named
    // like a part written before it would replace that part, so the names must stay distinct.
    if (record.products.is_object()) {
        for (const auto& [name, value] : record.products.items()) {
            json[name] = value;
        }
    }
    if (record.files) {
        json["files"] = *record.files;
    }
}

namespace {

// The nested member `key` read by its from_json, nullopt when it is absent
// or cannot be read.
template <typename member_type>
std::optional<member_type> read_part(const nlohmann::json& record, const std::string& key) {
    const nlohmann::json* found = find_member(record, key);
    if (found == nullptr) {
        return std::nullopt;
    }
    // Only the library's exceptions mean an unreadable part; others, such as running out of
    // memory, pass on to the caller. A value filled halfway is discarded by the throw.
    try {
        return found->get<member_type>();
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
}

}  // namespace

void from_json(const nlohmann::json& json, scan_record& record) {
    // Clears what the caller's object held, so that members absent from this JSON do not keep old
    // values. JSON that is not an object leaves the record empty instead of throwing.
    record = scan_record{};
    if (!json.is_object()) {
        return;
    }
    record.dorvex = optional_text(json, "dorvex").value_or("");
    record.converted_at = optional_text(json, "converted_at").value_or("");
    record.scan = read_part<record_scan>(json, "scan");
    record.options = read_part<record_options>(json, "options");
    record.output = read_part<record_output>(json, "output");
    record.stats = read_part<record_stats>(json, "stats");
    record.files = read_part<std::vector<record_set_entry>>(json, "files");
    for (const product_kind* kind : product_kinds()) {
        // A kind whose member is m is looked for as m and as m_exact. The values are copied
        // unexamined, null included, and members belonging to no known kind or part are dropped.
        for (const std::string& key : {std::string(kind->member), std::string(kind->member) + "_exact"}) {
            if (const nlohmann::json* found = find_member(json, key)) {
                record.products[key] = *found;
            }
        }
    }
}

scan_record make_scan_record(const scan_record_values& values) {
    // Both pointers are followed without a check, so the caller must set the header and the MRC
    // header before calling.
    const scan_header& header = *values.header;
    const mrc_header& mrc = *values.mrc;

    scan_record record;
    record.dorvex = DORVEX_VERSION;
    record.converted_at = values.converted_at;

    record_scan& scan = record.scan.emplace();
    scan.header = values.header_path;
    scan.image = values.image_path;
    // The image's state is the one the caller passed in; it is not looked up again here. A later
    // match compares the image on disk with that state.
    scan.image_bytes = values.image.bytes;
    scan.image_mtime = values.image.mtime_ns;
    scan.image_inode = values.image.inode;
    scan.image_ctime = values.image.ctime_ns;
    // Without a checksum the member stays null, and such a record can never match: the comparison
    // in match_scan_record needs a text on both sides.
    if (values.header_checksum) {
        scan.header_xxh3 = checksum_text(*values.header_checksum);
    }
    scan.lines = header.lines;
    scan.pixels_per_line = header.pixels_per_line;
    scan.lines_done = header.lines_done;
    scan.step_x_um = header.step_x;
    scan.step_y_um = header.step_y;
    scan.scan_axis = character_value(header.scan_axis);
    scan.scan_type = character_value(header.scan_type);
    scan.record_length = header.record_length;
    scan.scanned_by = header_text_value(header.scanned_by);
    scan.scanned_at = header_text_value(header.scanned_at);

    record.options = record_options{values.options};

    record_output& output = record.output.emplace();
    // record_file_list makes its names with the same function. check_record_set compares the two
    // byte for byte, so naming the output any other way would leave it unfound in its own list.
    output.file = path_in_record(values.record_file, values.output_file);
    output.nx = mrc.get_int(mrc_word::nx);
    output.ny = mrc.get_int(mrc_word::ny);
    output.mode = mrc.get_int(mrc_word::mode);
    const std::optional<pixel_size> pixel = output_pixel_size(header.step_x, header.step_y, values.options);
    // Only the size along x is recorded. It is assigned as an optional double, so that having no
    // pixel size is stored as a known null and not as a member never read.
    output.pixel_size_angstrom = pixel ? std::optional<double>(pixel->x) : std::nullopt;
    output.bytes = values.output_bytes;
    if (values.data_checksum) {
        output.data_xxh3 = checksum_text(*values.data_checksum);
    }

    // The densities exactly as the header holds them; the older layout has
    // no rms word.
    record_stats& stats = record.stats.emplace();
    stats.min = real_value(mrc.get_real(mrc_word::amin));
    stats.max = real_value(mrc.get_real(mrc_word::amax));
    stats.mean = real_value(mrc.get_real(mrc_word::amean));
    if (values.options.layout == output_layout::mrc2014) {
        stats.rms = real_value(mrc.get_real(mrc_word::rms));
    }
    return record;
}

record_json build_scan_record(const scan_record_values& values) {
    // The return converts implicitly, through to_json of scan_record.
    return make_scan_record(values);
}

std::vector<record_set_entry> record_file_list(const std::string& record_file, const std::vector<listed_file>& files) {
    std::vector<record_set_entry> list;
    list.reserve(files.size());
    for (const listed_file& file : files) {
        record_set_entry& entry = list.emplace_back();
        entry.file = path_in_record(record_file, file.path);
        entry.bytes = file.bytes;
        entry.mtime_ns = file.mtime_ns;
        entry.device = file.device;
        entry.inode = file.inode;
        if (file.checksum) {
            entry.xxh3 = checksum_text(*file.checksum);
        }
        if (file.header_checksum) {
            entry.header_xxh3 = checksum_text(*file.header_checksum);
        }
    }
    return list;
}

record_json record_files(const std::string& record_file, const std::vector<listed_file>& files) {
    return record_file_list(record_file, files);
}

set_check check_record_set(const std::string& record_file, const scan_record& record) {
    if (!record.files || !record.output) {
        return {set_state::no_files, {}};
    }
    bool lists_output = false;
    const std::filesystem::path directory = std::filesystem::path(record_file).parent_path();
    for (const record_set_entry& entry : *record.files) {
        const std::string& listed = entry.file;
        lists_output = lists_output || listed == record.output->file;
        // From the record's directory as the system resolves it (a link on
        // the way included), as the record named it, byte for byte.
        struct stat status {};
        if (::stat((directory / listed).c_str(), &status) != 0 || !S_ISREG(status.st_mode)) {
            return {set_state::missing, listed};
        }
        // Another file at the name, of whatever size and time, is not the
        // one this set's run wrote.
        if (static_cast<std::uint64_t>(status.st_size) != entry.bytes || time_ns(status.st_mtim) != entry.mtime_ns ||
            (entry.device && *entry.device != static_cast<std::uint64_t>(status.st_dev)) ||
            (entry.inode && *entry.inode != static_cast<std::uint64_t>(status.st_ino))) {
            return {set_state::changed, listed};
        }
    }
    if (!lists_output) {
        return {set_state::no_files, {}};
    }
    return {set_state::whole, {}};
}

std::string record_text(const record_json& record) {
    // Text in UTF-8 is written as it is, without escapes. A byte that is not valid UTF-8, which a
    // header's text may hold, becomes the replacement character; by default the library would
    // throw.
    return record.dump(2, ' ', false, record_json::error_handler_t::replace) + '\n';
}

bool write_scan_record_to(output_file& file, const record_json& record) {
    const std::string text = record_text(record);
    const bool written = std::fwrite(text.data(), 1, text.size(), file.stream()) == text.size();
    // complete() is called only after a full write, and nothing is published here: true means the
    // file is ready for the caller to publish.
    return written && file.complete();
}

output_file write_scan_record(const std::string& path, output_publishing publishing, const record_json& record) {
    std::optional<output_file> file = output_file::create(path, publishing, false, messages::record_write_failed);
    if (!write_scan_record_to(*file, record)) {
        throw fatal_error(message_stream::standard_error, messages::with_cause(messages::record_write_failed, errno));
    }
    return std::move(*file);
}

record_verdict match_scan_record(const std::string& path, const conversion_options& options, const scan_state& now,
                                 const product_paths& products, const conversion_job* job) {
    nlohmann::json text;
    const record_problem problem = read_record(path, text);
    if (problem == record_problem::missing) {
        return {record_match::missing, {}};
    }
    if (problem != record_problem::none) {
        return {record_match::unreadable, {}};
    }
    const scan_record record = text.get<scan_record>();
    if (!record.options || !record.scan) {
        return {record_match::unreadable, {}};
    }
    if (!record.options->value || *record.options->value != options) {
        return {record_match::options_differ, {}};
    }
    // Each product with a file is in the record when it was made.
    for (const product_kind* kind : product_kinds()) {
        if (!kind->file) {
            continue;
        }
        const auto member = record.products.find(std::string(kind->member));
        const bool made = member != record.products.end() && !member->is_null();
        if (made != products.contains(kind)) {
            return {record_match::products_differ, {}};
        }
        if (made && job != nullptr && kind->same_settings != nullptr && !kind->same_settings(*job, *member)) {
            return {record_match::settings_differ, std::string(kind->settings)};
        }
    }
    // And each where this conversion puts it: pictures moved elsewhere (or
    // asked for in another directory) are no longer this set's.
    if (record.files) {
        for (const auto& [file, product_path] : products) {
            const std::string listed = path_in_record(path, product_path);
            if (std::none_of(record.files->begin(), record.files->end(),
                             [&listed](const record_set_entry& entry) { return entry.file == listed; })) {
                return {record_match::products_differ, {}};
            }
        }
    }
    // The MRC file is the one the names unit gives the scan of the record's
    // own name, beside it: a record whose output was edited to name another
    // (whole) MRC file is no set of this scan's.
    if (record.output) {
        const std::string_view name = name_of_output(record.output->file, mrc_suffix);
        if (name.empty() || name.find('/') != std::string_view::npos ||
            output_name(name, record_suffix) != std::filesystem::path(path).filename().string()) {
            return {record_match::other_output, {}};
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
    const record_scan& scan = *record.scan;
    const std::optional<image_identity>& image = now.image;
    if (!image || scan.image_bytes != image->bytes || scan.image_mtime != image->mtime_ns ||
        scan.image_inode != image->inode || scan.image_ctime != image->ctime_ns) {
        return {record_match::image_differs, {}};
    }
    if (!now.header_checksum || scan.header_xxh3 != checksum_text(*now.header_checksum)) {
        return {record_match::header_differs, {}};
    }
    return {record_match::same, {}};
}

}  // namespace dorvex
