#include "ctf_micrograph.hpp"

#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <memory>
#include <numbers>
#include <vector>

namespace dorvex::testing {
namespace {

// Memory from fftwf_malloc must go back through fftwf_free, not delete[], which is why the buffers
// carry this deleter.
struct fftw_deleter {
    void operator()(void* memory) const noexcept { fftwf_free(memory); }
};

// Gaussian numbers, quickly: splitmix64 for the uniforms, Box and Muller's
// transform for the pairs.
class gaussian_source {
public:
    explicit gaussian_source(std::uint64_t seed) : state_(seed) {}

    // Each pair of uniforms yields two independent normals: the cosine one is returned at once and
    // the sine one is kept for the next call.
    double operator()() {
        if (has_spare_) {
            has_spare_ = false;
            return spare_;
        }
        // The top 53 bits plus one give a value in (0, 1], so the logarithm below never sees zero.
        const double u1 = (static_cast<double>(next() >> 11U) + 1.0) * 0x1.0p-53;
        const double u2 = static_cast<double>(next() >> 11U) * 0x1.0p-53;
        const double radius = std::sqrt(-2.0 * std::log(u1));
        spare_ = radius * std::sin(2.0 * std::numbers::pi * u2);
        has_spare_ = true;
        return radius * std::cos(2.0 * std::numbers::pi * u2);
    }

private:
    std::uint64_t next() {
        // The step is odd and the sum wraps at 2^64, so the state passes through every 64-bit
        // value before it repeats.
        std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
        z = (z ^ (z >> 30U)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27U)) * 0x94D049BB133111EBULL;
        return z ^ (z >> 31U);
    }

    std::uint64_t state_;
    double spare_ = 0.0;
    bool has_spare_ = false;
};

// White noise of n x n pixels filtered by the CTF at `defocus_shift` from
// the film's defocus and by its envelopes, into `image` (row by row, n
// apart, from `out` on).
void filtered_noise(const ctf_micrograph_spec& spec, std::size_t n, double defocus_shift, gaussian_source& gauss,
                    float* out, std::size_t stride) {
    const std::size_t columns = n / 2 + 1;
    std::unique_ptr<float[], fftw_deleter> image(static_cast<float*>(fftwf_malloc(sizeof(float) * n * n)));
    std::unique_ptr<fftwf_complex[], fftw_deleter> transform(
        static_cast<fftwf_complex*>(fftwf_malloc(sizeof(fftwf_complex) * n * columns)));
    const int side = static_cast<int>(n);
    fftwf_plan forward = fftwf_plan_dft_r2c_2d(side, side, image.get(), transform.get(), FFTW_ESTIMATE);
    fftwf_plan backward = fftwf_plan_dft_c2r_2d(side, side, transform.get(), image.get(), FFTW_ESTIMATE);

    for (std::size_t k = 0; k < n * n; ++k) {
        image[k] = static_cast<float>(gauss());
    }
    fftwf_execute(forward);

    // RELION's CTF: lambda relativistic, chi = pi lambda g^2 (df - lambda^2
    // g^2 Cs / 2) + asin(Q), df along the direction alpha from +x to +y.
    const double volts = spec.voltage_kv * 1e3;
    const double lambda = 12.2643247 / std::sqrt(volts * (1.0 + volts * 0.978466e-6));
    const double cs = spec.cs_mm * 1e7;
    const double angle = spec.angle_degrees * std::numbers::pi / 180.0;
    const double cos_angle = std::cos(2.0 * angle);
    const double sin_angle = std::sin(2.0 * angle);
    const double drift = spec.drift_angle_degrees * std::numbers::pi / 180.0;
    const double drift_x = std::cos(drift);
    const double drift_y = std::sin(drift);
    const double amplitude_phase = std::asin(spec.amp_contrast);
    const double length = static_cast<double>(n) * spec.angpix;
    constexpr double background_width = 40.0;  // Å
    for (std::size_t row = 0; row < n; ++row) {
        const double ky = row <= n / 2 ? static_cast<double>(row) : static_cast<double>(row) - static_cast<double>(n);
        for (std::size_t column = 0; column < columns; ++column) {
            const double gx = static_cast<double>(column) / length;
            const double gy = ky / length;
            const double g2 = gx * gx + gy * gy;
            // cos 2(direction - angle), the direction's from cos^2 - sin^2 and 2 sin cos.
            const double cos_twice = g2 > 0.0 ? (gx * gx - gy * gy) / g2 : 1.0;
            const double sin_twice = g2 > 0.0 ? 2.0 * gx * gy / g2 : 0.0;
            const double defocus =
                defocus_shift + 0.5 * (spec.defocus_u + spec.defocus_v) +
                0.5 * (spec.defocus_u - spec.defocus_v) * (cos_twice * cos_angle + sin_twice * sin_angle);
            const double chi =
                std::numbers::pi * lambda * g2 * (defocus - 0.5 * lambda * lambda * g2 * cs) + amplitude_phase;
            const double along = gx * drift_x + gy * drift_y;
            const double filter =
                -std::sin(chi) * std::exp(-spec.b_factor * g2 / 4.0) * std::exp(-spec.drift_b * along * along);
            fftwf_complex& value = transform[row * columns + column];
            value[0] = static_cast<float>(value[0] * filter);
            value[1] = static_cast<float>(value[1] * filter);
            if (spec.background > 0.0) {
                // Noise of its own, its amplitude falling as 1 / (1 + (40 Å g)^2),
                // each part of the variance a transform of white noise has.
                const double falloff = spec.background / (1.0 + g2 * background_width * background_width);
                const double spread = static_cast<double>(n) / std::numbers::sqrt2;
                value[0] = static_cast<float>(value[0] + falloff * spread * gauss());
                value[1] = static_cast<float>(value[1] + falloff * spread * gauss());
            }
        }
    }
    fftwf_execute(backward);
    fftwf_destroy_plan(forward);
    fftwf_destroy_plan(backward);
    for (std::size_t row = 0; row < n; ++row) {
        std::copy(image.get() + row * n, image.get() + (row + 1) * n, out + row * stride);
    }
}

}  // namespace

