/*
 * Builds the MRC header in memory and writes it to the start of an open file. build_mrc_header
 * picks the layout's properties, which fix the byte order of the record, then fills the words both
 * layouts share and after them those of the chosen layout. Each setter turns a word number into a
 * byte offset and stores the value at once, so the record is ready for the file at any moment.
 * write_mrc_header only copies those bytes out. The density figures must be final before building
 * starts, because the mode word depends on the maximum.
 */
#include "mrc_header_writer.hpp"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <limits>

#include "fatal_error.hpp"
#include "messages.hpp"
#include "mrc_layout.hpp"

namespace dorvex {
namespace {

// Words count from 1: word 1 is at byte 0 and word 57, the first label, at 4 * 56 = 224. The word
// number is not checked, so callers must pass 1 to 256.
constexpr std::size_t word_offset(int word) noexcept {
    return 4 * static_cast<std::size_t>(word - 1);
}

// Clamping in 64 bits first keeps the narrowing cast from changing the value.
std::int32_t saturated(std::int64_t value) noexcept {
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(value, std::numeric_limits<std::int32_t>::min(),
                                                              std::numeric_limits<std::int32_t>::max()));
}

// The words both layouts fill alike: dimensions, sampling, angles, axes,
// densities and the labels.
void fill_common_words(mrc_header& header, const mrc_header_values& values, const conversion_labels& labels) {
    const output_geometry& output = values.output;
    // `stats` is null by default, so whoever fills mrc_header_values must point it at the gathered
    // figures before building.
    const density_stats& stats = *values.stats;
    header.set_int(mrc_word::nx, output.nx);
    header.set_int(mrc_word::ny, output.ny);
    header.set_int(mrc_word::nz, 1);
    header.set_int(mrc_word::mx, output.nx);
    header.set_int(mrc_word::my, output.ny);
    header.set_int(mrc_word::mz, 1);
    header.set_real(mrc_word::alpha, 90.0F);
    header.set_real(mrc_word::beta, 90.0F);
    header.set_real(mrc_word::gamma, 90.0F);
    header.set_int(mrc_word::mapc, 1);
    header.set_int(mrc_word::mapr, 2);
    header.set_int(mrc_word::maps, 3);
    header.set_real(mrc_word::amin, stats.min_value);
    header.set_real(mrc_word::amax, stats.max_value);
    header.set_real(mrc_word::amean, stats.mean_value);
    // With 16-bit pixels and a maximum of 40000, MRC2014 gets mode 6 and the older layout mode 1.
    header.set_int(mrc_word::mode, pixel_mode(layout_properties_of(values.options.layout), values.options.float_pixels,
                                              stats.max_value));
    header.set_label(0, labels.first);
    if (labels.second) {
        header.set_label(1, *labels.second);
    }
    // Must agree with the labels set above; the unused label slots stay zero bytes.
    header.set_int(mrc_word::nlabl, labels.second ? 2 : 1);
}

// The older layout: the cell in pixels, and the pixel spacing in
// thousandths of a micron (of the binned pixel) in the first two extra words.
void fill_classic_words(mrc_header& header, const mrc_header_values& values) {
    const std::int32_t bin = values.options.bin;
    header.set_real(mrc_word::xlen, static_cast<float>(values.output.nx));
    header.set_real(mrc_word::ylen, static_cast<float>(values.output.ny));
    header.set_real(mrc_word::zlen, 1.0F);
    // The spacing is widened before it is multiplied: a saturated 2147483647 with bin 2 gives
    // 4294967294, which would overflow 32 bits, and is then clamped back to 2147483647.
    header.set_int(mrc_word::extra,
                   saturated(std::int64_t{pixel_spacing(values.step_x, values.options.magnification)} * bin));
    header.set_int(mrc_word::extra + 1,
                   saturated(std::int64_t{pixel_spacing(values.step_y, values.options.magnification)} * bin));
}

// MRC2014: the cell in angstrom, format version, map id and machine stamp.
void fill_mrc2014_words(mrc_header& header, const mrc_header_values& values) {
    const conversion_options& options = values.options;
    const output_geometry& output = values.output;
    // xlen / mx is the pixel size; zlen, for a single image, repeats the
    // pixel size along X. Without a pixel size the cell is in pixels of the
    // scan.
    const double bin = options.bin;
    // In the fallback, bin 2 and 1000 output columns give xlen 2000, so xlen / mx is 2 scan
    // pixels.
    const pixel_size pixel = output_pixel_size(values.step_x, values.step_y, options).value_or(pixel_size{bin, bin});
    header.set_real(mrc_word::xlen, static_cast<float>(static_cast<double>(output.nx) * pixel.x));
    header.set_real(mrc_word::ylen, static_cast<float>(static_cast<double>(output.ny) * pixel.y));
    header.set_real(mrc_word::zlen, static_cast<float>(pixel.x));

    header.set_int(mrc_word::nversion, 20140);
    header.set_bytes(mrc_word::map, {'M', 'A', 'P', ' '});
    // Little-endian reals and integers.
    header.set_bytes(mrc_word::machst, {0x44, 0x44, 0x00, 0x00});
}

}  // namespace

