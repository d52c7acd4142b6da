// The checksums a record holds: XXH3 (64 bits) of the bytes of a file or of
// a part of one, made by libxxhash, shown as 16 lower-case hexadecimal
// digits, as `xxhsum -H3` shows them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace dorvex {

// XXH3 of bytes that come in pieces, in order.
class checksum_stream {
public:
    // Throws std::bad_alloc when the state cannot be had.
    checksum_stream();
    checksum_stream(const checksum_stream&) = delete;
    checksum_stream& operator=(const checksum_stream&) = delete;
    ~checksum_stream();

    void update(const void* bytes, std::size_t count) noexcept;
    // Of every byte given so far.
    [[nodiscard]] std::uint64_t digest() const noexcept;

private:
    struct state;
    std::unique_ptr<state> state_;
};

// XXH3 of every byte of the open file `fd` from its start, read without
// moving its position; nullopt when it cannot be read (a pipe).
std::optional<std::uint64_t> checksum_of_file(int fd);

// The 16 hexadecimal digits.
std::string checksum_text(std::uint64_t checksum);

}  // namespace dorvex
