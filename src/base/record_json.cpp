/*
 * Stores file names and paths in JSON records without losing bytes that are not valid UTF-8.
 * set_name_member writes a readable text and, only when that text differs from the name, a
 * percent-encoded copy under a second key. read_name_member prefers the encoded copy, then derives
 * the text from it again with name_text and refuses the pair if the two disagree. Writer and
 * reader therefore have to share name_text, written_as_is and bytes_key. path_in_record separately
 * expresses a path relative to the record's directory.
 */
#include "record_json.hpp"

#include <cstddef>
#include <filesystem>
#include <system_error>
#include <utility>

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
    // A record /data/a/run.json and a path /data/b/x.mrc give ../b/x.mrc. The result is empty when
    // no relative form exists, as between different root names, and the absolute path is returned
    // instead.
    const std::filesystem::path relative = target.lexically_relative(record.parent_path());
    return relative.empty() ? target.string() : relative.string();
}

namespace {

constexpr char upper_hex[] = "0123456789ABCDEF";

bool written_as_is(unsigned char byte) {
    // A literal % is excluded, so that % in encoded text can only begin an escape. Spaces, control
    // characters and bytes from 0x7F up are escaped too.
    return byte >= '!' && byte <= '~' && byte != '%';
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;  // lower-case digits are not written: one encoding per name
}

std::optional<std::string> decoded_bytes(std::string_view encoded) {
    std::string name;
    name.reserve(encoded.size());
    for (std::size_t at = 0; at < encoded.size(); ++at) {
        const auto byte = static_cast<unsigned char>(encoded[at]);
        if (byte != '%') {
            if (!written_as_is(byte)) {
                return std::nullopt;
            }
            name += encoded[at];
            continue;
        }
        // An escape takes three characters: at a trailing %4 only two remain, and the whole text
        // is refused.
        if (encoded.size() - at < 3) {
            return std::nullopt;
        }
        const int high = hex_value(encoded[at + 1]);
        const int low = hex_value(encoded[at + 2]);
        if (high < 0 || low < 0) {
            return std::nullopt;
        }
        // %E9 gives 14 * 16 + 9 = 233.
        name += static_cast<char>(high * 16 + low);
        at += 2;
    }
    return name;
}

std::string bytes_key(const std::string& key) {
    return key + "_exact";
}

}  // namespace

std::string name_text(std::string_view name) {
    // The library's own replacement, the one the record's text gets.
    const std::string quoted =
        nlohmann::json(std::string(name)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return nlohmann::json::parse(quoted).get<std::string>();
}

void set_name_member(record_json& object, const std::string& key, const std::string& name) {
    std::string text = name_text(name);
    const bool utf8 = text == name;
    object[key] = std::move(text);
    if (utf8) {
        return;
    }
    std::string encoded;
    // The worst case, where each byte becomes % and two digits.
    encoded.reserve(3 * name.size());
    for (const char c : name) {
        const auto byte = static_cast<unsigned char>(c);
        if (written_as_is(byte)) {
            encoded += c;
        } else {
            encoded += '%';
            encoded += upper_hex[byte >> 4U];
            encoded += upper_hex[byte & 15U];
        }
    }
    object[bytes_key(key)] = std::move(encoded);
}

// True with `name` unset means that no name was recorded, so a caller has to look at both the
// result and the optional. An encoded copy without its text is refused, and whenever the result is
// false `name` is left unset.
bool read_name_member(const nlohmann::json& object, const std::string& key, std::optional<std::string>& name) {
    name.reset();
    if (!object.is_object()) {
        return false;
    }
    const auto text = object.find(key);
    const auto bytes = object.find(bytes_key(key));
    if (text == object.end() || text->is_null()) {
        return bytes == object.end();
    }
    if (!text->is_string()) {
        return false;
    }
    if (bytes == object.end()) {
        name = text->get<std::string>();
    } else {
        if (!bytes->is_string()) {
            return false;
        }
        name = decoded_bytes(bytes->get_ref<const std::string&>());
        if (!name) {
            return false;
        }
    }
    // The text is the name's own: a KEY_exact left over from another name
    // is not taken.
    if (name->empty() || name_text(*name) != text->get_ref<const std::string&>()) {
        name.reset();
        return false;
    }
    return true;
}

}  // namespace dorvex
