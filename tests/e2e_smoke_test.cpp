/*
 * Runs the program on one scan of 3 by 4 pixels and expects exit status 0, no error text, and 1024
 * bytes followed by the 24 bytes of pixel data.
 */
#include <gtest/gtest.h>

#include "process_runner.hpp"
#include "scan_fixture.hpp"

using namespace dorvex::testing;

TEST(e2e, converts_small_scan) {
    scratch_dir dir;
    header_fields fields;
    fields.scan_type = 'R';
    const pixel_rows rows = pattern_rows(3, 4);
    write_scan(dir.path(), fields, rows);
    const run_result result = run_dorvex({"scan", "out.mrc"}, dir.path());
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    const std::string mrc = read_file(dir / "out.mrc");
    ASSERT_EQ(mrc.size(), 1024U + 24U);
    EXPECT_EQ(mrc.substr(1024), mrc_data_bytes(rows));
}
