#include "record_json.hpp"

#include <filesystem>
#include <system_error>

namespace dorvex {
namespace {

// The absolute form of `path`, its directory resolved (links, "..") when it
// exists; the last component as it is.
std::filesystem::path resolved_directory_of(const std::filesystem::path& path, std::error_code& error) {
    const std::filesystem::path absolute = std::filesystem::absolute(path, error);
    if (error) {
        return {};
    }
    const std::filesystem::path directory = std::filesystem::weakly_canonical(absolute.parent_path(), error);
    if (error) {
        return {};
    }
    return directory / absolute.filename();
}

}  // namespace

std::string path_in_record(const std::string& record_file, const std::string& path) {
    std::error_code error;
    const std::filesystem::path record = resolved_directory_of(record_file, error);
    if (error) {
        return path;
    }
    const std::filesystem::path target = resolved_directory_of(path, error);
    if (error) {
        return path;
    }
    const std::filesystem::path relative = target.lexically_relative(record.parent_path());
    return relative.empty() ? target.string() : relative.string();
}

}  // namespace dorvex
