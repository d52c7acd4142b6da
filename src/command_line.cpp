/*
 * Turns the words after the program name into one command value, without printing or opening
 * anything itself. A single pass over the words sets options and collects positional words. The
 * first bad option word or value ends the pass with a refusal, while rules that tie options
 * together wait until the pass is over, because options may come in any order. What remains
 * becomes a batch when an output directory was given, and a single conversion otherwise. The
 * number helpers differ in strictness: the magnification reader accepts any text, while the other
 * two reject a word that is not entirely a number in range.
 */
#include "command_line.hpp"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>

#include "messages.hpp"

namespace dorvex {

std::int32_t parse_magnification(std::string_view text) noexcept {
    std::size_t at = 0;
    // The cast matters: isspace is undefined for a negative char other than EOF, which a non-ASCII
    // byte can be.
    while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at])) != 0) {
        ++at;
    }
    bool negative = false;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
        negative = text[at] == '-';
        ++at;
    }
    // One more than the largest 32-bit value, so that a negative magnitude can reach -2147483648.
    constexpr std::int64_t limit = std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1;
    std::int64_t magnitude = 0;
    for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
        // Clamping after each digit keeps the product small enough for 64 bits however long the
        // digit string is: at most 2147483648 * 10 + 9.
        magnitude = std::min(magnitude * 10 + (text[at] - '0'), limit);
    }
    std::int64_t value = negative ? -magnitude : magnitude;
    // Only the positive side can still be out of range here: "2147483648" becomes 2147483647,
    // while "-2147483648" is kept as it is.
    value = std::min<std::int64_t>(value, std::numeric_limits<std::int32_t>::max());
    // Text without leading digits also ends up here as 0, so "abc" and "" both give 1.
    return value == 0 ? 1 : static_cast<std::int32_t>(value);
}

