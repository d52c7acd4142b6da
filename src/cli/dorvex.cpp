// dorvex: converts a film scan (NAME.HDR text header and NAME.IMG raw
// little-endian image) into one MRC image file, or a batch of scans into a
// directory of them.
//
// main reads the command line, runs what it asks for and reports: a refused
// run or a failed conversion ends with its message and exit status 1.

#include <csignal>
#include <cstddef>
#include <cstdio>
#include <new>
#include <string_view>
#include <vector>

#include "archive_check.hpp"
#include "batch_conversion.hpp"
#include "command_line.hpp"
#include "conversion_run.hpp"
#include "fatal_error.hpp"
#include "messages.hpp"
#include "reporter.hpp"
#include "stop_request.hpp"

#ifndef DORVEX_VERSION
#define DORVEX_VERSION "unknown"
#endif

namespace {

// 1 when the text could not be written (a full disk): help that never
// arrived is not a success.
int standard_output_status() {
    return dorvex::said_everything() ? 0 : 1;
}

// A run a signal stopped: its line, and its status.
int stopped(int signal, std::size_t converted) {
    dorvex::report(dorvex::fatal_error(dorvex::message_stream::standard_error,
                                       dorvex::messages::interrupted(dorvex::signal_name(signal), converted, 0, 0)));
    return dorvex::stopped_status(signal);
}

}  // namespace

int main(int argc, char** argv) {
    // The conversion must not depend on anyone reading its progress: with a
    // reader that went away, writes to standard output fail and are ignored
    // instead of ending the process.
    (void)std::signal(SIGPIPE, SIG_IGN);

    const std::vector<std::string_view> words(argv + 1, argv + argc);
    const dorvex::command command = dorvex::parse_command_line(words);
    // A conversion stops cleanly when asked to (at once, before it begins).
    if (command.what == dorvex::command::action::convert || command.what == dorvex::command::action::convert_batch) {
        dorvex::catch_stop_signals();
    }
    try {
        switch (command.what) {
            case dorvex::command::action::show_help:
                dorvex::say(dorvex::help_text());
                return standard_output_status();
            case dorvex::command::action::show_version:
                dorvex::say(dorvex::messages::version(DORVEX_VERSION));
                return standard_output_status();
            case dorvex::command::action::refuse:
                if (!command.refusal.empty()) {
                    dorvex::report(dorvex::fatal_error(dorvex::message_stream::standard_error, command.refusal));
                }
                dorvex::say(dorvex::messages::usage);
                return 1;
            case dorvex::command::action::convert: {
                const dorvex::run_outcome outcome = dorvex::run_conversion(command.job);
                if (const int signal = dorvex::stop_signal(); signal != 0) {
                    // Asked to stop once the rows were done: the run went on to its end.
                    return stopped(signal, outcome == dorvex::run_outcome::converted ? 1 : 0);
                }
                if (outcome != dorvex::run_outcome::close_failed) {
                    return 0;
                }
                if (command.say_failed_close) {
                    dorvex::report(
                        dorvex::fatal_error(dorvex::message_stream::standard_error, dorvex::messages::close_failed));
                }
                return 255;
            }
            case dorvex::command::action::convert_batch:
                return dorvex::run_batch(command.batch);
            case dorvex::command::action::check:
                return dorvex::check_archive(command.check);
        }
    } catch (const dorvex::stop_requested_error& stop) {
        // The single-scan form, stopped before its rows were done: its
        // output keeps what was written, as after a failed write.
        return stopped(stop.signal, 0);
    } catch (const dorvex::fatal_error& error) {
        dorvex::report(error);
    } catch (const std::bad_alloc&) {
        dorvex::report(dorvex::no_memory_error());
    }
    return 1;
}
