#include "fourier_power.hpp"

#include <fftw3.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <map>
#include <new>
#include <stdexcept>

#include "fatal_error.hpp"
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
// needed and kept until the process ends. FFTW_ESTIMATE: planning takes no
// time and the same plan (so the same spectrum, bit for bit) comes every
// run, where FFTW_MEASURE would time candidate plans for as long as a few
// hundred tiles take to transform and might pick another one each run.
// The arrays a plan is executed on are FFTW's own, so aligned alike.
class plan_cache {
public:
    plan_cache() = default;
    plan_cache(const plan_cache&) = delete;
    plan_cache& operator=(const plan_cache&) = delete;
    ~plan_cache() {
        for (auto& [side, plan] : plans_) {
            fftwf_destroy_plan(plan);
        }
    }

    fftwf_plan plan(std::int32_t side, float* in, fftwf_complex* out) {
        auto found = plans_.find(side);
        if (found == plans_.end()) {
            fftwf_plan made = fftwf_plan_dft_r2c_2d(side, side, in, out, FFTW_ESTIMATE);
            if (made == nullptr) {
                throw std::bad_alloc();
            }
            found = plans_.emplace(side, made).first;
        }
        return found->second;
    }

private:
    std::map<std::int32_t, fftwf_plan> plans_;
};

plan_cache& run_plans() {
    static plan_cache plans;
    return plans;
}

}  // namespace