void mrc_header::set_int(int word, std::int32_t value) noexcept {
    put32(bytes_.data(), word_offset(word), static_cast<std::uint32_t>(value), order_);
}

// The bit pattern is stored, not a converted number: 90.0 goes in as 0x42B40000.
void mrc_header::set_real(int word, float value) noexcept {
    put32(bytes_.data(), word_offset(word), std::bit_cast<std::uint32_t>(value), order_);
}

void mrc_header::set_bytes(int word, const std::array<unsigned char, 4>& bytes) noexcept {
    std::memcpy(bytes_.data() + word_offset(word), bytes.data(), bytes.size());
}

// Label 1 starts at byte 224 + 80 = 304. The index is not checked and must stay within 0 to 9, as
// label 9 ends exactly at byte 1024.
void mrc_header::set_label(std::size_t index, const mrc_label& label) noexcept {
    std::memcpy(bytes_.data() + word_offset(mrc_word::labels) + index * mrc_label_length, label.data(),
                mrc_label_length);
}

std::int32_t mrc_header::get_int(int word) const noexcept {
    return static_cast<std::int32_t>(get32(bytes_.data(), word_offset(word), order_));
}

// Reading through get_int undoes the record's byte order before the bits are taken as a real
// again.
float mrc_header::get_real(int word) const noexcept {
    return std::bit_cast<float>(get_int(word));
}

// The quotient is a whole number: step 100 at magnification 3 gives 33, hence 33000. Both range
// tests must precede the final cast, since converting an out-of-range float to an integer is
// undefined; a quotient of 3000000 would become 3e9 and returns 2147483647 instead.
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

std::optional<pixel_size> output_pixel_size(std::int32_t step_x, std::int32_t step_y,
                                            const conversion_options& options) noexcept {
    // A given size is taken as that of the output pixel, so the bin is not applied to it.
    if (options.angpix) {
        return pixel_size{*options.angpix, *options.angpix};
    }
    // One unusable step makes both axes unknown, so the caller never mixes angstrom with pixels.
    // Otherwise, step 7, bin 2 and magnification 50000 give 7 * 2 * 10000 / 50000 = 2.8 angstrom.
    if (options.magnification <= 0 || step_x <= 0 || step_y <= 0) {
        return std::nullopt;
    }
    // A step in microns is 10000 angstrom on the film, and the film shows
    // the specimen magnified.
    return pixel_size{static_cast<double>(step_x) * options.bin * 10000.0 / options.magnification,
                      static_cast<double>(step_y) * options.bin * 10000.0 / options.magnification};
}

std::string processing_note(const conversion_options& options) {
    std::string note;
    if (options.bin > 1) {
        note = "bin " + std::to_string(options.bin);
    }
    if (options.invert) {
        // The separator is added only after a bin note, so inversion alone reads "inverted".
        note += note.empty() ? "inverted" : ", inverted";
    }
    return note;
}

mrc_header build_mrc_header(const mrc_header_values& values) {
    const layout_properties layout = layout_properties_of(values.options.layout);
    // The byte order has to be known here, because the setters apply it as they store.
    mrc_header header(layout.order);
    const conversion_labels labels = conversion_label(values.scanned_at, values.conversion_time,
                                                      processing_note(values.options), layout.text_labels);
    fill_common_words(header, values, labels);
    if (values.options.layout == output_layout::mrc2014) {
        fill_mrc2014_words(header, values);
    } else {
        fill_classic_words(header, values);
    }
    // Word 55 is yorigin in the older layout, so it is left zero there.
    if (layout.records_rms) {
        header.set_real(mrc_word::rms, values.stats->rms);
    }
    return header;
}

void write_mrc_header(std::FILE* mrc_file, const mrc_header& header) {
    // Seeking back also pushes out pixels still buffered in the stream, so a full disk can already
    // show up here.
    if (std::fseek(mrc_file, 0, SEEK_SET) != 0) {
        throw fatal_error(message_stream::standard_error, messages::with_cause(messages::header_write_error, errno));
    }
    (void)std::fwrite(header.bytes().data(), header.bytes().size(), 1, mrc_file);
    // The error flag stays set once raised and fseek does not clear it, so an earlier failed write
    // on this stream is caught here too. A clear flag may only mean that the bytes reached the
    // stream's buffer; later errors appear at the flush or close.
    if (std::ferror(mrc_file) != 0) {
        throw fatal_error(message_stream::standard_error, messages::with_cause(messages::header_write_error, errno));
    }
    if (std::feof(mrc_file) != 0) {
        throw fatal_error(message_stream::standard_error, messages::header_eof);
    }
}

}  // namespace dorvex
