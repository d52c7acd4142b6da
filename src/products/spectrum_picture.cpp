#include "spectrum_picture.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <utility>

namespace dorvex {
namespace {

// Percentiles of the stretch, and the radius of the centre it leaves out.
constexpr std::size_t low_percentile = 1;
constexpr std::size_t high_percentile = 99;
constexpr std::int32_t centre_fraction = 32;  // radius T / 32

}  // namespace

std::size_t half_spectrum_index(std::int32_t x, std::int32_t y, std::int32_t side) noexcept {
    // (x - T/2) and (y - T/2) modulo T, without a division per pixel.
    const std::int32_t half = side / 2;
    std::int32_t u = x >= half ? x - half : x + half;
    std::int32_t v = y >= half ? y - half : y + half;
    if (u > half) {
        u = side - u;
        v = v == 0 ? 0 : side - v;
    }
    return static_cast<std::size_t>(v) * static_cast<std::size_t>(half + 1) + static_cast<std::size_t>(u);
}

namespace {

// The first u of half-spectrum row v at least T/32 cycles from the zero
// frequency (T/2 + 1 when none is): the distance grows with u, so the
// stretch takes u to T/2 of the row. The distances as the picture has them:
// the row shows the frequency v, or v - T past T/2 (v = T/2 at -T/2),
// squared in double precision and compared with (T/32)^2.
std::int32_t first_outside_centre(std::int32_t v, std::int32_t side) noexcept {
    const std::int32_t half = side / 2;
    const double across = v < half ? v : v - side;
    const double radius = static_cast<double>(side) / centre_fraction;
    std::int32_t u = 0;
    while (u <= half && static_cast<double>(u) * u + across * across < radius * radius) {
        ++u;
    }
    return u;
}

// L = ln(power) of each frequency of the half spectrum, and the values the
// stretch is taken from, each as often as the picture shows its frequency:
// one with 0 < u < T/2 is shown twice, at (u, v) and at its mirror (-u,
// -v), which is as far from the zero frequency; u = 0 and u = T/2 once (see
// half_spectrum_index). So the picture's list is `once` and `twice` twice,
// without building it. No NaN anywhere: power 0 (or NaN) is minus
// infinity, which the stretch leaves out.
struct log_spectrum {
    std::pmr::vector<double> logs;  // T rows of T/2 + 1, as the half spectrum
    std::pmr::vector<double> once;
    std::pmr::vector<double> twice;
    double lowest = std::numeric_limits<double>::infinity();  // of once and twice
    double highest = -std::numeric_limits<double>::infinity();

    [[nodiscard]] std::size_t stretch_size() const noexcept { return once.size() + 2 * twice.size(); }
};

// In one pass: the logarithm, a library call, hides the rest.
// `half_power` becomes the logarithms (each value is read before its
// logarithm takes its place).
log_spectrum take_logarithms(std::pmr::vector<double> half_power, std::int32_t side,
                             std::pmr::memory_resource* memory) {
    constexpr double minus_infinity = -std::numeric_limits<double>::infinity();
    const std::int32_t half = side / 2;
    const std::size_t row_length = static_cast<std::size_t>(half) + 1;
    std::pmr::vector<double>& logs = half_power;
    // Written in place and cut to length at the end.
    std::pmr::vector<double> once(2 * static_cast<std::size_t>(side), memory);
    std::pmr::vector<double> twice(half_power.size(), memory);
    std::size_t once_count = 0;
    std::size_t twice_count = 0;
    double lowest = std::numeric_limits<double>::infinity();
    double highest = minus_infinity;
    for (std::int32_t v = 0; v < side; ++v) {
        const std::size_t start = static_cast<std::size_t>(v) * row_length;
        const std::int32_t first = first_outside_centre(v, side);
        for (std::int32_t u = 0; u <= half; ++u) {
            const double power = half_power[start + static_cast<std::size_t>(u)];
            const double value = power > 0.0 ? std::log(power) : minus_infinity;
            logs[start + static_cast<std::size_t>(u)] = value;
            if (u >= first && value > minus_infinity) {
                if (u == 0 || u == half) {
                    once[once_count++] = value;
                } else {
                    twice[twice_count++] = value;
                }
                lowest = std::min(lowest, value);
                highest = std::max(highest, value);
            }
        }
    }
    once.resize(once_count);
    twice.resize(twice_count);
    return {std::move(half_power), std::move(once), std::move(twice), lowest, highest};
}

// Buckets 0 to count - 1 over the values from lowest to highest, evenly,
// by a non-decreasing map of the value: a value in a bucket is then at most
// every value in the buckets after it, and the list sorted is each bucket's
// values in turn. Any non-decreasing map keeps the selection below exact
// (subtraction, multiplication by a positive scale and truncation all keep
// the order); an even one keeps the buckets small. Power +infinity (L
// +infinity) goes to the last bucket; a range that is not finite puts every
// value between its ends in bucket 0, slower but as exact.
class value_buckets {
public:
    static constexpr std::uint32_t count = 4096;

