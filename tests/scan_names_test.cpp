// The names beside a scan: its two files, what a run writes of it, and the
// hidden temporary names, each cut short the same way when it would pass the
// 255 bytes a file name may have.
#include "scan_names.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

namespace {

using dorvex::output_name;
using dorvex::temporary_path;

// The MRC file's and the record's suffixes, and suffixes as the products
// declare theirs, of several lengths.
constexpr std::string_view every_suffix[] = {dorvex::mrc_suffix, dorvex::record_suffix, ".png", "_ps.png", "_ctf.png"};

TEST(scan_names, a_scan_word_gives_its_base_and_name) {
    EXPECT_EQ(dorvex::scan_base_of("dir/a.HDR"), "dir/a");
    EXPECT_EQ(dorvex::scan_base_of("dir/a.hdr"), "dir/a");
    EXPECT_EQ(dorvex::scan_base_of("dir/a.IMG"), "dir/a.IMG");
    EXPECT_EQ(dorvex::scan_base_of("a.Hdr"), "a.Hdr");
    EXPECT_EQ(dorvex::scan_name_of("dir/sub/a.b"), "a.b");
    EXPECT_EQ(dorvex::scan_name_of("a"), "a");
}

TEST(scan_names, outputs_of_a_short_name) {
    EXPECT_EQ(dorvex::output_path("out", "a", dorvex::mrc_suffix), "out/a.mrc");
    EXPECT_EQ(dorvex::output_path("out/", "a", dorvex::record_suffix), "out/a.json");
    EXPECT_EQ(output_name("a", "_ps.png"), "a_ps.png");
    EXPECT_EQ(dorvex::name_of_output("a.b.mrc", dorvex::mrc_suffix), "a.b");
    EXPECT_EQ(dorvex::name_of_output(".mrc", dorvex::mrc_suffix), "");
    EXPECT_EQ(dorvex::name_of_output("a.json", dorvex::mrc_suffix), "");
}

// Scan names up to the 251 bytes that leave room for NAME.HDR: each output
// takes its plain name while it fits, and otherwise one of exactly 255
// bytes that keeps the beginning of NAME, is the same in every run and is
// its own for every NAME.
TEST(scan_names, every_output_of_a_long_name_fits_and_is_its_own) {
    for (const std::string_view kind : every_suffix) {
        const std::string suffix(kind);
        std::set<std::string> seen;
        for (std::size_t length = 240; length <= 251; ++length) {
            for (const char last : {'x', 'y'}) {
                std::string name(length - 1, 'n');
                name += last;
                SCOPED_TRACE(suffix + " " + std::to_string(length) + last);
                const std::string file = output_name(name, kind);
                if (length + suffix.size() <= 255) {
                    EXPECT_EQ(file, name + suffix);
                } else {
                    EXPECT_EQ(file.size(), 255U);
                    EXPECT_TRUE(file.starts_with(name.substr(0, 200)));
                    EXPECT_EQ(file[file.size() - suffix.size() - 17], '~');
                    EXPECT_TRUE(file.ends_with(suffix));
                }
                EXPECT_EQ(output_name(name, kind), file);
                EXPECT_TRUE(seen.insert(file).second);
            }
        }
    }
}

TEST(scan_names, a_long_name_is_cut_at_a_whole_character) {
    // Two-byte characters across the place where the name is cut.
    // NAME_ps.png has room for 231 bytes of NAME, which would end inside
    // the first two-byte character: 230 are kept.
    const std::string name = std::string(230, 'u') + "\xC3\xA9\xC3\xA9\xC3\xA9" + std::string(15, 'v');
    const std::string file = output_name(name, "_ps.png");
    EXPECT_EQ(file.size(), 254U);
    EXPECT_EQ(file.substr(0, 231), std::string(230, 'u') + "~");
}

TEST(scan_names, temporary_name_is_hidden_beside_the_final_one) {
    EXPECT_EQ(temporary_path("dir/sub/out.mrc"), "dir/sub/.out.mrc.part");
    EXPECT_EQ(temporary_path("out.mrc"), ".out.mrc.part");
    EXPECT_EQ(temporary_path("/abs/x"), "/abs/.x.part");
    EXPECT_EQ(dorvex::process_temporary_path("d/out.mrc", 1234), "d/.out.mrc.part.1234");
    // The longest name whose temporary name is the plain one: 255 bytes.
    const std::string fits(249, 'n');
    EXPECT_EQ(temporary_path("d/" + fits), "d/." + fits + ".part");
}

TEST(scan_names, temporary_name_of_a_long_name_is_short_and_its_own) {
    // Final names of 250 to 255 bytes: their ".NAME.part" would pass the
    // 255-byte limit of a file name.
    const std::string stem(246, 's');
    // Two 2-byte characters where the name is cut.
    const std::string utf8_stem = std::string(231, 'u') + "\xC3\xA9\xC3\xA9" + std::string(15, 'v');
    std::set<std::string> seen;
    for (const std::string& name :
         {stem + ".mrc", stem + "x.mrc", std::string(251, 's') + ".mrc", utf8_stem + ".mrc", utf8_stem + "a.mrc"}) {
        SCOPED_TRACE(name.size());
        const std::string temporary = std::filesystem::path(temporary_path("d/" + name)).filename();
        EXPECT_LE(temporary.size(), 255U);
        EXPECT_TRUE(temporary.starts_with("." + name.substr(0, 200)));
        EXPECT_TRUE(temporary.ends_with(".part"));
        // Each its own, the same in every run (one lock for runs converting
        // the same scan), and never cut inside a UTF-8 character.
        EXPECT_TRUE(seen.insert(temporary).second);
        EXPECT_EQ(temporary_path("d/" + name), "d/" + temporary);
        EXPECT_NE(static_cast<unsigned char>(temporary[temporary.find('~') - 1]), 0xC3U);
    }
}

}  // namespace
