// dorvex: converts a film scan (NAME.HDR text header and NAME.IMG raw
// little-endian image) into one MRC image file, or a batch of scans into a
// directory of them.
//
// main reads the command line, runs what it asks for and reports: a refused
// run or a failed conversion ends with its message and exit status 1.

#include <csignal>
#include <cstdio>
#include <new>
#include <string_view>
#include <vector>

#include "batch_conversion.hpp"
#include "command_line.hpp"
#include "conversion_run.hpp"
#include "fatal_error.hpp"

#ifndef DORVEX_VERSION
#define DORVEX_VERSION "unknown"
#endif

namespace {

// 1 when the text could not be written (a full disk): help that never
// arrived is not a success.
int standard_output_status() {
    return std::fflush(stdout) == 0 && std::ferror(stdout) == 0 ? 0 : 1;
}

void print_error(dorvex::message_stream stream, const char* message) {
    (void)std::fflush(stdout);
    // Nothing is left to report a failed message to; the status says it.
    (void)std::fputs(message, stream == dorvex::message_stream::standard_output ? stdout : stderr);
}

}  // namespace

int main(int argc, char** argv) {
    // The conversion must not depend on anyone reading its progress: with a
    // reader that went away, writes to standard output fail and are ignored
    // instead of ending the process.
    (void)std::signal(SIGPIPE, SIG_IGN);

    const std::vector<std::string_view> words(argv + 1, argv + argc);
    const dorvex::command command = dorvex::parse_command_line(words);
    try {
        switch (command.what) {
            case dorvex::command::action::show_help:
                std::printf("%s%s", dorvex::usage_line, dorvex::help_text);
                return standard_output_status();
            case dorvex::command::action::show_version:
                std::printf("dorvex %s\n", DORVEX_VERSION);
                return standard_output_status();
            case dorvex::command::action::refuse:
                if (!command.refusal.empty()) {
                    (void)std::fputs(command.refusal.c_str(), stderr);
                }
                (void)std::fputs(dorvex::usage_line, stdout);
                return 1;
            case dorvex::command::action::convert:
                return dorvex::run_conversion(command.job) == dorvex::run_outcome::close_failed ? 255 : 0;
            case dorvex::command::action::convert_batch:
                return dorvex::run_batch(command.batch);
        }
    } catch (const dorvex::fatal_error& error) {
        print_error(error.stream(), error.what());
    } catch (const std::bad_alloc&) {
        print_error(dorvex::message_stream::standard_output, "Couldn't allocate memory.\n");
    }
    return 1;
}
