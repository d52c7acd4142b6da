#include "archive_index.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <system_error>
#include <utility>

#include "fatal_error.hpp"
#include "messages.hpp"
#include "output_file.hpp"

namespace dorvex {
namespace {

// --- Reading the records ----------------------------------------------------

using json = nlohmann::json;

const json* member(const json& object, const char* key) {
    if (!object.is_object()) {
        return nullptr;
    }
    const auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

bool read_integer(const json& object, const char* key, std::int64_t& value) {
    const json* found = member(object, key);
    if (found == nullptr || !found->is_number_integer()) {
        return false;
    }
    value = found->get<std::int64_t>();
    return true;
}

// A number that may be null (none).
bool read_number(const json& object, const char* key, std::optional<double>& value) {
    const json* found = member(object, key);
    if (found == nullptr || !(found->is_number() || found->is_null())) {
        return false;
    }
    if (found->is_number()) {
        value = found->get<double>();
    }
    return true;
}

// A path member that may be null or absent (none), or a text.
bool read_optional_path(const json* found, std::optional<std::string>& value) {
    if (found == nullptr || found->is_null()) {
        return true;
    }
    if (!found->is_string() || found->get_ref<const std::string&>().empty()) {
        return false;
    }
    value = found->get<std::string>();
    return true;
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
        !read_real(ctf, "amp_contrast", estimate.amp_contrast) ||
        !read_optional_path(member(ctf, "image"), estimate.image)) {
        return std::nullopt;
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

std::string read_file(const std::string& path, bool& ok) {
    std::string text;
    ok = false;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return text;
    }
    struct stat status {};
    if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode)) {
        text.resize(static_cast<std::size_t>(status.st_size));
        std::size_t done = 0;
        while (done < text.size()) {
            const ssize_t got = ::read(fd, text.data() + done, text.size() - done);
            if (got < 0 && errno == EINTR) {
                continue;
            }
            if (got <= 0) {
                break;
            }
            done += static_cast<std::size_t>(got);
        }
        text.resize(done);
        ok = done == static_cast<std::size_t>(status.st_size);
    }
    (void)::close(fd);
    return text;
}

// --- Writing text -------------------------------------------------------------

void append_html(std::string& out, std::string_view text) {
    for (const char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                out += c;
        }
    }
}

constexpr char hex_digits[] = "0123456789ABCDEF";

// A relative link: every byte but the unreserved ones and '/' percent-encoded,
// so that no name can start a scheme (':'), a query or a fragment, or leave
// the attribute.
void append_url(std::string& out, std::string_view path) {
    for (const char c : path) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9') || c == '-' ||
            c == '.' || c == '_' || c == '~' || c == '/') {
            out += c;
        } else {
            out += '%';
            out += hex_digits[byte >> 4U];
            out += hex_digits[byte & 15U];
        }
    }
}

// A card's id: "scan-" and the name with every byte but letters, digits and
// '-' written as _XX, the same text in the id and in the links to it.
void append_card_id(std::string& out, std::string_view name) {
    out += "scan-";
    for (const char c : name) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9') || c == '-') {
            out += c;
        } else {
            out += '_';
            out += hex_digits[byte >> 4U];
            out += hex_digits[byte & 15U];
        }
    }
}

void append_format(std::string& out, const char* format, double value) {
    char buffer[64];
    const int length = std::snprintf(buffer, sizeof buffer, format, value);
    if (length > 0) {
        out.append(buffer, std::min(static_cast<std::size_t>(length), sizeof buffer - 1));
    }
}

void append_number(std::string& out, const std::optional<double>& value) {
    if (value) {
        append_format(out, "%.6g", *value);
    } else {
        out += "&ndash;";
    }
}

void append_count(std::string& out, std::size_t count) {
    out += std::to_string(count);
}

// --- The contact sheet -----------------------------------------------------------

