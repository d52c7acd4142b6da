// The command line: what the user asks for, as a value that main acts on.
//
//   dorvex [options] infile outfile [magnification]
//   dorvex [options] --outdir DIR SCAN...
//   dorvex --check DIR...
//
// Options may stand anywhere on the line; a bare "--" ends them, and every
// later word is positional.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "archive_check.hpp"
#include "conversion_jobs.hpp"
#include "product.hpp"

namespace dorvex {

struct command {
    enum class action {
        show_help,
        show_version,
        convert,        // one scan: `job`
        convert_batch,  // --outdir: `batch`
        check,          // --check: `check`
        refuse,         // `refusal` (if any) on standard error, the usage line on standard output, exit 1
    };
    action what = action::refuse;
    conversion_job job;
    batch_job batch;
    check_job check;
    std::string refusal;  // with its line end; empty for the usage line alone
    // Whether a failed close of the output is said on standard error: with
    // any option; the plain `dorvex infile outfile [magnification]` only
    // exits 255, as it always has.
    bool say_failed_close = false;
};

// What --help prints: the usage with options, then every option's line.
std::string help_text();

// One option of the command line's table, which --help, the parser and the
// fuzz target's canonical lines all read: the program's own, or one that a
// product declares (its kind, and the option as declared).
struct option_entry {
    std::string_view name;
    std::string_view value_name;  // empty: the option takes no value
    std::string_view alias;       // another spelling ("-h"), if any
    const product_kind* product = nullptr;
    const product_option* declared = nullptr;
};

// The table, in the order of the help.
std::vector<option_entry> option_entries();

// The words after the program name.
command parse_command_line(std::span<const std::string_view> words);

// A magnification as the positional one is read: blanks, sign, decimal
// digits, the rest ignored (so "2.5" is 2), saturated to 32 bits; 0 becomes 1.
std::int32_t parse_magnification(std::string_view text) noexcept;

}  // namespace dorvex
