#include "command_line.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <set>

#include "messages.hpp"
#include "number_words.hpp"
#include "product_list.hpp"

namespace dorvex {

// Reads a leading whole number much as atoi does: blanks, one sign, then digits up to the first
// other character. It never refuses: " -12x" gives -12, while "abc", "" and "0" give 1, so the
// result is never 0. Numbers past the range of 32 bits stop at its ends.
std::int32_t parse_magnification(std::string_view text) noexcept {
    std::size_t at = 0;
    while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at])) != 0) {
        ++at;
    }
    bool negative = false;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
        negative = text[at] == '-';
        ++at;
    }
    // The limit is 2^31, one more than the largest int32, so that -2^31 can still be reached; a
    // positive value is brought back to 2^31 - 1 below.
    constexpr std::int64_t limit = std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1;
    std::int64_t magnitude = 0;
    for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
        // Capping after each digit keeps the next step small: at most 2^31 * 10 + 9, which 64 bits
        // hold easily however many digits follow.
        magnitude = std::min(magnitude * 10 + (text[at] - '0'), limit);
    }
    std::int64_t value = negative ? -magnitude : magnitude;
    value = std::min<std::int64_t>(value, std::numeric_limits<std::int32_t>::max());
    return value == 0 ? 1 : static_cast<std::int32_t>(value);
}

namespace {

// The message may be empty: parse_command_line passes "" when the number of names on the line is
// wrong.
command refused(std::string message) {
    command refusal;
    refusal.what = command::action::refuse;
    refusal.refusal = std::move(message);
    return refusal;
}

// A whole number written only with decimal digits, within [low, high].
std::optional<std::int32_t> whole_number(std::string_view text, std::int32_t low, std::int32_t high) {
    // Nine digits are at most 999999999, which fits 32 bits, so the loop below cannot overflow.
    // Leading zeros count as digits: "0000000001" is refused although its value is 1.
    if (text.empty() || text.size() > 9) {
        return std::nullopt;
    }
    std::int32_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        value = value * 10 + (c - '0');
    }
    if (value < low || value > high) {
        return std::nullopt;
    }
    return value;
}

// A positive number too small for a double may come back as 0, as "1e-999" does. Its range mark
// and its sign still tell it from a written 0, so --angpix can call it too small instead of not
// positive.
bool above_zero(const decimal& number) {
    return number.value > 0.0 || (number.out_of_range && !std::signbit(number.value));
}

// The refusal of a value for the STAR file, which RELION reads in single
// precision, or "": one that single precision cannot hold (it would print as
// inf) is too large, and one above 0 below the smallest normal
// single-precision number (printed as 0, or with its digits lost) too small.
std::string star_value_refusal(std::string_view option, const decimal& number) {
    // Half a unit in the last place above FLT_MAX: from here on a double
    // rounds to an infinite float.
    constexpr double rounds_to_infinity = 0x1.ffffffp+127;
    if (std::fabs(number.value) >= rounds_to_infinity) {
        return messages::option_too_large(option);
    }
    if ((number.value != 0.0 || number.out_of_range) && std::fabs(number.value) < FLT_MIN) {
        return messages::option_too_small(option);
    }
    return {};
}

// What the words have asked for so far.
struct parse_state {
    conversion_options options;
    product_paths products;     // each product's file (batch: directory)
    product_settings settings;  // the products' own settings
    std::optional<std::string> outdir;
    std::optional<std::string> record;
    std::vector<std::string> files_from;  // each list given, in order
    std::optional<std::int32_t> magnification;
    bool skip_existing = false;
    bool null_separated = false;
    bool check = false;
    double voltage_kv = 0.0;
    double cs_mm = 0.0;
    std::optional<double> amplitude_contrast;
};

// Stores an option's value (empty for an option without one) and returns
// the refusal when the value is not one the option takes, else nothing.
using store = std::string (*)(parse_state& state, std::string_view option, std::string_view value);

// The group decides only where the help lists an option. --voltage, for one, is listed under batch
// but also goes with --ctf on a single scan.
enum class help_group { conversion, batch, program };

