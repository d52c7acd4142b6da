#include "fourier_power.hpp"

#include <fftw3.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>
#include <type_traits>

#include "fatal_error.hpp"
#include "fft_plans.hpp"
#include "grey_png.hpp"
#include "messages.hpp"

namespace dorvex {
namespace {

// Percentiles of the stretch, and the radius of the centre it leaves out.
constexpr std::size_t low_percentile = 1;
constexpr std::size_t high_percentile = 99;
constexpr std::int32_t centre_fraction = 32;  // radius T / 32

template <typename T>
struct fftw_free {
    void operator()(T* memory) const noexcept { fftwf_free(memory); }
};
template <typename T>
using fftw_array = std::unique_ptr<T[], fftw_free<T>>;

template <typename T>
fftw_array<T> allocate_fftw(std::size_t count) {
    auto* memory = static_cast<T*>(fftwf_malloc(sizeof(T) * count));
    if (memory == nullptr) {
        throw std::bad_alloc();
    }
    return fftw_array<T>(memory);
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

// What one thread transforms a tile in: FFTW's own arrays, so aligned alike
// (the plan is made on lane 0's and executed on either's).
struct fft_lane {
    fftw_array<float> tile;               // T x T, the tile less its mean
    fftw_array<fftwf_complex> transform;  // T x (T/2 + 1)
    std::vector<float> power;             // T x (T/2 + 1), |F|^2

    void allocate(std::size_t side) {
        tile = allocate_fftw<float>(side * side);
        transform = allocate_fftw<fftwf_complex>(side * (side / 2 + 1));
        power.resize(side * (side / 2 + 1));
    }
};

struct power_spectrum::fft_buffers {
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
      fft_(std::make_unique<fft_buffers>()),
      power_sums_(static_cast<std::size_t>(tile_) * static_cast<std::size_t>(tile_ / 2 + 1)),
      power_errors_(power_sums_.size()) {
    fft_lane& first = fft_->lanes[0];
    first.allocate(static_cast<std::size_t>(tile_));
    fft_->plan = run_plans().plan(tile_, first.tile.get(), first.transform.get());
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
            fft_->lanes[1].allocate(static_cast<std::size_t>(tile_));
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
            bands_->finish();
            if (png_early_) {
                bands_->finish_with([this] { png_ = png_bytes(); });
            }
        }
    }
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
        gather_tile_avx2(band, width, side, column, buffers.tile.get());
    } else {
        gather_tile(band, width, side, column, buffers.tile.get());
    }
    fftwf_execute_dft_r2c(fft_->plan, buffers.tile.get(), buffers.transform.get());
    if (has_avx2) {
        tile_power_avx2(buffers.transform.get(), buffers.power.size(), buffers.power.data());
    } else {
        tile_power(buffers.transform.get(), buffers.power.size(), buffers.power.data());
    }
}

void power_spectrum::add_tile(std::size_t lane) {
    const std::vector<float>& power = fft_->lanes[lane].power;
    if (has_avx2) {
        add_power_avx2(power.data(), power.size(), power_sums_.data(), power_errors_.data());
    } else {
        add_power(power.data(), power.size(), power_sums_.data(), power_errors_.data());
    }
    if (sink_ != nullptr) {
        sink_->take_tile_power(power);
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

std::vector<double> power_spectrum::average_power() const {
    const double tiles = tiles_done_ > 0 ? static_cast<double>(tiles_done_) : 1.0;
    std::vector<double> power(power_sums_.size());
    for (std::size_t k = 1; k < power.size(); ++k) {
        power[k] = (static_cast<double>(power_sums_[k]) - static_cast<double>(power_errors_[k])) / tiles;
    }
    return power;  // the zero frequency: 0
}

std::vector<double> power_spectrum::centred_power() const {
    const std::vector<double> half = average_power();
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

std::vector<unsigned char> power_spectrum::grey_levels() const {
    // The logarithm of each frequency once, in the half spectrum (each is
    // shown twice but for two columns); power 0 is minus infinity.
    std::vector<double> logs = average_power();
    for (double& value : logs) {
        value = value > 0.0 ? std::log(value) : -std::numeric_limits<double>::infinity();
    }
    const std::int32_t side = tile_;
    const std::int32_t half = side / 2;
    const std::size_t pixels = static_cast<std::size_t>(side) * static_cast<std::size_t>(side);
    std::vector<std::uint32_t> shown(pixels);  // the half-spectrum index of each pixel
    std::vector<double> outside;               // the log powers the stretch is taken from
    outside.reserve(pixels);
    const double centre_radius = static_cast<double>(side) / centre_fraction;
    for (std::int32_t y = 0; y < side; ++y) {
        for (std::int32_t x = 0; x < side; ++x) {
            const std::size_t k = half_spectrum_index(x, y, side);
            shown[static_cast<std::size_t>(y) * static_cast<std::size_t>(side) + static_cast<std::size_t>(x)] =
                static_cast<std::uint32_t>(k);
            const double u = x - half;
            const double v = y - half;
            if (logs[k] > -std::numeric_limits<double>::infinity() && u * u + v * v >= centre_radius * centre_radius) {
                outside.push_back(logs[k]);
            }
        }
    }
    std::vector<unsigned char> grey(pixels, 128);
    if (outside.empty()) {
        return grey;
    }
    // The 99th percentile among the values above the 1st.
    const auto at = [&outside](std::size_t percent) {
        return outside.begin() + static_cast<std::ptrdiff_t>(percent * (outside.size() - 1) / 100);
    };
    std::nth_element(outside.begin(), at(low_percentile), outside.end());
    const double low = *at(low_percentile);
    if (at(high_percentile) > at(low_percentile)) {
        std::nth_element(at(low_percentile) + 1, at(high_percentile), outside.end());
    }
    const double high = *at(high_percentile);
    if (!(high > low)) {
        return grey;
    }
    // Each frequency's level once, then shown where it belongs.
    const double scale = 255.0 / (high - low);
    std::vector<unsigned char> levels(logs.size());
    for (std::size_t k = 0; k < logs.size(); ++k) {
        const double level = std::floor((logs[k] - low) * scale + 0.5);
        levels[k] = static_cast<unsigned char>(std::clamp(level, 0.0, 255.0));
    }
    for (std::size_t p = 0; p < pixels; ++p) {
        grey[p] = levels[shown[p]];
    }
    return grey;
}

std::optional<std::string> power_spectrum::png_bytes() const {
    const std::vector<unsigned char> grey = grey_levels();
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
        throw fatal_error(message_stream::standard_error, messages::spectrum_write_failed);
    }
}

}  // namespace dorvex
