#include "mrc_header_writer.hpp"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "byte_order.hpp"

namespace dorvex {
namespace {

constexpr std::array<const char*, 7> weekday_names{"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<const char*, 12> month_names{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// "Www Mmm dd hh:mm:ss yyyy", the layout of ctime without its line end.
std::string format_ctime(const std::tm& when) {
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
    for (const char* c = text; *c != '\0'; ++c) {
        if (*c < '0' || *c > '9') {
            return std::nullopt;
        }
    }
    errno = 0;
    char* end = nullptr;
    const unsigned long long seconds = std::strtoull(text, &end, 10);
    if (errno == ERANGE || seconds > static_cast<unsigned long long>(std::numeric_limits<std::time_t>::max())) {
        return std::nullopt;
    }
    return static_cast<std::time_t>(seconds);
}

}  // namespace

std::int32_t pixel_spacing(std::int32_t step, std::int32_t magnification) noexcept {
    const std::int64_t quotient = std::int64_t{step} / std::int64_t{magnification};
    const float spacing = static_cast<float>(quotient) * 1000.0F;
    // 2^31 is exact in single precision; anything at or past it saturates.
    if (spacing >= 2147483648.0F) {
        return std::numeric_limits<std::int32_t>::max();
    }
    if (spacing < -2147483648.0F) {
        return std::numeric_limits<std::int32_t>::min();
    }
    return static_cast<std::int32_t>(spacing);
}

std::string conversion_time_text(const char* source_date_epoch, std::optional<std::time_t> now) {
    std::tm when{};
    if (const auto epoch = parse_epoch(source_date_epoch)) {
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

mrc_header build_mrc_header(const raster_geometry& geometry, const density_stats& stats, std::int32_t step_x,
                            std::int32_t step_y, const std::string& scanned_at, std::int32_t magnification,
                            const std::string& conversion_time) {
    mrc_header header;
    header.nx = geometry.nx;
    header.ny = geometry.ny;
    header.mx = geometry.nx;
    header.my = geometry.ny;
    header.xlen = static_cast<float>(geometry.nx);
    header.ylen = static_cast<float>(geometry.ny);
    header.amin = static_cast<float>(stats.min_value);
    header.amax = static_cast<float>(stats.max_value);
    header.amean = stats.mean_value;
    header.extra[0] = pixel_spacing(step_x, magnification);
    header.extra[1] = pixel_spacing(step_y, magnification);
    // Label 0: at most 24 + 18 + 31 characters and its zero byte, so it
    // always fits the 80 bytes; snprintf cuts it short if it ever did not.
    std::snprintf(header.labels[0].data(), mrc_label_length, "Scanned: %s -- Converted: %s", scanned_at.c_str(),
                  conversion_time.c_str());
    return header;
}

mrc_header_bytes_t encode_mrc_header(const mrc_header& header) {
    mrc_header_bytes_t bytes{};
    unsigned char* out = bytes.data();
    put_be32(out, 0, header.nx);
    put_be32(out, 4, header.ny);
    put_be32(out, 8, header.nz);
    put_be32(out, 12, header.mode);
    put_be32(out, 16, header.nxstart);
    put_be32(out, 20, header.nystart);
    put_be32(out, 24, header.nzstart);
    put_be32(out, 28, header.mx);
    put_be32(out, 32, header.my);
    put_be32(out, 36, header.mz);
    put_be32(out, 40, header.xlen);
    put_be32(out, 44, header.ylen);
    put_be32(out, 48, header.zlen);
    put_be32(out, 52, header.alpha);
    put_be32(out, 56, header.beta);
    put_be32(out, 60, header.gamma);
    put_be32(out, 64, header.mapc);
    put_be32(out, 68, header.mapr);
    put_be32(out, 72, header.maps);
    put_be32(out, 76, header.amin);
    put_be32(out, 80, header.amax);
    put_be32(out, 84, header.amean);
    put_be32(out, 88, header.ispg);
    put_be32(out, 92, header.nsymbt);
    for (std::size_t i = 0; i < header.extra.size(); ++i) {
        put_be32(out, 96 + 4 * i, header.extra[i]);
    }
    put_be32(out, 212, header.xorigin);
    put_be32(out, 216, header.yorigin);
    put_be32(out, 220, header.nlabl);
    for (std::size_t i = 0; i < mrc_label_count; ++i) {
        std::memcpy(out + 224 + i * mrc_label_length, header.labels[i].data(), mrc_label_length);
    }
    return bytes;
}

void write_mrc_header(std::FILE* mrc_file, const raster_geometry& geometry, const density_stats& stats,
                      std::int32_t step_x, std::int32_t step_y, const std::string& scanned_at,
                      std::int32_t magnification) {
    const std::time_t now = std::time(nullptr);
    const std::string converted = conversion_time_text(
        std::getenv("SOURCE_DATE_EPOCH"), now == static_cast<std::time_t>(-1) ? std::nullopt : std::optional(now));
    const mrc_header_bytes_t bytes =
        encode_mrc_header(build_mrc_header(geometry, stats, step_x, step_y, scanned_at, magnification, converted));

    if (std::fseek(mrc_file, 0, SEEK_SET) != 0) {
        throw fatal_error(message_stream::standard_error, "Error writing MRC header.\n");
    }
    (void)std::fwrite(bytes.data(), bytes.size(), 1, mrc_file);
    if (std::ferror(mrc_file) != 0) {
        throw fatal_error(message_stream::standard_error, "Error writing MRC header.\n");
    }
    if (std::feof(mrc_file) != 0) {
        throw fatal_error(message_stream::standard_error, "EOF on MRC header encountered.\n");
    }
}

}  // namespace dorvex