// One of the program's own options: how it is spelled, whether it takes a
// value, how the value is checked and stored, what else it needs on the line
// (in a need, "*" stands for the options of the products that read the
// microscope), and its help.
struct program_option {
    std::string_view name = {};
    std::string_view value_name = {};  // in the help ("N"); empty: the option takes no value
    std::string_view missing = {};     // what the refusal says it needs when the line ends before its value
    store apply = nullptr;
    // Each filled entry must be met. Within one entry, "--a|--b" is met by either option, and a
    // refusal names the first, so the alternative to suggest goes first.
    std::array<std::string_view, 3> needs{};  // options it means nothing without, checked in this order
    std::string_view not_with = {};           // an option it cannot go with
    help_group group = help_group::conversion;
    std::string_view help = {};                         // lines of at most 56 characters
    std::string_view alias = {};                        // another spelling ("-h")
    // convert marks an ordinary option, whose apply is called. A row with any other action is
    // answered before apply, which may then stay null.
    command::action answer = command::action::convert;  // help and version answer at once
};

// An option given twice keeps its last value. The empty string returned means the value was
// accepted; no path is looked up here, so a wrong one is not noticed during parsing.
std::string set_path(std::optional<std::string>& member, std::string_view value) {
    member = std::string(value);
    return {};
}

constexpr std::string_view a_number = "a number";
constexpr std::string_view a_file_name = "a file name";

// The options before the products' in the help.
constexpr std::array options_before_products{
    program_option{.name = "--mrc2014",
                   .apply = [](parse_state& s, std::string_view, std::string_view) -> std::string {
                       s.options.layout = output_layout::mrc2014;
                       return {};
                   },
                   .help = "write an MRC2014 file instead (little-endian, mode 1\n"
                           "or 6, pixel size in angstrom in the cell)"},
    program_option{.name = "--angpix",
                   .value_name = "A",
                   .missing = a_number,
                   .apply = [](parse_state& s, std::string_view option, std::string_view value) -> std::string {
                       const std::optional<decimal> number = decimal_number(value);
                       if (!number || !above_zero(*number)) {
                           return messages::option_needs(option, "a number greater than 0");
                       }
                       // The cell, nx times the pixel size, must stay a normal
                       // single-precision real, neither infinite nor denormal.
                       if (std::isinf(number->value) || number->value > max_angpix) {
                           return messages::option_too_large(option);
                       }
                       if (number->value < FLT_MIN) {
                           return messages::option_too_small(option);
                       }
                       s.options.angpix = number->value;
                       return {};
                   },
                   .needs = {"--mrc2014"},
                   .help = "with --mrc2014: the output pixel size, A angstrom"},
    program_option{.name = "--float",
                   .apply = [](parse_state& s, std::string_view, std::string_view) -> std::string {
                       s.options.float_pixels = true;
                       return {};
                   },
                   .needs = {"--mrc2014"},
                   .help = "with --mrc2014: pixels as 32-bit reals (mode 2)"},
    program_option{.name = "--bin",
                   .value_name = "N",
                   .missing = "a whole number",
                   .apply = [](parse_state& s, std::string_view option, std::string_view value) -> std::string {
                       const std::optional<std::int32_t> bin = whole_number(value, 1, max_bin);
                       if (!bin) {
                           return messages::option_needs(option, "a whole number from 1 to 256");
                       }
                       s.options.bin = *bin;
                       return {};
                   },
                   .help = "average N x N boxes of pixels into one (1 to 256)"},
    program_option{.name = "--invert",
                   .apply = [](parse_state& s, std::string_view, std::string_view) -> std::string {
                       s.options.invert = true;
                       return {};
                   },
                   .help = "reverse the contrast: each value v becomes 65535 - v"},
};

