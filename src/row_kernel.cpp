#include "row_kernel.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

#include "byte_order.hpp"

namespace dorvex {
namespace {

// Pixels whose sums are kept in 32-bit lanes before they are carried into
// the 64-bit total: each lane then adds at most 65536 values of at most
// 65535 (far fewer, in fact), which stays below 2^32.
constexpr std::size_t block_pixels = 65536;

// Vectors of the compiler's portable vector types. AVX2 takes sixteen
// pixels at a time, and reverses the 32 bytes of a vector (which exchanges
// every byte pair and turns the pixel order round at once) or exchanges
// the pairs with one byte shuffle. The portable path takes eight, which a
// plain x86-64 holds in one register, exchanges the pairs with shifts and
// reverses the order with a shuffle of 16-bit lanes; other processors get
// what their vector unit does with it.
struct avx2_vectors {
    static constexpr std::size_t lanes = 16;
    using pixels = std::uint16_t __attribute__((vector_size(2 * lanes)));
    using sums = std::uint32_t __attribute__((vector_size(2 * lanes)));
    using bytes = unsigned char __attribute__((vector_size(2 * lanes)));

    // Vectors by reference: a 32-byte vector passed by value would not
    // have one calling convention with and without AVX.
    template <bool reverse>
    [[gnu::always_inline]] static void exchange(const pixels& loaded, pixels& exchanged) noexcept {
        const auto all = reinterpret_cast<bytes>(loaded);
        if constexpr (reverse) {
            exchanged = reinterpret_cast<pixels>(__builtin_shufflevector(all, all, 31, 30, 29, 28, 27, 26, 25, 24, 23,
                                                                         22, 21, 20, 19, 18, 17, 16, 15, 14, 13, 12, 11,
                                                                         10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0));
        } else {
            exchanged = reinterpret_cast<pixels>(__builtin_shufflevector(all, all, 1, 0, 3, 2, 5, 4, 7, 6, 9, 8, 11, 10,
                                                                         13, 12, 15, 14, 17, 16, 19, 18, 21, 20, 23, 22,
                                                                         25, 24, 27, 26, 29, 28, 31, 30));
        }
    }
};

struct portable_vectors {
    static constexpr std::size_t lanes = 8;
    using pixels = std::uint16_t __attribute__((vector_size(2 * lanes)));
    using sums = std::uint32_t __attribute__((vector_size(2 * lanes)));

