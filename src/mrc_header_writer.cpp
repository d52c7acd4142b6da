/*
 * Produces the MRC header in the older big-endian layout or as little-endian MRC2014, along two
 * parallel paths. On each path a build function fills a struct of named fields, an encode function
 * places them at fixed byte offsets, and a write function joins the two and puts the result at the
 * start of the file. Both paths share the label text, the conversion time and the final write. The
 * MRC2014 path also needs an rms deviation from its caller; the row observer sums squared pixels
 * and pixel_deviation turns such a sum into that figure.
 */
#include "mrc_header_writer.hpp"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "byte_order.hpp"

namespace dorvex {
namespace {

// The order follows tm_wday, which counts from Sunday as 0; the months below follow tm_mon, which
// counts from January as 0.
constexpr std::array<const char*, 7> weekday_names{"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<const char*, 12> month_names{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// "Www Mmm dd hh:mm:ss yyyy", the layout of ctime without its line end.
std::string format_ctime(const std::tm& when) {
    // Checked before the table lookups, which would otherwise read past the arrays.
    if (when.tm_wday < 0 || when.tm_wday > 6 || when.tm_mon < 0 || when.tm_mon > 11) {
        return "unknown";
    }
    std::array<char, 64> text{};
    // The day is padded to three places with blanks, which also separates it from the month: day 5
    // gives "Jan  5", day 15 "Jan 15". tm_year counts from 1900, and adding it to a long long
    // avoids overflow for far years.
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
    // Refuses signs, blanks and trailing text, which strtoull alone would let through; "12x" would
    // otherwise be read as 12.
    for (const char* c = text; *c != '\0'; ++c) {
        if (*c < '0' || *c > '9') {
            return std::nullopt;
        }
    }
    // Must be cleared first, because strtoull sets errno on overflow but does not reset it on
    // success.
    errno = 0;
    char* end = nullptr;
    const unsigned long long seconds = std::strtoull(text, &end, 10);
    if (errno == ERANGE || seconds > static_cast<unsigned long long>(std::numeric_limits<std::time_t>::max())) {
        return std::nullopt;
    }
    return static_cast<std::time_t>(seconds);
}

// time reports failure as -1, which becomes an empty optional here so that it is not formatted as
// a moment in 1969.
std::string current_conversion_time() {
    const std::time_t now = std::time(nullptr);
    return conversion_time_text(std::getenv("SOURCE_DATE_EPOCH"),
                                now == static_cast<std::time_t>(-1) ? std::nullopt : std::optional(now));
}

// Seeks to the start first, so the header can be written after the pixels. The stream must be
// seekable and not in append mode.
void write_header_bytes(std::FILE* mrc_file, const mrc_header_bytes_t& bytes) {
    if (std::fseek(mrc_file, 0, SEEK_SET) != 0) {
        throw fatal_error(message_stream::standard_error, "Error writing MRC header.\n");
    }
    (void)std::fwrite(bytes.data(), bytes.size(), 1, mrc_file);
    // Stands in for the ignored fwrite result. The flag is sticky, so a write that failed earlier
    // on this stream also ends up here.
    if (std::ferror(mrc_file) != 0) {
        throw fatal_error(message_stream::standard_error, "Error writing MRC header.\n");
    }
    if (std::feof(mrc_file) != 0) {
        throw fatal_error(message_stream::standard_error, "EOF on MRC header encountered.\n");
    }
}

}  // namespace

// The whole-number division comes before the scaling: step 7 at magnification 2 gives 3 and then
// 3000. magnification must not be zero. Results beyond 32 bits are pinned to the nearest limit: a
// quotient of 2147484 scales past 2^31 and returns 2147483647.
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

// A usable source_date_epoch wins and is shown in UTC: "0" gives "Thu Jan  1 00:00:00 1970". An
// absent or malformed one falls through to now in local time, while a usable one that gmtime_r
// cannot convert ends as "unknown".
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

// The array starts zeroed, so the bytes after the text are zero in the file. scanned_at is copied
// as it is, control characters included.
mrc_label conversion_label(const std::string& scanned_at, const std::string& conversion_time) {
    // At most 24 + 18 + 31 characters and its zero byte, so it always fits
    // the 80 bytes; snprintf cuts it short if it ever did not.
    mrc_label label{};
    (void)std::snprintf(label.data(), label.size(), "Scanned: %s -- Converted: %s", scanned_at.c_str(),
                        conversion_time.c_str());
    return label;
}

// Fields not assigned here, such as nz, mode, zlen and nlabl, reach the file with the struct's own
// initial values. The mode therefore does not depend on the pixels, unlike in
// build_mrc2014_header.
mrc_header build_mrc_header(const raster_geometry& geometry, const density_stats& stats, std::int32_t step_x,
                            std::int32_t step_y, const std::string& scanned_at, std::int32_t magnification,
                            const std::string& conversion_time) {
    mrc_header header;
    header.nx = geometry.nx;
    header.ny = geometry.ny;
    header.mx = geometry.nx;
    header.my = geometry.ny;
    // The cell equals the sampling, which makes one cell unit per pixel; the physical spacing goes
    // into the first two extra words instead.
    header.xlen = static_cast<float>(geometry.nx);
    header.ylen = static_cast<float>(geometry.ny);
    header.amin = static_cast<float>(stats.min_value);
    header.amax = static_cast<float>(stats.max_value);
    header.amean = stats.mean_value;
    header.extra[0] = pixel_spacing(step_x, magnification);
    header.extra[1] = pixel_spacing(step_y, magnification);
    header.labels[0] = conversion_label(scanned_at, conversion_time);
    return header;
}

// Words are stored one by one at offset 4 (w - 1), so neither struct padding nor the host's byte
// order reaches the file. A new or moved field needs its offset changed here by hand.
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
    // Bytes 96 to 211 have room for 29 extra words; a longer array would run into xorigin at 212.
    for (std::size_t i = 0; i < header.extra.size(); ++i) {
        put_be32(out, 96 + 4 * i, header.extra[i]);
    }
    put_be32(out, 212, header.xorigin);
    put_be32(out, 216, header.yorigin);
    put_be32(out, 220, header.nlabl);
    // Labels start at 224, so ten of 80 bytes fill the record exactly to 1024.
    for (std::size_t i = 0; i < mrc_label_count; ++i) {
        std::memcpy(out + 224 + i * mrc_label_length, header.labels[i].data(), mrc_label_length);
    }
    return bytes;
}

void write_mrc_header(std::FILE* mrc_file, const raster_geometry& geometry, const density_stats& stats,
                      std::int32_t step_x, std::int32_t step_y, const std::string& scanned_at,
                      std::int32_t magnification) {
    const std::string converted = current_conversion_time();
    write_header_bytes(mrc_file, encode_mrc_header(build_mrc_header(geometry, stats, step_x, step_y, scanned_at,
                                                                    magnification, converted)));
}

// output_row must hold two bytes per pixel, high byte first, for geometry.nx pixels. Rows may come
// in any order, as the row number is not used and a sum does not depend on it.
void pixel_square_sum::observe_row(std::int32_t /*row*/, const unsigned char* output_row,
                                   const raster_geometry& geometry) {
    // A row has fewer than 2^30 pixels of less than 2^32 squared: the row's
    // sum fits 64 bits.
    std::uint64_t row_sum = 0;
    const auto nx = static_cast<std::size_t>(geometry.nx);
    for (std::size_t p = 0; p < nx; ++p) {
        // Widened before the multiplication: 65535 squared is 4294836225, too large for a signed
        // 32-bit int.
        const std::uint64_t value = get_be16(output_row, 2 * p);
        row_sum += value * value;
    }
    sum_ += row_sum;
}

// Takes the pixels' sum, their sum of squares and their number, which must all describe the same
// pixels. For 1, 2 and 4 these are 7, 21 and 3, and the result is about 1.247.
float pixel_deviation(std::uint64_t total, wide_uint sum_of_squares, std::uint64_t count) {
    // Avoids dividing by zero; a real deviation is not negative, so -1 cannot be mistaken for one.
    if (count == 0) {
        return -1.0F;
    }
    // The sum of squared deviations is sum_of_squares - total^2 / count.
    // total^2 may not fit 128 bits, so with total = q * count + r (q, the
    // whole mean, below 2^16) and r^2 = a * count + b it is
    //   sum_of_squares - q^2 * count - 2 * q * r - a  -  b / count,
    // an exact whole number less a fraction below 1. Only the last step is
    // done in long double.
    const wide_uint n = count;
    // In the example of 7 over 3, q is 2 and r is 1.
    const wide_uint q = total / count;
    const wide_uint r = total % count;
    const wide_uint r_squared = r * r;
    // Unsigned, so mismatched totals could wrap to a huge value; for matching ones the result
    // cannot fall below zero. The example gives 21 - 12 - 4 - 0 = 5.
    const wide_uint whole = sum_of_squares - q * q * n - 2 * q * r - r_squared / n;
    // The example gives 1 / 3, leaving 4.667 as the sum of squared deviations. Equal pixels give r
    // = 0 and a deviation of exactly zero.
    const long double fraction = static_cast<long double>(r_squared % n) / static_cast<long double>(count);
    const long double squared_deviations = static_cast<long double>(whole) - fraction;
    return static_cast<float>(std::sqrt(squared_deviations / static_cast<long double>(count)));
}

// As in build_mrc_header, fields left unassigned keep the struct's initial values. rms_deviation
// is stored unchanged, including the -1 that pixel_deviation returns for no pixels.
mrc2014_header build_mrc2014_header(const raster_geometry& geometry, const density_stats& stats, float rms_deviation,
                                    std::int32_t step_x, std::int32_t step_y, const std::string& scanned_at,
                                    std::int32_t magnification, const std::string& conversion_time) {
    mrc2014_header header;
    header.nx = geometry.nx;
    header.ny = geometry.ny;
    header.mx = geometry.nx;
    header.my = geometry.ny;
    // Mode 1 reads the pixels as signed: exact only up to 32767.
    header.mode = stats.max_value > 32767 ? 6 : 1;
    // Also keeps a zero magnification out of the division. With 1000 columns, step 7 and
    // magnification 50000, xlen is 1400 angstrom, or 1.4 per pixel. The products are formed in
    // double, so they do not overflow an integer.
    if (magnification > 0 && step_x > 0 && step_y > 0) {
        // A step in microns is 10000 angstrom on the film, and the film
        // shows the specimen magnified.
        header.xlen = static_cast<float>(static_cast<double>(geometry.nx) * step_x * 10000.0 / magnification);
        header.ylen = static_cast<float>(static_cast<double>(geometry.ny) * step_y * 10000.0 / magnification);
    } else {
        // Without a usable scale the cell is counted in pixels, so xlen / mx is 1.
        header.xlen = static_cast<float>(geometry.nx);
        header.ylen = static_cast<float>(geometry.ny);
    }
    header.dmin = static_cast<float>(stats.min_value);
    header.dmax = static_cast<float>(stats.max_value);
    header.dmean = stats.mean_value;
    header.rms = rms_deviation;
    header.labels[0] = conversion_label(scanned_at, conversion_time);
    return header;
}

// Bytes 96 to 219 are divided differently from the older layout; the other offsets match
// encode_mrc_header, with the opposite byte order.
mrc_header_bytes_t encode_mrc2014_header(const mrc2014_header& header) {
    mrc_header_bytes_t bytes{};
    unsigned char* out = bytes.data();
    put_le32(out, 0, header.nx);
    put_le32(out, 4, header.ny);
    put_le32(out, 8, header.nz);
    put_le32(out, 12, header.mode);
    put_le32(out, 16, header.nxstart);
    put_le32(out, 20, header.nystart);
    put_le32(out, 24, header.nzstart);
    put_le32(out, 28, header.mx);
    put_le32(out, 32, header.my);
    put_le32(out, 36, header.mz);
    put_le32(out, 40, header.xlen);
    put_le32(out, 44, header.ylen);
    put_le32(out, 48, header.zlen);
    put_le32(out, 52, header.alpha);
    put_le32(out, 56, header.beta);
    put_le32(out, 60, header.gamma);
    put_le32(out, 64, header.mapc);
    put_le32(out, 68, header.mapr);
    put_le32(out, 72, header.maps);
    put_le32(out, 76, header.dmin);
    put_le32(out, 80, header.dmax);
    put_le32(out, 84, header.dmean);
    put_le32(out, 88, header.ispg);
    put_le32(out, 92, header.nsymbt);
    // There is room for two words before exttyp at byte 104.
    for (std::size_t i = 0; i < header.extra1.size(); ++i) {
        put_le32(out, 96 + 4 * i, header.extra1[i]);
    }
    std::memcpy(out + 104, header.exttyp.data(), header.exttyp.size());
    put_le32(out, 108, header.nversion);
    // Bytes 112 to 195 hold 21 words, up to the origin at 196.
    for (std::size_t i = 0; i < header.extra2.size(); ++i) {
        put_le32(out, 112 + 4 * i, header.extra2[i]);
    }
    put_le32(out, 196, header.xorigin);
    put_le32(out, 200, header.yorigin);
    put_le32(out, 204, header.zorigin);
    // The map id and the machine stamp are byte sequences, not numbers, so they are copied without
    // any byte-order conversion.
    std::memcpy(out + 208, header.map.data(), header.map.size());
    std::memcpy(out + 212, header.machst.data(), header.machst.size());
    put_le32(out, 216, header.rms);
    put_le32(out, 220, header.nlabl);
    for (std::size_t i = 0; i < mrc_label_count; ++i) {
        std::memcpy(out + 224 + i * mrc_label_length, header.labels[i].data(), mrc_label_length);
    }
    return bytes;
}

// The statistics and the deviation must be final, so the call belongs after the last row has been
// observed.
void write_mrc2014_header(std::FILE* mrc_file, const raster_geometry& geometry, const density_stats& stats,
                          float rms_deviation, std::int32_t step_x, std::int32_t step_y, const std::string& scanned_at,
                          std::int32_t magnification) {
    const std::string converted = current_conversion_time();
    write_header_bytes(
        mrc_file, encode_mrc2014_header(build_mrc2014_header(geometry, stats, rms_deviation, step_x, step_y, scanned_at,
                                                             magnification, converted)));
}

}  // namespace dorvex