pixel_rows ctf_micrograph(const ctf_micrograph_spec& spec) {
    const auto n = static_cast<std::size_t>(spec.side);
    std::vector<float> image(n * n);
    gaussian_source gauss(spec.seed);
    if (spec.tilt_degrees == 0.0) {
        filtered_noise(spec, n, 0.0, gauss, image.data(), n);
    } else {
        // Each region with the defocus at its centre, tan(tilt) times its
        // distance from the axis (Å), positive on the side of the axis
        // turned by +90 degrees.
        const auto region = static_cast<std::size_t>(spec.tilt_region);
        const double axis = spec.tilt_axis_degrees * std::numbers::pi / 180.0;
        const double normal_x = -std::sin(axis);
        const double normal_y = std::cos(axis);
        const double slope = std::tan(spec.tilt_degrees * std::numbers::pi / 180.0);
        for (std::size_t y = 0; y + region <= n; y += region) {
            for (std::size_t x = 0; x + region <= n; x += region) {
                const double px = (static_cast<double>(x + region / 2) - 0.5 * static_cast<double>(n)) * spec.angpix;
                const double py = (static_cast<double>(y + region / 2) - 0.5 * static_cast<double>(n)) * spec.angpix;
                filtered_noise(spec, region, slope * (px * normal_x + py * normal_y), gauss, image.data() + y * n + x,
                               n);
            }
        }
    }

    double signal_sum = 0.0;
    double signal_squares = 0.0;
    for (std::size_t k = 0; k < n * n; ++k) {
        signal_sum += image[k];
        signal_squares += static_cast<double>(image[k]) * image[k];
    }
    const double signal_mean = signal_sum / static_cast<double>(n * n);
    const double signal_sd = std::sqrt(signal_squares / static_cast<double>(n * n) - signal_mean * signal_mean);
    // The signal includes the background. Noise only: the signal is dropped; otherwise noise of variance
    // signal / snr is added.
    const double signal_scale = spec.snr > 0.0 ? 1.0 / signal_sd : 0.0;
    const double noise_sd = spec.snr > 0.0 ? 1.0 / std::sqrt(spec.snr) : 1.0;
    const double total_sd = std::sqrt((spec.snr > 0.0 ? 1.0 : 0.0) + noise_sd * noise_sd);
    // Four standard deviations either side fill most of the 16 bits.
    const double to_units = 30000.0 / (4.0 * total_sd);
    pixel_rows rows(n, std::vector<std::uint16_t>(n));
    for (std::size_t row = 0; row < n; ++row) {
        for (std::size_t column = 0; column < n; ++column) {
            const double value = (image[row * n + column] - signal_mean) * signal_scale + noise_sd * gauss();
            rows[row][column] =
                static_cast<std::uint16_t>(std::clamp(std::lround(32768.0 + to_units * value), 0L, 65535L));
        }
    }
    return rows;
}

}  // namespace dorvex::testing
