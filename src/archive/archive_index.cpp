#include "archive_index.hpp"

#include <filesystem>
#include <system_error>

#include "archive_records.hpp"
#include "contact_sheet.hpp"
#include "index_publication.hpp"
#include "messages.hpp"
#include "micrographs_star.hpp"

namespace dorvex {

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
    publish_index_file((root / "index.html").string(), contact_sheet(title_text, listing.entries),
                       messages::index_write_failed);
    if (optics) {
        publish_index_file((root / "micrographs.star").string(),
                           micrographs_star(directory, listing.entries, *optics, notes), messages::star_write_failed);
        const std::string ctf_star = micrographs_ctf_star(directory, listing.entries, *optics, notes);
        if (!ctf_star.empty()) {
            publish_index_file((root / "micrographs_ctf.star").string(), ctf_star, messages::ctf_star_write_failed);
        }
    }
    return notes;
}

}  // namespace dorvex