// The options after the products' in the help.
constexpr std::array options_after_products{
    program_option{
        .name = "--record",
        .value_name = "FILE.json",
        .missing = a_file_name,
        .apply = [](parse_state& s, std::string_view, std::string_view value) { return set_path(s.record, value); },
        .not_with = "--outdir",
        .help = "also write a JSON record of the conversion (a batch\n"
                "always writes DIR/NAME.json)"},
    program_option{
        .name = "--outdir",
        .value_name = "DIR",
        .missing = "a directory",
        .apply = [](parse_state& s, std::string_view, std::string_view value) { return set_path(s.outdir, value); },
        .group = help_group::batch,
        .help = "convert every SCAN (a base name, or its .HDR file)\n"
                "to DIR/NAME.mrc, each written under a temporary name\n"
                "and renamed into place when complete"},
    program_option{.name = "--files-from",
                   .value_name = "FILE",
                   .missing = a_file_name,
                   .apply = [](parse_state& s, std::string_view, std::string_view value) -> std::string {
                       s.files_from.emplace_back(value);
                       return {};
                   },
                   .needs = {"--outdir|--check"},
                   .group = help_group::batch,
                   .help = "also convert the SCANs listed in FILE, one a line\n"
                           "(\"-\": standard input; given again, each list;\n"
                           "with --check: the DIRs)"},
    program_option{.name = "--null",
                   .apply = [](parse_state& s, std::string_view, std::string_view) -> std::string {
                       s.null_separated = true;
                       return {};
                   },
                   .needs = {"--outdir|--check", "--files-from"},
                   .group = help_group::batch,
                   .help = "the names in the --files-from list end with a zero\n"
                           "byte instead of a line end"},
    program_option{.name = "--skip-existing",
                   .apply = [](parse_state& s, std::string_view, std::string_view) -> std::string {
                       s.skip_existing = true;
                       return {};
                   },
                   .needs = {"--outdir"},
                   .group = help_group::batch,
                   .help = "leave out the scans whose set in DIR is whole and\n"
                           "made as this run would make it: DIR/NAME.json\n"
                           "records these options and products, the scan's\n"
                           "image and header as they are now, and every file\n"
                           "of the set as it is"},
    program_option{.name = "--check",
                   .apply = [](parse_state& s, std::string_view, std::string_view) -> std::string {
                       s.check = true;
                       return {};
                   },
                   .not_with = "--outdir",
                   .group = help_group::batch,
                   .help = "check every set in each DIR against its record,\n"
                           "reading every byte (the archive's fixity check);\n"
                           "changes nothing"},
    program_option{.name = "--magnification",
                   .value_name = "M",
                   .missing = a_number,
                   .apply = [](parse_state& s, std::string_view, std::string_view value) -> std::string {
                       s.magnification = parse_magnification(value);
                       return {};
                   },
                   .group = help_group::batch,
                   .help = "the magnification, for every scan"},
    program_option{.name = "--voltage",
                   .value_name = "KV",
                   .missing = a_number,
                   .apply = [](parse_state& s, std::string_view option, std::string_view value) -> std::string {
                       const std::optional<decimal> number = decimal_number(value);
                       if (!number || !above_zero(*number)) {
                           return messages::option_needs(option, "a number greater than 0");
                       }
                       if (std::string refusal = star_value_refusal(option, *number); !refusal.empty()) {
                           return refusal;
                       }
                       s.voltage_kv = number->value;
                       return {};
                   },
                   .needs = {"--outdir|*", "--cs", "--mrc2014|*"},
                   .group = help_group::batch,
                   .help = "with --mrc2014: the microscope's voltage in kV, for\n"
                           "DIR/micrographs.star"},
    program_option{.name = "--cs",
                   .value_name = "MM",
                   .missing = a_number,
                   .apply = [](parse_state& s, std::string_view option, std::string_view value) -> std::string {
                       const std::optional<decimal> number = decimal_number(value);
                       if (!number || (std::signbit(number->value) && (number->value != 0.0 || number->out_of_range))) {
                           return messages::option_needs(option, "a number of 0 or more");
                       }
                       if (std::string refusal = star_value_refusal(option, *number); !refusal.empty()) {
                           return refusal;
                       }
                       s.cs_mm = number->value + 0.0;  // -0 is 0
                       return {};
                   },
                   .needs = {"--outdir|*", "--voltage", "--mrc2014|*"},
                   .group = help_group::batch,
                   .help = "with --voltage: its spherical aberration in mm"},
    program_option{.name = "--amp-contrast",
                   .value_name = "Q",
                   .missing = a_number,
                   .apply = [](parse_state& s, std::string_view option, std::string_view value) -> std::string {
                       // Below 1 as RELION holds it: 0.99999999 is 1 in single
                       // precision.
                       const std::optional<decimal> number = decimal_number(value);
                       if (!number ||
                           !(number->value >= 0.0 && number->value < 1.0 && static_cast<float>(number->value) < 1.0F)) {
                           return messages::option_needs(option, "a number from 0 to less than 1");
                       }
                       if (std::string refusal = star_value_refusal(option, *number); !refusal.empty()) {
                           return refusal;
                       }
                       s.amplitude_contrast = number->value + 0.0;
                       return {};
                   },
                   .needs = {"--outdir|*", "--voltage"},
                   .group = help_group::batch,
                   .help = "with --voltage: the amplitude contrast (default 0.1)"},
    program_option{.name = "--help",
                   .group = help_group::program,
                   .help = "show this help",
                   .alias = "-h",
                   .answer = command::action::show_help},
    program_option{.name = "--version",
                   .group = help_group::program,
                   .help = "show the version",
                   .answer = command::action::show_version},
};

