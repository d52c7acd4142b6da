#include "row_kernel.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

#include "byte_order.hpp"

namespace dorvex {
namespace {

// Vector steps whose sums are kept in 32-bit lanes before they are carried
// into the 64-bit total: a step adds at most four values to a lane, so a
// lane holds at most 4 * 2048 values of at most 65535, well below 2^32 (and
// a 64-bit lane of squares at most 4 * 2048 squares below 2^32).
constexpr std::size_t block_steps = 2048;

struct avx2_vectors {
    static constexpr std::size_t lanes = 16;
    using pixels = std::uint16_t __attribute__((vector_size(2 * lanes)));
    using sums = std::uint32_t __attribute__((vector_size(2 * lanes)));
    using bytes = unsigned char __attribute__((vector_size(2 * lanes)));
    using wide_sums = std::uint64_t __attribute__((vector_size(2 * lanes)));

    // Vectors by reference: a 32-byte vector passed by value would not
    // have one calling convention with and without AVX.
    template <bool reverse, bool exchange>
    [[gnu::always_inline]] static void convert(const pixels& loaded, pixels& converted) noexcept {
        const auto all = reinterpret_cast<bytes>(loaded);
        if constexpr (reverse && exchange) {
            converted = reinterpret_cast<pixels>(__builtin_shufflevector(all, all, 31, 30, 29, 28, 27, 26, 25, 24, 23,
                                                                         22, 21, 20, 19, 18, 17, 16, 15, 14, 13, 12, 11,
                                                                         10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0));
        } else if constexpr (reverse) {
            converted = __builtin_shufflevector(loaded, loaded, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
        } else if constexpr (exchange) {
            converted = reinterpret_cast<pixels>(__builtin_shufflevector(all, all, 1, 0, 3, 2, 5, 4, 7, 6, 9, 8, 11, 10,
                                                                         13, 12, 15, 14, 17, 16, 19, 18, 21, 20, 23, 22,
                                                                         25, 24, 27, 26, 29, 28, 31, 30));
        } else {
            converted = loaded;
        }
    }
};

struct portable_vectors {
    static constexpr std::size_t lanes = 8;
    using pixels = std::uint16_t __attribute__((vector_size(2 * lanes)));
    using sums = std::uint32_t __attribute__((vector_size(2 * lanes)));
    using wide_sums = std::uint64_t __attribute__((vector_size(2 * lanes)));

    template <bool reverse, bool exchange>
    [[gnu::always_inline]] static void convert(const pixels& loaded, pixels& converted) noexcept {
        pixels turned = loaded;
        if constexpr (reverse) {
            turned = __builtin_shufflevector(loaded, loaded, 7, 6, 5, 4, 3, 2, 1, 0);
        }
        if constexpr (exchange) {
            converted = (turned >> 8) | (turned << 8);
        } else {
            converted = turned;
        }
    }
};

// Gathers the statistics of a vector of pixels as loaded (least
// significant byte first), after the inversion mask: the statistics do not
// depend on the pixel order.
template <typename vectors, bool squares>
struct lane_statistics {
    using pixels = typename vectors::pixels;
    using sums = typename vectors::sums;
    using wide_sums = typename vectors::wide_sums;

    pixels low = ~pixels{};
    pixels high = pixels{};
    sums sum = sums{};
    wide_sums square_sum = wide_sums{};

    [[gnu::always_inline]] void add(const pixels& loaded, const pixels& mask) noexcept {
        pixels value = loaded;
        if constexpr (std::endian::native != std::endian::little) {
            value = (loaded >> 8) | (loaded << 8);
        }
        value ^= mask;
        low = value < low ? value : low;
        high = value > high ? value : high;
        // Both 16-bit halves of each 32-bit lane, added in 32 bits.
        const auto pairs = reinterpret_cast<sums>(value);
        sum += (pairs & 0xFFFFU) + (pairs >> 16);
        if constexpr (squares) {
            // A square of a 16-bit value fits 32 bits: the squares of each
            // lane's two halves, each then split into two 64-bit lanes.
            const sums first = pairs & 0xFFFFU;
            const sums second = pairs >> 16;
            const auto low_squares = reinterpret_cast<wide_sums>(first * first);
            const auto high_squares = reinterpret_cast<wide_sums>(second * second);
            square_sum +=
                (low_squares & 0xFFFFFFFFU) + (low_squares >> 32) + (high_squares & 0xFFFFFFFFU) + (high_squares >> 32);
        }
    }

    // Moves the lane sums into the row's totals.
    [[gnu::always_inline]] void carry(row_summary& summary) noexcept {
        for (std::size_t k = 0; k < vectors::lanes / 2; ++k) {
            summary.total += sum[k];
        }
        sum = sums{};
        if constexpr (squares) {
            for (std::size_t k = 0; k < vectors::lanes / 4; ++k) {
                summary.square_total += square_sum[k];
            }
            square_sum = wide_sums{};
        }
    }

