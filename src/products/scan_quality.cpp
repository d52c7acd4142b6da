#include "scan_quality.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "density_stats.hpp"

namespace dorvex {
namespace {

// How many of the row's nx 16-bit words are 0x0000 and how many 0xFFFF:
// each reads the same in either byte order.
struct limit_counts {
    std::uint64_t zero = 0;
    std::uint64_t full = 0;
};

limit_counts count_limits(const unsigned char* row, std::size_t nx) noexcept {
    using words = std::uint16_t __attribute__((vector_size(16)));
    constexpr std::size_t lanes = sizeof(words) / 2;
    // A lane counts at most 65535 hits before its count is carried out.
    constexpr std::size_t block_steps = 65535;
    limit_counts counts;
    const std::size_t steps = nx / lanes;
    for (std::size_t first = 0; first < steps; first += block_steps) {
        const std::size_t last = std::min(steps, first + block_steps);
        words zero{};
        words full{};
        for (std::size_t step = first; step < last; ++step) {
            words loaded;
            std::memcpy(&loaded, row + 2 * lanes * step, sizeof loaded);
            // A lane that matches compares to all ones: minus one.
            zero -= reinterpret_cast<words>(loaded == 0);
            full -= reinterpret_cast<words>(loaded == 0xFFFF);
        }
        for (std::size_t k = 0; k < lanes; ++k) {
            counts.zero += zero[k];
            counts.full += full[k];
        }
    }
    for (std::size_t p = steps * lanes; p < nx; ++p) {
        std::uint16_t word = 0;
        std::memcpy(&word, row + 2 * p, 2);
        counts.zero += word == 0 ? 1 : 0;
        counts.full += word == 0xFFFF ? 1 : 0;
    }
    return counts;
}

}  // namespace

std::vector<std::string_view> quality_report::flags() const {
    std::vector<std::string_view> raised;
    if (incomplete) {
        raised.push_back(flag_incomplete);
    }
    if (saturated) {
        raised.push_back(flag_saturated);
    }
    if (blank) {
        raised.push_back(flag_blank);
    }
    return raised;
}

scan_quality::scan_quality(const scan_header& header, bool inverted) noexcept
    : inverted_(inverted),
      incomplete_(header.lines_done < (header.scan_axis == 'X' ? header.pixels_per_line : header.lines)) {}

void scan_quality::add_row(const unsigned char* row, std::size_t nx, const row_summary& summary) noexcept {
    pixels_ += nx;
    total_ += summary.total;
    square_total_ += summary.square_total;
    // Most rows reach neither limit, and their summary says so.
    if (summary.min_value == 0 || summary.max_value == 0xFFFF) {
        const limit_counts counts = count_limits(row, nx);
        converted_zero_ += counts.zero;
        converted_full_ += counts.full;
    }
}

quality_report scan_quality::report() const {
    quality_report report;
    report.pixels = pixels_;
    report.at_zero = inverted_ ? converted_full_ : converted_zero_;
    report.at_full = inverted_ ? converted_zero_ : converted_full_;
    if (pixels_ > 0) {
        // Inversion leaves every deviation from the mean as it was.
        report.rms = pixel_deviation(total_, square_total_, pixels_);
    }
    report.incomplete = incomplete_;
    report.saturated = pixels_ > 0 && (report.at_zero + report.at_full) * 1000 >= saturated_per_mille * pixels_;
    report.blank = pixels_ == 0 || deviation_below(total_, square_total_, pixels_, blank_deviation);
    return report;
}

bool deviation_below(wide_uint total, wide_uint sum_of_squares, std::uint64_t count, std::uint32_t levels) noexcept {
    if (count == 0) {
        return false;
    }
    // The sum of squared deviations is W - f, W whole and f in [0, 1).
    // It is below levels^2 * count, a whole number L, exactly when W < L,
    // or W = L and f > 0.
    const squared_deviations sum = sum_of_squared_deviations(total, sum_of_squares, count);
    const wide_uint limit = wide_uint{levels} * levels * count;
    return sum.whole < limit || (sum.whole == limit && sum.remainder != 0);
}

}  // namespace dorvex
