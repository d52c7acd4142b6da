// The only place where bytes are put into or taken out of buffers in a
// given order. Built from shifts, so right on any host.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

namespace dorvex {

// How a file stores its multi-byte values.
enum class byte_order { big_endian, little_endian };

// The byte order this host keeps values in memory.
inline constexpr byte_order native_byte_order =
    std::endian::native == std::endian::little ? byte_order::little_endian : byte_order::big_endian;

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

inline std::uint32_t get_le16(const unsigned char* buffer, std::size_t offset) noexcept {
    return std::uint32_t{buffer[offset]} | (std::uint32_t{buffer[offset + 1]} << 8U);
}

// A 32-bit word in the given byte order.
inline void put32(unsigned char* buffer, std::size_t offset, std::uint32_t value, byte_order order) noexcept {
    if (order == byte_order::big_endian) {
        put_be32(buffer, offset, value);
    } else {
        put_le32(buffer, offset, value);
    }
}

inline std::uint32_t get_le32(const unsigned char* buffer, std::size_t offset) noexcept {
    return std::uint32_t{buffer[offset]} | (std::uint32_t{buffer[offset + 1]} << 8U) |
           (std::uint32_t{buffer[offset + 2]} << 16U) | (std::uint32_t{buffer[offset + 3]} << 24U);
}

inline std::uint32_t get32(const unsigned char* buffer, std::size_t offset, byte_order order) noexcept {
    return order == byte_order::big_endian ? get_be32(buffer, offset) : get_le32(buffer, offset);
}

inline std::uint32_t get16(const unsigned char* buffer, std::size_t offset, byte_order order) noexcept {
    return order == byte_order::big_endian ? get_be16(buffer, offset) : get_le16(buffer, offset);
}

}  // namespace dorvex