// One option as the table holds it: the program's own, or a product's.
struct option_row {
    std::string_view name;
    std::string_view value_name;            // in the help ("N"); empty: the option takes no value
    std::string_view missing;               // what the refusal says it needs when the line ends before its value
    store apply = nullptr;                  // the program's own option
    const product_kind* product = nullptr;  // a product's option: its product, and the option as declared
    const product_option* declared = nullptr;
    std::array<std::string, 3> needs{};  // options it means nothing without, checked in this order
    std::string_view not_with;           // an option it cannot go with
    help_group group = help_group::conversion;
    std::string_view help;                              // lines of at most 56 characters
    std::string_view alias;                             // another spelling ("-h")
    command::action answer = command::action::convert;  // help and version answer at once
};

// The file options of the products that read the microscope, as one need
// ("--a|--b").
std::string microscope_readers() {
    std::string names;
    for (const product_kind* kind : products_with_files()) {
        if (kind->reads_microscope && !kind->options.empty()) {
            names.append(names.empty() ? "" : "|").append(kind->options.front().name);
        }
    }
    return names;
}

option_row row_of(const program_option& option) {
    option_row row{option.name, option.value_name, option.missing, option.apply, nullptr,      nullptr,
                   {},          option.not_with,   option.group,   option.help,  option.alias, option.answer};
    for (std::size_t at = 0; at < option.needs.size(); ++at) {
        std::string need(option.needs[at]);
        if (const std::size_t star = need.find('*'); star != std::string::npos) {
            const std::string readers = microscope_readers();
            need.replace(star, 1, readers);
            if (readers.empty()) {
                need.erase(star - 1, 1);  // the bar before it
            }
        }
        row.needs[at] = std::move(need);
    }
    return row;
}

// Every option, in the order of the help: the program's, and each product's
// (in the order of their files) after --invert. The checks of what an
// option needs run in this order too.
const std::vector<option_row>& option_table() {
    static const std::vector<option_row> table = [] {
        std::vector<option_row> rows;
        std::size_t count = options_before_products.size() + options_after_products.size();
        for (const product_kind* kind : products_with_files()) {
            count += kind->options.size();
        }
        rows.reserve(count);
        for (const program_option& option : options_before_products) {
            rows.push_back(row_of(option));
        }
        for (const product_kind* kind : products_with_files()) {
            for (const product_option& option : kind->options) {
                option_row row{option.name,
                               option.value_name,
                               option.missing,
                               nullptr,
                               kind,
                               &option,
                               {},
                               option.not_with,
                               help_group::conversion,
                               option.help,
                               {},
                               command::action::convert};
                for (std::size_t at = 0; at < option.needs.size(); ++at) {
                    row.needs[at] = option.needs[at];
                }
                rows.push_back(std::move(row));
            }
        }
        for (const program_option& option : options_after_products) {
            rows.push_back(row_of(option));
        }
        return rows;
    }();
    return table;
}

