// A scan whose MRC file is larger than 4 GiB: offsets and sizes must not be
// cut to 32 bits anywhere. Labelled "large" and left out of the default test
// runs; it needs about 4 GiB of disk (the input is sparse) and some minutes:
//   ctest --preset large

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "process_runner.hpp"
#include "scan_fixture.hpp"

using namespace dorvex::testing;
namespace fs = std::filesystem;

namespace {

std::string read_range(const fs::path& file, std::uintmax_t offset, std::size_t length) {
    std::ifstream in(file, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(offset));
    std::string bytes(length, '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(length));
    return in ? bytes : std::string();
}

}  // namespace

TEST(large_file, output_beyond_4_gib) {
    // 65537 rows of 32768 pixels: 65536-byte rows, no filler at record
    // length 512, and 1024 + 65536 * 65537 bytes of output (64 KiB + 1 KiB
    // beyond 4 GiB). The image is zero except its last two rows.
    constexpr std::int32_t nx = 32768;
    constexpr std::int32_t ny = 65537;
    constexpr std::uintmax_t row_bytes = 2 * nx;
    scratch_dir dir;
    header_fields fields = scan_fields(nx, ny);
    fields.scan_axis = 'Y';
    fields.scan_type = 'R';
    fields.record_length = 512;
    write_file(dir / "scan.HDR", header_text(fields));

    // Output rows ny - 2 (odd, stored reversed) and ny - 1 (even).
    const pixel_rows last_rows = pattern_rows(nx, 2, 7);
    pixel_rows stored = last_rows;
    std::reverse(stored[0].begin(), stored[0].end());
    const std::uintmax_t image_size = row_bytes * ny;
    write_file(dir / "scan.IMG", "");
    fs::resize_file(dir / "scan.IMG", image_size - 2 * row_bytes);
    {
        std::ofstream img(dir / "scan.IMG", std::ios::binary | std::ios::app);
        const std::string tail = image_bytes(stored, fields.record_length);
        img.write(tail.data(), static_cast<std::streamsize>(tail.size()));
        ASSERT_TRUE(img.good());
    }
    ASSERT_EQ(fs::file_size(dir / "scan.IMG"), image_size);

    // The runner sets SOURCE_DATE_EPOCH, so the header's label is fixed too.
    const run_result result = run_dorvex({"scan", "out.mrc"}, dir.path());
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");

    const std::uintmax_t expected_size = 1024 + row_bytes * ny;
    ASSERT_GT(expected_size, std::uintmax_t{1} << 32U);
    ASSERT_EQ(fs::file_size(dir / "out.mrc"), expected_size);
    EXPECT_EQ(read_range(dir / "out.mrc", expected_size - 2 * row_bytes, 2 * row_bytes), mrc_data_bytes(last_rows));
    EXPECT_EQ(read_range(dir / "out.mrc", expected_size - 3 * row_bytes, row_bytes), std::string(row_bytes, '\0'));
    // ny in word 2, big-endian.
    EXPECT_EQ(read_range(dir / "out.mrc", 4, 4), std::string("\x00\x01\x00\x01", 4));
}