    value_buckets(double lowest, double highest) noexcept
        : lowest_(lowest),
          highest_(highest),
          scale_(highest > lowest && std::isfinite(highest - lowest) ? static_cast<double>(count) / (highest - lowest)
                                                                     : 0.0) {}

    [[nodiscard]] std::uint32_t operator()(double value) const noexcept {
        if (!(value > lowest_)) {
            return 0;
        }
        if (value >= highest_) {
            return count - 1;
        }
        // From 0 to count (at most a rounding above): 32 bits suffice,
        // one instruction where 64 unsigned ones take several.
        return std::min(static_cast<std::uint32_t>((value - lowest_) * scale_), count - 1);
    }

private:
    double lowest_;
    double highest_;
    double scale_;
};

// The values at two ranks (from 0, first <= second) of the picture's list
// (`once`, and `twice` twice): exactly the elements a sort of the list would
// put there. The values are counted by bucket, each rank's bucket found, and
// the rank selected among that bucket's values alone: for a spectrum, a few
// hundred instead of the whole picture.
std::array<double, 2> values_at_ranks(const log_spectrum& values, std::array<std::size_t, 2> ranks,
                                      std::pmr::memory_resource* memory) {
    const value_buckets bucket_of(values.lowest, values.highest);
    std::pmr::vector<std::uint32_t> counts(value_buckets::count, memory);  // at most 2 T^2 values
    for (const double value : values.once) {
        ++counts[bucket_of(value)];
    }
    for (const double value : values.twice) {
        counts[bucket_of(value)] += 2;
    }
    // Each rank's bucket, and its rank within it.
    std::array<std::size_t, 2> buckets{};
    std::array<std::size_t, 2> within{};
    std::size_t before = 0;  // the values in the buckets below
    std::size_t found = 0;
    for (std::size_t b = 0; b < value_buckets::count && found < 2; ++b) {
        while (found < 2 && ranks[found] < before + counts[b]) {
            buckets[found] = b;
            within[found] = ranks[found] - before;
            ++found;
        }
        before += counts[b];
    }
    // Their values, each as often as it is shown (the second list stays
    // empty when both ranks are in one bucket).
    std::array<std::pmr::vector<double>, 2> members{std::pmr::vector<double>(memory), std::pmr::vector<double>(memory)};
    members[0].reserve(counts[buckets[0]]);
    const bool one_bucket = buckets[0] == buckets[1];
    if (!one_bucket) {
        members[1].reserve(counts[buckets[1]]);
    }
    const auto gather = [&](double value, std::size_t times) {
        const std::size_t b = bucket_of(value);
        if (b == buckets[0]) {
            members[0].insert(members[0].end(), times, value);
        } else if (b == buckets[1]) {
            members[1].insert(members[1].end(), times, value);
        }
    };
    for (const double value : values.once) {
        gather(value, 1);
    }
    for (const double value : values.twice) {
        gather(value, 2);
    }
    std::array<double, 2> found_values{};
    for (std::size_t r = 0; r < 2; ++r) {
        std::pmr::vector<double>& list = members[one_bucket ? 0 : r];
        const auto at = list.begin() + static_cast<std::ptrdiff_t>(within[r]);
        std::nth_element(list.begin(), at, list.end());
        found_values[r] = *at;
    }
    return found_values;
}

// The picture from the level of each half-spectrum frequency, row by row:
// picture row y shows the frequency (y - T/2) along y, kept in row v = (y -
// T/2) mod T; its pixels x = T/2 to T - 1 are that row's u = 0 to T/2 - 1
// in turn, and pixel 0 its u = T/2 (the frequency -T/2); pixels 1 to T/2 - 1
// are the mirror, row (T - v) mod T from u = T/2 - 1 down to 1. The same
// places as half_spectrum_index, without computing one per pixel.
std::pmr::vector<unsigned char> place_levels(std::span<const unsigned char> levels, std::int32_t side,
                                             std::pmr::memory_resource* memory) {
    const auto whole = static_cast<std::size_t>(side);
    const std::size_t half = whole / 2;
    const std::size_t row_length = half + 1;
    std::pmr::vector<unsigned char> grey(whole * whole, memory);
    for (std::size_t y = 0; y < whole; ++y) {
        const std::size_t v = y >= half ? y - half : y + half;
        const std::size_t mirror = v == 0 ? 0 : whole - v;
        const unsigned char* const row = levels.data() + v * row_length;
        const unsigned char* const mirrored = levels.data() + mirror * row_length;
        unsigned char* const out = grey.data() + y * whole;
        out[0] = row[half];
        std::reverse_copy(mirrored + 1, mirrored + half, out + 1);
        std::copy(row, row + half, out + half);
    }
    return grey;
}

}  // namespace

std::pmr::vector<unsigned char> spectrum_grey_levels_in(std::pmr::vector<double> half_power, std::int32_t side,
                                                        std::pmr::memory_resource* memory) {
    const log_spectrum spectrum = take_logarithms(std::move(half_power), side, memory);
    const auto pixels = static_cast<std::size_t>(side) * static_cast<std::size_t>(side);
    if (spectrum.stretch_size() == 0) {
        return std::pmr::vector<unsigned char>(pixels, 128, memory);
    }
    // The 1st and the 99th percentile.
    const std::size_t last = spectrum.stretch_size() - 1;
    const auto [low, high] =
        values_at_ranks(spectrum, {low_percentile * last / 100, high_percentile * last / 100}, memory);
    if (!(high > low)) {
        return std::pmr::vector<unsigned char>(pixels, 128, memory);
    }
    // Each frequency's level once, then shown where it belongs.
    const double scale = 255.0 / (high - low);
    std::pmr::vector<unsigned char> levels(spectrum.logs.size(), memory);
    // round(t) = floor(t + 1/2), clipped to 0 and 255: clipped first, then
    // truncated, which is floor from 0 up; the same level for every t
    // (minus infinity, power 0, gives 0), in fewer instructions.
    for (std::size_t k = 0; k < levels.size(); ++k) {
        const double clipped = std::clamp((spectrum.logs[k] - low) * scale + 0.5, 0.0, 255.0);
        levels[k] = static_cast<unsigned char>(clipped);
    }
    return place_levels(levels, side, memory);
}

std::vector<unsigned char> spectrum_grey_levels(std::span<const double> half_power, std::int32_t side) {
    std::pmr::memory_resource* const memory = std::pmr::new_delete_resource();
    const std::pmr::vector<unsigned char> grey =
        spectrum_grey_levels_in(std::pmr::vector<double>(half_power.begin(), half_power.end(), memory), side, memory);
    return {grey.begin(), grey.end()};
}

}  // namespace dorvex
