// The one error type every phase ends a run with; the reporter prints it.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace dorvex {

enum class message_stream { standard_output, standard_error };

// A fatal error: the exact text the run prints (one of messages.hpp) and the
// stream it goes to. report() prints it; the run then ends with status 1, or
// a batch goes on with its next scan.
class fatal_error : public std::runtime_error {
public:
    fatal_error(message_stream stream, std::string_view message)
        : std::runtime_error(std::string(message)), stream_(stream) {}
    [[nodiscard]] message_stream stream() const noexcept { return stream_; }

private:
    message_stream stream_;
};

// A run that could not get the memory it needs: what it prints, where.
fatal_error no_memory_error();

// Prints the error's text on its stream (with the reporter), after whatever
// standard output still holds, so that both streams, if they go to one
// place, keep their order. Nothing is left to report a failed write to; the
// status says it.
void report(const fatal_error& error) noexcept;

}  // namespace dorvex
