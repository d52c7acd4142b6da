// Lists of scans for the batch form (--files-from FILE): as many SCAN words
// as a file holds, however many there are, beside those of the command line.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace dorvex {

// The SCAN words of a list, in order. One a line: a line's end is a
// newline, with or without a carriage return before it (a list written on
// Windows), and empty lines are left out, so a name cannot hold a newline
// nor end in a carriage return. With `null_separated`, the words are
// separated by NUL bytes instead (as `find -print0` writes them) and may
// hold any other byte; empty words are left out. Blanks are part of a name
// either way, and the last word needs no separator after it.
std::vector<std::string> split_scan_list(std::string_view text, bool null_separated);

// Reads and splits the list in `file` ("-": standard input). Throws
// fatal_error, on standard error, when it cannot be read, or when a list of
// one word a line holds a NUL byte (a NUL-separated list without --null).
std::vector<std::string> read_scan_list(const std::string& file, bool null_separated);

}  // namespace dorvex
