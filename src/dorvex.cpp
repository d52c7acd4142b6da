// dorvex: converts a film scan (NAME.HDR text header and NAME.IMG raw
// little-endian image) into one MRC image file.
//
// main runs the phases of a conversion in order; every phase either
// completes or throws a fatal_error whose message main prints before
// ending the run with status 1.

#include <sys/stat.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mrc_header_writer.hpp"
#include "preview_writer.hpp"
#include "records.hpp"
#include "row_conversion.hpp"
#include "row_input.hpp"
#include "scan_header_reader.hpp"

#ifndef DORVEX_VERSION
#define DORVEX_VERSION "unknown"
#endif

namespace dorvex {
namespace {

constexpr const char* usage_line = "Usage: dorvex infile outfile [magnification]\n";

constexpr const char* help_text =
    "\n"
    "Converts a film scan into an MRC image (mode 1, big-endian).\n"
    "\n"
    "  infile         base name of the scan: infile.HDR (or .hdr) holds the\n"
    "                 20-line header, infile.IMG (or .img) the raw image\n"
    "  outfile        the MRC file to create (an existing file is replaced)\n"
    "  magnification  whole number dividing the step sizes for the pixel\n"
    "                 spacing in the header (default 1)\n"
    "\n"
    "Options, before infile:\n"
    "  --mrc2014      write an MRC2014 file instead (little-endian, mode 1 or\n"
    "                 6, pixel size in angstrom in the cell)\n"
    "  --preview FILE.png\n"
    "                 also write a greyscale PNG preview of the image, at most\n"
    "                 1024 pixels on its longer side\n"
    "\n"
    "  -h, --help     show this help\n"
    "  --version      show the version\n"
    "\n"
    "Exit status: 0 on success, 1 after an error message, 255 when the\n"
    "output file could not be closed.\n";

enum class output_layout { classic, mrc2014 };

struct command_line {
    output_layout layout = output_layout::classic;
    std::string infile;
    std::string outfile;
    std::int32_t magnification = 1;
    std::optional<std::string> preview_file;  // --preview FILE.png
};

// The third argument as atoi reads it (blanks, sign, decimal digits, the
// rest ignored), saturated to 32 bits; 0 becomes 1.
std::int32_t parse_magnification(const char* text) {
    while (*text != '\0' && std::isspace(static_cast<unsigned char>(*text)) != 0) {
        ++text;
    }
    bool negative = false;
    if (*text == '+' || *text == '-') {
        negative = *text == '-';
        ++text;
    }
    constexpr std::int64_t limit = std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1;
    std::int64_t magnitude = 0;
    for (; *text >= '0' && *text <= '9'; ++text) {
        magnitude = std::min(magnitude * 10 + (*text - '0'), limit);
    }
    std::int64_t value = negative ? -magnitude : magnitude;
    value = std::min<std::int64_t>(value, std::numeric_limits<std::int32_t>::max());
    return value == 0 ? 1 : static_cast<std::int32_t>(value);
}

// Exits directly for --help and --version; throws the usage line for any
// command line that is not "[options] infile outfile [magnification]".
command_line parse_command_line(int argc, char** argv) {
    const std::vector<std::string_view> words(argv + 1, argv + argc);
    if (words.size() == 1) {
        if (words[0] == "--help" || words[0] == "-h") {
            std::printf("%s%s", usage_line, help_text);
            std::exit(0);
        }
        if (words[0] == "--version") {
            std::printf("dorvex %s\n", DORVEX_VERSION);
            std::exit(0);
        }
    }

    command_line command;
    // Options stand before infile; every word from the first one that is
    // not an option is positional.
    auto word = words.begin();
    for (; word != words.end() && word->starts_with("--"); ++word) {
        if (*word == "--mrc2014") {
            command.layout = output_layout::mrc2014;
        } else if (*word == "--preview" && word + 1 != words.end()) {
            command.preview_file = std::string(*++word);
        } else {
            throw fatal_error(message_stream::standard_output, usage_line);
        }
    }

    const std::vector<std::string_view> positional(word, words.end());
    if (positional.size() < 2 || positional.size() > 3) {
        throw fatal_error(message_stream::standard_output, usage_line);
    }
    command.infile = positional[0];
    command.outfile = positional[1];
    command.magnification = positional.size() == 3 ? parse_magnification(positional[2].data()) : 1;
    return command;
}

// The upper-case name first, then the lower-case one.
file_handle open_input(const std::string& infile, const char* upper, const char* lower, const char* missing) {
    for (const char* suffix : {upper, lower}) {
        if (std::FILE* stream = std::fopen((infile + suffix).c_str(), "r")) {
            return file_handle(stream);
        }
    }
    throw fatal_error(message_stream::standard_error, missing);
}

bool same_file(const struct stat& a, const struct stat& b) noexcept {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Opening `path` for writing would destroy an open scan or output file if it
// named the same file (by name, hard link or symbolic link).
void refuse_overwriting(const std::string& path, std::initializer_list<std::FILE*> open_files, const char* message) {
    struct stat target {};
    if (stat(path.c_str(), &target) != 0) {
        return;  // nothing there yet, or nothing that can be one of ours
    }
    for (std::FILE* open_file : open_files) {
        struct stat opened {};
        if (fstat(fileno(open_file), &opened) == 0 && same_file(opened, target)) {
            throw fatal_error(message_stream::standard_error, message);
        }
    }
}

file_handle create_output(const std::string& outfile) {
    if (std::FILE* stream = std::fopen(outfile.c_str(), "w")) {
        return file_handle(stream);
    }
    throw fatal_error(message_stream::standard_error, "Couldn't create output file !\n");
}

int convert(int argc, char** argv) {
    const command_line command = parse_command_line(argc, argv);

    // The image stream reads ahead through this buffer: declared before the
    // stream, so that it outlives it.
    byte_buffer read_ahead;
    file_handle hdr_file = open_input(command.infile, ".HDR", ".hdr", "HDR part of input file did not exist !\n");
    file_handle img_file = open_input(command.infile, ".IMG", ".img", "IMG part of input file did not exist !\n");
    refuse_overwriting(command.outfile, {hdr_file.get(), img_file.get()},
                       "Output file would overwrite an input file !\n");
    file_handle mrc_file = create_output(command.outfile);
    if (command.preview_file) {
        refuse_overwriting(*command.preview_file, {hdr_file.get(), img_file.get(), mrc_file.get()},
                           "Preview file would overwrite an input or output file !\n");
    }

    const scan_header header = read_scan_header(std::move(hdr_file));
    print_scan_summary(header);

    const raster_geometry geometry = derive_raster_geometry(header);
    row_buffers buffers = allocate_row_buffers(geometry);
    // Without it the streams keep their own, smaller buffers.
    read_ahead.reset(static_cast<unsigned char*>(std::malloc(read_ahead_bytes(geometry))));
    set_row_stream_buffers(img_file.get(), mrc_file.get(), geometry, read_ahead.get());

    std::optional<preview_writer> preview;
    if (command.preview_file) {
        preview.emplace(geometry);
    }

    density_stats stats;
    const bool mrc2014 = command.layout == output_layout::mrc2014;
    pixel_square_sum square_sum;  // for the rms of an MRC2014 header
    std::vector<row_observer*> observers;
    if (preview) {
        observers.push_back(&*preview);
    }
    if (mrc2014) {
        observers.push_back(&square_sum);
    }
    convert_rows(img_file.get(), mrc_file.get(), header.scan_type, geometry, buffers, stats, observers,
                 mrc2014 ? data_byte_order::little_endian : data_byte_order::big_endian);

    if (mrc2014) {
        const float rms = pixel_deviation(stats.pixel_total, square_sum.sum(), stats.pixel_count);
        write_mrc2014_header(mrc_file.get(), geometry, stats, rms, header.step_x, header.step_y, header.scanned_at,
                             command.magnification);
    } else {
        write_mrc_header(mrc_file.get(), geometry, stats, header.step_x, header.step_y, header.scanned_at,
                         command.magnification);
    }

    buffers.record_buffer.reset();
    // The close flushes the header; if that fails the file is incomplete.
    if (std::fclose(mrc_file.release()) != 0) {
        return 255;  // and no preview of an incomplete conversion
    }
    // Only now, with the MRC file complete: a preview that cannot be
    // written costs the run its status, never the MRC file.
    if (preview) {
        preview->write_png(*command.preview_file, stats);
    }
    return 0;
}

}  // namespace
}  // namespace dorvex

int main(int argc, char** argv) {
    try {
        return dorvex::convert(argc, argv);
    } catch (const dorvex::fatal_error& error) {
        std::FILE* stream = error.stream() == dorvex::message_stream::standard_output ? stdout : stderr;
        // Nothing is left to report a failed message to; the status says it.
        (void)std::fputs(error.what(), stream);
    } catch (const std::bad_alloc&) {
        (void)std::fputs("Couldn't allocate memory.\n", stdout);
    }
    return 1;
}
