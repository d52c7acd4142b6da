/*
 * Runs libxxhash's streaming XXH3 over bytes as they arrive, so checksumming a file takes one 64
 * KiB block of memory whatever its length.
 */
#include "file_checksum.hpp"

#include <unistd.h>
#include <xxhash.h>
// On x86-64 libxxhash picks the widest vector instructions the processor
// has (AVX2, AVX-512) at run time: the same checksums, several times faster
// than its baseline.
#if defined(__x86_64__) && __has_include(<xxh_x86dispatch.h>)
#include <xxh_x86dispatch.h>
#endif

#include <array>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <new>

namespace dorvex {

struct checksum_stream::state {
    XXH3_state_t* xxh = nullptr;
};

checksum_stream::checksum_stream() : state_(std::make_unique<state>()) {
    state_->xxh = XXH3_createState();
    if (state_->xxh == nullptr) {
        // The destructor does not run after this throw; state_ frees the struct, and there is no
        // XXH3 state to free.
        throw std::bad_alloc();
    }
    (void)XXH3_64bits_reset(state_->xxh);
}

// Defined here, where state is complete, as the unique_ptr needs to delete it.
checksum_stream::~checksum_stream() {
    (void)XXH3_freeState(state_->xxh);
}

void checksum_stream::update(const void* bytes, std::size_t count) noexcept {
    (void)XXH3_64bits_update(state_->xxh, bytes, count);
}

std::uint64_t checksum_stream::digest() const noexcept {
    return XXH3_64bits_digest(state_->xxh);
}

std::optional<std::uint64_t> checksum_of_file(int fd) {
    checksum_stream checksum;
    std::array<unsigned char, std::size_t{64} << 10> block{};
    off_t offset = 0;
    for (;;) {
        const ssize_t got = ::pread(fd, block.data(), block.size(), offset);
        if (got < 0) {
            // Interrupted before reading anything: the same offset is tried again.
            if (errno == EINTR) {
                continue;
            }
            return std::nullopt;
        }
        if (got == 0) {
            return checksum.digest();
        }
        checksum.update(block.data(), static_cast<std::size_t>(got));
        // Advances by what was read, so short reads leave no gap: 100000 bytes may come as 65536,
        // then 34464, then 0.
        offset += got;
    }
}

std::string checksum_text(std::uint64_t checksum) {
    // Sixteen digits and snprintf's terminating zero, which the returned string leaves out; 255
    // gives 00000000000000ff.
    std::array<char, 17> digits{};
    (void)std::snprintf(digits.data(), digits.size(), "%016" PRIx64, checksum);
    return {digits.data(), 16};
}

}  // namespace dorvex
