#include "power_spectrum.hpp"

#include <fftw3.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdlib>
#include <cstring>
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
#include "spectrum_picture.hpp"

namespace dorvex {
namespace {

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

power_spectrum::~power_spectrum() {
    // The worker uses the lanes, the sums and the sink: it goes first.
    stop_worker();
}

void power_spectrum::stop_worker() noexcept {
    bands_.reset();
}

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

std::vector<unsigned char> power_spectrum::grey_levels() const {
    std::pmr::memory_resource* const memory = std::pmr::new_delete_resource();
    const std::pmr::vector<unsigned char> grey = spectrum_grey_levels_in(average_power(memory), tile_, memory);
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
        spectrum_grey_levels_in(average_power(scratch.resource()), tile_, scratch.resource());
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
