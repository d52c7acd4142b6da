// The one error type every phase ends a run with.
#pragma once

#include <stdexcept>

namespace dorvex {

enum class message_stream { standard_output, standard_error };

// A fatal error: the exact text the run prints and the stream it goes to.
// main prints it and ends the run with exit status 1.
class fatal_error : public std::runtime_error {
public:
    fatal_error(message_stream stream, const char* message) : std::runtime_error(message), stream_(stream) {}
    [[nodiscard]] message_stream stream() const noexcept { return stream_; }

private:
    message_stream stream_;
};

}  // namespace dorvex