struct power_spectrum::fft_buffers {
    fftw_array<float> tile;               // T x T, the tile less its mean
    fftw_array<fftwf_complex> transform;  // T x (T/2 + 1)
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

power_spectrum::power_spectrum(const output_geometry& geometry)
    : tile_(checked_tile_side(geometry)),
      columns_(static_cast<std::size_t>(geometry.nx / tile_)),
      rows_(geometry.ny / tile_ * tile_),
      band_(static_cast<std::size_t>(tile_) * columns_ * static_cast<std::size_t>(tile_)),
      fft_(std::make_unique<fft_buffers>()),
      power_sums_(static_cast<std::size_t>(tile_) * static_cast<std::size_t>(tile_ / 2 + 1)) {
    const auto side = static_cast<std::size_t>(tile_);
    fft_->tile = allocate_fftw<float>(side * side);
    fft_->transform = allocate_fftw<fftwf_complex>(side * (side / 2 + 1));
    fft_->plan = run_plans().plan(tile_, fft_->tile.get(), fft_->transform.get());
}

power_spectrum::~power_spectrum() = default;

void power_spectrum::set_tile_sink(tile_power_sink* sink) {
    sink_ = sink;
    tile_power_.resize(sink == nullptr ? 0 : power_sums_.size());
}

void power_spectrum::take_output_row(const output_row& output) {
    const std::int32_t row = output.index;
    const std::span<const std::uint32_t> units = output.units;
    if (row >= rows_) {
        return;
    }
    const std::size_t width = columns_ * static_cast<std::size_t>(tile_);
    float* const line = band_.data() + static_cast<std::size_t>(row % tile_) * width;
    for (std::size_t p = 0; p < width; ++p) {
        line[p] = static_cast<float>(units[p]);
    }
    if (row % tile_ == tile_ - 1) {
        transform_band();
    }
}

void power_spectrum::transform_band() {
    const auto side = static_cast<std::size_t>(tile_);
    const std::size_t width = columns_ * side;
    const std::size_t half = side / 2 + 1;
    float* const tile = fft_->tile.get();
    fftwf_complex* const transform = fft_->transform.get();
    for (std::size_t column = 0; column < columns_; ++column) {
        // The tile, gathered from the band, and its exact mean: each value
        // is a whole number below 2^32 (a single-precision real that large
        // is whole), so the sum of 512 x 512 of them is exact in a double.
        double sum = 0.0;
        for (std::size_t y = 0; y < side; ++y) {
            const float* from = band_.data() + y * width + column * side;
            float* to = tile + y * side;
            for (std::size_t x = 0; x < side; ++x) {
                to[x] = from[x];
                sum += static_cast<double>(from[x]);
            }
        }
        const double mean = sum / static_cast<double>(side * side);
        for (std::size_t k = 0; k < side * side; ++k) {
            tile[k] = static_cast<float>(static_cast<double>(tile[k]) - mean);
        }
        fftwf_execute_dft_r2c(fft_->plan, tile, transform);
        for (std::size_t k = 0; k < side * half; ++k) {
            const double re = transform[k][0];
            const double im = transform[k][1];
            power_sums_[k] += re * re + im * im;
        }
        if (sink_ != nullptr) {
            for (std::size_t k = 0; k < side * half; ++k) {
                tile_power_[k] = transform[k][0] * transform[k][0] + transform[k][1] * transform[k][1];
            }
            sink_->take_tile_power(tile_power_);
        }
        ++tiles_done_;
    }
}

std::vector<double> power_spectrum::centred_power() const {
    const std::int32_t side = tile_;
    const std::int32_t half = side / 2;
    const auto stride = static_cast<std::size_t>(half) + 1;
    const double tiles = tiles_done_ > 0 ? static_cast<double>(tiles_done_) : 1.0;
    std::vector<double> power(static_cast<std::size_t>(side) * static_cast<std::size_t>(side));
    for (std::int32_t y = 0; y < side; ++y) {
        for (std::int32_t x = 0; x < side; ++x) {
            // Frequency (u, v) of a real image: the transform keeps u from 0
            // to T/2; the rest is the mirror, |F(u, v)| = |F(-u, -v)|.
            std::int32_t u = (x - half + side) % side;
            std::int32_t v = (y - half + side) % side;
            if (u > half) {
                u = side - u;
                v = (side - v) % side;
            }
            const double sum = (u == 0 && v == 0)
                                   ? 0.0
                                   : power_sums_[static_cast<std::size_t>(v) * stride + static_cast<std::size_t>(u)];
            power[static_cast<std::size_t>(y) * static_cast<std::size_t>(side) + static_cast<std::size_t>(x)] =
                sum / tiles;
        }
    }
    return power;
}

std::vector<unsigned char> power_spectrum::grey_levels() const {
    const std::vector<double> power = centred_power();
    const std::int32_t side = tile_;
    const std::int32_t half = side / 2;
    std::vector<double> logs(power.size());
    std::vector<double> outside;  // the log powers the stretch is taken from
    outside.reserve(power.size());
    const double centre_radius = static_cast<double>(side) / centre_fraction;
    for (std::int32_t y = 0; y < side; ++y) {
        for (std::int32_t x = 0; x < side; ++x) {
            const std::size_t k =
                static_cast<std::size_t>(y) * static_cast<std::size_t>(side) + static_cast<std::size_t>(x);
            logs[k] = power[k] > 0.0 ? std::log(power[k]) : -std::numeric_limits<double>::infinity();
            const double u = x - half;
            const double v = y - half;
            if (power[k] > 0.0 && u * u + v * v >= centre_radius * centre_radius) {
                outside.push_back(logs[k]);
            }
        }
    }
    std::vector<unsigned char> grey(power.size(), 128);
    if (outside.empty()) {
        return grey;
    }
    const auto percentile = [&outside](std::size_t percent) {
        const std::size_t index = percent * (outside.size() - 1) / 100;
        std::nth_element(outside.begin(), outside.begin() + static_cast<std::ptrdiff_t>(index), outside.end());
        return outside[index];
    };
    const double low = percentile(low_percentile);
    const double high = percentile(high_percentile);
    if (!(high > low)) {
        return grey;
    }
    const double scale = 255.0 / (high - low);
    for (std::size_t k = 0; k < logs.size(); ++k) {
        const double level = std::floor((logs[k] - low) * scale + 0.5);
        grey[k] = static_cast<unsigned char>(std::clamp(level, 0.0, 255.0));
    }
    return grey;
}

void power_spectrum::write_png(std::FILE* file) const {
    const std::vector<unsigned char> grey = grey_levels();
    const auto side = static_cast<std::size_t>(tile_);
    const auto rows = [&grey, side](std::int32_t y, unsigned char* out) {
        const auto first = grey.begin() + static_cast<std::ptrdiff_t>(static_cast<std::size_t>(y) * side);
        std::copy(first, first + static_cast<std::ptrdiff_t>(side), out);
    };
    if (!write_grey_png(file, tile_, tile_, rows)) {
        throw fatal_error(message_stream::standard_error, messages::spectrum_write_failed);
    }
}

}  // namespace dorvex