    [[gnu::always_inline]] void finish(row_summary& summary) noexcept {
        carry(summary);
        for (std::size_t k = 0; k < vectors::lanes; ++k) {
            summary.min_value = std::min<std::uint32_t>(summary.min_value, low[k]);
            summary.max_value = std::max<std::uint32_t>(summary.max_value, high[k]);
        }
    }
};

// One pixel, loaded and stored one at a time, for what the vectors leave.
template <bool exchange, bool squares>
[[gnu::always_inline]] inline std::uint16_t load_pixel(const unsigned char* row, std::size_t p, std::uint16_t mask,
                                                       row_summary& summary) noexcept {
    std::uint16_t loaded = 0;
    std::memcpy(&loaded, row + 2 * p, 2);
    const std::uint32_t value = little_endian_value(loaded) ^ mask;
    summary.min_value = std::min(summary.min_value, value);
    summary.max_value = std::max(summary.max_value, value);
    summary.total += value;
    if constexpr (squares) {
        const std::uint64_t square = std::uint64_t{value} * value;
        summary.square_total += square;
    }
    // The mask is the same in both bytes, so it can go before or after the
    // exchange.
    return static_cast<std::uint16_t>((exchange ? exchange_bytes(loaded) : loaded) ^ mask);
}

[[gnu::always_inline]] inline void store_pixel(unsigned char* row, std::size_t p, std::uint16_t converted) noexcept {
    std::memcpy(row + 2 * p, &converted, 2);
}

// Converts a row where it was read, so that the row read is the row written and
// only one row's worth of memory passes through the caches. In order, each
// vector is converted where it lies. Reversed, a vector from the front and
// one from the back change places, each turned round; the pixels left in
// the middle change places one pair at a time. `exchange`: the bytes of
// each pixel change places (the output wants them most significant first).
template <typename vectors, bool reverse, bool exchange, bool squares>
[[gnu::always_inline]] inline row_summary convert_where_read(unsigned char* row, std::size_t nx,
                                                             std::uint16_t mask) noexcept {
    using pixels = typename vectors::pixels;
    constexpr std::size_t lanes = vectors::lanes;
    constexpr std::size_t step_pixels = reverse ? 2 * lanes : lanes;
    const pixels masks = pixels{} + mask;
    row_summary summary;
    lane_statistics<vectors, squares> statistics;
    const std::size_t steps = nx / step_pixels;
    for (std::size_t first = 0; first < steps; first += block_steps) {
        const std::size_t last = std::min(steps, first + block_steps);
#pragma GCC unroll 4
        for (std::size_t step = first; step < last; ++step) {
            const std::size_t front = step * lanes;
            pixels front_loaded;
            std::memcpy(&front_loaded, row + 2 * front, sizeof front_loaded);
            statistics.add(front_loaded, masks);
            if constexpr (reverse) {
                const std::size_t back = nx - lanes - front;
                pixels back_loaded;
                std::memcpy(&back_loaded, row + 2 * back, sizeof back_loaded);
                statistics.add(back_loaded, masks);
                pixels converted;
                vectors::template convert<true, exchange>(back_loaded, converted);
                converted ^= masks;
                std::memcpy(row + 2 * front, &converted, sizeof converted);
                vectors::template convert<true, exchange>(front_loaded, converted);
                converted ^= masks;
                std::memcpy(row + 2 * back, &converted, sizeof converted);
            } else {
                pixels converted;
                vectors::template convert<false, exchange>(front_loaded, converted);
                converted ^= masks;
                std::memcpy(row + 2 * front, &converted, sizeof converted);
            }
        }
        statistics.carry(summary);
    }
    statistics.finish(summary);

    std::size_t front = steps * lanes;
    if constexpr (reverse) {
        std::size_t back = nx - front;  // one past the last pixel left
        for (; front + 1 < back; ++front, --back) {
            const std::uint16_t front_converted = load_pixel<exchange, squares>(row, front, mask, summary);
            const std::uint16_t back_converted = load_pixel<exchange, squares>(row, back - 1, mask, summary);
            store_pixel(row, front, back_converted);
            store_pixel(row, back - 1, front_converted);
        }
        if (front + 1 == back) {
            store_pixel(row, front, load_pixel<exchange, squares>(row, front, mask, summary));
        }
    } else {
        for (; front < nx; ++front) {
            store_pixel(row, front, load_pixel<exchange, squares>(row, front, mask, summary));
        }
    }
    return summary;
}

template <typename vectors, bool reverse, bool exchange>
[[gnu::always_inline]] inline row_summary convert_ordered(unsigned char* row, std::size_t nx, std::uint16_t mask,
                                                          bool squares) noexcept {
    return squares ? convert_where_read<vectors, reverse, exchange, true>(row, nx, mask)
                   : convert_where_read<vectors, reverse, exchange, false>(row, nx, mask);
}

template <typename vectors>
[[gnu::always_inline]] inline row_summary convert_row(unsigned char* row, std::size_t nx,
                                                      const pixel_transform& transform) noexcept {
    // The image file stores pixels least significant byte first.
    const bool exchange = transform.target != byte_order::little_endian;
    const std::uint16_t mask = transform.invert ? 0xFFFFU : 0U;
    if (transform.reverse) {
        return exchange ? convert_ordered<vectors, true, true>(row, nx, mask, transform.squares)
                        : convert_ordered<vectors, true, false>(row, nx, mask, transform.squares);
    }
    return exchange ? convert_ordered<vectors, false, true>(row, nx, mask, transform.squares)
                    : convert_ordered<vectors, false, false>(row, nx, mask, transform.squares);
}

using row_converter = row_summary (*)(unsigned char*, std::size_t, const pixel_transform&) noexcept;

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
// The same loop compiled for 256-bit vectors; chosen at run time, so the
// program still runs on any x86-64 processor.
[[gnu::target("avx2")]] row_summary convert_row_avx2(unsigned char* row, std::size_t nx,
                                                     const pixel_transform& transform) noexcept {
    return convert_row<avx2_vectors>(row, nx, transform);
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

row_summary convert_row_pixels_portable(unsigned char* row, std::size_t nx, const pixel_transform& transform) noexcept {
    return convert_row<portable_vectors>(row, nx, transform);
}

row_summary convert_row_pixels(unsigned char* row, std::size_t nx, const pixel_transform& transform) noexcept {
    static const row_converter converter = choose_converter();
    return converter(row, nx, transform);
}

}  // namespace dorvex
