// The only place where bytes are put into or taken out of buffers in a
// given order. Built from shifts, so right on any host.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

namespace dorvex {

inline void put_be32(unsigned char* buffer, std::size_t offset, std::uint32_t value) noexcept {
    buffer[offset] = static_cast<unsigned char>(value >> 24U);
    buffer[offset + 1] = static_cast<unsigned char>(value >> 16U);
    buffer[offset + 2] = static_cast<unsigned char>(value >> 8U);
    buffer[offset + 3] = static_cast<unsigned char>(value);
}

inline void put_be32(unsigned char* buffer, std::size_t offset, std::int32_t value) noexcept {
    put_be32(buffer, offset, static_cast<std::uint32_t>(value));
}

inline void put_be32(unsigned char* buffer, std::size_t offset, float value) noexcept {
    put_be32(buffer, offset, std::bit_cast<std::uint32_t>(value));
}

inline std::uint32_t get_be32(const unsigned char* buffer, std::size_t offset) noexcept {
    return (std::uint32_t{buffer[offset]} << 24U) | (std::uint32_t{buffer[offset + 1]} << 16U) |
           (std::uint32_t{buffer[offset + 2]} << 8U) | std::uint32_t{buffer[offset + 3]};
}

inline void put_le32(unsigned char* buffer, std::size_t offset, std::uint32_t value) noexcept {
    buffer[offset] = static_cast<unsigned char>(value);
    buffer[offset + 1] = static_cast<unsigned char>(value >> 8U);
    buffer[offset + 2] = static_cast<unsigned char>(value >> 16U);
    buffer[offset + 3] = static_cast<unsigned char>(value >> 24U);
}

inline void put_le32(unsigned char* buffer, std::size_t offset, std::int32_t value) noexcept {
    put_le32(buffer, offset, static_cast<std::uint32_t>(value));
}

inline void put_le32(unsigned char* buffer, std::size_t offset, float value) noexcept {
    put_le32(buffer, offset, std::bit_cast<std::uint32_t>(value));
}

inline void put_le16(unsigned char* buffer, std::size_t offset, std::uint32_t value) noexcept {
    buffer[offset] = static_cast<unsigned char>(value);
    buffer[offset + 1] = static_cast<unsigned char>(value >> 8U);
}

// A 16-bit word with its two bytes exchanged: a pixel loaded from one byte
// order and stored in the other.
constexpr std::uint16_t exchange_bytes(std::uint16_t word) noexcept {
    return static_cast<std::uint16_t>((word >> 8U) | (word << 8U));
}

// The value of a pixel stored least significant byte first, from the word
// that a plain 16-bit load of its two bytes gives on this host.
constexpr std::uint16_t little_endian_value(std::uint16_t loaded) noexcept {
    return std::endian::native == std::endian::little ? loaded : exchange_bytes(loaded);
}

// A 16-bit pixel stored most significant byte first (MRC data area).
inline std::uint32_t get_be16(const unsigned char* buffer, std::size_t offset) noexcept {
    return (std::uint32_t{buffer[offset]} << 8U) | std::uint32_t{buffer[offset + 1]};
}

// Rewrites `count` 16-bit pixels stored most significant byte first as
// least significant byte first, in place.
inline void be16_to_le16(unsigned char* pixels, std::size_t count) noexcept {
    for (std::size_t p = 0; p < 2 * count; p += 2) {
        put_le16(pixels, p, get_be16(pixels, p));
    }
}

}  // namespace dorvex
