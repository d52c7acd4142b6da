#include "fourier_power.hpp"

#include <fftw3.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory_resource>
#include <new>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "fatal_error.hpp"
#include "fft_plans.hpp"
#include "grey_png.hpp"
#include "messages.hpp"
#include "page_memory.hpp"

namespace dorvex {
namespace {

// Percentiles of the stretch, and the radius of the centre it leaves out.
constexpr std::size_t low_percentile = 1;
constexpr std::size_t high_percentile = 99;
constexpr std::int32_t centre_fraction = 32;  // radius T / 32

// A piece of `count` T from `memory`, aligned as FFTW's own arrays are (for
// its vector instructions, and alike in every lane, as the plan needs).
template <typename T>
std::span<T> take_array(std::pmr::memory_resource& memory, std::size_t count) {
    constexpr std::size_t fftw_alignment = 64;
    return {::new (memory.allocate(sizeof(T) * count, fftw_alignment)) T[count], count};
}

// The plans of a run, one per tile side, made the first time a side is
// needed and kept until the process ends: the plans shipped with the
// program as FFTW wisdom where it applies, else FFTW_ESTIMATE's, the same
// every run either way (see fft_plans.hpp for why and the figures). The
// arrays a plan is executed on are FFTW's own, so aligned alike.
r2c_plans& run_plans() {
    return run_r2c_plans();
}

}  // namespace

// What one thread transforms a tile in, aligned alike in every lane (the
// plan is made on lane 0's arrays and executed on either's).
struct fft_lane {
    std::span<std::byte> storage;        // the three arrays'
    std::span<float> tile;               // T x T, the tile less its mean
    std::span<fftwf_complex> transform;  // T x (T/2 + 1)
    std::span<float> power;              // T x (T/2 + 1), |F|^2
    double measure = 0.0;                // the sink's measure of the power

    static std::size_t bytes(std::size_t side) noexcept {
        const std::size_t half = side * (side / 2 + 1);
        constexpr std::size_t alignment_slack = std::size_t{3} * 64;
        return side * side * sizeof(float) + half * (sizeof(fftwf_complex) + sizeof(float)) + alignment_slack;
    }
    void allocate(std::size_t side, std::pmr::memory_resource& memory) {
        if (address_sanitized) {
            // Each array on its own, its bounds seen by the sanitizer.
            tile = take_array<float>(memory, side * side);
            transform = take_array<fftwf_complex>(memory, side * (side / 2 + 1));
            power = take_array<float>(memory, side * (side / 2 + 1));
            return;
        }
        storage = take_array<std::byte>(memory, bytes(side));
        std::pmr::monotonic_buffer_resource pieces(storage.data(), storage.size(), std::pmr::null_memory_resource());
        tile = take_array<float>(pieces, side * side);
        transform = take_array<fftwf_complex>(pieces, side * (side / 2 + 1));
        power = take_array<float>(pieces, side * (side / 2 + 1));
    }
};

// The spectrum's working arrays: both lanes and the sums, megabytes touched
// from the first tile on, share huge pages (page_memory.hpp); lane 1, last,
// is touched only with a worker.
struct power_spectrum::fft_buffers {
    explicit fft_buffers(std::size_t side) : arena(lanes_bytes(side) + 2 * sums_bytes(side) + alignment_slack) {}

    static std::size_t sums_bytes(std::size_t side) noexcept { return side * (side / 2 + 1) * sizeof(float); }
    static std::size_t lanes_bytes(std::size_t side) noexcept { return band_worker::lanes * fft_lane::bytes(side); }
    static constexpr std::size_t alignment_slack = 1024;  // 64 bytes for each of the arrays, and more

