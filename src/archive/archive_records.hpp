// Reading the archive: the records DIR/NAME.json of the scans converted into
// DIR, as the contact sheet and the STAR file take them.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ctf_card.hpp"
#include "product.hpp"
#include "scan_record.hpp"

namespace dorvex {

// What the index takes from one record (the record's member in brackets).
struct archive_entry {
    std::string name;     // NAME of DIR/NAME.mrc (output.file)
    std::string record;   // the record's file: NAME.json, cut short with a hash for a long NAME
    std::int64_t nx = 0;  // output.nx: pixels per row
    std::int64_t ny = 0;  // output.ny: rows
    // Null in the record (none here): no pixel size (a step or magnification
    // not positive), no mean (an older-layout image without rows), no rms
    // (the older layout has none).
    std::optional<double> pixel_size;  // output.pixel_size_angstrom
    std::optional<double> min;         // stats.min, as the MRC header holds it
    std::optional<double> max;         // stats.max
    std::optional<double> mean;        // stats.mean
    std::optional<double> rms;         // stats.rms; where that is null, quality.rms (the scan's)
    std::vector<std::string> flags;    // quality.flags (none when absent)
    // The products' members as the record holds them, each of which reads
    // as its product's type (product_kind::read_back); the cards read them
    // so (read_member).
    nlohmann::json products = nlohmann::json::object();
    // The products' pictures as their members name them (byte for byte, name
    // members as record_json.hpp reads them), relative to DIR; read_archive
    // keeps only the scan's own pictures inside DIR.
    std::map<const product_kind*, std::string> pictures;
    std::optional<archive_ctf> ctf;  // ctf: the CTF estimate, or none (its picture among the pictures)

    // The picture of `kind`, or nullptr.
    [[nodiscard]] const std::string* picture(const product_kind& kind) const {
        const auto found = pictures.find(&kind);
        return found == pictures.end() ? nullptr : &found->second;
    }
};

// The entry of the record in file `record_file` of DIR (its text), or
// nullopt when the text is not a record of that name: not one the record
// reader takes (record_reader.hpp), a member the index needs is missing or of
// the wrong type, or output.file is not a NAME.mrc whose record file is
// `record_file` (NAME.json, or its short form for a long NAME).
std::optional<archive_entry> parse_archive_record(std::string_view record_file, std::string_view text);

// The same for a record already read (an object), and for one applied to
// the record type.
std::optional<archive_entry> archive_entry_of(std::string_view record_file, const nlohmann::json& record);
std::optional<archive_entry> archive_entry_of(std::string_view record_file, const scan_record& record);

// What DIR holds: the entries of its records, in name order (byte order of
// NAME), and the records left out because they could not be read.
struct archive_listing {
    std::vector<archive_entry> entries;
    std::vector<std::string> unreadable;  // paths of the records left out
};

// Every record DIR/NAME.json whose DIR/NAME.mrc exists, each picture it
// names kept only when it is the scan's own inside DIR: relative, every
// component a name (none empty, "." or ".."), the last the name the names
// unit gives (NAME + its product's suffix), a regular file there;
// otherwise the card has none. A record that cannot
// be read is left out, and named in `unreadable` when NAME.mrc is there (a
// scan the index then lacks); without its NAME.mrc, it belongs to a scan
// not converted.
archive_listing read_archive(const std::string& directory);

}  // namespace dorvex
