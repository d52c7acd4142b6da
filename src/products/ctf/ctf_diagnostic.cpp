#include "ctf_diagnostic.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "fatal_error.hpp"
#include "grey_png.hpp"
#include "messages.hpp"

namespace dorvex {
namespace ctf {
namespace {

unsigned char grey_of(double level) {
    return static_cast<unsigned char>(std::clamp(std::floor(level + 0.5), 0.0, 255.0));
}

}  // namespace

void draw_diagnostic(const spectrum_frame& frame, std::span<const double> half_power, const radial_trend& trend,
                     const radial_profile& flattened, const astigmatic_defocus& best, bool two,
                     std::span<unsigned char> picture) {
    const std::int32_t side = frame.side;
    const std::int32_t half = side / 2;
    const auto bins = static_cast<std::size_t>(half) + 1;
    const double contrast = 255.0 / 5.0;  // +-2.5 spreads over the scale
    const auto diagnostic_rows = [&](std::int32_t from, std::int32_t to) {
        for (std::int32_t y = from; y < to; ++y) {
            for (std::int32_t x = 0; x < side; ++x) {
                std::int32_t u = x - half;
                std::int32_t v = y - half;
                const double r = std::hypot(u, v);
                double level = 0.0;
                if (x >= half) {
                    const double r2 = std::max(1.0, r * r);
                    const double defocus = best.at((u * u - v * v) / r2, 2.0 * u * v / r2);
                    level = 255.0 * frame.phase.ctf2(frame.g2(r), defocus);
                } else {
                    u = -u;  // the half spectrum holds (-u, -v)
                    v = -v;
                    const std::int32_t row = (v + side) % side;
                    const double power = half_power[static_cast<std::size_t>(row) * bins + static_cast<std::size_t>(u)];
                    const auto bin = static_cast<std::size_t>(std::min<long>(std::lround(r), half));
                    const double mean = flattened.count[bin] > 0.0 ? flattened.sum[bin] / flattened.count[bin] : 0.0;
                    const double spread = flattened.spread(bin);
                    const double value = std::sqrt(std::max(0.0, power)) / trend.at(r);
                    level = spread > 0.0 ? 127.5 + contrast * (value - mean) / spread : 127.5;
                }
                picture[static_cast<std::size_t>(y) * static_cast<std::size_t>(side) + static_cast<std::size_t>(x)] =
                    grey_of(level);
            }
        }
    };
    side_by_side(
        two, [&] { diagnostic_rows(0, half); }, [&] { diagnostic_rows(half, side); });
}

}  // namespace ctf

void write_ctf_png(std::FILE* file, const ctf_estimate& estimate) {
    const auto side = static_cast<std::size_t>(estimate.side);
    const auto rows = [&estimate, side](std::int32_t y, unsigned char* out) {
        const auto first =
            estimate.diagnostic.begin() + static_cast<std::ptrdiff_t>(static_cast<std::size_t>(y) * side);
        std::copy(first, first + static_cast<std::ptrdiff_t>(side), out);
    };
    if (estimate.side <= 0 || estimate.diagnostic.size() != side * side ||
        !write_grey_png(file, estimate.side, estimate.side, rows, grey_picture::noisy)) {
        throw fatal_error(message_stream::standard_error, messages::ctf_write_failed);
    }
}

}  // namespace dorvex
