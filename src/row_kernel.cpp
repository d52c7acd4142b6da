#include "row_kernel.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

#include "byte_order.hpp"

namespace dorvex {
namespace {

// Vector steps whose sums are kept in 32-bit lanes before they are carried
// into the 64-bit total: a step adds at most four values to a lane, so a
// lane holds at most 4 * 2048 values of at most 65535, well below 2^32.
constexpr std::size_t block_steps = 2048;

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

// Gathers the statistics of a vector of pixels as loaded: the statistics
// do not depend on the pixel order.
template <typename vectors>
struct lane_statistics {
    typename vectors::pixels low = ~typename vectors::pixels{};
    typename vectors::pixels high = typename vectors::pixels{};
    typename vectors::sums sum = typename vectors::sums{};

    [[gnu::always_inline]] void add(const typename vectors::pixels& loaded) noexcept {
        typename vectors::pixels value = loaded;
        if constexpr (std::endian::native != std::endian::little) {
            value = (loaded >> 8) | (loaded << 8);
        }
        low = value < low ? value : low;
        high = value > high ? value : high;
        // Both 16-bit halves of each 32-bit lane, added in 32 bits.
        const auto pairs = reinterpret_cast<typename vectors::sums>(value);
        sum += (pairs & 0xFFFFU) + (pairs >> 16);
    }

    // Moves the lane sums into the 64-bit total.
    [[gnu::always_inline]] void carry(row_summary& summary) noexcept {
        for (std::size_t k = 0; k < vectors::lanes / 2; ++k) {
            summary.total += sum[k];
        }
        sum = typename vectors::sums{};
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
[[gnu::always_inline]] inline std::uint16_t load_pixel(const unsigned char* row, std::size_t p,
                                                       row_summary& summary) noexcept {
    std::uint16_t loaded = 0;
    std::memcpy(&loaded, row + 2 * p, 2);
    const std::uint32_t value = little_endian_value(loaded);
    summary.min_value = std::min(summary.min_value, value);
    summary.max_value = std::max(summary.max_value, value);
    summary.total += value;
    return exchange_bytes(loaded);
}

[[gnu::always_inline]] inline void store_pixel(unsigned char* row, std::size_t p, std::uint16_t exchanged) noexcept {
    std::memcpy(row + 2 * p, &exchanged, 2);
}

// Converts a row in place, so that the row read is the row written and
// only one row's worth of memory passes through the caches. In order, each
// vector is converted where it lies. Reversed, a vector from the front and
// one from the back change places, each turned round; the pixels left in
// the middle change places one pair at a time.
template <typename vectors, bool reverse>
[[gnu::always_inline]] inline row_summary convert_in_place(unsigned char* row, std::size_t nx) noexcept {
    using pixels = typename vectors::pixels;
    constexpr std::size_t lanes = vectors::lanes;
    constexpr std::size_t step_pixels = reverse ? 2 * lanes : lanes;
    row_summary summary;
    lane_statistics<vectors> statistics;
    const std::size_t steps = nx / step_pixels;
    for (std::size_t first = 0; first < steps; first += block_steps) {
        const std::size_t last = std::min(steps, first + block_steps);
#pragma GCC unroll 4
        for (std::size_t step = first; step < last; ++step) {
            const std::size_t front = step * lanes;
            pixels front_loaded;
            std::memcpy(&front_loaded, row + 2 * front, sizeof front_loaded);
            statistics.add(front_loaded);
            if constexpr (reverse) {
                const std::size_t back = nx - lanes - front;
                pixels back_loaded;
                std::memcpy(&back_loaded, row + 2 * back, sizeof back_loaded);
                statistics.add(back_loaded);
                pixels exchanged;
                vectors::template exchange<true>(back_loaded, exchanged);
                std::memcpy(row + 2 * front, &exchanged, sizeof exchanged);
                vectors::template exchange<true>(front_loaded, exchanged);
                std::memcpy(row + 2 * back, &exchanged, sizeof exchanged);
            } else {
                pixels exchanged;
                vectors::template exchange<false>(front_loaded, exchanged);
                std::memcpy(row + 2 * front, &exchanged, sizeof exchanged);
            }
        }
        statistics.carry(summary);
    }
    statistics.finish(summary);

    std::size_t front = steps * lanes;
    if constexpr (reverse) {
        std::size_t back = nx - front;  // one past the last pixel left
        for (; front + 1 < back; ++front, --back) {
            const std::uint16_t front_exchanged = load_pixel(row, front, summary);
            const std::uint16_t back_exchanged = load_pixel(row, back - 1, summary);
            store_pixel(row, front, back_exchanged);
            store_pixel(row, back - 1, front_exchanged);
        }
        if (front + 1 == back) {
            store_pixel(row, front, load_pixel(row, front, summary));
        }
    } else {
        for (; front < nx; ++front) {
            store_pixel(row, front, load_pixel(row, front, summary));
        }
    }
    return summary;
}

template <typename vectors>
[[gnu::always_inline]] inline row_summary convert_row(unsigned char* row, std::size_t nx, bool reverse) noexcept {
    return reverse ? convert_in_place<vectors, true>(row, nx) : convert_in_place<vectors, false>(row, nx);
}

using row_converter = row_summary (*)(unsigned char*, std::size_t, bool) noexcept;

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
// The same loop compiled for 256-bit vectors; chosen at run time, so the
// program still runs on any x86-64 processor.
[[gnu::target("avx2")]] row_summary convert_row_avx2(unsigned char* row, std::size_t nx, bool reverse) noexcept {
    return convert_row<avx2_vectors>(row, nx, reverse);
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

row_summary convert_row_pixels_portable(unsigned char* row, std::size_t nx, bool reverse) noexcept {
    return convert_row<portable_vectors>(row, nx, reverse);
}

row_summary convert_row_pixels(unsigned char* row, std::size_t nx, bool reverse) noexcept {
    static const row_converter converter = choose_converter();
    return converter(row, nx, reverse);
}

}  // namespace dorvex
