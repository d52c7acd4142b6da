/*
 * Turns a conversion's time and processing note into the text of the first one or two MRC header
 * labels. A decimal SOURCE_DATE_EPOCH takes precedence over the clock, so repeated runs can
 * produce the same text, and a time that cannot be converted becomes "unknown" instead of an
 * error. The functions for the current time read the environment and the clock, then pass both to
 * variants that take them as arguments. The label function joins the finished strings and moves
 * the note to a second label when the first has no room.
 */
#include "conversion_label.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <limits>

namespace dorvex {
namespace {

// Indexed by tm_wday, where 0 is Sunday.
constexpr std::array<const char*, 7> weekday_names{"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<const char*, 12> month_names{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// "Www Mmm dd hh:mm:ss yyyy", the layout of ctime without its line end.
std::string format_ctime(const std::tm& when) {
    // Both fields index the name tables below, so a value outside them has to stop here.
    if (when.tm_wday < 0 || when.tm_wday > 6 || when.tm_mon < 0 || when.tm_mon > 11) {
        return "unknown";
    }
    std::array<char, 64> text{};
    const int length = std::snprintf(text.data(), text.size(), "%.3s %.3s%3d %.2d:%.2d:%.2d %lld",
                                     weekday_names[static_cast<std::size_t>(when.tm_wday)],
                                     month_names[static_cast<std::size_t>(when.tm_mon)], when.tm_mday, when.tm_hour,
                                     when.tm_min, when.tm_sec, 1900LL + when.tm_year);
    if (length < 0) {
        return "unknown";
    }
    return text.data();
}

// A count of seconds written only with decimal digits, and small enough
// for time_t; anything else is not a reproducible-build timestamp.
std::optional<std::time_t> parse_epoch(const char* text) {
    if (text == nullptr || *text == '\0') {
        return std::nullopt;
    }
    // strtoull would skip leading blanks and accept a sign, turning "-1" into a huge count, so the
    // digits are checked first.
    for (const char* c = text; *c != '\0'; ++c) {
        if (*c < '0' || *c > '9') {
            return std::nullopt;
        }
    }
    // strtoull leaves errno alone on success; a stale ERANGE would reject a valid count.
    errno = 0;
    char* end = nullptr;
    const unsigned long long seconds = std::strtoull(text, &end, 10);
    if (errno == ERANGE || seconds > static_cast<unsigned long long>(std::numeric_limits<std::time_t>::max())) {
        return std::nullopt;
    }
    return static_cast<std::time_t>(seconds);
}

}  // namespace

std::string conversion_time_text(const char* source_date_epoch, std::optional<std::time_t> now) {
    std::tm when{};
    if (const auto epoch = parse_epoch(source_date_epoch)) {
        // A valid count that gmtime_r cannot convert gives "unknown"; it does not fall back to the
        // clock.
        if (gmtime_r(&*epoch, &when) == nullptr) {
            return "unknown";
        }
        return format_ctime(when);
    }
    if (!now || localtime_r(&*now, &when) == nullptr) {
        return "unknown";
    }
    return format_ctime(when);
}

std::string current_conversion_time() {
    const std::time_t now = std::time(nullptr);
    return conversion_time_text(std::getenv("SOURCE_DATE_EPOCH"),
                                now == static_cast<std::time_t>(-1) ? std::nullopt : std::optional(now));
}

std::string conversion_time_utc(const char* source_date_epoch, std::optional<std::time_t> now) {
    const std::optional<std::time_t> epoch = parse_epoch(source_date_epoch);
    const std::optional<std::time_t> when = epoch ? epoch : now;
    std::tm utc{};
    std::array<char, 64> text{};
    if (!when || gmtime_r(&*when, &utc) == nullptr || std::strftime(text.data(), text.size(), "%FT%TZ", &utc) == 0) {
        return "unknown";
    }
    return text.data();
}

std::string current_conversion_time_utc() {
    const std::time_t now = std::time(nullptr);
    return conversion_time_utc(std::getenv("SOURCE_DATE_EPOCH"),
                               now == static_cast<std::time_t>(-1) ? std::nullopt : std::optional(now));
}

conversion_labels conversion_label(const std::string& scanned_at, const std::string& conversion_time,
                                   const std::string& done, bool blank_controls) {
    // At most 24 + 18 + 31 characters and its zero byte, so it always fits
    // the 80 bytes; snprintf cuts it short if it ever did not.
    conversion_labels labels;
    mrc_label& first = labels.first;
    const int length = std::snprintf(first.data(), first.size(), "Scanned: %s -- Converted: %s", scanned_at.c_str(),
                                     conversion_time.c_str());
    if (!done.empty()) {
        // With an 18-character scan time and a 24-character conversion time the label holds 66
        // characters: " -- bin 2" makes 75 and fits, " -- bin 2, inverted" would make 85 and goes
        // to label 1. A negative length is refused before the cast, and a label cut short reports
        // 80 or more, so the append starts inside the array.
        if (length >= 0 && static_cast<std::size_t>(length) + 4 + done.size() < first.size()) {
            (void)std::snprintf(first.data() + length, first.size() - static_cast<std::size_t>(length), " -- %s",
                                done.c_str());
        } else {
            labels.second.emplace();
            (void)std::snprintf(labels.second->data(), labels.second->size(), "dorvex: %s", done.c_str());
        }
    }
    if (blank_controls) {
        for (char& c : first) {
            // As a signed char, a byte from 0x80 up would compare below 0x20 and be blanked. Zero
            // bytes stay, as they end the text.
            const auto code = static_cast<unsigned char>(c);
            if (code != 0 && (code < 0x20 || code == 0x7F)) {
                c = ' ';
            }
        }
    }
    return labels;
}

}  // namespace dorvex