    page_arena arena;
    fft_lane lanes[band_worker::lanes];  // lane 1 only with a worker
    fftwf_plan plan = nullptr;
};

std::int32_t spectrum_tile_side(const output_geometry& geometry) noexcept {
    const std::int32_t shorter = std::min(geometry.nx, geometry.ny);
    if (shorter < spectrum_tile_min) {
        return 0;
    }
    return std::min(spectrum_tile_max, static_cast<std::int32_t>(std::bit_floor(static_cast<std::uint32_t>(shorter))));
}

namespace {

std::int32_t checked_tile_side(const output_geometry& geometry) {
    const std::int32_t side = spectrum_tile_side(geometry);
    if (side == 0) {
        throw std::invalid_argument("power_spectrum: no room for a tile");
    }
    return side;
}

}  // namespace

power_spectrum::power_spectrum(const output_geometry& geometry, band_threading threading)
    : tile_(checked_tile_side(geometry)),
      columns_(static_cast<std::size_t>(geometry.nx / tile_)),
      rows_(geometry.ny / tile_ * tile_),
      threading_(threading),
      fft_(std::make_unique<fft_buffers>(static_cast<std::size_t>(tile_))) {
    std::pmr::memory_resource& memory = *fft_->arena.resource();
    fft_lane& first = fft_->lanes[0];
    first.allocate(static_cast<std::size_t>(tile_), memory);
    // Zero, as the pages are, and written only by add_tile.
    const std::size_t frequencies = static_cast<std::size_t>(tile_) * static_cast<std::size_t>(tile_ / 2 + 1);
    power_sums_ = take_array<float>(memory, frequencies);
    power_errors_ = take_array<float>(memory, frequencies);
    std::fill(power_sums_.begin(), power_sums_.end(), 0.0F);
    std::fill(power_errors_.begin(), power_errors_.end(), 0.0F);
    fft_->plan = run_plans().plan(tile_, first.tile.data(), first.transform.data());
}

power_spectrum::~power_spectrum() = default;

void power_spectrum::set_tile_sink(tile_power_sink* sink) {
    sink_ = sink;
}

void power_spectrum::take_output_row(const output_row& output) {
    const std::int32_t row = output.index;
    if (row >= rows_) {
        return;
    }
    const std::size_t width = columns_ * static_cast<std::size_t>(tile_);
    if (row == 0) {
        // Whole values (divisor 1) are 16-bit; the exact box means of
        // binned reals are sums of up to bin * bin of them.
        unit_bytes_ = output.divisor == 1 ? 2 : 4;
        const std::size_t band_bytes = static_cast<std::size_t>(tile_) * width * unit_bytes_;
        band_work work;
        work.parts = columns_;
        work.compute = [this](std::span<const std::byte> band, std::size_t column, std::size_t lane) {
            if (unit_bytes_ == 2) {
                transform_tile(reinterpret_cast<const std::uint16_t*>(band.data()), column, lane);
            } else {
                transform_tile(reinterpret_cast<const std::uint32_t*>(band.data()), column, lane);
            }
        };
        work.take = [this](std::size_t lane) { add_tile(lane); };
        bands_ = std::make_unique<band_worker>(band_bytes, threading_, std::move(work));
        if (bands_->threaded()) {
            fft_->lanes[1].allocate(static_cast<std::size_t>(tile_), *fft_->arena.resource());
        }
    }
    const std::span<const std::uint32_t> units = output.units.first(width);
    std::byte* const line = bands_->filling().data() + static_cast<std::size_t>(row % tile_) * width * unit_bytes_;
    if (unit_bytes_ == 2) {
        auto* to = reinterpret_cast<std::uint16_t*>(line);
        for (std::size_t p = 0; p < width; ++p) {
            to[p] = static_cast<std::uint16_t>(units[p]);
        }
    } else {
        std::memcpy(line, units.data(), units.size_bytes());
    }
    if (row % tile_ == tile_ - 1) {
        bands_->hand_over();
        if (row == rows_ - 1) {
            // With no sink waiting for them, the last band's tiles are left
            // to the worker with the PNG, while the row thread finishes the
            // MRC file.
            if (!png_early_ || sink_ != nullptr) {
                bands_->finish();
            }
            if (png_early_) {
                bands_->finish_with([this] { png_ = png_bytes(); });
            }
        }
    }
}

std::array<std::span<std::byte>, 2> power_spectrum::idle_memory() noexcept {
    if (!bands_ || sink_ == nullptr) {
        return {};
    }
    return bands_->idle_bands();
}

void power_spectrum::wait_for_png() {
    if (bands_) {
        bands_->wait_last();
    }
}

namespace {

// Tile `column` of the band (rows of `width` values) into `tile`, less its
// mean, in one pass over the band and one over the tile (which the cache
// still holds). The sum is exact: whole numbers below 2^32, at most 2^18 of
// them, added in 64 bits (a row of 16-bit values in 32). Each value is exact
// as a single-precision real below 2^24, which every 16-bit value is; the
// mean, rounded once to single precision, is off by a constant over the
// tile, which moves only the zero frequency, and the spectrum sets that to
// 0. Every loop vectorises, and each value is computed alone, so the vector
// width changes no bit.
template <typename unit>
inline void gather_tile(const unit* band, std::size_t width, std::size_t side, std::size_t column, float* tile) {
    using row_sum_type = std::conditional_t<sizeof(unit) == 2, std::uint32_t, std::uint64_t>;
    const unit* const first = band + column * side;
    std::uint64_t sum = 0;
    for (std::size_t y = 0; y < side; ++y) {
        const unit* from = first + y * width;
        float* to = tile + y * side;
        row_sum_type row_sum = 0;
        for (std::size_t x = 0; x < side; ++x) {
            row_sum += from[x];
            to[x] = static_cast<float>(from[x]);
        }
        sum += row_sum;
    }
    const auto mean = static_cast<float>(static_cast<double>(sum) / static_cast<double>(side * side));
    for (std::size_t k = 0; k < side * side; ++k) {
        tile[k] -= mean;
    }
}

// |F|^2 of each frequency into `power`, element by element (no reordering,
// so it vectorises and every width gives the same bits).
inline void tile_power(const fftwf_complex* transform, std::size_t count, float* power) {
    for (std::size_t k = 0; k < count; ++k) {
        power[k] = transform[k][0] * transform[k][0] + transform[k][1] * transform[k][1];
    }
}

// `power` added to the sums with Kahan's compensation, element by element.
inline void add_power(const float* power, std::size_t count, float* sums, float* errors) {
    for (std::size_t k = 0; k < count; ++k) {
        const float term = power[k] - errors[k];
        const float total = sums[k] + term;
        errors[k] = (total - sums[k]) - term;
        sums[k] = total;
    }
}

// The same loops in AVX2's wider vectors where the processor has them (no
// FMA: a fused multiply-add would round differently).
[[gnu::target("avx2")]] void gather_tile_avx2(const std::uint16_t* band, std::size_t width, std::size_t side,
                                              std::size_t column, float* tile) {
    gather_tile(band, width, side, column, tile);
}
[[gnu::target("avx2")]] void gather_tile_avx2(const std::uint32_t* band, std::size_t width, std::size_t side,
                                              std::size_t column, float* tile) {
    gather_tile(band, width, side, column, tile);
}
[[gnu::target("avx2")]] void tile_power_avx2(const fftwf_complex* transform, std::size_t count, float* power) {
    tile_power(transform, count, power);
}
[[gnu::target("avx2")]] void add_power_avx2(const float* power, std::size_t count, float* sums, float* errors) {
    add_power(power, count, sums, errors);
}

const bool has_avx2 = __builtin_cpu_supports("avx2") != 0;

}  // namespace

template <typename unit>
void power_spectrum::transform_tile(const unit* band, std::size_t column, std::size_t lane) {
    const auto side = static_cast<std::size_t>(tile_);
    const std::size_t width = columns_ * side;
    fft_lane& buffers = fft_->lanes[lane];
    if (has_avx2) {
        gather_tile_avx2(band, width, side, column, buffers.tile.data());
    } else {
        gather_tile(band, width, side, column, buffers.tile.data());
    }
    fftwf_execute_dft_r2c(fft_->plan, buffers.tile.data(), buffers.transform.data());
    if (has_avx2) {
        tile_power_avx2(buffers.transform.data(), buffers.power.size(), buffers.power.data());
    } else {
        tile_power(buffers.transform.data(), buffers.power.size(), buffers.power.data());
    }
    if (sink_ != nullptr) {
        buffers.measure = sink_->measure_tile(buffers.power);
    }
}

void power_spectrum::add_tile(std::size_t lane) {
    const fft_lane& buffers = fft_->lanes[lane];
    const std::span<const float> power = buffers.power;
    if (has_avx2) {
        add_power_avx2(power.data(), power.size(), power_sums_.data(), power_errors_.data());
    } else {
        add_power(power.data(), power.size(), power_sums_.data(), power_errors_.data());
    }
    if (sink_ != nullptr) {
        sink_->take_tile_power(power, buffers.measure);
    }
    ++tiles_done_;
}

namespace {

// Where the frequency shown at PNG pixel (x, y) is kept in FFTW's half
// spectrum of a real image, T rows of T/2 + 1: u from 0 to T/2; the rest is
// the mirror, |F(u, v)| = |F(-u, -v)|.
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

}  // namespace

std::pmr::vector<double> power_spectrum::average_power(std::pmr::memory_resource* memory) const {
    const double tiles = tiles_done_ > 0 ? static_cast<double>(tiles_done_) : 1.0;
    std::pmr::vector<double> power(power_sums_.size(), memory);
    for (std::size_t k = 1; k < power.size(); ++k) {
        power[k] = (static_cast<double>(power_sums_[k]) - static_cast<double>(power_errors_[k])) / tiles;
    }
    return power;  // the zero frequency: 0
}

std::vector<double> power_spectrum::centred_power() const {
    const std::pmr::vector<double> half = average_power(std::pmr::new_delete_resource());
    const std::int32_t side = tile_;
    std::vector<double> power(static_cast<std::size_t>(side) * static_cast<std::size_t>(side));
    for (std::int32_t y = 0; y < side; ++y) {
        for (std::int32_t x = 0; x < side; ++x) {
            power[static_cast<std::size_t>(y) * static_cast<std::size_t>(side) + static_cast<std::size_t>(x)] =
                half[half_spectrum_index(x, y, side)];
        }
    }
    return power;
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

// spectrum_grey_levels, its arrays from `memory`.
std::pmr::vector<unsigned char> grey_levels_in(std::pmr::vector<double> half_power, std::int32_t side,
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

}  // namespace

std::vector<unsigned char> spectrum_grey_levels(std::span<const double> half_power, std::int32_t side) {
    std::pmr::memory_resource* const memory = std::pmr::new_delete_resource();
    const std::pmr::vector<unsigned char> grey =
        grey_levels_in(std::pmr::vector<double>(half_power.begin(), half_power.end(), memory), side, memory);
    return {grey.begin(), grey.end()};
}

std::vector<unsigned char> power_spectrum::grey_levels() const {
    std::pmr::memory_resource* const memory = std::pmr::new_delete_resource();
    const std::pmr::vector<unsigned char> grey = grey_levels_in(average_power(memory), tile_, memory);
    return {grey.begin(), grey.end()};
}

std::optional<std::string> power_spectrum::png_bytes() const {
    // Once every tile is taken, lane 0's arrays are free: the picture's
    // arrays are made in their pages, touched already, rather than in fresh
    // ones (thousands of page faults: milliseconds on the way to the PNG).
    // Beyond them, they come from the heap.
    const fft_lane& free_lane = fft_->lanes[0];
    page_arena scratch(free_lane.storage);
    const std::pmr::vector<unsigned char> grey =
        grey_levels_in(average_power(scratch.resource()), tile_, scratch.resource());
    const auto side = static_cast<std::size_t>(tile_);
    const auto rows = [&grey, side](std::int32_t y, unsigned char* out) {
        const auto first = grey.begin() + static_cast<std::ptrdiff_t>(static_cast<std::size_t>(y) * side);
        std::copy(first, first + static_cast<std::ptrdiff_t>(side), out);
    };
    char* bytes = nullptr;
    std::size_t size = 0;
    std::FILE* memory = ::open_memstream(&bytes, &size);
    if (memory == nullptr) {
        throw std::bad_alloc();
    }
    const bool encoded = write_grey_png(memory, tile_, tile_, rows, grey_picture::noisy);
    const bool closed = std::fclose(memory) == 0;
    const std::unique_ptr<char, decltype(&std::free)> owned(bytes, &std::free);
    if (!encoded || !closed) {
        return std::nullopt;
    }
    return std::string(bytes, size);
}

void power_spectrum::write_png(std::FILE* file) const {
    std::optional<std::string> made_now;
    const std::optional<std::string>& made = png_early_ ? png_ : (made_now = png_bytes());
    if (!made || std::fwrite(made->data(), 1, made->size(), file) != made->size() || std::fflush(file) != 0) {
        throw fatal_error(message_stream::standard_error, messages::write_failed("spectrum"));
    }
}

}  // namespace dorvex
