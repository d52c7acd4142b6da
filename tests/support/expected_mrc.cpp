#include "expected_mrc.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace dorvex::testing {
namespace {

class header_bytes {
public:
    void word(std::size_t offset, std::uint32_t value) {
        for (std::size_t i = 0; i < 4; ++i) {
            bytes_.at(offset + i) = static_cast<char>((value >> (8 * (3 - i))) & 0xFFU);
        }
    }
    void integer(std::size_t offset, std::int32_t value) { word(offset, static_cast<std::uint32_t>(value)); }
    void real(std::size_t offset, float value) { word(offset, std::bit_cast<std::uint32_t>(value)); }
    void text(std::size_t offset, const std::string& value) { bytes_.replace(offset, value.size(), value); }
    [[nodiscard]] const std::string& bytes() const noexcept { return bytes_; }

private:
    std::string bytes_ = std::string(1024, '\0');
};

}  // namespace

std::string expected_mrc_header(const expected_header& values) {
    if (values.label.size() >= 80) {
        throw std::invalid_argument("label 0 holds at most 79 characters and its zero byte");
    }
    header_bytes h;
    h.integer(0, values.nx);                    // nx
    h.integer(4, values.ny);                    // ny
    h.integer(8, 1);                            // nz
    h.integer(12, 1);                           // mode: 16-bit integers
    h.integer(28, values.nx);                   // mx
    h.integer(32, values.ny);                   // my
    h.integer(36, 1);                           // mz
    h.real(40, static_cast<float>(values.nx));  // xlen
    h.real(44, static_cast<float>(values.ny));  // ylen
    h.word(48, 0x3F800000U);                    // zlen 1.0
    for (const std::size_t angle : {52U, 56U, 60U}) {
        h.word(angle, 0x42B40000U);  // alpha, beta, gamma 90.0
    }
    h.integer(64, 1);  // mapc
    h.integer(68, 2);  // mapr
    h.integer(72, 3);  // maps
    h.real(76, values.amin);
    h.real(80, values.amax);
    h.real(84, values.amean);
    h.integer(96, values.spacing_x);   // extra[0]
    h.integer(100, values.spacing_y);  // extra[1]
    h.integer(220, 1);                 // nlabl
    h.text(224, values.label);         // label 0
    return h.bytes();
}

std::string stored_scanned_at(const header_fields& fields) {
    return (fields.scanned_at + "\n").substr(0, 18);
}

std::string expected_label(const std::string& scanned_at, const std::string& converted) {
    return "Scanned: " + scanned_at + " -- Converted: " + converted;
}

expected_densities expected_statistics(const pixel_rows& converted_rows, std::int32_t ny) {
    expected_densities densities;
    std::uint64_t total = 0;
    std::uint64_t count = 0;
    std::uint32_t smallest = 65535;
    std::uint32_t largest = 0;
    for (const auto& row : converted_rows) {
        for (const std::uint16_t pixel : row) {
            smallest = std::min<std::uint32_t>(smallest, pixel);
            largest = std::max<std::uint32_t>(largest, pixel);
            total += pixel;
            ++count;
        }
    }
    if (count == 0) {
        densities.amean = ny == 0 ? std::bit_cast<float>(0x7FC00000U) : -0.0F;
        return densities;
    }
    densities.amin = static_cast<float>(smallest);
    densities.amax = static_cast<float>(largest);
    densities.amean = static_cast<float>(static_cast<double>(total) / static_cast<double>(count));
    return densities;
}

std::string expected_mrc_file(const expected_header& values, const pixel_rows& converted_rows) {
    return expected_mrc_header(values) + mrc_data_bytes(converted_rows);
}

}  // namespace dorvex::testing