    template <bool reverse>
    [[gnu::always_inline]] static void exchange(const pixels& loaded, pixels& exchanged) noexcept {
        if constexpr (reverse) {
            const pixels turned = __builtin_shufflevector(loaded, loaded, 7, 6, 5, 4, 3, 2, 1, 0);
            exchanged = (turned >> 8) | (turned << 8);
        } else {
            exchanged = (loaded >> 8) | (loaded << 8);
        }
    }
};

// One block of `count` pixels. Reversed, output pixel p is stored pixel
// count - 1 - p. The statistics do not depend on the pixel order, so they
// are gathered from the pixels as loaded.
template <typename vectors, bool reverse>
[[gnu::always_inline]] inline void convert_block(const unsigned char* __restrict stored,
                                                 unsigned char* __restrict output, std::size_t count,
                                                 row_summary& summary) noexcept {
    using pixels = typename vectors::pixels;
    using sums = typename vectors::sums;
    constexpr std::size_t lanes = vectors::lanes;
    pixels low_lanes = ~pixels{};
    pixels high_lanes = pixels{};
    sums sum_lanes = sums{};
    const std::size_t vector_end = count - count % lanes;
#pragma GCC unroll 4
    for (std::size_t p = 0; p < vector_end; p += lanes) {
        pixels loaded;
        std::memcpy(&loaded, stored + 2 * (reverse ? count - lanes - p : p), sizeof loaded);
        pixels exchanged;
        vectors::template exchange<reverse>(loaded, exchanged);
        std::memcpy(output + 2 * p, &exchanged, sizeof exchanged);
        pixels value = loaded;
        if constexpr (std::endian::native != std::endian::little) {
            value = (loaded >> 8) | (loaded << 8);
        }
        low_lanes = value < low_lanes ? value : low_lanes;
        high_lanes = value > high_lanes ? value : high_lanes;
        // Both 16-bit halves of each 32-bit lane, added in 32 bits.
        const auto pairs = reinterpret_cast<sums>(value);
        sum_lanes += (pairs & 0xFFFFU) + (pairs >> 16);
    }

    std::uint32_t low = 65535;
    std::uint32_t high = 0;
    std::uint32_t sum = 0;
    for (std::size_t k = 0; k < lanes; ++k) {
        low = std::min<std::uint32_t>(low, low_lanes[k]);
        high = std::max<std::uint32_t>(high, high_lanes[k]);
    }
    for (std::size_t k = 0; k < lanes / 2; ++k) {
        summary.total += sum_lanes[k];
    }
    // The last count % lanes pixels one at a time.
    for (std::size_t p = vector_end; p < count; ++p) {
        const std::size_t source = reverse ? count - 1 - p : p;
        std::uint16_t loaded = 0;
        std::memcpy(&loaded, stored + 2 * source, 2);
        const std::uint16_t exchanged = exchange_bytes(loaded);
        std::memcpy(output + 2 * p, &exchanged, 2);
        const std::uint32_t value = little_endian_value(loaded);
        low = std::min(low, value);
        high = std::max(high, value);
        sum += value;
    }
    summary.min_value = std::min(summary.min_value, low);
    summary.max_value = std::max(summary.max_value, high);
    summary.total += sum;
}

template <typename vectors>
[[gnu::always_inline]] inline row_summary convert_row(const unsigned char* stored, unsigned char* output,
                                                      std::size_t nx, bool reverse) noexcept {
    row_summary summary;
    for (std::size_t begin = 0; begin < nx; begin += block_pixels) {
        const std::size_t count = std::min(block_pixels, nx - begin);
        if (reverse) {
            // Output pixels begin.. come from the stored pixels that end
            // `begin` pixels before the end of the row.
            convert_block<vectors, true>(stored + 2 * (nx - begin - count), output + 2 * begin, count, summary);
        } else {
            convert_block<vectors, false>(stored + 2 * begin, output + 2 * begin, count, summary);
        }
    }
    return summary;
}

using row_converter = row_summary (*)(const unsigned char*, unsigned char*, std::size_t, bool) noexcept;

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
// The same loop compiled for 256-bit vectors; chosen at run time, so the
// program still runs on any x86-64 processor.
[[gnu::target("avx2")]] row_summary convert_row_avx2(const unsigned char* stored, unsigned char* output, std::size_t nx,
                                                     bool reverse) noexcept {
    return convert_row<avx2_vectors>(stored, output, nx, reverse);
}

row_converter choose_converter() noexcept {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0 ? convert_row_avx2 : convert_row_pixels_portable;
}
#else
row_converter choose_converter() noexcept {
    return convert_row_pixels_portable;
}
#endif

}  // namespace

row_summary convert_row_pixels_portable(const unsigned char* stored, unsigned char* output, std::size_t nx,
                                        bool reverse) noexcept {
    return convert_row<portable_vectors>(stored, output, nx, reverse);
}

row_summary convert_row_pixels(const unsigned char* stored, unsigned char* output, std::size_t nx,
                               bool reverse) noexcept {
    static const row_converter converter = choose_converter();
    return converter(stored, output, nx, reverse);
}

row_summary convert_row_pixels_reference(const unsigned char* stored, unsigned char* output, std::size_t nx,
                                         bool reverse) noexcept {
    row_summary summary;
    for (std::size_t p = 0; p < nx; ++p) {
        const std::size_t source = reverse ? nx - 1 - p : p;
        const std::uint32_t value = std::uint32_t{stored[2 * source]} | (std::uint32_t{stored[2 * source + 1]} << 8U);
        output[2 * p] = stored[2 * source + 1];
        output[2 * p + 1] = stored[2 * source];
        summary.min_value = std::min(summary.min_value, value);
        summary.max_value = std::max(summary.max_value, value);
        summary.total += value;
    }
    return summary;
}

}  // namespace dorvex
