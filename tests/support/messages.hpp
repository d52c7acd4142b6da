// The program's messages, word for word, that tests of several phases
// expect on standard output or error.
#pragma once

namespace dorvex::testing {

// After a refused command line, on standard output; --help starts with it.
inline constexpr const char* usage = "Usage: dorvex infile outfile [magnification]\n";

// Opening the scan and creating the output.
inline constexpr const char* no_header = "HDR part of input file did not exist !\n";
inline constexpr const char* no_image = "IMG part of input file did not exist !\n";
inline constexpr const char* no_output = "Couldn't create output file !\n";
inline constexpr const char* output_over_input = "Output file would overwrite an input file !\n";
inline constexpr const char* preview_over_file = "Preview file would overwrite an input or output file !\n";

// Reading rows and writing the file.
inline constexpr const char* image_eof = "\nEOF on KELVARINE IMG data encountered.\n";
inline constexpr const char* header_write_error = "Error writing MRC header.\n";

}  // namespace dorvex::testing
