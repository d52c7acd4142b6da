// The density histogram: its bins and saturated ends from the output rows,
// its picture, its record member as the index reads it back, and the product
// end to end (single scan and batch, the record, the PNG, the card, a
// refusal).
#include "histogram_product.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "png_reader.hpp"
#include "process_runner.hpp"
#include "scan_fixture.hpp"

namespace {

using dorvex::density_histogram;
using dorvex::histogram_bins;
using namespace dorvex::testing;

void take_row(density_histogram& histogram, const std::vector<std::uint32_t>& units, std::uint32_t divisor) {
    histogram.take_output_row({0, units, divisor});
}

TEST(density_histogram, bins_each_value_and_counts_the_ends_apart) {
    const struct {
        const char* name;
        std::vector<std::uint32_t> units;
        std::uint32_t divisor;
        std::vector<std::pair<std::size_t, std::uint64_t>> bins;  // every bin not empty
        std::uint64_t low;
        std::uint64_t high;
    } cases[] = {
        {"whole", {0, 255, 256, 65279, 65280, 65535}, 1, {{0, 2}, {1, 1}, {254, 1}, {255, 2}}, 1, 1},
        {"none_at_the_ends", {1, 65534}, 1, {{0, 1}, {255, 1}}, 0, 0},
        // Box means of 2 x 2: units / 4. 1023 / 4 is below 256; only a box
        // all at 65535 is saturated.
        {"binned", {0, 1023, 1024, 4 * 65535 - 1, 4 * 65535}, 4, {{0, 2}, {1, 1}, {255, 2}}, 1, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        density_histogram histogram;
        take_row(histogram, c.units, c.divisor);
        std::vector<std::pair<std::size_t, std::uint64_t>> bins;
        for (std::size_t bin = 0; bin < histogram_bins; ++bin) {
            if (histogram.counts()[bin] != 0) {
                bins.emplace_back(bin, histogram.counts()[bin]);
            }
        }
        EXPECT_EQ(bins, c.bins);
        EXPECT_EQ(histogram.saturated_low(), c.low);
        EXPECT_EQ(histogram.saturated_high(), c.high);
    }
}

// The picture's column x, from the bottom: how many rows hold `grey`.
int run_from_bottom(const std::vector<unsigned char>& picture, int x, unsigned char grey) {
    int rows = 0;
    for (int y = dorvex::histogram_picture_height - 1; y >= 0; --y) {
        if (picture[static_cast<std::size_t>(y * dorvex::histogram_picture_width + x)] != grey) {
            break;
        }
        ++rows;
    }
    return rows;
}

TEST(density_histogram, picture_marks_a_saturated_end_in_its_slot) {
    // 100 pixels at 1000 (bin 3), 50 at 30000 (bin 117), 3 at 0; none at 65535.
    std::vector<std::uint32_t> units(100, 1000);
    units.insert(units.end(), 50, 30000);
    units.insert(units.end(), 3, 0);
    density_histogram histogram;
    take_row(histogram, units, 1);
    const std::vector<unsigned char> picture = histogram.picture();
    ASSERT_EQ(picture.size(), std::size_t{544} * 128);
    // Bins start at column 16, 2 columns each.
    EXPECT_EQ(run_from_bottom(picture, 16 + 2 * 3, 0), 128);       // the peak, its saturated pixels aside
    EXPECT_EQ(run_from_bottom(picture, 16 + 2 * 117 + 1, 0), 64);  // half of it
    EXPECT_EQ(run_from_bottom(picture, 16 + 2 * 0, 0), 4);         // ceil(128 * 3 / 100)
    EXPECT_EQ(run_from_bottom(picture, 16 + 2 * 1, 0), 0);
    // The slot at 0 (columns 0 to 11): a mid-grey bar of at least 16 rows on
    // pale grey; the slot at 65535 (columns 532 to 543) pale grey alone.
    for (const int x : {0, 11}) {
        EXPECT_EQ(run_from_bottom(picture, x, 128), 16);
        EXPECT_EQ(picture[static_cast<std::size_t>(x)], 224);
    }
    for (const int x : {532, 543}) {
        EXPECT_EQ(run_from_bottom(picture, x, 224), 128);
    }
    EXPECT_EQ(run_from_bottom(picture, 13, 255), 128);  // the gap
}

TEST(histogram_member, reads_back_as_written_and_refuses_another_shape) {
    const dorvex::histogram_member written{3, 4, std::vector<std::uint64_t>(histogram_bins, 7), "a_hist.png"};
    const nlohmann::json members = nlohmann::json::parse(dorvex::record_json{{"histogram", written}}.dump());
    const dorvex::member_reading reading = dorvex::histogram_product.read_back(members);
    EXPECT_TRUE(reading.readable);
    EXPECT_EQ(reading.picture, "a_hist.png");
    const auto read = dorvex::read_member<dorvex::histogram_member>(members, dorvex::histogram_product);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->saturated_low, 3U);
    EXPECT_EQ(read->saturated_high, 4U);
    EXPECT_EQ(read->counts, written.counts);
    EXPECT_EQ(members["histogram"]["bins"], 256);
    EXPECT_EQ(members["histogram"]["value_range"], nlohmann::json::parse("[0, 65535]"));

    // Absent (an older record) is none; another shape leaves the record out.
    EXPECT_TRUE(dorvex::histogram_product.read_back(nlohmann::json::object()).readable);
    for (const char* member : {R"({"histogram": []})", R"({"histogram": {"counts": [1, -1], "image": "a.png"}})",
                               R"({"histogram": {"counts": [], "image": 5}})"}) {
        SCOPED_TRACE(member);
        EXPECT_FALSE(dorvex::histogram_product.read_back(nlohmann::json::parse(member)).readable);
    }
}

// A 4 x 3 scan with two pixels at 0 and one at 65535, as the output holds it.
void write_saturated_scan(const std::filesystem::path& directory) {
    header_fields fields;
    fields.lines = 3;
    fields.lines_done = 3;
    fields.pixels_per_line = 4;
    write_scan(directory, fields, {{0, 0, 300, 40000}, {65535, 512, 513, 40001}, {1000, 1001, 1002, 1003}});
}

TEST(e2e_histogram, single_scan_writes_the_picture_and_the_record_member) {
    scratch_dir dir;
    write_saturated_scan(dir.path());
    const run_result result = run_dorvex({"--histogram", "h.png", "--record", "r.json", "scan", "out.mrc"}, dir.path());
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    const grey_image picture = read_grey_png(dir / "h.png");
    EXPECT_EQ(picture.width, 544U);
    EXPECT_EQ(picture.height, 128U);
    EXPECT_EQ(picture.rows.back()[0], 128);    // pixels at 0
    EXPECT_EQ(picture.rows.back()[543], 128);  // and at 65535
    const nlohmann::json record = nlohmann::json::parse(read_file(dir / "r.json"));
    const nlohmann::json& member = record.at("histogram");
    EXPECT_EQ(member.at("saturated_low"), 2);
    EXPECT_EQ(member.at("saturated_high"), 1);
    EXPECT_EQ(member.at("image"), "h.png");
    std::vector<std::uint64_t> counts(histogram_bins, 0);
    counts[0] = 2;    // 0, 0
    counts[1] = 1;    // 300
    counts[2] = 2;    // 512, 513
    counts[3] = 4;    // 1000 to 1003
    counts[156] = 2;  // 40000, 40001
    counts[255] = 1;  // 65535
    EXPECT_EQ(member.at("counts").get<std::vector<std::uint64_t>>(), counts);
    // The member follows the products before it in the record.
    const nlohmann::ordered_json in_order = nlohmann::ordered_json::parse(read_file(dir / "r.json"));
    std::vector<std::string> keys;
    for (auto member_at = in_order.begin(); member_at != in_order.end(); ++member_at) {
        keys.push_back(member_at.key());
    }
    EXPECT_EQ(keys[keys.size() - 2], "histogram");
}

TEST(e2e_histogram, batch_writes_name_hist_png_and_its_card) {
    scratch_dir dir;
    write_saturated_scan(dir.path());
    std::filesystem::create_directories(dir / "out" / "hist");
    const run_result result = run_dorvex({"--outdir", "out", "--histogram", "out/hist", "scan"}, dir.path());
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(read_grey_png(dir / "out" / "hist" / "scan_hist.png").width, 544U);
    const std::string sheet = read_file(dir / "out" / "index.html");
    EXPECT_NE(sheet.find(R"(<img src="hist/scan_hist.png" alt="density histogram of scan")"), std::string::npos);
    EXPECT_NE(sheet.find("<dt>saturated</dt><dd>2 at 0 / 1 at 65535</dd>"), std::string::npos);
}

TEST(e2e_histogram, refuses_its_file_over_an_input_and_a_missing_directory) {
    scratch_dir dir;
    write_saturated_scan(dir.path());
    const run_result over = run_dorvex({"--histogram", "scan.IMG", "scan", "out.mrc"}, dir.path());
    EXPECT_EQ(over.status, 1);
    EXPECT_EQ(over.err, "Histogram file would overwrite an input or output file !\n");
    std::filesystem::create_directory(dir / "out");
    const run_result missing = run_dorvex({"--outdir", "out", "--histogram", "none", "scan"}, dir.path());
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.err, "Histogram directory does not exist or cannot be written !\n");
}

}  // namespace
