// The verdict on a scan, gathered from its rows as they are converted: how
// many pixels sit at the scanner's limits (0 and 65535), how much the values
// vary, and whether the scan was stopped early. Nothing but counters: the
// rows are seen once, as the row kernel leaves them.
//
// Flags, each decided exactly from whole-number counts:
//   incomplete  the header's lines done are fewer than the rows it describes
//               (its lines; its pixels per line for scan axis X);
//   saturated   at least 1 in 1000 of the scan's pixels (0.1%) holds 0 or
//               65535;
//   blank       the standard deviation of the scan's values from their mean
//               is below 328 levels (0.5% of the 65536 levels, 327.68,
//               rounded up to a whole level): nothing recorded, or fog. A scan
//               without a single pixel is blank too.
// The figures are the scan's own: before --invert (which swaps 0 and 65535,
// and leaves the deviation as it is) and before --bin (every pixel read
// counts, those past the last whole box included).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "density_stats.hpp"
#include "row_kernel.hpp"
#include "row_stages.hpp"
#include "scan_shapes.hpp"

namespace dorvex {

inline constexpr std::uint64_t saturated_per_mille = 1;  // pixels at 0 or 65535, per 1000
inline constexpr std::uint32_t blank_deviation = 328;    // levels: blank below this

// The flags in the order they are listed and printed.
inline constexpr std::string_view flag_incomplete = "incomplete";
inline constexpr std::string_view flag_saturated = "saturated";
inline constexpr std::string_view flag_blank = "blank";

struct quality_report {
    std::uint64_t pixels = 0;   // scan pixels seen
    std::uint64_t at_zero = 0;  // of them holding 0 in the scan
    std::uint64_t at_full = 0;  // of them holding 65535 in the scan
    std::optional<float> rms;   // their standard deviation; none without a pixel
    bool incomplete = false;
    bool saturated = false;
    bool blank = false;

    // The names of the flags raised, in the order above; empty for a good scan.
    [[nodiscard]] std::vector<std::string_view> flags() const;
};

class scan_quality final : public scan_row_stage {
public:
    // `inverted`: the rows come with each value v turned into 65535 - v.
    scan_quality(const scan_header& header, bool inverted) noexcept;

    // The deviation needs the sums of squares of the scan's values.
    [[nodiscard]] bool needs_squares() const noexcept override { return true; }
    void take_scan_row(const scan_row& row) override { add_row(row.pixels.data(), row.nx(), row.summary); }

    // One scan row of `nx` pixels as the row kernel converted it, in any
    // byte order (0 and 65535 read the same both ways), and the kernel's
    // summary of it, squares included.
    void add_row(const unsigned char* row, std::size_t nx, const row_summary& summary) noexcept;

    [[nodiscard]] quality_report report() const;

private:
    bool inverted_;
    bool incomplete_;
    std::uint64_t pixels_ = 0;
    std::uint64_t converted_zero_ = 0;  // 0 as converted (65535 in the scan when inverted)
    std::uint64_t converted_full_ = 0;
    wide_uint total_ = 0;
    wide_uint square_total_ = 0;
};

// Whether `count` values with this exact total and sum of squares deviate
// from their mean by less than `levels` (root mean square), decided exactly.
bool deviation_below(wide_uint total, wide_uint sum_of_squares, std::uint64_t count, std::uint32_t levels) noexcept;

}  // namespace dorvex