// Stores an option's value: the program's own, a product's setting, or a
// product's file.
std::string apply_option(const option_row& row, parse_state& state, std::string_view value) {
    if (row.apply != nullptr) {
        return row.apply(state, row.name, value);
    }
    if (row.declared->apply != nullptr) {
        return row.declared->apply(state.settings, row.name, value);
    }
    state.products[row.product] = std::string(value);
    return {};
}

const option_row* find_option(std::string_view word) {
    for (const option_row& row : option_table()) {
        if (word == row.name || (!row.alias.empty() && word == row.alias)) {
            return &row;
        }
    }
    return nullptr;
}

// Whether the word is taken for an option (and refused if it is none):
// "--" and more, or an option's short spelling. "-" alone names a file.
bool is_option_word(std::string_view word) {
    if (word.starts_with("--")) {
        return true;
    }
    // Other words with a single dash stay names. That lets "-5" stand as the third name of a
    // single conversion, where it is read as a magnification of -5.
    const option_row* row = find_option(word);
    return row != nullptr && word == row->alias;
}

// The microscope as --voltage, --cs and --amp-contrast gave it.
relion_optics optics_of(const parse_state& state) {
    return relion_optics{state.voltage_kv, state.cs_mm, state.amplitude_contrast.value_or(0.1)};
}

// The refusal of the first product on the line that needs a pixel size the
// line does not give, if any.
std::optional<std::string> missing_pixel_size(const product_paths& products) {
    for (const auto& [kind, path] : products) {
        if (!kind->needs_pixel_size.empty()) {
            return std::string(kind->needs_pixel_size);
        }
    }
    return std::nullopt;
}

// Whether one of the options `need` names ("--a|--b") is on the line.
bool given_one_of(const std::set<std::string_view>& given, std::string_view need) {
    // Takes one alternative per turn: "--outdir|--ctf" tests "--outdir", then "--ctf", then the
    // rest is empty and the answer is false. An empty need is false at once, which is why
    // missing_partner skips the unused entries of a row first.
    while (!need.empty()) {
        const std::size_t bar = need.find('|');
        if (given.contains(need.substr(0, bar))) {
            return true;
        }
        need = bar == std::string_view::npos ? std::string_view() : need.substr(bar + 1);
    }
    return false;
}

// The first option on the line that lacks one it needs, or goes with one
// it cannot go with: its refusal.
std::optional<std::string> missing_partner(const std::set<std::string_view>& given) {
    for (const option_row& row : option_table()) {
        if (!given.contains(row.name)) {
            continue;
        }
        for (const std::string_view need : row.needs) {
            if (!need.empty() && !given_one_of(given, need)) {
                return messages::option_needs(row.name, need.substr(0, need.find('|')));
            }
        }
        if (!row.not_with.empty() && given.contains(row.not_with)) {
            return messages::option_not_with(row.name, row.not_with);
        }
    }
    return std::nullopt;
}

}  // namespace

std::string help_text() {
    constexpr std::size_t column = 22;  // where the explanations start
    std::string text(messages::help_usage);
    text += messages::help_intro;
    const auto group = [&text, column](help_group which, std::string_view heading) {
        text += heading;
        for (const option_row& row : option_table()) {
            if (row.group != which) {
                continue;
            }
            std::string label = "  ";
            // Appended piece by piece: GCC 12 warns (-Wrestrict) on
            // " " + std::string(...) in an optimised build.
            if (!row.alias.empty()) {
                label += row.alias;
                label += ", ";
            }
            label += row.name;
            if (!row.value_name.empty()) {
                label += ' ';
                label += row.value_name;
            }
            label.resize(std::max(label.size() + 2, column), ' ');
            text += label;
            for (const char c : row.help) {
                text += c;
                if (c == '\n') {
                    text.append(column, ' ');
                }
            }
            text += '\n';
        }
    };
    group(help_group::conversion, messages::help_conversion_heading);
    group(help_group::batch, messages::help_batch_heading);
    group(help_group::program, "\n");
    text += messages::help_end;
    return text;
}

