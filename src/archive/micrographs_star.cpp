#include "micrographs_star.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <initializer_list>
#include <utility>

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

}  // namespace

std::string micrographs_star(std::string_view directory, const std::vector<archive_entry>& entries,
                             const relion_optics& optics, std::vector<std::string>& notes) {
    // Pixel size (as RELION holds it) -> optics group, numbered in order of
    // first use.
    std::vector<float> groups;
    std::vector<std::pair<std::string, std::size_t>> micrographs;
    micrographs.reserve(entries.size());
    for (const archive_entry& entry : entries) {
        std::string path = output_path(std::string(directory), entry.name, scan_output::mrc);
        if (has_blank(path) || !entry.pixel_size) {
            notes.push_back(entry.pixel_size ? messages::micrograph_with_blank(path)
                                             : messages::micrograph_without_pixel_size(path));
            continue;
        }
        const auto pixel_size = static_cast<float>(*entry.pixel_size);
        auto group = std::find(groups.begin(), groups.end(), pixel_size);
        if (group == groups.end()) {
            groups.push_back(pixel_size);
            group = groups.end() - 1;
        }
        micrographs.emplace_back(std::move(path), static_cast<std::size_t>(group - groups.begin()) + 1);
    }

    std::string out;
    out.reserve(1024 + 48 * micrographs.size());
    append_star_table(
        out, "optics",
        {"_rlnOpticsGroupName", "_rlnOpticsGroup", "_rlnMicrographPixelSize", "_rlnMicrographOriginalPixelSize",
         "_rlnVoltage", "_rlnSphericalAberration", "_rlnAmplitudeContrast"});
    for (std::size_t group = 1; group <= groups.size(); ++group) {
        append_star_text(out, "opticsGroup" + std::to_string(group));
        append_star_integer(out, group);
        append_star_real(out, groups[group - 1]);
        append_star_real(out, groups[group - 1]);
        append_star_real(out, optics.voltage_kv);
        append_star_real(out, optics.cs_mm);
        append_star_real(out, optics.amplitude_contrast);
        out += '\n';
    }
    out += " \n";
    append_star_table(out, "micrographs", {"_rlnMicrographName", "_rlnOpticsGroup"});
    for (const auto& [path, group] : micrographs) {
        append_star_text(out, path);
        append_star_integer(out, group);
        out += '\n';
    }
    out += " \n";
    return out;
}
}  // namespace dorvex
