/*
 * Holds the out-of-line helpers that the estimate's steps share: the optics turned into phase
 * coefficients, the statistics of a radial profile, angle folding, and the running of two jobs at
 * once. They share no state, so the steps may call them in any order.
 */
#include "ctf_model.hpp"

#include <exception>
#include <optional>
#include <system_error>
#include <thread>

namespace dorvex {

double electron_wavelength_angstrom(double kv) noexcept {
    // h / sqrt(2 m0 e V (1 + e V / (2 m0 c^2))), V in volts.
    const double volts = kv * 1.0e3;
    // At 300 kV the bracket is 1.2935, the root 622.9 and the wavelength 0.0197 Å.
    return 12.2643247 / std::sqrt(volts * (1.0 + volts * 0.978466e-6));
}

namespace ctf {

phase_model phase_of(const ctf_optics& optics) {
    const double lambda = electron_wavelength_angstrom(optics.voltage_kv);
    return {pi * lambda, 0.5 * pi * lambda * lambda * lambda * optics.cs_mm * angstrom_per_mm,
            std::asin(optics.amp_contrast)};
}

std::vector<double> radial_profile::means() const {
    std::vector<double> mean(sum.size());
    for (std::size_t b = 0; b < sum.size(); ++b) {
        mean[b] = count[b] > 0.0 ? sum[b] / count[b] : 0.0;
    }
    return mean;
}

double radial_profile::spread(std::size_t b) const {
    if (count[b] < 2.0) {
        return 0.0;
    }
    const double mean = sum[b] / count[b];
    // Rounding can leave the variance of nearly equal values just below zero, where the root would
    // be NaN.
    return std::sqrt(std::max(0.0, squares[b] / count[b] - mean * mean));
}

double degrees_in_half_turn(double radians) {
    double degrees = radians * 180.0 / pi;
    degrees = std::fmod(degrees, 180.0);
    if (degrees < 0.0) {
        degrees += 180.0;
    }
    // A tiny negative remainder such as -1e-20 becomes exactly 180 when 180 is added, so it is
    // folded to 0.
    return degrees >= 180.0 ? 0.0 : degrees;
}

void side_by_side(bool two, const std::function<void()>& first, const std::function<void()>& second) {
    if (two) {
        std::exception_ptr failure;
        // Declared after failure so that, if first throws, the thread is joined before failure is
        // destroyed.
        std::optional<std::jthread> other;
        try {
            other.emplace([&second, &failure] {
                // An exception that left the thread's function would end the program.
                try {
                    second();
                } catch (...) {
                    failure = std::current_exception();
                }
            });
        } catch (const std::system_error&) {
            other.reset();  // no thread: both here
        }
        if (other) {
            first();  // should it throw, the other is joined as it goes
            other->join();
            if (failure) {
                std::rethrow_exception(failure);
            }
            return;
        }
    }
    first();
    second();
}

}  // namespace ctf
}  // namespace dorvex