std::vector<option_entry> option_entries() {
    std::vector<option_entry> entries;
    for (const option_row& row : option_table()) {
        entries.push_back({row.name, row.value_name, row.alias, row.product, row.declared});
    }
    return entries;
}

command parse_command_line(std::span<const std::string_view> words) {
    parse_state state;
    std::set<std::string_view> given;
    std::vector<std::string_view> positional;

    bool options_ended = false;
    for (std::size_t at = 0; at < words.size(); ++at) {
        const std::string_view word = words[at];
        if (options_ended || !is_option_word(word)) {
            positional.push_back(word);
            continue;
        }
        if (word == "--") {
            options_ended = true;
            continue;
        }
        const option_row* row = find_option(word);
        if (row == nullptr) {
            return refused(messages::unknown_option(word));
        }
        if (row->answer != command::action::convert) {
            command answer;
            answer.what = row->answer;
            return answer;
        }
        std::string_view value;
        if (!row->value_name.empty()) {
            // The option's value: the next word, whatever it looks like.
            if (at + 1 == words.size()) {
                return refused(messages::option_needs(row->name, row->missing));
            }
            value = words[++at];
        }
        if (std::string refusal = apply_option(*row, state, value); !refusal.empty()) {
            return refused(std::move(refusal));
        }
        given.insert(row->name);
    }
    if (std::optional<std::string> refusal = missing_partner(given)) {
        return refused(std::move(*refusal));
    }

    conversion_options options = state.options;
    command result;
    if (state.check) {
        // Only the list options go with it: it converts nothing.
        for (const std::string_view option : given) {
            if (option != "--check" && option != "--files-from" && option != "--null") {
                return refused(messages::option_not_with(option, "--check"));
            }
        }
        if (positional.empty() && state.files_from.empty()) {
            return refused("");
        }
        result.what = command::action::check;
        result.check.targets.assign(positional.begin(), positional.end());
        result.check.files_from = state.files_from;
        result.check.null_separated = state.null_separated;
        return result;
    }
    if (state.outdir) {
        if (positional.empty() && state.files_from.empty()) {
            return refused("");
        }
        options.magnification = state.magnification.value_or(1);
        result.what = command::action::convert_batch;
        result.batch.scans.assign(positional.begin(), positional.end());
        result.batch.files_from = state.files_from;
        result.batch.null_separated = state.null_separated;
        result.batch.outdir = *state.outdir;
        result.batch.product_dirs = state.products;
        // The STAR files name the outputs for RELION, which reads MRC2014.
        if (given.contains("--voltage") && !given.contains("--mrc2014")) {
            return refused(messages::option_needs("--voltage", "--mrc2014"));
        }
        if (std::optional<std::string> refusal = missing_pixel_size(state.products);
            refusal && !options.angpix && !state.magnification) {
            return refused(std::move(*refusal));
        }
        result.batch.settings = state.settings;
        if (given.contains("--voltage")) {
            result.batch.optics = optics_of(state);
        }
        result.batch.options = options;
        result.batch.skip_existing = state.skip_existing;
        return result;
    }

    if (positional.size() < 2 || positional.size() > 3) {
        return refused("");
    }
    if (state.magnification && positional.size() == 3) {
        return refused(std::string(messages::magnification_twice));
    }
    options.magnification =
        positional.size() == 3 ? parse_magnification(positional[2]) : state.magnification.value_or(1);
    result.what = command::action::convert;
    result.say_failed_close = !given.empty();
    result.job.infile = positional[0];
    result.job.outfile = positional[1];
    if (std::optional<std::string> refusal = missing_pixel_size(state.products);
        refusal && !options.angpix && !state.magnification && positional.size() < 3) {
        return refused(std::move(*refusal));
    }
    result.job.record_file = state.record;
    result.job.products = state.products;
    result.job.settings = state.settings;
    result.job.optics = optics_of(state);
    result.job.options = options;
    return result;
}

}  // namespace dorvex
