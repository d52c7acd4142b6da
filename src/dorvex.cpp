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
#include <limits>
#include <new>
#include <string>
#include <string_view>

#include "mrc_header_writer.hpp"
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
    "  -h, --help     show this help\n"
    "  --version      show the version\n"
    "\n"
    "Exit status: 0 on success, 1 after an error message, 255 when the\n"
    "output file could not be closed.\n";

struct command_line {
    std::string infile;
    std::string outfile;
    std::int32_t magnification = 1;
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
// command line that is not "infile outfile [magnification]".
command_line parse_command_line(int argc, char** argv) {
    if (argc == 2) {
        const std::string_view only = argv[1];
        if (only == "--help" || only == "-h") {
            std::printf("%s%s", usage_line, help_text);
            std::exit(0);
        }
        if (only == "--version") {
            std::printf("dorvex %s\n", DORVEX_VERSION);
            std::exit(0);
        }
    }
    if (argc < 3 || argc > 4) {
        throw fatal_error(message_stream::standard_output, usage_line);
    }
    command_line command;
    command.infile = argv[1];
    command.outfile = argv[2];
    command.magnification = argc == 4 ? parse_magnification(argv[3]) : 1;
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

// Opening the output with "w" would truncate the scan itself if outfile
// named one of its two files (by name, hard link or symbolic link).
void refuse_overwriting_input(const std::string& outfile, std::FILE* hdr_file, std::FILE* img_file) {
    struct stat output {};
    if (stat(outfile.c_str(), &output) != 0) {
        return;  // nothing there yet, or nothing that can be one of ours
    }
    for (std::FILE* input : {hdr_file, img_file}) {
        struct stat opened {};
        if (fstat(fileno(input), &opened) == 0 && same_file(opened, output)) {
            throw fatal_error(message_stream::standard_error, "Output file would overwrite an input file !\n");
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
    refuse_overwriting_input(command.outfile, hdr_file.get(), img_file.get());
    file_handle mrc_file = create_output(command.outfile);

    const scan_header header = read_scan_header(std::move(hdr_file));
    print_scan_summary(header);

    const raster_geometry geometry = derive_raster_geometry(header);
    row_buffers buffers = allocate_row_buffers(geometry);
    // Without it the streams keep their own, smaller buffers.
    read_ahead.reset(static_cast<unsigned char*>(std::malloc(read_ahead_bytes(geometry))));
    set_row_stream_buffers(img_file.get(), mrc_file.get(), geometry, read_ahead.get());

    density_stats stats;
    convert_rows(img_file.get(), mrc_file.get(), header.scan_type, geometry, buffers, stats);

    write_mrc_header(mrc_file.get(), geometry, stats, header.step_x, header.step_y, header.scanned_at,
                     command.magnification);

    buffers.record_buffer.reset();
    buffers.swap_buffer.reset();
    buffers.output_row.reset();
    // The close flushes the header; if that fails the file is incomplete.
    return std::fclose(mrc_file.release()) == 0 ? 0 : 255;
}

}  // namespace
}  // namespace dorvex

int main(int argc, char** argv) {
    try {
        return dorvex::convert(argc, argv);
    } catch (const dorvex::fatal_error& error) {
        std::FILE* stream = error.stream() == dorvex::message_stream::standard_output ? stdout : stderr;
        std::fputs(error.what(), stream);
    } catch (const std::bad_alloc&) {
        std::fputs("Couldn't allocate memory.\n", stdout);
    }
    return 1;
}
