// The row pipeline with the streams it sets up (read-ahead block, rows read
// straight into the record buffer, unbuffered output for long rows, or
// rows written behind a large buffer): the MRC data area, the statistics
// and the progress text must not depend on which way a row travels.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "case_table.hpp"
#include "output_file.hpp"
#include "process_runner.hpp"
#include "progress_line.hpp"
#include "row_input.hpp"
#include "row_pipeline.hpp"
#include "scan_fixture.hpp"

namespace {

using namespace dorvex::testing;

struct stream_case {
    const char* name;
    std::int32_t nx;
    std::int32_t ny;
    std::int32_t record_length;
    char scan_type;
};

class row_streams : public ::testing::TestWithParam<stream_case> {};

TEST_P(row_streams, convert_every_row_exactly) {
    const stream_case& c = GetParam();
    const pixel_rows rows = pattern_rows(c.nx, c.ny, 7);
    const pixel_rows stored = c.scan_type == 'R' ? raster_stored(rows) : rows;
    const std::string image = image_bytes(stored, c.record_length);

    // Rows flushed one by one (a single conversion) and written behind a
    // large buffer (a batch).
    for (const bool flush_each_row : {true, false}) {
        SCOPED_TRACE(flush_each_row ? "flushed row by row" : "written behind");
        scratch_dir dir;
        write_file(dir / "scan.IMG", image);
        dorvex::file_handle img_file(std::fopen((dir / "scan.IMG").c_str(), "r"));
        ASSERT_TRUE(img_file);
        std::optional<dorvex::output_file> mrc_file = dorvex::output_file::create(
            (dir / "out.mrc").string(), dorvex::output_publishing::in_place, false, "no output");

        dorvex::scan_header header;
        header.scan_axis = 'Y';
        header.pixels_per_line = c.nx;
        header.lines = c.ny;
        header.lines_done = c.ny;
        header.record_length = c.record_length;
        const dorvex::raster_geometry geometry = dorvex::derive_raster_geometry(header);
        dorvex::row_plan plan;
        plan.scan_type = c.scan_type;
        plan.flush_each_row = flush_each_row;

        ::testing::internal::CaptureStdout();
        dorvex::density_stats stats;
        {
            dorvex::row_pipeline pipeline(geometry, plan, std::move(img_file), *mrc_file);
            stats = pipeline.run();
        }
        const std::string progress = ::testing::internal::GetCapturedStdout();
        ASSERT_TRUE(mrc_file->complete());

        const std::string mrc = read_file(dir / "out.mrc");
        ASSERT_EQ(mrc.size(), 1024U + 2U * static_cast<std::size_t>(c.nx) * static_cast<std::size_t>(c.ny));
        EXPECT_TRUE(mrc.substr(1024) == mrc_data_bytes(rows)) << "data area differs";

        std::uint32_t low = 65535;
        std::uint32_t high = 0;
        std::uint64_t total = 0;
        for (const auto& row : rows) {
            for (const std::uint16_t pixel : row) {
                low = std::min<std::uint32_t>(low, pixel);
                high = std::max<std::uint32_t>(high, pixel);
                total += pixel;
            }
        }
        EXPECT_EQ(stats.min_units, low);
        EXPECT_EQ(stats.max_units, high);
        EXPECT_TRUE(stats.total == total);
        EXPECT_EQ(stats.min_value, static_cast<float>(low));
        EXPECT_EQ(stats.max_value, static_cast<float>(high));

        // Written behind, a line only when its percentage changes.
        std::string expected_progress;
        int shown = -1;
        for (std::int32_t row = 0; row < c.ny; ++row) {
            const int percent = dorvex::progress_percent(row, c.ny);
            if (flush_each_row || percent != shown) {
                char line[dorvex::progress_line_capacity];
                expected_progress.append(line, dorvex::format_progress_line(percent, line));
            }
            shown = percent;
        }
        EXPECT_EQ(progress, expected_progress + "\n");
    }
}

// Row bytes against the 4096-byte output buffer, the 64 KiB direct-read
// limit and the 256 KiB read-ahead block; filler on the rows; raster scans
// with reversed rows.
INSTANTIATE_TEST_SUITE_P(shapes, row_streams,
                         ::testing::Values(stream_case{"short_rows_with_filler", 3, 5, 512, 'R'},
                                           stream_case{"many_short_rows", 64, 3000, 128, 'E'},
                                           stream_case{"rows_of_one_output_buffer", 2048, 4, 4096, 'R'},
                                           stream_case{"rows_past_output_buffer", 3001, 5, 500, 'R'},
                                           stream_case{"rows_read_directly", 40000, 4, 512, 'F'},
                                           stream_case{"rows_past_read_ahead_block", 150001, 3, 512, 'R'}),
                         case_name<stream_case>);

}  // namespace
