#include "stop_request.hpp"

#include <atomic>
#include <csignal>

namespace dorvex {
namespace {

// Set by the handler, on whichever thread the signal comes to: a lock-free
// atomic, which a handler may touch.
std::atomic<int> requested{0};
static_assert(std::atomic<int>::is_always_lock_free);

constexpr int stop_signals[] = {SIGINT, SIGTERM, SIGHUP};

extern "C" void note_stop_signal(int signal) {
    int expected = 0;
    if (requested.compare_exchange_strong(expected, signal)) {
        return;
    }
    // The second: the run is cleaning up, and is ended now. The signal is
    // blocked while its handler runs, and taken by its default action once
    // it returns.
    (void)std::signal(signal, SIG_DFL);
    (void)std::raise(signal);
}

}  // namespace

void catch_stop_signals() noexcept {
    struct sigaction action {};
    action.sa_handler = note_stop_signal;
    action.sa_flags = SA_RESTART;
    (void)::sigemptyset(&action.sa_mask);
    for (const int signal : stop_signals) {
        (void)::sigaddset(&action.sa_mask, signal);
    }
    for (const int signal : stop_signals) {
        (void)::sigaction(signal, &action, nullptr);
    }
}

int stop_signal() noexcept {
    return requested.load(std::memory_order_relaxed);
}

void stop_if_requested() {
    if (const int signal = stop_signal(); signal != 0) {
        throw stop_requested_error{signal};
    }
}

std::string_view signal_name(int signal) noexcept {
    switch (signal) {
        case SIGINT:
            return "SIGINT";
        case SIGTERM:
            return "SIGTERM";
        case SIGHUP:
            return "SIGHUP";
        default:
            return "a signal";
    }
}

}  // namespace dorvex
