// What end-to-end tests compare after a run: every entry of the scratch
// directory, the scan summary the binary prints first, and header words.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

#include "process_runner.hpp"
#include "scan_fixture.hpp"

namespace dorvex::testing {

// Every entry under `root`: a regular file by its bytes, anything else by
// what it is (a pipe or socket is never opened, so a snapshot cannot block).
inline std::map<std::string, std::string> snapshot(const std::filesystem::path& root) {
    namespace fs = std::filesystem;
    std::map<std::string, std::string> entries;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        const std::string name = fs::relative(entry.path(), root).string();
        if (entry.is_symlink()) {
            entries[name] = "symlink to " + fs::read_symlink(entry.path()).string();
        } else if (entry.is_directory()) {
            entries[name] = "directory";
        } else if (entry.is_fifo()) {
            entries[name] = "fifo";
        } else if (entry.is_socket()) {
            entries[name] = "socket";
        } else {
            entries[name] = read_file(entry.path());
        }
    }
    return entries;
}

// The seven-line summary printed for a scan with these header fields (the
// two texts keep the line end of their header lines).
inline std::string summary_of(const header_fields& f) {
    return "# of lines, # of pixels/line .... : " + std::to_string(f.lines) + ", " +
           std::to_string(f.pixels_per_line) + "\n" + "stepsize X & Y (micron) ......... : " +
           std::to_string(f.step_x) + ", " + std::to_string(f.step_y) + "\n" +
           "scan direction X & Y ............ : " + f.direction_x + ", " + f.direction_y + "\n" +
           "type of scan (Raster,Flip,Edge) . : " + f.scan_type + "\n" +
           "scan axis ....................... : " + f.scan_axis + "\n" +
           "scanned at ...................... : " + (f.scanned_at + "\n").substr(0, 18) + "\n" +
           "scanned by ...................... : " + f.scanned_by + "\n\n\n";
}

// Header word `word` (counted from 1) read in either byte order.
inline std::uint32_t file_header_word(const std::string& file, int word, bool big_endian) {
    const auto offset = 4 * static_cast<std::size_t>(word - 1);
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        const auto byte = static_cast<unsigned char>(file.at(offset + (big_endian ? i : 3 - i)));
        value = (value << 8U) | byte;
    }
    return value;
}

// Label 0: the 80 bytes at offset 224.
inline std::string label_zero(const std::string& file) {
    return file.substr(224, 80);
}

// `text` padded with zero bytes to a label's 80.
inline std::string padded_label(const std::string& text) {
    std::string label = text;
    label.resize(80, '\0');
    return label;
}

// A scan pair BASE.HDR / BASE.IMG under `directory`.
inline void write_scan(const std::filesystem::path& directory, const std::string& base, const std::string& header,
                       const std::string& image) {
    write_file(directory / (base + ".HDR"), header);
    write_file(directory / (base + ".IMG"), image);
}

}  // namespace dorvex::testing
