// Fuzz target: the scan header reader on arbitrary bytes. Every input must
// either give a header that passes the five checks or end with the message
// of the first check that fails.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "fatal_error.hpp"
#include "memory_stream.hpp"
#include "messages.hpp"
#include "scan_header_reader.hpp"
#include "scan_shapes.hpp"

using dorvex::fuzzing::open_memory;
using dorvex::fuzzing::require;

namespace {

bool is_check_message(std::string_view message) {
    using namespace dorvex::messages;
    return message == no_pixels || message == zero_step || message == undefined_axis || message == undefined_type ||
           message == zero_record;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
    // The summary is printed for every accepted header; nobody reads it.
    require(std::freopen("/dev/null", "w", stdout) != nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string bytes(reinterpret_cast<const char*>(data), size);
    dorvex::file_handle hdr_file = open_memory(bytes);
    require(hdr_file != nullptr);
    try {
        const dorvex::scan_header header = dorvex::read_scan_header(std::move(hdr_file));
        require(header.lines != 0 && header.pixels_per_line != 0);
        require(header.step_x != 0 && header.step_y != 0);
        require(header.scan_axis == 'X' || header.scan_axis == 'Y');
        require(header.scan_type == 'R' || header.scan_type == 'F' || header.scan_type == 'E');
        require(header.record_length != 0);
        require(header.scanned_by.size() <= dorvex::scanned_by_width);
        require(header.scanned_at.size() <= dorvex::scanned_at_width);
        dorvex::print_scan_summary(header);
    } catch (const dorvex::fatal_error& error) {
        require(error.stream() == dorvex::message_stream::standard_output);
        require(is_check_message(error.what()));
    }
    return 0;
}
