#include "archive_index.hpp"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "archive_messages.hpp"
#include "archive_records.hpp"
#include "contact_sheet.hpp"
#include "fatal_error.hpp"
#include "index_publication.hpp"
#include "messages.hpp"
#include "micrographs_star.hpp"

namespace dorvex {
namespace {

// Publishes `path`, adding the failure's message to `failures` instead of
// stopping: the index's other files are still written.
void publish_or_note(const std::filesystem::path& path, const std::string& text, std::string_view failure_message,
                     std::string& failures) {
    try {
        publish_index_file(path.string(), text, failure_message);
    } catch (const fatal_error& error) {
        failures += error.what();
    }
}

// The N of a file named STEM_opticsGroupN.star (N from 1, no leading zero),
// or 0 for any other name.
std::size_t group_of_star_file(std::string_view file, std::string_view stem) {
    constexpr std::string_view infix = "_opticsGroup";
    constexpr std::string_view suffix = ".star";
    if (!file.starts_with(stem) || !file.substr(stem.size()).starts_with(infix) || !file.ends_with(suffix)) {
        return 0;
    }
    const std::string_view digits =
        file.substr(stem.size() + infix.size(), file.size() - stem.size() - infix.size() - suffix.size());
    std::size_t group = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), group);
    if (error != std::errc() || end != digits.data() + digits.size() || digits.starts_with('0')) {
        return 0;
    }
    return group;
}

// DIR/STEM.star (removed when `files` is empty) and, with more than one
// optics group, DIR/STEM_opticsGroupN.star for each group N the file has
// micrographs of. Those of an earlier run for
// a group not written now are removed (files of that name alone: never a
// directory), so that the group files in DIR are always this run's.
void publish_star_files(const std::filesystem::path& root, std::string_view stem, const relion_star& files,
                        std::string_view failure_message, std::string& failures) {
    if (files.whole.empty()) {
        // No micrograph for it: an earlier run's file must not stand for this one's.
        const std::string file = std::string(stem) + ".star";
        std::error_code removing;
        if (!std::filesystem::is_directory(std::filesystem::symlink_status(root / file, removing)) &&
            !std::filesystem::remove(root / file, removing) && removing) {
            failures += messages::group_star_remove_failed(file);
        }
    } else {
        publish_or_note(root / (std::string(stem) + ".star"), files.whole, failure_message, failures);
    }
    for (std::size_t group = 1; group <= files.groups.size(); ++group) {
        if (!files.groups[group - 1].empty()) {
            const std::string file = std::string(stem) + "_opticsGroup" + std::to_string(group) + ".star";
            publish_or_note(root / file, files.groups[group - 1], messages::group_star_write_failed(file), failures);
        }
    }
    std::error_code error;
    for (std::filesystem::directory_iterator it(root, error), end; !error && it != end; it.increment(error)) {
        const std::string file = it->path().filename().string();
        const std::size_t group = group_of_star_file(file, stem);
        if (group == 0 || (group <= files.groups.size() && !files.groups[group - 1].empty())) {
            continue;
        }
        std::error_code removing;
        if (!std::filesystem::is_directory(it->symlink_status(removing)) &&
            (!std::filesystem::remove(it->path(), removing) && removing)) {
            failures += messages::group_star_remove_failed(file);
        }
    }
}

// Whether the set holds a CTF estimate that fits (what micrographs_ctf.star lists).
bool has_ctf_fit(const archive_entry& entry) {
    return entry.ctf && std::find(entry.flags.begin(), entry.flags.end(), "no-fit") == entry.flags.end();
}

}  // namespace

std::vector<std::string> write_archive_index(const std::string& directory, const std::optional<relion_optics>& optics) {
    const index_lock turn(directory);
    archive_listing listing = read_archive(directory);
    std::vector<std::string> notes;
    for (const std::string& record : listing.unreadable) {
        notes.push_back(messages::record_left_out(record));
    }

    // The heading: DIR as the command line gave it, as the STAR files name
    // it (a page made in a temporary directory shows no path of it).
    std::string title_text = std::filesystem::path(directory).lexically_normal().string();
    if (title_text.size() > 1 && title_text.ends_with('/')) {
        title_text.pop_back();
    }
    const std::filesystem::path root(directory);
    // Each file is attempted whatever became of the others; every failure is
    // reported, after the notes.
    std::string failures;
    publish_or_note(root / "index.html", contact_sheet(title_text, listing.entries), messages::index_write_failed,
                    failures);
    if (optics) {
        publish_star_files(root, "micrographs", micrographs_star(directory, listing.entries, *optics, notes),
                           messages::star_write_failed, failures);
        // Without a micrograph with a fit, none (and an earlier one removed).
        publish_star_files(root, "micrographs_ctf", micrographs_ctf_star(directory, listing.entries, *optics, notes),
                           messages::ctf_star_write_failed, failures);
    } else if (std::none_of(listing.entries.begin(), listing.entries.end(), has_ctf_fit)) {
        // Without the optics no STAR file is written, but one of CTF
        // estimates that no whole set holds any more (converted again
        // without --ctf) must not stand: RELION would take its numbers.
        publish_star_files(root, "micrographs_ctf", relion_star{}, messages::ctf_star_write_failed, failures);
    }
    if (!failures.empty()) {
        std::string text;
        for (const std::string& note : notes) {
            text += note;
        }
        throw fatal_error(message_stream::standard_error, text + failures);
    }
    return notes;
}

}  // namespace dorvex
