// The command line as parse_command_line reads it: options anywhere, "--"
// ending them, each refusal's exact text, the batch form and the
// magnification's two spellings. Each case names the command it should give
// as one line of text, so a failure shows the whole difference at once.
#include "command_line.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "case_table.hpp"
#include "ctf_product.hpp"
#include "messages.hpp"

namespace {

using dorvex::command;
using dorvex::testing::case_name;
using dorvex::testing::PrintTo;

// Turns the conversion's options into one run of words, each with a blank before it, so callers
// can append the result to any text. The order is set here and not by the command line: "--invert
// scan --bin 3 out.mrc --mrc2014" gives " mag=1 mrc2014 bin=3 invert". An option at its plain
// value adds nothing, which keeps the expected texts short.
std::string describe_options(const dorvex::conversion_options& options) {
    std::ostringstream text;
    // The magnification is written even when it is 1, because several inputs end there: no
    // magnification given, "0" and "x" are all expected as mag=1, and the text has to show that.
    text << " mag=" << options.magnification;
    // Any layout other than mrc2014 adds no word, so a case without "mrc2014" in its expected text
    // states that the option had no effect on the layout.
    if (options.layout == dorvex::output_layout::mrc2014) {
        text << " mrc2014";
    }
    // A bin of 1 counts as no binning, so "--bin 1" and no --bin at all are expected to give the
    // same text.
    if (options.bin != 1) {
        text << " bin=" << options.bin;
    }
    if (options.invert) {
        text << " invert";
    }
    if (options.float_pixels) {
        text << " float";
    }
    // The test is whether a value is present, not whether it is nonzero. The stream prints six
    // significant digits: 2e1 appears as 20, 1e10 as 1e+10 and 1.1754943508222875e-38 as
    // 1.17549e-38. Two values that differ only after the sixth digit look the same here, so a case
    // about such a limit has to rest on a refusal next to it.
    if (options.angpix) {
        text << " angpix=" << *options.angpix;
    }
    return text.str();
}

// Each product's file (or directory) by the product's member name.
std::string describe_products(const dorvex::product_paths& products) {
    // The products come out in the container's own order, as nothing is sorted here. The batch
    // case with both a spectrum and a CTF estimate expects spectrum first, so a change of that
    // order shows up as a failed case. With no products the result is empty and adds no stray
    // blank.
    std::string text;
    for (const auto& [kind, path] : products) {
        text += " " + std::string(kind->member) + "=" + path;
    }
    return text;
}

// The CTF estimate's request, when a product asks for it.
std::string describe_ctf(const dorvex::product_paths& products, const dorvex::product_settings& settings,
                         const dorvex::relion_optics& optics) {
    // Products are looked up by the address of their description, so ctf_product itself is the key
    // and not a name. Without that entry the result is empty whatever the settings hold; ranges
    // left in the settings are then not compared.
    if (!products.contains(&dorvex::ctf_product)) {
        return {};
    }
    // The optics come as a separate argument because the two forms keep them differently: a single
    // job holds them directly, a batch holds them as an optional value.
    const dorvex::ctf_request& ctf = settings.ctf;
    std::ostringstream text;
    // The numbers are in the order the options take them, so "--defocus-range 1:3.5 --fit-range
    // 25:4" reads back as "defocus=1:3.5 fit=25:4". The fit range runs from the larger number to
    // the smaller, since a low resolution is a long distance in angstrom. Settings not given on
    // the line show their defaults, so changing a default such as 30:5 changes the expected text
    // of the CTF cases.
    text << " ctf-optics=" << optics.voltage_kv << "," << optics.cs_mm << "," << optics.amplitude_contrast
         << " defocus=" << ctf.defocus_min_um << ":" << ctf.defocus_max_um << " fit=" << ctf.fit_low_angstrom << ":"
         << ctf.fit_high_angstrom << " astigmatism=" << ctf.max_astigmatism_angstrom << " drift=" << ctf.max_drift
         << " tilt=" << ctf.max_tilt_degrees;
    return text.str();
}

// Flattens a parsed command into the one line that the table compares. The action picks the
// branch, and a branch reads just the part of the command that belongs to it: job for one scan,
// batch for a batch, check for a check. A value left in one of the other parts goes unnoticed. A
// new field in the command needs a word here before any case can test it.
std::string describe(const command& c) {
    // The switch has no default label, so a compiler that warns about unhandled enumerators can
    // point here when an action is added.
    switch (c.what) {
        case command::action::show_help:
            return "help";
        case command::action::show_version:
            return "version";
        // The refusal is copied whole, with its closing newline, so the expected texts of messages
        // end in "\n". An empty refusal leaves the bare prefix, which is what usage_only stands
        // for.
        case command::action::refuse:
            return "refuse: " + c.refusal;
        case command::action::convert: {
            // The two names stand around an arrow, so input and output swapped would show. Words
            // that look like options are printed as they are: after "--", the words "--help" and
            // "--x" give "convert --help -> --x".
            std::string text = "convert " + c.job.infile + " -> " + c.job.outfile + describe_options(c.job.options);
            text += describe_products(c.job.products) + describe_ctf(c.job.products, c.job.settings, c.job.optics);
            // The record stands after the products wherever it was given: "--record r.json" before
            // "--spectrum ps.png" still reads "spectrum=ps.png record=r.json". It is not one of
            // the products but an optional name of its own.
            if (c.job.record_file) {
                text += " record=" + *c.job.record_file;
            }
            // One scan is written in place, never skipped.
            if (c.job.publishing != dorvex::output_publishing::in_place || c.job.skip_existing) {
                // No expected text holds these words, so a single conversion that carries another
                // way of publishing, or the batch's skipping, fails its case without the table
                // having to mention either setting.
                text += " NOT IN PLACE";
            }
            return text;
        }
        case command::action::convert_batch: {
            // The scans come before the bar and the settings after it, so a scan named "2" cannot
            // be taken for a magnification: "--outdir out a b 2" gives "batch out: a b 2 | mag=1".
            std::string text = "batch " + c.batch.outdir + ":";
            for (const std::string& scan : c.batch.scans) {
                text += " " + scan;
            }
            // The bar is written even when there are no scans on the line. A batch fed from a list
            // alone therefore reads "batch out: | mag=1 files-from=list".
            text += " |" + describe_options(c.batch.options);
            // A batch may have no optics, while describe_ctf takes a reference, so value_or
            // supplies default ones. That temporary lives until the whole expression ends, and
            // describe_ctf returns a string of its own, so nothing refers to it later. The default
            // optics reach the text only if a CTF estimate was requested without any optics.
            text +=
                describe_products(c.batch.product_dirs) +
                describe_ctf(c.batch.product_dirs, c.batch.settings, c.batch.optics.value_or(dorvex::relion_optics{}));
            // From here on the order is fixed as skip, files-from, null, optics. An expected text
            // has to follow it, however the words were ordered on the command line.
            if (c.batch.skip_existing) {
                text += " skip";
            }
            // Lists add up in the order given, unlike --preview, where the last one wins.
            // "--files-from list --files-from -" gives both, and "-" is kept as it was written.
            for (const std::string& list : c.batch.files_from) {
                text += " files-from=" + list;
            }
            if (c.batch.null_separated) {
                text += " null";
            }
            // These are the batch's own optics, shown whether or not there is a CTF estimate. With
            // one, the same three numbers appear twice, first as ctf-optics and then as optics, so
            // the two uses are compared separately.
            if (c.batch.optics) {
                // A stream is used because std::to_string would print 300 as 300.000000. It also
                // prints a negative zero as -0, so the case with "--cs -0", which expects
                // "200,0,0", checks that the sign is dropped. The six digits show 0.99999997 as 1:
                // that value rounds to just below 1 in single precision and is accepted, while
                // 0.99999999 rounds to 1 itself and is refused.
                std::ostringstream optics;
                optics << " optics=" << c.batch.optics->voltage_kv << "," << c.batch.optics->cs_mm << ","
                       << c.batch.optics->amplitude_contrast;
                text += optics.str();
            }
            return text;
        }
        // A check prints its targets and lists and no options at all, which fits the refusals
        // expected for a conversion option such as --bin beside --check.
        case command::action::check: {
            std::string text = "check:";
            for (const std::string& target : c.check.targets) {
                text += " " + target;
            }
            for (const std::string& list : c.check.files_from) {
                text += " files-from=" + list;
            }
            return text + (c.check.null_separated ? " null" : "");
        }
    }
    // Reached only if the action matches none of the labels above. The text equals no expected
    // one, so the case fails, and the function does not run off its end without a value.
    return "?";
}

// One command line and the text it should give. The name goes through case_name into the test's
// name, where GoogleTest wants unique names without blanks or dashes, hence the underscores.
struct line_case {
    std::string name;
    // The words as they follow the program's name, which is not among them; an empty list is the
    // command line with nothing on it. The views own no characters. They point at string literals,
    // which last as long as the program, so cases can be copied freely, but a view of a temporary
    // string would be left dangling.
    std::vector<std::string_view> words;
    std::string expected;
};

// The fixture keeps no state. It exists so that the table's cases can be handed to the test as its
// parameter.
class command_line : public ::testing::TestWithParam<line_case> {};

TEST_P(command_line, gives_the_command) {
    const line_case& c = GetParam();
    // The parser is called directly, with no process started and no scan written, so names such as
    // "scan" and "out.mrc" are plain words here. Comparing two strings makes GoogleTest print the
    // command that came out beside the expected one.
    EXPECT_EQ(describe(dorvex::parse_command_line(c.words)), c.expected);
}

// A refusal without a message of its own, expected when the number of words is wrong. It has no
// newline, since describe adds none to an empty refusal.
const std::string usage_only = "refuse: ";

// The table also fixes which rule wins when several apply. Help comes before a missing argument:
// "--mrc2014 --help --bin" gives help although --bin lacks its number. A refusal comes before a
// wrong count: "--x" alone names the unknown option. A bad value comes before a missing companion:
// "--voltage 0" without --cs or --mrc2014 is refused for the 0. Limits are tested in pairs, one
// value on each side, such as --bin 256 and 257. When a check is added or moved in the parser,
// these mixed cases show whether the order still holds.
std::vector<line_case> line_cases() {
    return {
        // Help and version, wherever they stand.
        {"help", {"--help"}, "help"},
        {"short_help", {"-h"}, "help"},
        {"help_after_files", {"scan", "out.mrc", "--help"}, "help"},
        {"help_among_options", {"--mrc2014", "--help", "--bin"}, "help"},
        {"version", {"--version"}, "version"},
        {"version_between_files", {"scan", "--version", "out.mrc"}, "version"},
        // Positional words and the magnification.
        {"plain", {"scan", "out.mrc"}, "convert scan -> out.mrc mag=1"},
        {"magnification", {"scan", "out.mrc", "2"}, "convert scan -> out.mrc mag=2"},
        {"negative_magnification_is_positional", {"scan", "out.mrc", "-2"}, "convert scan -> out.mrc mag=-2"},
        {"zero_magnification_is_one", {"scan", "out.mrc", "0"}, "convert scan -> out.mrc mag=1"},
        {"magnification_fraction_dropped", {"scan", "out.mrc", "2.5"}, "convert scan -> out.mrc mag=2"},
        {"magnification_text_is_one", {"scan", "out.mrc", "x"}, "convert scan -> out.mrc mag=1"},
        {"magnification_option", {"--magnification", "3", "scan", "out.mrc"}, "convert scan -> out.mrc mag=3"},
        {"magnification_option_negative",
         {"scan", "out.mrc", "--magnification", "-4"},
         "convert scan -> out.mrc mag=-4"},
        {"single_dash_words_are_positional", {"-x", "-"}, "convert -x -> - mag=1"},
        // Options anywhere.
        {"option_first", {"--mrc2014", "scan", "out.mrc"}, "convert scan -> out.mrc mag=1 mrc2014"},
        {"option_between", {"scan", "--mrc2014", "out.mrc", "2"}, "convert scan -> out.mrc mag=2 mrc2014"},
        {"option_last", {"scan", "out.mrc", "2", "--mrc2014"}, "convert scan -> out.mrc mag=2 mrc2014"},
        {"every_option",
         {"--invert", "scan", "--bin", "3", "out.mrc", "--mrc2014", "--float", "--angpix", "1.5", "--preview", "p.png"},
         "convert scan -> out.mrc mag=1 mrc2014 bin=3 invert float angpix=1.5 preview=p.png"},
        {"bin_limits", {"--bin", "256", "scan", "out.mrc"}, "convert scan -> out.mrc mag=1 bin=256"},
        {"bin_one", {"--bin", "1", "scan", "out.mrc"}, "convert scan -> out.mrc mag=1"},
        {"angpix_exponent",
         {"--mrc2014", "--angpix", "2e1", "scan", "out.mrc"},
         "convert scan -> out.mrc mag=1 mrc2014 angpix=20"},
        // An option's argument is the next word, whatever it looks like.
        {"preview_named_like_an_option",
         {"--preview", "--mrc2014", "scan", "out.mrc"},
         "convert scan -> out.mrc mag=1 preview=--mrc2014"},
        {"last_option_wins",
         {"--preview", "a.png", "--preview", "b.png", "scan", "out.mrc"},
         "convert scan -> out.mrc mag=1 preview=b.png"},
        // "--" ends the options.
        {"double_dash_first", {"--", "scan", "out.mrc"}, "convert scan -> out.mrc mag=1"},
        {"double_dash_then_option_words", {"--mrc2014", "--", "--help", "--x"}, "convert --help -> --x mag=1 mrc2014"},
        {"double_dash_twice", {"--", "--", "out.mrc"}, "convert -- -> out.mrc mag=1"},
        // Wrong counts: the usage line alone.
        {"no_words", {}, usage_only},
        {"one_file", {"scan"}, usage_only},
        {"four_words", {"scan", "out.mrc", "2", "extra"}, usage_only},
        {"options_only", {"--mrc2014", "--invert"}, usage_only},
        {"double_dash_hides_files", {"scan", "--"}, usage_only},
        // Refusals, each with its text.
        {"unknown_option", {"--x", "scan", "out.mrc"}, "refuse: Unknown option: --x\n"},
        {"unknown_option_after_files", {"scan", "out.mrc", "--mrc2015"}, "refuse: Unknown option: --mrc2015\n"},
        {"unknown_option_with_value", {"scan", "out.mrc", "--bin=2"}, "refuse: Unknown option: --bin=2\n"},
        {"preview_without_name", {"scan", "out.mrc", "--preview"}, "refuse: Option --preview needs a file name\n"},
        {"outdir_without_directory", {"scan", "--outdir"}, "refuse: Option --outdir needs a directory\n"},
        {"bin_without_number", {"scan", "out.mrc", "--bin"}, "refuse: Option --bin needs a whole number\n"},
        {"bin_zero", {"--bin", "0", "scan", "out.mrc"}, "refuse: Option --bin needs a whole number from 1 to 256\n"},
        {"bin_257", {"--bin", "257", "scan", "out.mrc"}, "refuse: Option --bin needs a whole number from 1 to 256\n"},
        {"bin_negative",
         {"--bin", "-2", "scan", "out.mrc"},
         "refuse: Option --bin needs a whole number from 1 to 256\n"},
        {"bin_fraction",
         {"--bin", "2.0", "scan", "out.mrc"},
         "refuse: Option --bin needs a whole number from 1 to 256\n"},
        {"bin_huge",
         {"--bin", "99999999999", "scan", "out.mrc"},
         "refuse: Option --bin needs a whole number from 1 to 256\n"},
        {"bin_empty", {"--bin", "", "scan", "out.mrc"}, "refuse: Option --bin needs a whole number from 1 to 256\n"},
        {"angpix_without_number",
         {"scan", "out.mrc", "--mrc2014", "--angpix"},
         "refuse: Option --angpix needs a number\n"},
        {"angpix_zero",
         {"--mrc2014", "--angpix", "0", "scan", "out.mrc"},
         "refuse: Option --angpix needs a number greater than 0\n"},
        {"angpix_negative",
         {"--mrc2014", "--angpix", "-1", "scan", "out.mrc"},
         "refuse: Option --angpix needs a number greater than 0\n"},
        {"angpix_text",
         {"--mrc2014", "--angpix", "1.5A", "scan", "out.mrc"},
         "refuse: Option --angpix needs a number greater than 0\n"},
        // The cell, nx times the pixel size, must stay a finite real.
        {"angpix_too_large",
         {"--mrc2014", "--angpix", "1e38", "scan", "out.mrc"},
         "refuse: Option --angpix is too large\n"},
        {"angpix_largest",
         {"--mrc2014", "--angpix", "1e10", "scan", "out.mrc"},
         "convert scan -> out.mrc mag=1 mrc2014 angpix=1e+10"},
        {"angpix_infinite",
         {"--mrc2014", "--angpix", "inf", "scan", "out.mrc"},
         "refuse: Option --angpix needs a number greater than 0\n"},
        {"angpix_not_a_number",
         {"--mrc2014", "--angpix", "nan", "scan", "out.mrc"},
         "refuse: Option --angpix needs a number greater than 0\n"},
        {"angpix_past_single_precision",
         {"--mrc2014", "--angpix", "1e39", "scan", "out.mrc"},
         "refuse: Option --angpix is too large\n"},
        {"angpix_past_double_precision",
         {"--mrc2014", "--angpix", "1e400", "scan", "out.mrc"},
         "refuse: Option --angpix is too large\n"},
        // The cell must not be denormal either: the pixel size is at least
        // the smallest normal single-precision number.
        {"angpix_smallest",
         {"--mrc2014", "--angpix", "1.1754943508222875e-38", "scan", "out.mrc"},
         "convert scan -> out.mrc mag=1 mrc2014 angpix=1.17549e-38"},
        {"angpix_below_smallest",
         {"--mrc2014", "--angpix", "1.1754942e-38", "scan", "out.mrc"},
         "refuse: Option --angpix is too small\n"},
        {"angpix_denormal_cell",
         {"--mrc2014", "--angpix", "1e-45", "scan", "out.mrc"},
         "refuse: Option --angpix is too small\n"},
        {"angpix_rounds_to_zero_cell",
         {"--mrc2014", "--angpix", "1e-300", "scan", "out.mrc"},
         "refuse: Option --angpix is too small\n"},
        {"angpix_past_double_denormals",
         {"--mrc2014", "--angpix", "1e-400", "scan", "out.mrc"},
         "refuse: Option --angpix is too small\n"},
        {"angpix_negative_past_double_denormals",
         {"--mrc2014", "--angpix", "-1e-400", "scan", "out.mrc"},
         "refuse: Option --angpix needs a number greater than 0\n"},
        {"angpix_leading_blank",
         {"--mrc2014", "--angpix", " 1", "scan", "out.mrc"},
         "refuse: Option --angpix needs a number greater than 0\n"},
        {"magnification_without_number",
         {"scan", "out.mrc", "--magnification"},
         "refuse: Option --magnification needs a number\n"},
        {"angpix_needs_mrc2014", {"--angpix", "1.5", "scan", "out.mrc"}, "refuse: Option --angpix needs --mrc2014\n"},
        {"float_needs_mrc2014", {"scan", "out.mrc", "--float"}, "refuse: Option --float needs --mrc2014\n"},
        {"skip_existing_needs_outdir",
         {"--skip-existing", "scan", "out.mrc"},
         "refuse: Option --skip-existing needs --outdir\n"},
        {"magnification_twice",
         {"--magnification", "2", "scan", "out.mrc", "3"},
         "refuse: Option --magnification and a third argument cannot both give the magnification\n"},
        // A refusal wins over a wrong count.
        {"unknown_option_alone", {"--x"}, "refuse: Unknown option: --x\n"},
        // The batch form.
        {"batch", {"--outdir", "out", "a", "dir/b.HDR"}, "batch out: a dir/b.HDR | mag=1"},
        {"batch_one_scan", {"a", "--outdir", "out"}, "batch out: a | mag=1"},
        {"batch_third_word_is_a_scan", {"--outdir", "out", "a", "b", "2"}, "batch out: a b 2 | mag=1"},
        {"batch_every_option",
         {"a", "--outdir", "out", "--skip-existing", "--magnification", "2", "--preview", "pv", "b", "--mrc2014",
          "--bin", "2", "--invert", "--float"},
         "batch out: a b | mag=2 mrc2014 bin=2 invert float preview=pv skip"},
        {"batch_without_scans", {"--outdir", "out"}, usage_only},
        {"batch_with_double_dash", {"--outdir", "out", "--", "--a"}, "batch out: --a | mag=1"},
        {"batch_float_needs_mrc2014", {"--outdir", "out", "--float", "a"}, "refuse: Option --float needs --mrc2014\n"},
        // A record, a spectrum: a file of one scan's, a directory of a batch's.
        {"record_and_spectrum",
         {"scan", "--record", "r.json", "out.mrc", "--spectrum", "ps.png"},
         "convert scan -> out.mrc mag=1 spectrum=ps.png record=r.json"},
        {"record_without_name", {"scan", "out.mrc", "--record"}, "refuse: Option --record needs a file name\n"},
        {"record_in_a_batch",
         {"--outdir", "out", "--record", "r.json", "a"},
         "refuse: Option --record cannot be used with --outdir\n"},
        {"batch_spectrum_directory", {"--outdir", "out", "--spectrum", "ps", "a"}, "batch out: a | mag=1 spectrum=ps"},
        {"spectrum_without_name", {"scan", "out.mrc", "--spectrum"}, "refuse: Option --spectrum needs a file name\n"},
        // The batch's scans from a list, with or without words of their own.
        {"files_from_alone", {"--outdir", "out", "--files-from", "list"}, "batch out: | mag=1 files-from=list"},
        {"files_from_twice",
         {"--outdir", "out", "--files-from", "list", "--files-from", "-"},
         "batch out: | mag=1 files-from=list files-from=-"},
        {"files_from_and_words",
         {"a", "--files-from", "-", "--null", "--outdir", "out", "b"},
         "batch out: a b | mag=1 files-from=- null"},
        {"files_from_without_name",
         {"--outdir", "out", "--files-from"},
         "refuse: Option --files-from needs a file name\n"},
        {"files_from_needs_outdir",
         {"--files-from", "list", "scan", "out.mrc"},
         "refuse: Option --files-from needs --outdir\n"},
        {"null_needs_files_from", {"--null", "--outdir", "out", "a"}, "refuse: Option --null needs --files-from\n"},
        {"null_needs_outdir", {"--null", "scan", "out.mrc"}, "refuse: Option --null needs --outdir\n"},
        // The fixity check: directories (or records), from the line or a
        // list, and nothing of a conversion.
        {"check_directories", {"--check", "out", "old/out"}, "check: out old/out"},
        {"check_a_list", {"--files-from", "-", "--null", "--check"}, "check: files-from=- null"},
        {"check_nothing", {"--check"}, "refuse: "},
        {"check_with_a_conversion_option",
         {"--check", "--bin", "2", "out"},
         "refuse: Option --bin cannot be used with --check\n"},
        {"check_with_outdir",
         {"--check", "--outdir", "out", "a"},
         "refuse: Option --check cannot be used with --outdir\n"},
        // The optics for the STAR file.
        {"optics",
         {"--mrc2014", "--outdir", "out", "--voltage", "300", "--cs", "2.7", "a"},
         "batch out: a | mag=1 mrc2014 optics=300,2.7,0.1"},
        {"optics_with_amplitude_contrast",
         {"--mrc2014", "--outdir", "out", "--amp-contrast", "0", "--voltage", "200", "--cs", "-0", "a"},
         "batch out: a | mag=1 mrc2014 optics=200,0,0"},
        {"voltage_needs_outdir",
         {"--mrc2014", "--voltage", "300", "--cs", "2.7", "scan", "out.mrc"},
         "refuse: Option --voltage needs --outdir\n"},
        {"voltage_needs_cs",
         {"--mrc2014", "--outdir", "out", "--voltage", "300", "a"},
         "refuse: Option --voltage needs --cs\n"},
        {"cs_needs_voltage",
         {"--mrc2014", "--outdir", "out", "--cs", "2.7", "a"},
         "refuse: Option --cs needs --voltage\n"},
        {"optics_need_mrc2014",
         {"--outdir", "out", "--voltage", "300", "--cs", "2.7", "a"},
         "refuse: Option --voltage needs --mrc2014\n"},
        {"amplitude_contrast_needs_voltage",
         {"--mrc2014", "--outdir", "out", "--amp-contrast", "0.07", "a"},
         "refuse: Option --amp-contrast needs --voltage\n"},
        {"voltage_without_number", {"--outdir", "out", "a", "--voltage"}, "refuse: Option --voltage needs a number\n"},
        {"voltage_zero",
         {"--voltage", "0", "--outdir", "out", "a"},
         "refuse: Option --voltage needs a number greater than 0\n"},
        // The STAR file holds each value in single precision, as RELION
        // reads it: none that would print as inf, or as 0 or with its digits
        // lost (below the smallest normal single-precision number).
        {"voltage_past_double_precision",
         {"--voltage", "1e400", "--outdir", "out", "a"},
         "refuse: Option --voltage is too large\n"},
        {"voltage_past_single_precision",
         {"--voltage", "1e39", "--outdir", "out", "a"},
         "refuse: Option --voltage is too large\n"},
        {"voltage_largest",
         {"--mrc2014", "--outdir", "out", "--voltage", "3.4028235e38", "--cs", "0", "a"},
         "batch out: a | mag=1 mrc2014 optics=3.40282e+38,0,0.1"},
        {"voltage_printed_as_zero",
         {"--voltage", "1e-46", "--outdir", "out", "a"},
         "refuse: Option --voltage is too small\n"},
        {"voltage_denormal", {"--voltage", "1e-40", "--outdir", "out", "a"}, "refuse: Option --voltage is too small\n"},
        {"voltage_past_double_precision_near_zero",
         {"--voltage", "1e-400", "--outdir", "out", "a"},
         "refuse: Option --voltage is too small\n"},
        {"voltage_negative_infinite",
         {"--voltage", "-1e400", "--outdir", "out", "a"},
         "refuse: Option --voltage needs a number greater than 0\n"},
        {"cs_past_single_precision", {"--cs", "1e39", "--outdir", "out", "a"}, "refuse: Option --cs is too large\n"},
        {"cs_printed_as_zero", {"--cs", "1e-46", "--outdir", "out", "a"}, "refuse: Option --cs is too small\n"},
        {"cs_negative_near_zero",
         {"--cs", "-1e-400", "--outdir", "out", "a"},
         "refuse: Option --cs needs a number of 0 or more\n"},
        {"cs_smallest",
         {"--mrc2014", "--outdir", "out", "--voltage", "300", "--cs", "1.1754943508222875e-38", "a"},
         "batch out: a | mag=1 mrc2014 optics=300,1.17549e-38,0.1"},
        {"amplitude_contrast_printed_as_zero",
         {"--amp-contrast", "1e-46", "--outdir", "out", "a"},
         "refuse: Option --amp-contrast is too small\n"},
        {"amplitude_contrast_one_in_single_precision",
         {"--amp-contrast", "0.99999999", "--outdir", "out", "a"},
         "refuse: Option --amp-contrast needs a number from 0 to less than 1\n"},
        {"amplitude_contrast_largest",
         {"--mrc2014", "--outdir", "out", "--voltage", "300", "--cs", "0", "--amp-contrast", "0.99999997", "a"},
         "batch out: a | mag=1 mrc2014 optics=300,0,1"},
        {"cs_negative", {"--cs", "-0.1", "--outdir", "out", "a"}, "refuse: Option --cs needs a number of 0 or more\n"},
        {"cs_text", {"--cs", "2.7mm", "--outdir", "out", "a"}, "refuse: Option --cs needs a number of 0 or more\n"},
        {"cs_without_number", {"--outdir", "out", "a", "--cs"}, "refuse: Option --cs needs a number\n"},
        {"amplitude_contrast_one",
         {"--amp-contrast", "1", "--outdir", "out", "a"},
         "refuse: Option --amp-contrast needs a number from 0 to less than 1\n"},
        {"amplitude_contrast_negative",
         {"--amp-contrast", "-0.1", "--outdir", "out", "a"},
         "refuse: Option --amp-contrast needs a number from 0 to less than 1\n"},
        {"amplitude_contrast_without_number",
         {"--outdir", "out", "a", "--amp-contrast"},
         "refuse: Option --amp-contrast needs a number\n"},
        // The CTF estimate: the microscope in both forms, a pixel size, the
        // search's ranges.
        {"ctf_single_scan_with_its_defaults",
         {"--ctf", "c.png", "--voltage", "300", "--cs", "2.7", "scan", "out.mrc", "50000"},
         "convert scan -> out.mrc mag=50000 ctf=c.png ctf-optics=300,2.7,0.1 defocus=0.5:5 fit=30:5 "
         "astigmatism=1000 drift=0.5 tilt=5"},
        {"ctf_single_scan_with_angpix_and_ranges",
         {"--mrc2014", "--angpix", "1.5", "--ctf", "c.png", "--voltage", "200", "--cs", "0", "--amp-contrast", "0.07",
          "--defocus-range", "1:3.5", "--fit-range", "25:4", "--max-astigmatism", "500", "scan", "out.mrc"},
         "convert scan -> out.mrc mag=1 mrc2014 angpix=1.5 ctf=c.png ctf-optics=200,0,0.07 defocus=1:3.5 fit=25:4 "
         "astigmatism=500 drift=0.5 tilt=5"},
        {"ctf_drift_and_tilt_limits",
         {"--ctf", "c.png", "--voltage", "300", "--cs", "2.7", "--max-drift", "0.3", "--max-tilt", "45", "scan",
          "out.mrc", "50000"},
         "convert scan -> out.mrc mag=50000 ctf=c.png ctf-optics=300,2.7,0.1 defocus=0.5:5 fit=30:5 "
         "astigmatism=1000 drift=0.3 tilt=45"},
        {"ctf_batch_beside_the_spectrum",
         {"--mrc2014", "--outdir", "out", "--magnification", "40000", "--spectrum", "png", "--ctf", "png", "--voltage",
          "300", "--cs", "2.7", "a"},
         "batch out: a | mag=40000 mrc2014 spectrum=png ctf=png ctf-optics=300,2.7,0.1 defocus=0.5:5 fit=30:5 "
         "astigmatism=1000 drift=0.5 tilt=5 optics=300,2.7,0.1"},
        {"ctf_needs_voltage", {"--ctf", "c.png", "scan", "out.mrc", "50000"}, "refuse: Option --ctf needs --voltage\n"},
        {"ctf_voltage_needs_cs",
         {"--ctf", "c.png", "--voltage", "300", "scan", "out.mrc", "50000"},
         "refuse: Option --voltage needs --cs\n"},
        {"ctf_needs_a_pixel_size",
         {"--ctf", "c.png", "--voltage", "300", "--cs", "2.7", "scan", "out.mrc"},
         "refuse: Option --ctf needs a pixel size: --angpix, or --magnification with the scan's step\n"},
        {"ctf_batch_needs_a_pixel_size",
         {"--mrc2014", "--outdir", "out", "--ctf", "png", "--voltage", "300", "--cs", "2.7", "a"},
         "refuse: Option --ctf needs a pixel size: --angpix, or --magnification with the scan's step\n"},
        {"ctf_batch_star_files_need_mrc2014",
         {"--outdir", "out", "--magnification", "40000", "--ctf", "png", "--voltage", "300", "--cs", "2.7", "a"},
         "refuse: Option --voltage needs --mrc2014\n"},
        {"defocus_range_needs_ctf",
         {"--defocus-range", "1:2", "scan", "out.mrc"},
         "refuse: Option --defocus-range needs --ctf\n"},
        {"fit_range_needs_ctf", {"--fit-range", "30:5", "scan", "out.mrc"}, "refuse: Option --fit-range needs --ctf\n"},
        {"defocus_range_refused",
         {"--ctf", "c.png", "--voltage", "300", "--cs", "2.7", "--defocus-range", "3:1", "scan", "out.mrc", "5"},
         "refuse: Option --defocus-range needs MIN:MAX in um, 0 < MIN < MAX <= 100\n"},
        {"defocus_range_without_colon",
         {"--ctf", "c.png", "--voltage", "300", "--cs", "2.7", "--defocus-range", "3", "scan", "out.mrc", "5"},
         "refuse: Option --defocus-range needs MIN:MAX in um, 0 < MIN < MAX <= 100\n"},
        {"fit_range_refused",
         {"--ctf", "c.png", "--voltage", "300", "--cs", "2.7", "--fit-range", "5:30", "scan", "out.mrc", "5"},
         "refuse: Option --fit-range needs LOW:HIGH in A, LOW > HIGH > 0\n"},
        {"fit_range_infinite",
         {"--ctf", "c.png", "--voltage", "300", "--cs", "2.7", "--fit-range", "1e999:5", "scan", "out.mrc", "5"},
         "refuse: Option --fit-range needs LOW:HIGH in A, LOW > HIGH > 0\n"},
        {"max_astigmatism_negative",
         {"--ctf", "c.png", "--voltage", "300", "--cs", "2.7", "--max-astigmatism", "-1", "scan", "out.mrc", "5"},
         "refuse: Option --max-astigmatism needs a number of 0 or more\n"},
        {"max_drift_above_one",
         {"--ctf", "c.png", "--voltage", "300", "--cs", "2.7", "--max-drift", "1.5", "scan", "out.mrc", "5"},
         "refuse: Option --max-drift needs a number from 0 to 1\n"},
        {"max_tilt_of_90",
         {"--ctf", "c.png", "--voltage", "300", "--cs", "2.7", "--max-tilt", "90", "scan", "out.mrc", "5"},
         "refuse: Option --max-tilt needs a number from 0 to less than 90\n"},
        {"max_tilt_needs_ctf", {"--max-tilt", "10", "scan", "out.mrc"}, "refuse: Option --max-tilt needs --ctf\n"},
    };
}

// Without this line the parameterized test would have no cases to run. GoogleTest evaluates
// line_cases() while it registers the tests in InitGoogleTest, after globals such as usage_only
// have been built.
INSTANTIATE_TEST_SUITE_P(cases, command_line, ::testing::ValuesIn(line_cases()), case_name<line_case>);

// The help comes from the parser's own table: both forms first, then a
// line for every option the parser takes.
TEST(help_text, shows_both_forms_and_every_option) {
    const std::string help = dorvex::help_text();
    // Searching backwards from position 0 can match nowhere but at the very start, so this asks
    // whether the help begins with the usage text, and a copy further down would not do.
    EXPECT_EQ(help.rfind(dorvex::messages::help_usage, 0), 0U);
    // The spellings include the argument's placeholder, so renaming "N" in "--bin N" fails here
    // too. The list is written by hand and not taken from the parser's table, so an option is
    // checked once its spelling stands here.
    for (const std::string_view name :
         {"--mrc2014", "--angpix A", "--float", "--bin N", "--invert", "--preview FILE.png", "--spectrum FILE.png",
          "--record FILE.json", "--outdir DIR", "--files-from FILE", "--null", "--skip-existing", "--check",
          "--magnification M", "--voltage KV", "--cs MM", "--amp-contrast Q", "-h, --help", "--version"}) {
        // The newline and two blanks in front, and the blank behind, tie the match to the start of
        // an option's own line. A bare search for "--outdir" would also be content with a mention
        // inside another option's description. The name is added to the failure because the loop
        // shares one expectation.
        EXPECT_NE(help.find("\n  " + std::string(name) + " "), std::string::npos) << name;
    }
}

// Magnifications are read leniently, in contrast to --angpix, which refuses both " 1" and "1.5A".
// No text is refused here: what cannot be read becomes 1, and what is too large is held at the
// limits of int.
TEST(parse_magnification, reads_as_the_positional_word_is_read) {
    // A leading blank and a plus sign are accepted, and reading stops at the first character that
    // is not a digit. The same rule turns "2.5" into 2 in the table above.
    EXPECT_EQ(dorvex::parse_magnification(" +12abc"), 12);
    // Zero in any spelling becomes 1, the same result as for text without digits, so a caller does
    // not get a magnification of 0.
    EXPECT_EQ(dorvex::parse_magnification("-0"), 1);
    EXPECT_EQ(dorvex::parse_magnification(""), 1);
    // Eleven digits do not fit a 32-bit int. The result stays at the largest value instead of
    // wrapping round to some unrelated number.
    EXPECT_EQ(dorvex::parse_magnification("99999999999"), 2147483647);
    // This is the lowest int itself and is read exactly; the next line goes below it and stops at
    // the same value. It is written as a subtraction because 2147483648 does not fit an int, so
    // the literal with a minus sign in front would have a wider type.
    EXPECT_EQ(dorvex::parse_magnification("-2147483648"), -2147483647 - 1);
    EXPECT_EQ(dorvex::parse_magnification("-99999999999"), -2147483647 - 1);
}

}  // namespace
