// A converted scan read back by a real MRC client, the mrcfile library.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <string>

#include "process_runner.hpp"
#include "scan_fixture.hpp"

namespace {

using namespace dorvex::testing;

// Standard output of `command`, and its exit status.
std::pair<std::string, int> capture(const std::string& command) {
    std::FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return {"", -1};
    }
    std::string out;
    std::array<char, 4096> chunk{};
    std::size_t got = 0;
    while ((got = std::fread(chunk.data(), 1, chunk.size(), pipe)) > 0) {
        out.append(chunk.data(), got);
    }
    return {out, pclose(pipe)};
}

TEST(mrcfile_client, reads_dimensions_mode_and_unsigned_pixels) {
    scratch_dir dir;
    header_fields fields = scan_fields(4, 3);  // 3 rows (scan axis Y)
    fields.scan_type = 'R';
    const pixel_rows rows{{0, 32767, 32768, 65535}, {40000, 1, 50000, 2}, {12345, 54321, 33333, 65534}};
    write_scan(dir.path(), fields, rows);
    const run_result converted = run_dorvex({"scan", "out.mrc"}, dir.path());
    ASSERT_EQ(converted.status, 0) << converted.err;

    const auto [out, status] =
        capture(std::string(READER_PYTHON) + " " + MRCFILE_READER + " " + (dir / "out.mrc").string());
    ASSERT_EQ(status, 0) << out;
    EXPECT_EQ(out,
              "4 3 1 1\n"  // nx ny nz mode
              "3 4 >\n"    // rows by columns, big-endian
              "0 65535\n"  // dmin dmax
              "0 32767 32768 65535\n"
              "40000 1 50000 2\n"
              "12345 54321 33333 65534\n");
}

}  // namespace