namespace {

command refused(std::string message) {
    command refusal;
    refusal.what = command::action::refuse;
    refusal.refusal = std::move(message);
    return refusal;
}

// A whole number written only with decimal digits, within [low, high].
std::optional<std::int32_t> whole_number(std::string_view text, std::int32_t low, std::int32_t high) {
    // Nine digits reach at most 999999999, so the sum below cannot overflow 32 bits. Leading zeros
    // count towards the length.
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

// A finite decimal number above zero, the whole word.
std::optional<double> positive_number(std::string_view text) {
    // strtod needs a terminating null, which a string_view does not promise.
    const std::string word(text);
    // strtod would skip leading blanks by itself, so they are refused first; an empty word would
    // otherwise pass the end check.
    if (word.empty() || std::isspace(static_cast<unsigned char>(word[0])) != 0) {
        return std::nullopt;
    }
    errno = 0;
    char* end = nullptr;
    const double value = std::strtod(word.c_str(), &end);
    // The end check refuses trailing text such as "1.5A", and isfinite refuses "inf" and "nan",
    // which strtod accepts. The upper bound keeps the value within a float's range.
    if (errno != 0 || end != word.c_str() + word.size() || !std::isfinite(value) || value <= 0.0 ||
        value > std::numeric_limits<float>::max()) {
        return std::nullopt;
    }
    return value;
}

}  // namespace

command parse_command_line(std::span<const std::string_view> words) {
    conversion_options options;
    std::optional<std::string> preview;
    std::optional<std::string> spectrum;
    std::optional<std::string> record;
    std::optional<std::string> outdir;
    std::optional<std::int32_t> magnification;
    bool skip_existing = false;
    std::vector<std::string_view> positional;

    bool options_ended = false;
    for (std::size_t at = 0; at < words.size(); ++at) {
        const std::string_view word = words[at];
        // Apart from -h, a word with a single dash is positional, so "-5" can stand as the third
        // word and be read as a magnification.
        if (options_ended || !(word.starts_with("--") || word == "-h") || word == "-") {
            positional.push_back(word);
            continue;
        }
        // The option's argument: the next word, whatever it looks like.
        const auto argument = [&]() -> std::optional<std::string_view> {
            if (at + 1 < words.size()) {
                // Advancing the loop's own index consumes the word, so the loop does not see it
                // again as an option or a positional.
                return words[++at];
            }
            return std::nullopt;
        };
        if (word == "--") {
            options_ended = true;
        } else if (word == "--help" || word == "-h") {
            command help;
            help.what = command::action::show_help;
            // Returns at once: later words are not looked at, but an error earlier on the line has
            // already won. "--bin 0 --help" is refused, "--help --bin 0" shows the help.
            return help;
        } else if (word == "--version") {
            command version;
            version.what = command::action::show_version;
            return version;
        } else if (word == "--mrc2014") {
            options.layout = output_layout::mrc2014;
        } else if (word == "--float") {
            options.float_pixels = true;
        } else if (word == "--invert") {
            options.invert = true;
        } else if (word == "--skip-existing") {
            skip_existing = true;
        } else if (word == "--spectrum" || word == "--record") {
            const auto path = argument();
            if (!path) {
                return refused(messages::option_needs(word, "a file name"));
            }
            (word == "--spectrum" ? spectrum : record) = std::string(*path);
        } else if (word == "--preview" || word == "--outdir") {
            const auto path = argument();
            if (!path) {
                return refused(messages::option_needs(word, word == "--preview" ? "a file name" : "a directory"));
            }
            (word == "--preview" ? preview : outdir) = std::string(*path);
        } else if (word == "--bin") {
            const auto text = argument();
            if (!text) {
                return refused(messages::option_needs(word, "a whole number"));
            }
            const auto bin = whole_number(*text, 1, max_bin);
            if (!bin) {
                return refused(messages::option_needs(word, "a whole number from 1 to 256"));
            }
            options.bin = *bin;
        } else if (word == "--angpix") {
            const auto text = argument();
            if (!text) {
                return refused(messages::option_needs(word, "a number"));
            }
            const auto angpix = positive_number(*text);
            if (!angpix) {
                return refused(messages::option_needs(word, "a number greater than 0"));
            }
            if (*angpix > max_angpix) {
                // The cell, nx times as much, must stay a finite real.
                return refused(messages::option_too_large(word));
            }
            options.angpix = *angpix;
        } else if (word == "--magnification") {
            const auto text = argument();
            if (!text) {
                return refused(messages::option_needs(word, "a number"));
            }
            // No check follows because every text yields a number. The optional records that the
            // option was given, which the check against a third positional word needs.
            magnification = parse_magnification(*text);
        } else {
            return refused(messages::unknown_option(word));
        }
    }

    // Options that only mean something together with another.
    if (options.layout != output_layout::mrc2014) {
        // Checked after the loop so that "--angpix 2 --mrc2014" works as well as the reverse
        // order.
        if (options.angpix) {
            return refused(messages::option_needs("--angpix", "--mrc2014"));
        }
        if (options.float_pixels) {
            return refused(messages::option_needs("--float", "--mrc2014"));
        }
    }
    if (skip_existing && !outdir) {
        return refused(messages::option_needs("--skip-existing", "--outdir"));
    }

    command result;
    if (outdir) {
        // Every positional word is a scan here, so a trailing number is not taken as a
        // magnification; only --magnification sets it for a batch.
        if (positional.empty()) {
            return refused("");
        }
        options.magnification = magnification.value_or(1);
        result.what = command::action::convert_batch;
        result.batch.scans.assign(positional.begin(), positional.end());
        result.batch.outdir = *outdir;
        // With --outdir the --preview and --spectrum arguments are passed on as directories rather
        // than file names.
        result.batch.preview_dir = preview;
        result.batch.spectrum_dir = spectrum;
        result.batch.options = options;
        result.batch.skip_existing = skip_existing;
        return result;
    }

    if (positional.size() < 2 || positional.size() > 3) {
        return refused("");
    }
    // Even two equal values are refused, whereas repeating --magnification itself just keeps the
    // last one.
    if (magnification && positional.size() == 3) {
        return refused(std::string(messages::magnification_twice));
    }
    options.magnification = positional.size() == 3 ? parse_magnification(positional[2]) : magnification.value_or(1);
    result.what = command::action::convert;
    result.job.infile = positional[0];
    result.job.outfile = positional[1];
    result.job.preview_file = preview;
    result.job.spectrum_file = spectrum;
    result.job.record_file = record;
    result.job.options = options;
    return result;
}

}  // namespace dorvex
