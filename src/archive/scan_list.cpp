/*
 * Turns a list of scan names, from a file or standard input, into a vector of words.
 * read_scan_list takes the whole text into memory, refuses it when reading failed or when a line
 * list holds a NUL, and only then hands it to split_scan_list, so no partial list comes back.
 * Splitting works on the text alone and opens nothing.
 */
#include "scan_list.hpp"

#include <cstdio>

#include "fatal_error.hpp"
#include "messages.hpp"

namespace dorvex {
namespace {

std::string list_name(const std::string& file) {
    return file == "-" ? "standard input" : file;
}

// The whole of `stream`; false when reading fails.
bool read_all(std::FILE* stream, std::string& text) {
    char block[65536];
    std::size_t got = 0;
    while ((got = std::fread(block, 1, sizeof block, stream)) > 0) {
        text.append(block, got);
    }
    // fread gives 0 both at the end and on an error; only ferror tells them apart.
    return std::ferror(stream) == 0;
}

}  // namespace

std::vector<std::string> split_scan_list(std::string_view text, bool null_separated) {
    const char separator = null_separated ? '\0' : '\n';
    std::vector<std::string> words;
    while (!text.empty()) {
        const std::size_t end = text.find(separator);
        std::string_view word = text.substr(0, end);
        // "a\r\n\nb" gives a and b: the last piece has no separator, so all that is left is
        // removed.
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (!null_separated && word.ends_with('\r')) {
            word.remove_suffix(1);
        }
        if (!word.empty()) {
            words.emplace_back(word);
        }
    }
    return words;
}

std::vector<std::string> read_scan_list(const std::string& file, bool null_separated) {
    std::string text;
    // Stays false when the file does not open, so that failure throws the same message as a failed
    // read.
    bool read = false;
    if (file == "-") {
        read = read_all(stdin, text);
    } else if (std::FILE* stream = std::fopen(file.c_str(), "rb")) {
        read = read_all(stream, text);
        (void)std::fclose(stream);
    }
    if (!read) {
        throw fatal_error(message_stream::standard_error, messages::scan_list_unreadable(list_name(file)));
    }
    if (!null_separated && text.find('\0') != std::string::npos) {
        throw fatal_error(message_stream::standard_error, messages::scan_list_holds_nul(list_name(file)));
    }
    return split_scan_list(text, null_separated);
}

}  // namespace dorvex
