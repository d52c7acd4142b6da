// The first label of an MRC header: when the scan was made, when it was
// converted and what was done to its pixels on the way.
#pragma once

#include <array>
#include <cstddef>
#include <ctime>
#include <optional>
#include <string>

namespace dorvex {

inline constexpr std::size_t mrc_label_length = 80;
using mrc_label = std::array<char, mrc_label_length>;

// The conversion time as ctime writes it, without its line end: from
// source_date_epoch (UTC) when that is a decimal count of seconds, else from
// `now` in local time; "unknown" when the time cannot be turned into text.
std::string conversion_time_text(const char* source_date_epoch, std::optional<std::time_t> now);

// The conversion time of this run: SOURCE_DATE_EPOCH, else the clock.
std::string current_conversion_time();

// The same instant in UTC as ISO 8601, "2026-12-13T09:15:00Z"; "unknown"
// when there is none.
std::string conversion_time_utc(const char* source_date_epoch, std::optional<std::time_t> now);
std::string current_conversion_time_utc();

// Label 0, "Scanned: <scanned_at> -- Converted: <time>", then " -- <done>"
// when `done` is not empty and the whole still fits the 79 characters before
// the zero byte; a `done` without room there is label 1, "dorvex: <done>".
// With `blank_controls`, control characters in label 0 (the header line's
// carriage return or line end) become blanks.
struct conversion_labels {
    mrc_label first{};
    std::optional<mrc_label> second;
};

conversion_labels conversion_label(const std::string& scanned_at, const std::string& conversion_time,
                                   const std::string& done = {}, bool blank_controls = false);

}  // namespace dorvex
