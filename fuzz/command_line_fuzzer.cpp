// Fuzz target: the command line parser on arbitrary argument words. The
// input is the words after the program name, each ended by a zero byte (the
// last one need not be). Every parse must give one of the parser's actions:
// - help or version only when the word that asks for it is there;
// - a refusal whose text is empty (the usage line alone) or one of the
//   program's own messages, naming only words of the line;
// - a conversion or a batch whose files are words of the line and whose
//   options keep their limits and the rules of which needs which.
// And the command must survive a round trip: written back as a canonical
// command line (options first, then "--" and the positional words) and
// parsed again, it is the same command.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "command_line.hpp"
#include "conversion_jobs.hpp"
#include "memory_stream.hpp"
#include "messages.hpp"

using dorvex::fuzzing::require;

namespace {

using word_list = std::vector<std::string_view>;

bool is_word(std::string_view text, const word_list& words) {
    return std::find(words.begin(), words.end(), text) != words.end();
}

bool is_option_refusal(std::string_view text, std::string_view option) {
    using namespace dorvex::messages;
    if (text == option_too_large(option) || text == option_too_small(option)) {
        return true;
    }
    // "Option --record cannot be used with --outdir": another option's name.
    std::string not_with = option_not_with(option, "--");
    not_with.pop_back();
    if (text.starts_with(not_with) && text.find('\n') == text.size() - 1) {
        return true;
    }
    // "Option --bin needs a whole number": what the option needs, on one line.
    std::string needs = option_needs(option, "");
    needs.pop_back();
    if (!text.starts_with(needs)) {
        return false;
    }
    const std::string_view what = text.substr(needs.size());
    return what.size() > 1 && what.find('\n') == what.size() - 1;
}

// Whether `text` is one of the command line's refusals: the usage line
// alone (empty), a fixed message, or one built from a word of the line.
bool is_refusal_text(std::string_view text, const word_list& words) {
    if (text.empty() || text == dorvex::messages::magnification_twice) {
        return true;
    }
    return std::any_of(words.begin(), words.end(), [&](std::string_view word) {
        return text == dorvex::messages::unknown_option(word) ||
               (word.starts_with("--") && is_option_refusal(text, word));
    });
}

std::string number_text(double value) {
    char text[64];
    (void)std::snprintf(text, sizeof text, "%.17g", value);
    return text;
}

// Every field of a command, as one text, to compare two.
std::string describe(const dorvex::command& command) {
    std::string text = std::to_string(static_cast<int>(command.what)) + "|" + command.refusal + "|";
    const auto path = [&](const std::optional<std::string>& p) { text += p ? "<" + *p + ">|" : "none|"; };
    const auto products = [&](const dorvex::product_paths& paths) {
        for (const auto& [kind, p] : paths) {
            text += std::string(kind->member) + "<" + p + ">|";
        }
        text += "|";
    };
    // The settings of the products asked for, as their options write them
    // back, and the microscope where a product reads it.
    const auto settings = [&](const dorvex::product_paths& paths, const dorvex::product_settings& s,
                              const dorvex::relion_optics& optics) {
        for (const auto& [kind, p] : paths) {
            for (const dorvex::product_option& option : kind->options) {
                if (option.value_of != nullptr) {
                    text += std::string(option.name) + "=" + option.value_of(s) + ",";
                }
            }
            if (kind->reads_microscope) {
                text += number_text(optics.voltage_kv) + "," + number_text(optics.cs_mm) + "," +
                        number_text(optics.amplitude_contrast);
            }
            text += "|";
        }
    };
    const auto options = [&](const dorvex::conversion_options& o) {
        text += std::to_string(static_cast<int>(o.layout)) + "," + std::to_string(o.magnification) + "," +
                std::to_string(o.bin) + "," + std::to_string(static_cast<int>(o.invert)) + "," +
                std::to_string(static_cast<int>(o.float_pixels)) + "," + (o.angpix ? number_text(*o.angpix) : "none") +
                "|";
    };
    if (command.what == dorvex::command::action::convert) {
        const dorvex::conversion_job& job = command.job;
        text += "<" + job.infile + "><" + job.outfile + ">|";
        path(job.record_file);
        products(job.products);
        settings(job.products, job.settings, job.optics);
        options(job.options);
        text += std::to_string(static_cast<int>(job.publishing)) +
                std::to_string(static_cast<int>(job.flush_each_row)) +
                std::to_string(static_cast<int>(job.skip_existing));
    } else if (command.what == dorvex::command::action::convert_batch) {
        const dorvex::batch_job& batch = command.batch;
        for (const std::string& scan : batch.scans) {
            text += "<" + scan + ">";
        }
        text += "|<" + batch.outdir + ">|" + std::to_string(static_cast<int>(batch.skip_existing)) +
                std::to_string(static_cast<int>(batch.null_separated)) + "|";
        for (const std::string& list : batch.files_from) {
            text += "<" + list + ">";
        }
        text += "|";
        products(batch.product_dirs);
        settings(batch.product_dirs, batch.settings, batch.optics.value_or(dorvex::relion_optics{}));
        options(batch.options);
        if (batch.optics) {
            text += number_text(batch.optics->voltage_kv) + "," + number_text(batch.optics->cs_mm) + "," +
                    number_text(batch.optics->amplitude_contrast);
        }
    }
    return text;
}

// The options' limits and the rules of which needs which.
void check_options(const dorvex::conversion_options& options) {
    require(options.bin >= 1 && options.bin <= dorvex::max_bin);
    require(options.magnification != 0);
    require(options.layout == dorvex::output_layout::mrc2014 || (!options.float_pixels && !options.angpix));
    require(!options.angpix ||
            (std::isfinite(*options.angpix) && *options.angpix > 0.0 && *options.angpix <= dorvex::max_angpix));
}

void check_job(const dorvex::conversion_job& job, const word_list& words) {
    require(is_word(job.infile, words) && is_word(job.outfile, words));
    require(!job.record_file || is_word(*job.record_file, words));
    for (const auto& [file, path] : job.products) {
        require(is_word(path, words));
    }
    // What the batch form sets for its own outputs, never the command line.
    require(job.publishing == dorvex::output_publishing::in_place && job.flush_each_row && !job.skip_existing);
    check_options(job.options);
}

void check_batch(const dorvex::batch_job& batch, const word_list& words) {
    require(is_word(batch.outdir, words));
    require(!batch.scans.empty() || !batch.files_from.empty());
    require(std::all_of(batch.scans.begin(), batch.scans.end(),
                        [&](const std::string& scan) { return is_word(scan, words); }));
    for (const auto& [file, path] : batch.product_dirs) {
        require(is_word(path, words));
    }
    require(std::all_of(batch.files_from.begin(), batch.files_from.end(),
                        [&](const std::string& list) { return is_word(list, words); }));
    require(!batch.null_separated || !batch.files_from.empty());
    if (batch.optics) {
        require(batch.options.layout == dorvex::output_layout::mrc2014);
        require(batch.optics->voltage_kv > 0.0 && std::isfinite(batch.optics->voltage_kv));
        require(batch.optics->cs_mm >= 0.0 && std::isfinite(batch.optics->cs_mm));
        require(batch.optics->amplitude_contrast >= 0.0 && batch.optics->amplitude_contrast < 1.0);
    }
    check_options(batch.options);
}

// The products' options as the parser's table holds them, in its order:
// each product asked for, its file's option with its path and each of its
// settings' options with the value that stores what the command holds.
void add_products(std::vector<std::string>& line, const dorvex::product_paths& products,
                  const dorvex::product_settings& settings) {
    for (const dorvex::option_entry& option : dorvex::option_entries()) {
        if (option.product == nullptr || !products.contains(option.product)) {
            continue;
        }
        line.emplace_back(option.name);
        line.push_back(option.declared->apply == nullptr ? products.at(option.product)
                                                         : option.declared->value_of(settings));
    }
}

// Whether a product asked for reads the microscope's options.
bool reads_microscope(const dorvex::product_paths& products) {
    return std::any_of(products.begin(), products.end(),
                       [](const auto& product) { return product.first->reads_microscope; });
}

void add_path(std::vector<std::string>& line, const char* option, const std::optional<std::string>& path) {
    if (path) {
        line.emplace_back(option);
        line.push_back(*path);
    }
}

// The options every conversion of the command shares, as canonical words.
void add_options(std::vector<std::string>& line, const dorvex::conversion_options& options) {
    if (options.layout == dorvex::output_layout::mrc2014) {
        line.emplace_back("--mrc2014");
    }
    if (options.float_pixels) {
        line.emplace_back("--float");
    }
    if (options.invert) {
        line.emplace_back("--invert");
    }
    line.emplace_back("--bin");
    line.push_back(std::to_string(options.bin));
    if (options.angpix) {
        line.emplace_back("--angpix");
        line.push_back(number_text(*options.angpix));
    }
}

std::vector<std::string> canonical_line(const dorvex::command& command) {
    std::vector<std::string> line;
    if (command.what == dorvex::command::action::convert) {
        const dorvex::conversion_job& job = command.job;
        add_options(line, job.options);
        add_path(line, "--record", job.record_file);
        add_products(line, job.products, job.settings);
        if (reads_microscope(job.products)) {
            line.insert(line.end(),
                        {"--voltage", number_text(job.optics.voltage_kv), "--cs", number_text(job.optics.cs_mm),
                         "--amp-contrast", number_text(job.optics.amplitude_contrast)});
        }
        line.insert(line.end(), {"--", job.infile, job.outfile, std::to_string(job.options.magnification)});
        return line;
    }
    const dorvex::batch_job& batch = command.batch;
    add_options(line, batch.options);
    line.insert(line.end(), {"--outdir", batch.outdir, "--magnification", std::to_string(batch.options.magnification)});
    add_products(line, batch.product_dirs, batch.settings);
    for (const std::string& list : batch.files_from) {
        add_path(line, "--files-from", list);
    }
    if (batch.null_separated) {
        line.emplace_back("--null");
    }
    if (batch.skip_existing) {
        line.emplace_back("--skip-existing");
    }
    if (batch.optics) {
        line.insert(line.end(),
                    {"--voltage", number_text(batch.optics->voltage_kv), "--cs", number_text(batch.optics->cs_mm),
                     "--amp-contrast", number_text(batch.optics->amplitude_contrast)});
    }
    line.emplace_back("--");
    line.insert(line.end(), batch.scans.begin(), batch.scans.end());
    return line;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    word_list words;
    for (std::size_t start = 0; start < input.size();) {
        const std::size_t end = std::min(input.find('\0', start), input.size());
        words.push_back(input.substr(start, end - start));
        start = end + 1;
    }

    const dorvex::command command = dorvex::parse_command_line(words);
    using action = dorvex::command::action;
    switch (command.what) {
        case action::show_help:
            require(is_word("--help", words) || is_word("-h", words));
            return 0;
        case action::show_version:
            require(is_word("--version", words));
            return 0;
        case action::refuse:
            require(command.refusal.empty() || command.refusal.back() == '\n');
            require(is_refusal_text(command.refusal, words));
            return 0;
        case action::convert:
            check_job(command.job, words);
            break;
        case action::convert_batch:
            check_batch(command.batch, words);
            break;
        case action::check:
            // The fixity check: asked for by its word, over at least one
            // directory or list, every target one of the words given.
            require(is_word("--check", words));
            require(!command.check.targets.empty() || !command.check.files_from.empty());
            for (const std::string& target : command.check.targets) {
                require(is_word(target, words));
            }
            return 0;
        default:
            require(false);
    }
    const std::vector<std::string> line = canonical_line(command);
    const word_list canonical(line.begin(), line.end());
    require(describe(dorvex::parse_command_line(canonical)) == describe(command));
    return 0;
}
