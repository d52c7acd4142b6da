// Every text dorvex prints when it refuses a run, fails or warns, word for
// word, and its usage and help. The program, its tests and its fuzz targets
// all use these names, so that a test checks the text the program prints.
// Each text ends with its line end; the stream it goes to is chosen where
// it is thrown.
#pragma once

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "scan_shapes.hpp"

namespace dorvex::messages {

// ---- What a conversion says as it goes ---------------------------------------

// The scan's summary, from its header, before anything is converted.
inline std::string scan_summary(const scan_header& header) {
    std::string text;
    char line[160];
    const auto add = [&](int length) {
        if (length > 0) {
            text.append(line, std::min(static_cast<std::size_t>(length), sizeof line - 1));
        }
    };
    add(std::snprintf(line, sizeof line, "# of lines, # of pixels/line .... : %i, %i\n", header.lines,
                      header.pixels_per_line));
    add(std::snprintf(line, sizeof line, "stepsize X & Y (micron) ......... : %i, %i\n", header.step_x, header.step_y));
    add(std::snprintf(line, sizeof line, "scan direction X & Y ............ : %c, %c\n", header.direction_x,
                      header.direction_y));
    add(std::snprintf(line, sizeof line, "type of scan (Raster,Flip,Edge) . : %c\n", header.scan_type));
    add(std::snprintf(line, sizeof line, "scan axis ....................... : %c\n", header.scan_axis));
    // The header's texts as C strings: up to a zero byte they may hold.
    text += "scanned at ...................... : ";
    text += header.scanned_at.substr(0, header.scanned_at.find('\0'));
    text += "\nscanned by ...................... : ";
    text += header.scanned_by.substr(0, header.scanned_by.find('\0'));
    text += "\n\n";
    return text;
}

// A batch's line for each scan: "[3/10] NAME", or "[3/10] NAME: what".
inline std::string batch_announcement(std::size_t index, std::size_t count, std::string_view name,
                                      std::string_view what) {
    // Appended piece by piece: GCC 12 warns (-Wrestrict, wrongly) about a
    // literal + std::string here.
    std::string text(1, '[');
    text.append(std::to_string(index)).append(1, '/').append(std::to_string(count)).append("] ").append(name);
    if (!what.empty()) {
        text.append(": ").append(what);
    }
    text.append(1, '\n');
    return text;
}

// Why --skip-existing converts a scan again, on its line after "converted
// again, ": RECORD is the scan's record, FILE a file of its set as the
// record lists it.
inline constexpr std::string_view no_record = "no record";

inline std::string record_unreadable(std::string_view record) {
    return std::string(record) + " is unreadable";
}

// "options differ from out/a.json", "products ...", "image ...", "header ...":
// what differs, the scan's own files as they are now included.
inline std::string differs_from(std::string_view what, std::string_view record) {
    std::string text(what);
    text.append(" differ").append(what.ends_with('s') ? "" : "s");
    text.append(" from ").append(record);
    return text;
}

inline std::string record_lists_no_files(std::string_view record) {
    return std::string(record) + " lists no files";
}

inline std::string set_incomplete(std::string_view record, std::string_view file) {
    std::string text("set incomplete: ");
    text.append(record).append(" lists ").append(file);
    return text;
}

inline std::string set_changed(std::string_view record, std::string_view file) {
    std::string text(file);
    text.append(" changed since ").append(record);
    return text;
}

// A record whose output is not the MRC file of its own scan (edited).
inline std::string names_other_output(std::string_view record) {
    return std::string(record) + " names another scan's output";
}

inline std::string converted_again(std::string_view reason) {
    return "converted again, " + std::string(reason);
}

inline std::string exists_skipped(std::string_view output) {
    return std::string(output) + " exists, skipped";
}

// A batch's counts, after its last scan.
inline std::string batch_counts(std::size_t converted, std::size_t skipped, std::size_t failed) {
    std::string text = std::to_string(converted);
    text.append(" converted, ").append(std::to_string(skipped)).append(" skipped, ");
    text.append(std::to_string(failed)).append(" failed\n");
    return text;
}

// A run that a signal stopped, on standard error at its end, in place of a
// batch's counts: "Interrupted by SIGINT: 2 converted, 0 skipped, 0 failed".
inline std::string interrupted(std::string_view signal, std::size_t converted, std::size_t skipped,
                               std::size_t failed) {
    std::string text("Interrupted by ");
    text.append(signal).append(": ").append(batch_counts(converted, skipped, failed));
    return text;
}

// ---- The command line ------------------------------------------------------

// After a refused command line, on standard output.
inline constexpr std::string_view usage = "Usage: dorvex infile outfile [magnification]\n";

// --help, around the options' own lines (the command line's table): the
// usage with options, what the program does and its positional words, a
// heading before each group of options, and the exit status.
inline constexpr std::string_view help_usage =
    "Usage: dorvex [options] infile outfile [magnification]\n"
    "       dorvex [options] --outdir DIR SCAN...\n"
    "       dorvex --check DIR...\n";

inline constexpr std::string_view help_intro =
    "\n"
    "Converts a film scan into an MRC image (mode 1, big-endian).\n"
    "\n"
    "  infile              base name of the scan: infile.HDR (or .hdr) holds\n"
    "                      the 20-line header, infile.IMG (or .img) the image\n"
    "  outfile             the MRC file to create (an existing file is replaced)\n"
    "  magnification       whole number dividing the step sizes for the pixel\n"
    "                      spacing in the header (default 1)\n";

inline constexpr std::string_view help_conversion_heading = "\nOptions, anywhere on the line (\"--\" ends them):\n";
inline constexpr std::string_view help_batch_heading = "\nBatch conversion:\n";

inline constexpr std::string_view help_end =
    "\n"
    "Exit status: 0 on success, 1 after an error message (in a batch: when\n"
    "a scan failed), 255 when the output file could not be closed.\n";

// --version.
inline std::string version(std::string_view number) {
    return "dorvex " + std::string(number) + "\n";
}

inline std::string unknown_option(std::string_view word) {
    return "Unknown option: " + std::string(word) + "\n";
}

// An option without its value, with a value it does not take, or without
// the option it needs: "Option --bin needs a whole number".
inline std::string option_needs(std::string_view option, std::string_view what) {
    return "Option " + std::string(option) + " needs " + std::string(what) + "\n";
}

inline std::string option_not_with(std::string_view option, std::string_view other) {
    return "Option " + std::string(option) + " cannot be used with " + std::string(other) + "\n";
}

inline std::string option_too_large(std::string_view option) {
    return "Option " + std::string(option) + " is too large\n";
}

inline std::string option_too_small(std::string_view option) {
    return "Option " + std::string(option) + " is too small\n";
}

inline constexpr std::string_view magnification_twice =
    "Option --magnification and a third argument cannot both give the magnification\n";

// ---- Opening the scan and creating the outputs -----------------------------

inline constexpr std::string_view no_header = "HDR part of input file did not exist !\n";
inline constexpr std::string_view no_image = "IMG part of input file did not exist !\n";
inline constexpr std::string_view no_output = "Couldn't create output file !\n";
inline constexpr std::string_view output_over_input = "Output file would overwrite an input file !\n";
inline constexpr std::string_view output_over_stream = "Output file would overwrite standard output or error !\n";
inline constexpr std::string_view output_is_pipe = "Output file cannot be a pipe !\n";
inline constexpr std::string_view record_over_file = "Record file would overwrite an input or output file !\n";
inline constexpr std::string_view record_over_stream = "Record file would overwrite standard output or error !\n";
inline constexpr std::string_view record_is_pipe = "Record file cannot be a pipe !\n";
inline constexpr std::string_view record_write_failed = "Couldn't write record file !\n";
inline constexpr std::string_view close_failed = "Couldn't close output file !\n";
inline constexpr std::string_view no_memory = "Couldn't allocate memory.\n";

// With --outdir, before the rows: a file of the scan's set (its MRC file, a
// picture) that a rename would not replace, or should not: "Output file
// out/a.mrc is a directory !".
inline std::string output_not_a_file(std::string_view path, std::string_view what) {
    return "Output file " + std::string(path) + " is " + std::string(what) + " !\n";
}

// A batch's output that another run is writing, announced after a second.
inline std::string waiting_for_lock(std::string_view name) {
    return "waiting for another run converting " + std::string(name) + "\n";
}

// ---- A product's file, by the noun its product declares -----------------

// The noun as it begins a sentence: "picture" as "Picture".
inline std::string sentence_noun(std::string_view noun) {
    std::string text(noun);
    if (!text.empty() && text[0] >= 'a' && text[0] <= 'z') {
        text[0] = static_cast<char>(text[0] - 'a' + 'A');
    }
    return text;
}

// The refusals of a product's file made before anything is written: "NOUN
// file would overwrite an input or output file !", "... standard output or
// error !", "NOUN file cannot be a pipe !".
inline std::string file_over_file(std::string_view noun) {
    return sentence_noun(noun) + " file would overwrite an input or output file !\n";
}
inline std::string file_over_stream(std::string_view noun) {
    return sentence_noun(noun) + " file would overwrite standard output or error !\n";
}
inline std::string file_is_pipe(std::string_view noun) {
    return sentence_noun(noun) + " file cannot be a pipe !\n";
}

// A batch's directory for a product's files: "NOUN directory does not
// exist or cannot be written !".
inline std::string directory_unusable(std::string_view noun) {
    return sentence_noun(noun) + " directory does not exist or cannot be written !\n";
}

// A product's file that could not be written: "Couldn't write NOUN file !".
inline std::string write_failed(std::string_view noun) {
    return "Couldn't write " + std::string(noun) + " file !\n";
}

// A product that needs more of the image than there is, after the summary,
// on standard output like --bin larger than the image: "Option --OPTION
// needs an image of 16 x 16 pixels or more !".
inline std::string image_too_small(std::string_view option, int side) {
    return "Option " + std::string(option) + " needs an image of " + std::to_string(side) + " x " +
           std::to_string(side) + " pixels or more !\n";
}

// A failed write's message, and its cause when that is a full disk or a
// used-up quota (`error`, an errno value), said before the message's end:
// "Error writing MRC header: No space left on device.", "Couldn't write
// preview file: No space left on device !". Any other cause leaves the
// message as it is.
inline std::string with_cause(std::string_view message, int error) {
    std::string text(message);
    const std::string_view cause = error == ENOSPC   ? ": No space left on device"
                                   : error == EDQUOT ? ": Disk quota exceeded"
                                                     : "";
    if (cause.empty() || !text.ends_with('\n')) {
        return text;
    }
    std::size_t end = text.size() - 1;
    if (text.ends_with(" !\n")) {
        end -= 2;
    } else if (text.ends_with(".\n")) {
        end -= 1;
    }
    text.insert(end, cause);
    return text;
}

// ---- The scan header's checks (on standard output) -------------------------

inline constexpr std::string_view no_pixels = "Something's strange. Zero pixels and zero lines in image\n";
inline constexpr std::string_view zero_step = "Couldn't have zero micron increment\n";
inline constexpr std::string_view undefined_axis = "Undefined scan axis not possible\n";
inline constexpr std::string_view undefined_type = "Undefined scan type not possible\n";
inline constexpr std::string_view zero_record = "File record length is zero.  Check HDR file\n";
inline constexpr std::string_view row_size_out_of_range = "Row size out of range.  Check HDR file\n";
inline constexpr std::string_view no_rows = "No rows to convert !\n";
inline constexpr std::string_view bin_larger_than_image = "Option --bin is larger than the image !\n";

inline std::string incomplete_scan(std::int32_t lines_done) {
    return "Warning: scan was incomplete. Did only " + std::to_string(lines_done) + " lines.\n";
}

// ---- Reading rows and writing the file -------------------------------------

inline constexpr std::string_view image_read_error = "\nError reading KELVARINE IMG data.\n";
inline constexpr std::string_view image_eof = "\nEOF on KELVARINE IMG data encountered.\n";
inline constexpr std::string_view data_write_error = "\nError writing MRC data.\n";
inline constexpr std::string_view data_eof = "\nEOF on MRC data encountered.\n";
inline constexpr std::string_view header_write_error = "Error writing MRC header.\n";
inline constexpr std::string_view header_eof = "EOF on MRC header encountered.\n";

// ---- The batch as a whole (before any scan is converted) -------------------

inline constexpr std::string_view outdir_unusable = "Output directory does not exist or cannot be written !\n";

inline std::string not_a_scan(std::string_view word) {
    return "Not the name of a scan: " + std::string(word) + " !\n";
}

// A word with neither header file, BASE.HDR nor BASE.hdr: a typo, or a
// pattern that matched nothing.
inline std::string no_scan_header(std::string_view word) {
    return "No scan header for " + std::string(word) + " !\n";
}

inline std::string same_name_twice(std::string_view name) {
    return "Two scans would be converted to " + std::string(name) + ".mrc !\n";
}

// Two NAMEs whose files' names, one cut short to fit, are one:
// "Two scans would be converted to NAME~0123456789abcdef.json !".
inline std::string same_output_twice(std::string_view file) {
    return "Two scans would be converted to " + std::string(file) + " !\n";
}

// ---- Lists of scans (--files-from), on standard error ----------------------

// `list` is the file as named, or "standard input".
inline std::string scan_list_unreadable(std::string_view list) {
    return "Couldn't read the list of scans in " + std::string(list) + " !\n";
}

inline std::string scan_list_holds_nul(std::string_view list) {
    return "The list of scans in " + std::string(list) + " holds NUL bytes: read it with --null !\n";
}

// After the progress line of a scan whose record carries flags:
// "flagged: saturated, incomplete".
template <typename Flags>
std::string flagged(const Flags& flags) {
    std::string line = "flagged: ";
    const char* separator = "";
    for (const auto& flag : flags) {
        line.append(separator).append(flag);
        separator = ", ";
    }
    return line + "\n";
}

// A scan converted again where its files are another user's, in a sticky
// directory (only their owner may replace them): what its owner can do.
inline std::string set_held_by_owner(const std::vector<std::string>& paths) {
    std::string files;
    for (const std::string& path : paths) {
        files += files.empty() ? "" : " ";
        files += path;
    }
    return "Another user's " + paths.front() +
           " cannot be replaced in this sticky directory: its owner can remove the scan's files (rm " + files + ")\n";
}

// After "Couldn't create output file !" (or the record's, a picture's): a
// temporary file another user's run left in a sticky directory, which only
// its owner may remove.
inline std::string left_by_another_user(std::string_view path, std::string_view owner) {
    return "Another user's (" + std::string(owner) + ") " + std::string(path) +
           " is left in this sticky directory: only its owner can remove it (rm " + std::string(path) + ")\n";
}

}  // namespace dorvex::messages