// No script, nothing fetched: the page is read from file:// as it is. The
// cards are laid out by a CSS grid; a card off screen is neither laid out
// nor painted (content-visibility) and its images load when it comes near
// (loading="lazy"), so that a sheet of thousands of scans opens quickly.
constexpr std::string_view page_style = R"(
:root { font: 15px/1.4 system-ui, "DejaVu Sans", sans-serif; color: #1c2024; background: #e9ecef; }
body { margin: 0; }
header { background: #fff; border-bottom: 1px solid #c4c9cf; padding: 1rem 1.5rem; }
h1 { font-size: 1.35rem; margin: 0 0 .25rem; overflow-wrap: anywhere; }
.summary { margin: .25rem 0; font-size: 1.05rem; }
.flagged-list { margin: .35rem 0 0; }
.flagged-list summary { cursor: pointer; }
.flagged-list p { margin: .3rem 0; overflow-wrap: anywhere; }
.flagged-list a { margin-right: .6rem; }
main { display: grid; grid-template-columns: repeat(auto-fill, minmax(18rem, 1fr)); gap: 1rem; padding: 1rem 1.5rem; }
.card { background: #fff; border: 1px solid #c4c9cf; border-radius: 6px; padding: .6rem; min-width: 0;
        content-visibility: auto; contain-intrinsic-size: auto 19rem; }
.card.flagged { border: 3px solid #b42318; padding: calc(.6rem - 2px); background: #fff6f5; }
.card:target { outline: 3px solid #1d4ed8; outline-offset: 2px; }
.images { display: flex; gap: .4rem; align-items: flex-start; }
.images a { flex: 1 1 0; min-width: 0; }
.images img { display: block; width: 100%; height: auto; background: #444; }
.images.ctf { margin-top: .4rem; }
.ctf-plot { flex: 2 1 0; min-width: 0; height: auto; display: block; }
.missing { flex: 1 1 0; aspect-ratio: 4 / 3; display: grid; place-items: center; background: #dde1e5;
           color: #5a636d; font-size: .85rem; }
h2 { font-size: 1rem; margin: .5rem 0 .25rem; overflow-wrap: anywhere; }
.badges { margin: .2rem 0; }
.badge { display: inline-block; font-size: .75rem; font-weight: 700; letter-spacing: .06em; text-transform: uppercase;
         color: #fff; background: #b42318; border-radius: 3px; padding: .1rem .45rem; margin: 0 .3rem .2rem 0; }
.badge::before { content: "\26A0\FE0E  "; }
dl { display: grid; grid-template-columns: auto 1fr; gap: .05rem .7rem; margin: .35rem 0; font-size: .85rem; }
dt { color: #5a636d; }
dd { margin: 0; font-variant-numeric: tabular-nums; overflow-wrap: anywhere; }
.files { margin: .35rem 0 0; }
.files a { margin-right: .9rem; font-size: .85rem; }
.empty { padding: 1rem 1.5rem; }
)";

// How many flagged scans the heading lists open; more are behind a click.
constexpr std::size_t open_flag_links = 40;

void append_image(std::string& out, const std::string& path, std::string_view name, const char* what,
                  std::int64_t width, std::int64_t height) {
    out += "<a href=\"";
    append_url(out, path);
    out += "\" style=\"flex-grow: ";
    append_format(out, "%.4f",
                  height > 0 && width > 0 ? static_cast<double>(width) / static_cast<double>(height) : 1.0);
    out += "\"><img src=\"";
    append_url(out, path);
    out += "\" alt=\"";
    out += what;
    out += " of ";
    append_html(out, name);
    out += "\" width=\"";
    out += std::to_string(std::max<std::int64_t>(width, 1));
    out += "\" height=\"";
    out += std::to_string(std::max<std::int64_t>(height, 1));
    out += "\" loading=\"lazy\" decoding=\"async\"></a>";
}

void append_card(std::string& out, const archive_entry& entry) {
    const bool flagged = !entry.flags.empty();
    out += flagged ? "<article class=\"card flagged\" id=\"" : "<article class=\"card\" id=\"";
    append_card_id(out, entry.name);
    out += "\">\n<div class=\"images\">";
    if (entry.preview) {
        append_image(out, *entry.preview, entry.name, "preview", entry.nx, entry.ny);
    } else {
        out += "<div class=\"missing\">no preview</div>";
    }
    if (entry.spectrum) {
        append_image(out, *entry.spectrum, entry.name, "power spectrum", 1, 1);
    }
    out += "</div>\n";
    if (entry.ctf) {
        // The diagnostic beside the plot, one height.
        out += "<div class=\"images ctf\">";
        if (entry.ctf->image) {
            append_image(out, *entry.ctf->image, entry.name, "CTF fit", 1, 1);
        }
        out += ctf_plot_svg({entry.ctf->frequency, entry.ctf->spectrum, entry.ctf->fit, entry.ctf->correlation},
                            entry.ctf->max_resolution_angstrom);
        out += "</div>\n";
    }
    out += "<h2>";
    append_html(out, entry.name);
    out += "</h2>\n";
    if (flagged) {
        out += "<p class=\"badges\">";
        for (const std::string& flag : entry.flags) {
            out += "<span class=\"badge\">";
            append_html(out, flag);
            out += "</span>";
        }
        out += "</p>\n";
    }
    out += "<dl><dt>size</dt><dd>";
    out += std::to_string(entry.nx);
    out += " &times; ";
    out += std::to_string(entry.ny);
    out += " px</dd><dt>pixel</dt><dd>";
    append_number(out, entry.pixel_size);
    out += " &Aring;</dd><dt>min / max</dt><dd>";
    append_number(out, entry.min);
    out += " / ";
    append_number(out, entry.max);
    out += "</dd><dt>mean / rms</dt><dd>";
    append_number(out, entry.mean);
    out += " / ";
    append_number(out, entry.rms);
    out += "</dd>";
    if (entry.ctf) {
        out +=
            ctf_figures(*entry.ctf, std::find(entry.flags.begin(), entry.flags.end(), "no-fit") != entry.flags.end());
    }
    out += "</dl>\n<p class=\"files\"><a href=\"";
    append_url(out, entry.name);
    out += ".mrc\">";
    append_html(out, entry.name);
    out += ".mrc</a><a href=\"";
    append_url(out, entry.record);
    out += "\">record</a></p>\n</article>\n";
}

void append_heading(std::string& out, std::string_view title, const std::vector<archive_entry>& entries) {
    // Flag name -> the flagged entries, in name order.
    std::map<std::string, std::vector<const archive_entry*>> flagged_by;
    std::size_t flagged = 0;
    for (const archive_entry& entry : entries) {
        if (!entry.flags.empty()) {
            ++flagged;
        }
        for (const std::string& flag : entry.flags) {
            std::vector<const archive_entry*>& listed = flagged_by[flag];
            if (listed.empty() || listed.back() != &entry) {
                listed.push_back(&entry);
            }
        }
    }
    out += "<header>\n<h1>";
    append_html(out, title);
    out += "</h1>\n<p class=\"summary\">";
    append_count(out, entries.size());
    out += entries.size() == 1 ? " scan, " : " scans, ";
    append_count(out, flagged);
    out += " flagged";
    const char* separator = ": ";
    for (const auto& [flag, flagged_entries] : flagged_by) {
        out += separator;
        append_count(out, flagged_entries.size());
        out += ' ';
        append_html(out, flag);
        separator = ", ";
    }
    out += "</p>\n";
    if (flagged > 0) {
        out +=
            flagged <= open_flag_links ? "<details class=\"flagged-list\" open>" : "<details class=\"flagged-list\">";
        out += "<summary>Flagged scans</summary>\n";
        for (const auto& [flag, flagged_entries] : flagged_by) {
            out += "<p><span class=\"badge\">";
            append_html(out, flag);
            out += "</span> ";
            for (const archive_entry* entry : flagged_entries) {
                out += "<a href=\"#";
                append_card_id(out, entry->name);
                out += "\">";
                append_html(out, entry->name);
                out += "</a>";
            }
            out += "</p>\n";
        }
        out += "</details>\n";
    }
    out += "</header>\n";
}

// --- The STAR file ------------------------------------------------------------

// A real as RELION 3.1 writes it: single precision, as it holds it; fixed
// with 6 decimals, or with an exponent below 0.001 or above 100000 (one
// decimal fewer for a negative value); at most 12 characters, cut there.
void append_star_real(std::string& out, double value) {
    const double held = static_cast<float>(value);
    const double size = std::fabs(held);
    const bool exponent = (size > 0 && size < 0.001) || size > 100000;
    const char* format = exponent ? (held < 0 ? "%12.5e" : "%12.6e") : (held < 0 ? "%12.5f" : "%12.6f");
    char buffer[13];
    (void)std::snprintf(buffer, sizeof buffer, format, held);
    out += buffer;
    out += ' ';
}

void append_star_integer(std::string& out, std::size_t value) {
    char buffer[32];
    (void)std::snprintf(buffer, sizeof buffer, "%12zu ", value);
    out += buffer;
}

// A text right-aligned in 10 characters, longer ones as they are.
void append_star_text(std::string& out, std::string_view text) {
    if (text.size() < 10) {
        out.append(10 - text.size(), ' ');
    }
    out += text;
    out += ' ';
}

void append_star_table(std::string& out, const char* name, std::initializer_list<const char*> labels) {
    out += "\n# version 30001\n\ndata_";
    out += name;
    out += "\n\nloop_ \n";
    int column = 0;
    for (const char* label : labels) {
        out += label;
        out += " #";
        out += std::to_string(++column);
        out += " \n";
    }
}

bool has_blank(std::string_view text) {
    return text.empty() ||
           std::any_of(text.begin(), text.end(), [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); });
}

// The micrographs RELION can take, each with its optics group: one group per
// distinct pixel size (as RELION holds it), numbered in order of first use.
struct star_micrograph {
    std::string path;  // DIR/NAME.mrc
    std::size_t group = 0;
    const archive_entry* entry = nullptr;
};

struct star_micrographs {
    std::vector<float> pixel_sizes;  // of group 1, 2, ...
    std::vector<star_micrograph> micrographs;
};

// Entries RELION could not take (a blank in the name, which would split it in
// two; no pixel size) are left out, each with a note added to `notes`.
star_micrographs list_star_micrographs(std::string_view directory, const std::vector<archive_entry>& entries,
                                       std::vector<std::string>& notes) {
    star_micrographs listed;
    listed.micrographs.reserve(entries.size());
    for (const archive_entry& entry : entries) {
        std::string path = (std::filesystem::path(directory) / (entry.name + ".mrc")).string();
        if (has_blank(path) || !entry.pixel_size) {
            notes.push_back(entry.pixel_size ? messages::micrograph_with_blank(path)
                                             : messages::micrograph_without_pixel_size(path));
            continue;
        }
        const auto pixel_size = static_cast<float>(*entry.pixel_size);
        std::vector<float>& sizes = listed.pixel_sizes;
        auto group = std::find(sizes.begin(), sizes.end(), pixel_size);
        if (group == sizes.end()) {
            sizes.push_back(pixel_size);
            group = sizes.end() - 1;
        }
        listed.micrographs.push_back({std::move(path), static_cast<std::size_t>(group - sizes.begin()) + 1, &entry});
    }
    return listed;
}

// The data_optics table, one row per group.
void append_optics_table(std::string& out, const std::vector<float>& pixel_sizes, const relion_optics& optics) {
    append_star_table(
        out, "optics",
        {"_rlnOpticsGroupName", "_rlnOpticsGroup", "_rlnMicrographPixelSize", "_rlnMicrographOriginalPixelSize",
         "_rlnVoltage", "_rlnSphericalAberration", "_rlnAmplitudeContrast"});
    for (std::size_t group = 1; group <= pixel_sizes.size(); ++group) {
        append_star_text(out, "opticsGroup" + std::to_string(group));
        append_star_integer(out, group);
        append_star_real(out, pixel_sizes[group - 1]);
        append_star_real(out, pixel_sizes[group - 1]);
        append_star_real(out, optics.voltage_kv);
        append_star_real(out, optics.cs_mm);
        append_star_real(out, optics.amplitude_contrast);
        out += '\n';
    }
    out += " \n";
}

// Two values that a STAR file holds alike (RELION reads them in single
// precision).
bool same_in_star(double a, double b) {
    return static_cast<float>(a) == static_cast<float>(b);
}

// --- Publishing -----------------------------------------------------------------

// The turn of this run: the lock on DIR/.index.lock, held until the
// descriptor closes. On a file system without locks the run goes ahead
// without one.
class index_lock {
public:
    explicit index_lock(const std::string& directory) {
        const std::string path = (std::filesystem::path(directory) / ".index.lock").string();
        fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd_ < 0) {
            throw fatal_error(message_stream::standard_error, messages::index_write_failed);
        }
        int locked = 0;
        while ((locked = ::flock(fd_, LOCK_EX)) != 0 && errno == EINTR) {
        }
        if (locked != 0 && errno != ENOLCK && errno != EOPNOTSUPP && errno != ENOSYS) {
            (void)::close(fd_);
            throw fatal_error(message_stream::standard_error, messages::index_write_failed);
        }
    }
    index_lock(const index_lock&) = delete;
    index_lock& operator=(const index_lock&) = delete;
    ~index_lock() { (void)::close(fd_); }

private:
    int fd_ = -1;
};

void publish(const std::string& path, const std::string& text, std::string_view failure_message) {
    std::optional<output_file> file = output_file::create(path, output_publishing::atomic, false, failure_message);
    if (std::fwrite(text.data(), 1, text.size(), file->stream()) != text.size() || !file->complete() ||
        !file->publish()) {
        throw fatal_error(message_stream::standard_error, failure_message);
    }
}

}  // namespace

std::optional<archive_entry> parse_archive_record(std::string_view record_file, std::string_view text) {
    const json record = json::parse(text.begin(), text.end(), nullptr, false);
    if (record.is_discarded() || !record.is_object()) {
        return std::nullopt;
    }
    archive_entry entry;
    entry.record = record_file;
    const json* output = member(record, "output");
    const json* stats = member(record, "stats");
    const json* file = output != nullptr ? member(*output, "file") : nullptr;
    if (file == nullptr || !file->is_string()) {
        return std::nullopt;
    }
    // NAME.mrc beside the record, whose record this is.
    entry.name = file->get<std::string>();
    if (entry.name.size() <= 4 || !entry.name.ends_with(".mrc") || entry.name.find('/') != std::string::npos) {
        return std::nullopt;
    }
    entry.name.resize(entry.name.size() - 4);
    if (name_within_limit("", entry.name, ".json") != record_file) {
        return std::nullopt;
    }
    if (stats == nullptr || !read_integer(*output, "nx", entry.nx) || !read_integer(*output, "ny", entry.ny) ||
        !read_number(*output, "pixel_size_angstrom", entry.pixel_size) || !read_number(*stats, "min", entry.min) ||
        !read_number(*stats, "max", entry.max) || !read_number(*stats, "mean", entry.mean) ||
        !read_number(*stats, "rms", entry.rms)) {
        return std::nullopt;
    }
    // Members a record may not have yet: treated as empty or null.
    if (const json* quality = member(record, "quality"); quality != nullptr && !quality->is_null()) {
        const json* flags = member(*quality, "flags");
        if (!quality->is_object() || (flags != nullptr && !flags->is_null() && !flags->is_array())) {
            return std::nullopt;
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
    const json* spectrum = member(record, "spectrum");
    if (spectrum != nullptr && !spectrum->is_null() &&
        (!spectrum->is_object() || !read_optional_path(member(*spectrum, "image"), entry.spectrum))) {
        return std::nullopt;
    }
    if (!read_optional_path(member(record, "preview"), entry.preview)) {
        return std::nullopt;
    }
    if (const json* ctf = member(record, "ctf"); ctf != nullptr && !ctf->is_null()) {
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
        if (file.size() > 5 && file.ends_with(".json")) {
            records.push_back(std::move(file));
        } else if (file.size() > 4 && file.ends_with(".mrc")) {
            file.resize(file.size() - 4);
            outputs.push_back(std::move(file));
        }
    }
    if (error) {
        throw fatal_error(message_stream::standard_error, messages::index_write_failed);
    }
    std::sort(outputs.begin(), outputs.end());
    const auto converted = [&outputs](std::string_view name) {
        return std::binary_search(outputs.begin(), outputs.end(), name);
    };

    archive_listing listing;
    listing.entries.reserve(records.size());
    const std::filesystem::path root(directory);
    for (const std::string& file : records) {
        const std::string path = (root / file).string();
        bool read = false;
        const std::string text = read_file(path, read);
        std::optional<archive_entry> entry = read ? parse_archive_record(file, text) : std::nullopt;
        if (entry) {
            if (converted(entry->name)) {
                listing.entries.push_back(std::move(*entry));
            }
        } else if (converted(std::string_view(file).substr(0, file.size() - 5))) {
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

std::string contact_sheet(std::string_view title, const std::vector<archive_entry>& entries) {
    std::string out;
    out.reserve(4096 + 1200 * entries.size());
    out +=
        "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
        "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n<title>";
    append_html(out, title);
    out += " (";
    append_count(out, entries.size());
    out += entries.size() == 1 ? " scan)" : " scans)";
    out += "</title>\n<style>";
    out += page_style;
    out += "</style>\n</head>\n<body>\n";
    append_heading(out, title, entries);
    if (entries.empty()) {
        out += "<p class=\"empty\">No scans converted here yet.</p>\n";
    } else {
        out += "<main>\n";
        for (const archive_entry& entry : entries) {
            append_card(out, entry);
        }
        out += "</main>\n";
    }
    out += "</body>\n</html>\n";
    return out;
}

std::string micrographs_star(std::string_view directory, const std::vector<archive_entry>& entries,
                             const relion_optics& optics, std::vector<std::string>& notes) {
    const star_micrographs listed = list_star_micrographs(directory, entries, notes);
    std::string out;
    out.reserve(1024 + 48 * listed.micrographs.size());
    append_optics_table(out, listed.pixel_sizes, optics);
    append_star_table(out, "micrographs", {"_rlnMicrographName", "_rlnOpticsGroup"});
    for (const star_micrograph& micrograph : listed.micrographs) {
        append_star_text(out, micrograph.path);
        append_star_integer(out, micrograph.group);
        out += '\n';
    }
    out += " \n";
    return out;
}

std::string micrographs_ctf_star(std::string_view directory, const std::vector<archive_entry>& entries,
                                 const relion_optics& optics, std::vector<std::string>& notes) {
    // The notes on micrographs left out are micrographs_star's.
    std::vector<std::string> listing_notes;
    const star_micrographs listed = list_star_micrographs(directory, entries, listing_notes);
    std::string table;
    for (const star_micrograph& micrograph : listed.micrographs) {
        if (!micrograph.entry->ctf) {
            continue;
        }
        const archive_ctf& ctf = *micrograph.entry->ctf;
        if (!same_in_star(ctf.voltage_kv, optics.voltage_kv) || !same_in_star(ctf.cs_mm, optics.cs_mm) ||
            !same_in_star(ctf.amp_contrast, optics.amplitude_contrast)) {
            notes.push_back(messages::micrograph_with_other_ctf_optics(micrograph.path));
            continue;
        }
        append_star_text(table, micrograph.path);
        append_star_integer(table, micrograph.group);
        for (const double value : {ctf.defocus_u_angstrom, ctf.defocus_v_angstrom, ctf.astigmatism_angstrom,
                                   ctf.defocus_angle_degrees, ctf.figure_of_merit, ctf.max_resolution_angstrom}) {
            append_star_real(table, value);
        }
        table += '\n';
    }
    if (table.empty()) {
        return {};
    }
    std::string out;
    out.reserve(1024 + table.size());
    append_optics_table(out, listed.pixel_sizes, optics);
    append_star_table(out, "micrographs",
                      {"_rlnMicrographName", "_rlnOpticsGroup", "_rlnDefocusU", "_rlnDefocusV", "_rlnCtfAstigmatism",
                       "_rlnDefocusAngle", "_rlnCtfFigureOfMerit", "_rlnCtfMaxResolution"});
    out += table;
    out += " \n";
    return out;
}

std::vector<std::string> write_archive_index(const std::string& directory, const std::optional<relion_optics>& optics) {
    const index_lock turn(directory);
    archive_listing listing = read_archive(directory);
    std::vector<std::string> notes;
    for (const std::string& record : listing.unreadable) {
        notes.push_back(messages::record_left_out(record));
    }

    std::error_code error;
    std::filesystem::path title = std::filesystem::absolute(directory, error);
    title = error ? std::filesystem::path(directory) : title.lexically_normal();
    std::string title_text = title.string();
    if (title_text.size() > 1 && title_text.ends_with('/')) {
        title_text.pop_back();
    }
    const std::filesystem::path root(directory);
    publish((root / "index.html").string(), contact_sheet(title_text, listing.entries), messages::index_write_failed);
    if (optics) {
        publish((root / "micrographs.star").string(), micrographs_star(directory, listing.entries, *optics, notes),
                messages::star_write_failed);
        const std::string ctf_star = micrographs_ctf_star(directory, listing.entries, *optics, notes);
        if (!ctf_star.empty()) {
            publish((root / "micrographs_ctf.star").string(), ctf_star, messages::ctf_star_write_failed);
        }
    }
    return notes;
}

}  // namespace dorvex
