// A request to stop: SIGINT, SIGTERM or SIGHUP while a run converts. The
// handler only notes the signal; the run looks at it where stopping is safe
// (before each row, before a set takes its names, before each scan of a
// batch), unwinds as after a failure (its temporary files go, the
// spectrum's worker is stopped), publishes what is whole and ends with
// status 128 + the signal. A second signal while it does so ends the process
// at once, by the signal's default action.
#pragma once

#include <string_view>

namespace dorvex {

// Thrown where a run stops for the signal: not an error (nothing is
// reported for it), it unwinds the scan being converted. Caught by the
// batch and by main.
struct stop_requested_error {
    int signal = 0;
};

// Installs the handler for the three signals (system calls a signal
// interrupts are restarted, so nothing else sees it).
void catch_stop_signals() noexcept;

// The signal that asked the run to stop, or 0.
[[nodiscard]] int stop_signal() noexcept;

// Throws stop_requested_error when a signal asked the run to stop.
void stop_if_requested();

// "SIGINT", "SIGTERM", "SIGHUP" (another: "a signal").
[[nodiscard]] std::string_view signal_name(int signal) noexcept;

// The exit status of a run stopped by `signal`: 128 + the signal.
[[nodiscard]] inline int stopped_status(int signal) noexcept {
    return 128 + signal;
}

}  // namespace dorvex
