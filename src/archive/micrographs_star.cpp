#include "micrographs_star.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <optional>
#include <utility>

#include "archive_messages.hpp"
#include "messages.hpp"
#include "scan_names.hpp"

namespace dorvex {
namespace {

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
// distinct pixel size as the file prints it (RELION reads it back from the
// text, so two sizes that print alike are one to RELION), numbered in order
// of first use.
struct star_micrograph {
    std::string path;  // DIR/NAME.mrc
    std::size_t group = 0;
    const archive_entry* entry = nullptr;
};

struct star_micrographs {
    std::vector<std::string> pixel_sizes;  // of group 1, 2, ..., as printed
    std::vector<star_micrograph> micrographs;
};

// Entries RELION could not take (a blank in the name, which would split it in
// two; no pixel size) are left out, each with a note added to `notes`.
star_micrographs list_star_micrographs(std::string_view directory, const std::vector<archive_entry>& entries,
                                       std::vector<std::string>& notes) {
    star_micrographs listed;
    listed.micrographs.reserve(entries.size());
    for (const archive_entry& entry : entries) {
        std::string path = output_path(std::string(directory), entry.name, mrc_suffix);
        if (has_blank(path) || !entry.pixel_size) {
            notes.push_back(entry.pixel_size ? messages::micrograph_with_blank(path)
                                             : messages::micrograph_without_pixel_size(path));
            continue;
        }
        std::string pixel_size;
        append_star_real(pixel_size, *entry.pixel_size);
        std::vector<std::string>& sizes = listed.pixel_sizes;
        auto group = std::find(sizes.begin(), sizes.end(), pixel_size);
        if (group == sizes.end()) {
            sizes.push_back(std::move(pixel_size));
            group = sizes.end() - 1;
        }
        listed.micrographs.push_back({std::move(path), static_cast<std::size_t>(group - sizes.begin()) + 1, &entry});
    }
    return listed;
}

// The data_optics table: one row per group; or group `only`'s row alone,
// numbered 1 and named as in the whole, as RELION writes a file of one group
// back.
void append_optics_table(std::string& out, const std::vector<std::string>& pixel_sizes, const relion_optics& optics,
                         std::size_t only) {
    append_star_table(
        out, "optics",
        {"_rlnOpticsGroupName", "_rlnOpticsGroup", "_rlnMicrographPixelSize", "_rlnMicrographOriginalPixelSize",
         "_rlnVoltage", "_rlnSphericalAberration", "_rlnAmplitudeContrast"});
    for (std::size_t group = 1; group <= pixel_sizes.size(); ++group) {
        if (only != 0 && group != only) {
            continue;
        }
        append_star_text(out, "opticsGroup" + std::to_string(group));
        append_star_integer(out, only != 0 ? 1 : group);
        out += pixel_sizes[group - 1];
        out += pixel_sizes[group - 1];
        append_star_real(out, optics.voltage_kv);
        append_star_real(out, optics.cs_mm);
        append_star_real(out, optics.amplitude_contrast);
        out += '\n';
    }
    out += " \n";
}

// For each listed micrograph, its columns after _rlnOpticsGroup with the line
// end, or none for one the file leaves out.
using micrograph_rows = std::vector<std::optional<std::string>>;

// The file: the optics table, and the micrographs table with `labels` and the
// micrographs that have a row; with `only` not 0, that group's optics row and
// micrographs alone, the group numbered 1.
std::string star_file(const star_micrographs& listed, const relion_optics& optics,
                      std::initializer_list<const char*> labels, const micrograph_rows& rows, std::size_t only) {
    std::string out;
    std::size_t size = 1024;
    for (std::size_t index = 0; index < rows.size(); ++index) {
        size += rows[index] ? 24 + listed.micrographs[index].path.size() + rows[index]->size() : 0;
    }
    out.reserve(size);
    append_optics_table(out, listed.pixel_sizes, optics, only);
    append_star_table(out, "micrographs", labels);
    for (std::size_t index = 0; index < rows.size(); ++index) {
        const star_micrograph& micrograph = listed.micrographs[index];
        if (rows[index] && (only == 0 || micrograph.group == only)) {
            append_star_text(out, micrograph.path);
            append_star_integer(out, only != 0 ? 1 : micrograph.group);
            out += *rows[index];
        }
    }
    out += " \n";
    return out;
}

// The whole file and, with more than one group, each group's ("" for a group
// without a row).
relion_star star_files(const star_micrographs& listed, const relion_optics& optics,
                       std::initializer_list<const char*> labels, const micrograph_rows& rows) {
    relion_star files;
    files.whole = star_file(listed, optics, labels, rows, 0);
    if (listed.pixel_sizes.size() > 1) {
        std::vector<bool> used(listed.pixel_sizes.size() + 1, false);
        for (std::size_t index = 0; index < rows.size(); ++index) {
            used[listed.micrographs[index].group] = used[listed.micrographs[index].group] || rows[index];
        }
        for (std::size_t group = 1; group <= listed.pixel_sizes.size(); ++group) {
            files.groups.push_back(used[group] ? star_file(listed, optics, labels, rows, group) : std::string());
        }
    }
    return files;
}

// Two values that a STAR file holds alike (RELION reads them in single
// precision).
bool same_in_star(double a, double b) {
    return static_cast<float>(a) == static_cast<float>(b);
}

}  // namespace

relion_star micrographs_star(std::string_view directory, const std::vector<archive_entry>& entries,
                             const relion_optics& optics, std::vector<std::string>& notes) {
    const star_micrographs listed = list_star_micrographs(directory, entries, notes);
    const micrograph_rows rows(listed.micrographs.size(), std::string(1, '\n'));
    return star_files(listed, optics, {"_rlnMicrographName", "_rlnOpticsGroup"}, rows);
}

relion_star micrographs_ctf_star(std::string_view directory, const std::vector<archive_entry>& entries,
                                 const relion_optics& optics, std::vector<std::string>& notes) {
    // The notes on micrographs left out are micrographs_star's.
    std::vector<std::string> listing_notes;
    const star_micrographs listed = list_star_micrographs(directory, entries, listing_notes);
    micrograph_rows rows(listed.micrographs.size());
    bool any = false;
    std::map<std::string, std::size_t> without_fit;  // by verdict
    std::size_t left_out = 0;
    for (std::size_t index = 0; index < rows.size(); ++index) {
        const star_micrograph& micrograph = listed.micrographs[index];
        if (!micrograph.entry->ctf) {
            continue;
        }
        const archive_ctf& ctf = *micrograph.entry->ctf;
        const std::vector<std::string>& flags = micrograph.entry->flags;
        if (std::find(flags.begin(), flags.end(), "no-fit") != flags.end()) {
            // No rings to fit, or none in the range searched: its numbers would
            // lead RELION's picking and extraction astray.
            without_fit[ctf.verdict.empty() ? std::string("no-fit") : ctf.verdict] += 1;
            ++left_out;
            continue;
        }
        if (!same_in_star(ctf.voltage_kv, optics.voltage_kv) || !same_in_star(ctf.cs_mm, optics.cs_mm) ||
            !same_in_star(ctf.amp_contrast, optics.amplitude_contrast)) {
            notes.push_back(messages::micrograph_with_other_ctf_optics(micrograph.path));
            continue;
        }
        std::string& row = rows[index].emplace();
        for (const double value : {ctf.defocus_u_angstrom, ctf.defocus_v_angstrom, ctf.astigmatism_angstrom,
                                   ctf.defocus_angle_degrees, ctf.figure_of_merit, ctf.max_resolution_angstrom}) {
            append_star_real(row, value);
        }
        row += '\n';
        any = true;
    }
    if (left_out > 0) {
        std::string why;
        for (const auto& [verdict, count] : without_fit) {
            why += (why.empty() ? "" : ", ") + std::to_string(count) + " " + verdict;
        }
        notes.push_back(messages::micrographs_without_ctf_fit(left_out, why));
    }
    if (!any) {
        return {};
    }
    return star_files(listed, optics,
                      {"_rlnMicrographName", "_rlnOpticsGroup", "_rlnDefocusU", "_rlnDefocusV", "_rlnCtfAstigmatism",
                       "_rlnDefocusAngle", "_rlnCtfFigureOfMerit", "_rlnCtfMaxResolution"},
                      rows);
}

}  // namespace dorvex
