// The archive's index: records read (and the unreadable ones left out),
// the contact sheet's text (escaped, linked, flagged), micrographs.star
// exactly as RELION 3.1's import writes it, and the two files published in
// turn with other runs.
#include "archive_index.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "archive_messages.hpp"
#include "archive_records.hpp"
#include "case_table.hpp"
#include "contact_sheet.hpp"
#include "ctf_product.hpp"
#include "fatal_error.hpp"
#include "jobs.hpp"
#include "messages.hpp"
#include "micrographs_star.hpp"
#include "mrc_header_writer.hpp"
#include "output_file.hpp"
#include "preview_product.hpp"
#include "process_runner.hpp"
#include "product_list.hpp"
#include "record_json.hpp"
#include "scan_names.hpp"
#include "scan_record.hpp"
#include "spectrum_product.hpp"

namespace {

// The picture of `kind` the entry links, or none.
std::optional<std::string> picture_of(const dorvex::archive_entry& entry, const dorvex::product_kind& kind) {
    // A picture the entry does not have comes back as a null pointer. Copying the text into an
    // optional lets the tests below compare it with a literal, with another optional or with
    // std::nullopt without dereferencing anything.
    const std::string* picture = entry.picture(kind);
    return picture != nullptr ? std::optional<std::string>(*picture) : std::nullopt;
}

using dorvex::archive_entry;
using dorvex::relion_optics;
using dorvex::testing::PrintTo;
using namespace dorvex::testing;

// The record the batch writes for scan NAME (the record type, as the run
// fills it: make_scan_record) of 256 x 192 pixels at `pixel_size`, the
// record DIR/NAME.json of DIR/NAME.mrc.
dorvex::scan_record written_record(const std::string& name, double pixel_size = 1.5,
                                   const std::string& directory = "out") {
    // Two locals, this header and the mrc header below, are handed over by address in `values`, so
    // make_scan_record has to run before this function ends and they go. The sizes here must agree
    // with nx and ny below, 256 columns by 192 lines.
    dorvex::scan_header header;
    header.lines = 192;
    header.pixels_per_line = 256;
    header.step_x = 7;
    header.step_y = 7;
    dorvex::mrc_header mrc(dorvex::byte_order::little_endian);
    mrc.set_int(dorvex::mrc_word::nx, 256);
    mrc.set_int(dorvex::mrc_word::ny, 192);
    mrc.set_int(dorvex::mrc_word::mode, 6);
    // The four statistics have exact binary values that fit a 32-bit real (31234.5625 is 31234 +
    // 9/16), so they survive the way through the header word and the record's text, and the tests
    // can compare them with plain equality instead of a tolerance.
    mrc.set_real(dorvex::mrc_word::amin, 2000.0F);
    mrc.set_real(dorvex::mrc_word::amax, 60000.0F);
    mrc.set_real(dorvex::mrc_word::amean, 31234.5625F);
    mrc.set_real(dorvex::mrc_word::rms, 12000.25F);
    dorvex::scan_record_values values;
    values.header_path = "scans/" + name + ".HDR";
    values.image_path = "scans/" + name + ".IMG";
    values.header = &header;
    values.options.layout = dorvex::output_layout::mrc2014;
    values.options.angpix = pixel_size;
    values.mrc = &mrc;
    // The size of the file such a scan gives: the 1024-byte MRC header and 256 * 192 pixels of two
    // bytes, 1024 + 98304 = 99328.
    values.output_bytes = 1024 + 256 * 192 * 2;
    // Output and record share one directory, so the record names its output as plain "a.mrc", with
    // no directory before it. The cases of unreadable records search for exactly that text.
    values.output_file = dorvex::output_path(directory, name, dorvex::mrc_suffix);
    values.record_file = dorvex::output_path(directory, name, dorvex::record_suffix);
    values.converted_at = "2026-12-13T09:15:00Z";
    return dorvex::make_scan_record(values);
}

// Its text as written (record_text), then the products' members `extra`
// (", KEY: VALUE...").
std::string record(const std::string& name, double pixel_size = 1.5, const std::string& extra = "") {
    // The last '}' closes the outermost object. Cutting the text there, brace and line end
    // included, leaves the object open for `extra`, which therefore has to begin with a comma; the
    // brace is put back afterwards. With an empty `extra` the text closes again with the members
    // it had.
    std::string text = dorvex::record_text(written_record(name, pixel_size));
    text.resize(text.rfind('}'));
    return text + extra + "}\n";
}

// `text`, a record, with `edit` made to it.
template <typename Edit>
std::string edited(const std::string& text, Edit edit) {
    // `edit` gets the parsed record by reference and changes it in place, and the record is then
    // printed anew. This suits nested members and null values, where replacing text would be
    // fragile; `with` below is for small changes of the text itself.
    auto record = dorvex::record_json::parse(text);
    edit(record);
    return record.dump(2);
}

// `text`, the record of scan `name` in `dir`, listing NAME.mrc there as it
// is now: the record of a whole set.
std::string with_files(const scratch_dir& dir, const std::string& name, const std::string& text) {
    // NAME.mrc has to be in `dir` before this is called, because its state is taken from the disk
    // now. Writing it again afterwards leaves the record describing a file that no longer exists
    // in that form, and the archive then leaves the scan out.
    auto record = dorvex::record_json::parse(text);
    const std::string directory = dir.path().string();
    // list_file gives an optional: when it is empty the record gets an empty list of files instead
    // of a dereference of nothing.
    const std::optional<dorvex::listed_file> mrc =
        dorvex::list_file(dorvex::output_path(directory, name, dorvex::mrc_suffix));
    record["files"] =
        dorvex::record_files(dorvex::output_path(directory, name, dorvex::record_suffix),
                             mrc ? std::vector<dorvex::listed_file>{*mrc} : std::vector<dorvex::listed_file>{});
    return record.dump(2);
}

// Replaces the first occurrence and no other. When `from` is not in the text, find gives npos and
// replace throws std::out_of_range, so a case whose pattern has gone stale fails loudly instead of
// testing the unchanged text.
std::string with(std::string text, const std::string& from, const std::string& to) {
    return text.replace(text.find(from), from.size(), to);
}

// An entry made by hand, past the parser and the checks of read_archive, for tests of the page and
// of the STAR files alone. It has no statistics, pictures or estimate unless the test adds them.
archive_entry entry(const std::string& name, double pixel_size, std::vector<std::string> flags = {}) {
    archive_entry e;
    e.name = name;
    e.record = name + ".json";
    e.nx = 256;
    e.ny = 192;
    e.pixel_size = pixel_size;
    e.flags = std::move(flags);
    return e;
}

// A record's CTF member as the estimate writes it.
std::string ctf_member(const std::string& image = R"("a_ctf.png")") {
    // `image` is inserted as raw JSON, so a file name needs its own quotes and null can be given
    // bare. The leading comma fits what `record` expects of its `extra`. The fit curve has two
    // points where the other curves have three: as it stands, this member gives a card its figures
    // but no plot.
    return R"(, "ctf": {"defocus_u_angstrom": 22040.25, "defocus_v_angstrom": 18010.5, "defocus_angle_degrees": 31.5,
      "astigmatism_angstrom": 4029.75, "figure_of_merit": 0.4375, "max_resolution_angstrom": 6.25, "tiles_used": 9,
      "voltage_kv": 300, "cs_mm": 2.7, "amp_contrast": 0.1, "defocus_range_um": [0.5, 5],
      "fit_range_angstrom": [30, 5], "image": )" +
           image + R"(, "curves": {"frequency_per_angstrom": [0.05, 0.1, 0.2], "spectrum": [0.5, 1, -0.25],
      "fit": [0.5, 1], "correlation": [1, 0.5, 0.125]}})";
}

TEST(archive_record, every_member_the_index_reads) {
    const auto e = dorvex::parse_archive_record(
        "a.json", record("a", 2.74,
                         R"(, "quality": {"at_zero": 0, "at_full": 7, "flags": ["saturated", "incomplete"]},
                       "spectrum": {"tile": 512, "tiles": 9, "image": "a_ps.png"}, "preview": "../png/a.png")"));
    // Asserted, not expected: the lines below dereference the optional.
    ASSERT_TRUE(e);
    EXPECT_EQ(e->name, "a");
    EXPECT_EQ(e->record, "a.json");
    EXPECT_EQ(e->nx, 256);
    EXPECT_EQ(e->ny, 192);
    EXPECT_DOUBLE_EQ(e->pixel_size.value_or(0), 2.74);
    EXPECT_EQ(e->min, 2000.0);
    EXPECT_EQ(e->max, 60000.0);
    EXPECT_EQ(e->mean, 31234.5625);
    EXPECT_EQ(e->rms, 12000.25);
    EXPECT_EQ(e->flags, (std::vector<std::string>{"saturated", "incomplete"}));
    EXPECT_EQ(picture_of(*e, dorvex::spectrum_product), "a_ps.png");
    // Parsing keeps the path as the record gives it, even one that leads out of the directory.
    // Whether a picture may be linked is decided in read_archive, which the archive_listing tests
    // cover.
    EXPECT_EQ(picture_of(*e, dorvex::preview_product), "../png/a.png");
}

TEST(archive_record, the_ctf_estimate_and_its_curves) {
    const auto e = dorvex::parse_archive_record("a.json", record("a", 2.0, ctf_member()));
    ASSERT_TRUE(e);
    ASSERT_TRUE(e->ctf);
    EXPECT_EQ(e->ctf->defocus_u_angstrom, 22040.25);
    EXPECT_EQ(e->ctf->defocus_v_angstrom, 18010.5);
    EXPECT_EQ(e->ctf->defocus_angle_degrees, 31.5);
    EXPECT_EQ(e->ctf->astigmatism_angstrom, 4029.75);
    EXPECT_EQ(e->ctf->figure_of_merit, 0.4375);
    EXPECT_EQ(e->ctf->max_resolution_angstrom, 6.25);
    EXPECT_EQ(e->ctf->voltage_kv, 300);
    EXPECT_EQ(e->ctf->cs_mm, 2.7);
    EXPECT_EQ(e->ctf->amp_contrast, 0.1);
    EXPECT_EQ(e->ctf->image, "a_ctf.png");
    EXPECT_EQ(e->ctf->frequency, (std::vector<double>{0.05, 0.1, 0.2}));
    EXPECT_EQ(e->ctf->spectrum, (std::vector<double>{0.5, 1, -0.25}));
    EXPECT_EQ(e->ctf->fit, (std::vector<double>{0.5, 1}));
    EXPECT_EQ(e->ctf->correlation, (std::vector<double>{1, 0.5, 0.125}));
    // Without curves or image: the figures alone.
    const auto bare =
        dorvex::parse_archive_record("a.json", record("a", 2.0, with(ctf_member("null"), "\"curves\"", "\"other\"")));
    // Renaming the key keeps the curves' object as valid JSON under a name the index does not
    // read. That shows a record without curves is accepted, with its vectors empty, and not
    // refused as damaged.
    ASSERT_TRUE(bare && bare->ctf);
    EXPECT_FALSE(bare->ctf->image);
    EXPECT_TRUE(bare->ctf->frequency.empty());
    const auto none = dorvex::parse_archive_record("a.json", record("a", 2.0, R"(, "ctf": null)"));
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->ctf);
    // The verdict: its name, and without a fit why, in the line's words with
    // the record's ranges and tiles; none from a record before verdicts, or
    // of a name this program does not write.
    EXPECT_EQ(e->ctf->verdict, "");
    EXPECT_EQ(dorvex::ctf_no_fit_reason(*e->ctf), "");
    // The numbers in the expected reasons come from the record: 0.5-5 from defocus_range_um, 30-5
    // from fit_range_angstrom, and 9 of 16 from tiles_used and the tiles member that is put in
    // beside the verdict below.
    for (const auto& [verdict, reason] : std::vector<std::pair<std::string, std::string>>{
             {"fit", ""},
             {"edge-of-range", "best defocus at the edge of 0.5-5 um searched (--defocus-range)"},
             {"no-rings", "no rings in the fit range 30-5 A (--fit-range)"},
             {"too-few-tiles", "too few usable tiles (9 of 16)"},
             {"spectrum-of-another-kind", ""}}) {
        const auto judged = dorvex::parse_archive_record(
            "a.json", record("a", 2.0,
                             with(ctf_member(), "\"tiles_used\": 9,",
                                  "\"tiles_used\": 9, \"tiles\": 16, \"verdict\": \"" + verdict + "\",")));
        ASSERT_TRUE(judged && judged->ctf) << verdict;
        EXPECT_EQ(dorvex::ctf_no_fit_reason(*judged->ctf), reason) << verdict;
        // A row without a reason stands for two things. "fit" is a known verdict that needs no
        // explanation and is kept as read; "spectrum-of-another-kind" is unknown and must be read
        // as no verdict at all. The other rows have a reason and keep their names.
        EXPECT_EQ(judged->ctf->verdict, reason.empty() && verdict != "fit" ? "" : verdict);
    }
}

TEST(archive_record, missing_or_null_quality_spectrum_and_preview_are_none) {
    // Three ways to have nothing to show: the members absent, the members null, and objects
    // present without the part the index wants (no flags, a null image). None of them may cost the
    // scan its entry, unlike members of a wrong type, which the unreadable cases below cover.
    for (const std::string& extra : {std::string(), std::string(R"(, "quality": null, "spectrum": null,
                                                                   "preview": null)"),
                                     std::string(R"(, "quality": {"at_zero": 0, "at_full": 0},
                                                     "spectrum": {"tile": 512, "image": null})")}) {
        const auto e = dorvex::parse_archive_record("a.json", record("a", 1.5, extra));
        ASSERT_TRUE(e) << extra;
        EXPECT_TRUE(e->flags.empty());
        EXPECT_FALSE(picture_of(*e, dorvex::spectrum_product));
        EXPECT_FALSE(picture_of(*e, dorvex::preview_product));
    }
}

TEST(archive_record, null_figures_are_none_and_shown_as_a_dash) {
    const auto e = dorvex::parse_archive_record("a.json", edited(record("a"), [](auto& r) {
                                                    r["output"]["pixel_size_angstrom"] = nullptr;
                                                    r["stats"]["mean"] = nullptr;
                                                    r["stats"]["rms"] = nullptr;
                                                }));
    ASSERT_TRUE(e);
    // Null means the figure is not known and the entry stays. Taking the key away is another
    // matter: the no_rms case below expects the record to be refused.
    EXPECT_FALSE(e->pixel_size);
    EXPECT_FALSE(e->mean);
    EXPECT_FALSE(e->rms);
    EXPECT_EQ(e->max, 60000.0);
    const std::string page = dorvex::contact_sheet("/d", {*e});
    // Each missing figure has its own wording: the pixel size is said to be unknown in words,
    // while a missing mean or rms becomes a dash in its place, so that the pair keeps its two
    // halves.
    EXPECT_NE(page.find("<dd>pixel size unknown</dd>"), std::string::npos);
    EXPECT_NE(page.find("<dd>&ndash; / &ndash;</dd>"), std::string::npos);
}

// The older layout has no rms word (stats.rms null): the card shows the
// scan's, quality.rms, where the record has one.
TEST(archive_record, the_scans_rms_where_the_layout_has_none) {
    // Each pair holds a quality member and the line the card must show for it. The mean stays at
    // 31234.5625, printed 31234.6, in every row; what changes is the second figure, which is
    // quality.rms when that is a number and a dash when it is null or there is no quality member.
    for (const auto& [quality, shown] :
         {std::pair{std::string(R"(, "quality": {"at_zero": 0, "at_full": 0, "rms": 11000.5, "flags": []})"),
                    std::string("<dd>31234.6 / 11000.5</dd>")},
          {std::string(R"(, "quality": {"at_zero": 0, "at_full": 0, "rms": null, "flags": []})"),
           std::string("<dd>31234.6 / &ndash;</dd>")},
          {std::string(), std::string("<dd>31234.6 / &ndash;</dd>")}}) {
        SCOPED_TRACE(quality);
        const auto e = dorvex::parse_archive_record(
            "a.json", edited(record("a", 1.5, quality), [](auto& r) { r["stats"]["rms"] = nullptr; }));
        ASSERT_TRUE(e);
        EXPECT_NE(dorvex::contact_sheet("/d", {*e}).find(shown), std::string::npos);
    }
    // The output's own rms first.
    const auto e = dorvex::parse_archive_record(
        "a.json", record("a", 1.5, R"(, "quality": {"at_zero": 0, "at_full": 0, "rms": 11000.5, "flags": []})"));
    ASSERT_TRUE(e);
    // With both figures in the record, 12000.25 from its stats and 11000.5 from its quality, the
    // entry has to hold the first. The second is for records whose stats.rms is null.
    EXPECT_EQ(e->rms, 12000.25);
}

// One text that must not give an entry, and the name of its case.
struct unreadable_case {
    std::string name;
    std::string text;
};

class archive_record_unreadable : public ::testing::TestWithParam<unreadable_case> {};

TEST_P(archive_record_unreadable, is_left_out) {
    // Refusal is an empty result, not an exception: gtest reports an exception that leaves the
    // test body as a failure too.
    EXPECT_FALSE(dorvex::parse_archive_record("a.json", GetParam().text));
}

// The starting point of most cases below. They never change it: `with` takes its text by value and
// `edited` parses a copy, so each case differs from a valid record by its own edit alone.
const std::string good = record("a");

// A record has to be wholly believable or it gives nothing. The output it names must be this
// record's own scan, in this directory, and its sizes and figures must have the right types.
// Optional members may be null or absent but not of a wrong type. In ctf_curve_with_text the
// pattern "[0.5, 1]" with its closing bracket passes over the defocus range [0.5, 5] and the
// spectrum [0.5, 1, -0.25] and first matches the fit curve.
INSTANTIATE_TEST_SUITE_P(
    cases, archive_record_unreadable,
    ::testing::Values(
        unreadable_case{"empty", ""}, unreadable_case{"cut_short", good.substr(0, good.rfind('}'))},
        unreadable_case{"not_an_object", "[1, 2]"},
        unreadable_case{"another_scans_output", with(good, "\"a.mrc\"", "\"b.mrc\"")},
        unreadable_case{"output_in_another_directory", with(good, "\"a.mrc\"", "\"../a.mrc\"")},
        unreadable_case{"output_name_of_another_scan",
                        edited(good, [](auto& r) { r["output"]["file_exact"] = "b.mrc"; })},
        unreadable_case{"size_as_text", with(good, "\"nx\": 256", "\"nx\": \"256\"")},
        unreadable_case{"size_not_whole", with(good, "\"ny\": 192", "\"ny\": 19.5")},
        unreadable_case{"pixel_size_as_text",
                        with(good, "\"pixel_size_angstrom\": 1.5", "\"pixel_size_angstrom\": \"1.5\"")},
        unreadable_case{"no_rms", edited(good, [](auto& r) { r["stats"].erase("rms"); })},
        unreadable_case{"no_stats", edited(good, [](auto& r) { r.erase("stats"); })},
        unreadable_case{"flags_not_a_list", record("a", 1.5, R"(, "quality": {"flags": "blank"})")},
        unreadable_case{"flag_not_text", record("a", 1.5, R"(, "quality": {"flags": [1]})")},
        unreadable_case{"preview_not_text", record("a", 1.5, R"(, "preview": 3)")},
        unreadable_case{"preview_empty", record("a", 1.5, R"(, "preview": "")")},
        unreadable_case{"spectrum_not_an_object", record("a", 1.5, R"(, "spectrum": "a_ps.png")")},
        unreadable_case{"ctf_not_an_object", record("a", 1.5, R"(, "ctf": [1])")},
        unreadable_case{"ctf_without_defocus",
                        record("a", 1.5, with(ctf_member(), "\"defocus_v_angstrom\": 18010.5,", ""))},
        unreadable_case{"ctf_defocus_as_text", record("a", 1.5, with(ctf_member(), "22040.25", "\"22040.25\""))},
        unreadable_case{"ctf_curve_with_text", record("a", 1.5, with(ctf_member(), "[0.5, 1]", "[0.5, \"1\"]"))}),
    case_name<unreadable_case>);

// NAME.mrc, and the record `record_file` listing it as it is: a whole set.
void write_whole_set(const scratch_dir& dir, const std::string& record_file, const std::string& name,
                     double pixel_size = 1.5, const std::string& extra = "") {
    // The order matters: the .mrc is written first, then its time is read from the disk, then the
    // record that lists this time is written. The record's file name is a parameter of its own
    // because a long NAME has a shortened one.
    const std::string mrc = (dir / (name + ".mrc")).string();
    write_file(mrc, "");
    struct stat status {};
    // An ASSERT returns from this helper and not from the test that calls it, and it compiles here
    // because the helper returns void. The failure is still recorded against the running test.
    ASSERT_EQ(::stat(mrc.c_str(), &status), 0);
    auto text = dorvex::record_json::parse(record(name, pixel_size, extra));
    dorvex::record_set_entry entry;
    entry.file = name + ".mrc";
    entry.mtime_ns = dorvex::time_ns(status.st_mtim);
    // Replaces whatever list the record had with the single file just written, named without a
    // directory as it lies beside the record.
    text["files"] = std::vector<dorvex::record_set_entry>{entry};
    write_file(dir / record_file, text.dump(2));
}

TEST(archive_listing, whole_sets_in_name_order_and_the_unreadable_named) {
    scratch_dir dir;
    // A NAME too long for NAME.json: its record's name is cut short.
    const std::string long_name = "b" + std::string(250, 'x');
    // The name has 251 characters. With ".mrc" it is 255, the longest file name the usual Linux
    // file systems take; with ".json" it would be 256, so the record's name has to be shortened
    // while the output's is not.
    const std::string long_record = dorvex::output_name(long_name, dorvex::record_suffix);
    // Guards the premise of the test: if the name were not shortened, the rest would pass without
    // having tried a shortened record name.
    ASSERT_NE(long_record, long_name + ".json");
    write_whole_set(dir, long_record, long_name);
    // Written out of order and in both cases on purpose, so that the order checked below comes
    // from the index and not from the order in which the files were made.
    for (const char* name : {"b", "B", "a", "c", "z z"}) {
        write_whole_set(dir, std::string(name) + ".json", name);
    }
    write_file(dir / "copy.json", record("a"));  // another file's record
    write_file(dir / "copy.mrc", "");
    // Sets that are not whole: a conversion cut short, or made again half-way.
    write_whole_set(dir, "d.json", "d");
    // d.json was complete a moment ago; writing d.mrc again leaves its list describing the file as
    // it was. This is what a second conversion looks like between its output and its record.
    write_file(dir / "d.mrc", "of another conversion");
    write_file(dir / "e.json", record("e"));  // a record without the list of its files
    write_file(dir / "e.mrc", "");
    write_file(dir / "not-converted.json", record("not-converted"));  // no .mrc: failed or still running
    // Text that stops in the middle, with its .mrc present, as for copy above: these two have to
    // be named to the user, while records of sets that are not whole are passed over.
    write_file(dir / "broken.json", "{\"output\":");
    write_file(dir / "broken.mrc", "");
    write_file(dir / ".a.json.part", record("a"));  // a record being written
    write_file(dir / "notes.txt", "");
    const dorvex::archive_listing listing = dorvex::read_archive(dir.path().string());
    std::vector<std::string> names;
    for (const archive_entry& e : listing.entries) {
        names.push_back(e.name);
    }
    // Names are ordered by their bytes, so "B" comes before "a". "b" comes before the long name
    // that begins with it, and that one before "c".
    EXPECT_EQ(names, (std::vector<std::string>{"B", "a", "b", long_name, "c", "z z"}));
    EXPECT_EQ(listing.entries[3].record, long_record);
    // The records d, e and not-converted appear in neither list: a set that is not whole may
    // belong to a run still at work, so it is no entry and no complaint either. The same goes for
    // the .part file and notes.txt.
    EXPECT_EQ(listing.unreadable,
              (std::vector<std::string>{(dir / "broken.json").string(), (dir / "copy.json").string()}));
}

// Counts by starting each search one character after the last hit, so occurrences that overlap are
// all counted. Used to show that a piece of markup is there exactly as often as expected, or not
// at all.
std::size_t count(const std::string& text, const std::string& what) {
    std::size_t found = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++found;
    }
    return found;
}

// A record names its pictures, and can name anything: the index keeps a
// picture only when it is the scan's own file inside DIR.
TEST(archive_listing, only_the_scans_own_pictures_inside_the_directory_are_linked) {
    // What stands at DIR/a.png. A right name is not enough for a link: the thing of that name must
    // be a regular file.
    enum class at_name { regular_file, directory, pipe };
    struct picture_case {
        const char* name;
        std::string path;  // the preview's path as the record gives it
        bool linked;
        at_name made = at_name::regular_file;  // what DIR/a.png is
    };
    // A real a.png outside the archive. The absolute path and the one through ".." both lead to a
    // file that exists, so their refusal is due to where it lies and not to a missing file.
    scratch_dir outside;
    const std::string elsewhere = (outside / "a.png").string();
    write_file(elsewhere, "png");
    // The paths that are refused fall into groups: another host, a way out of the directory, a
    // spelling that is not plain (dot, dot-dot, empty component, trailing slash), another file's
    // name, and nothing regular at the path. In nul_inside the length 12 is given because the text
    // has a zero byte after "b.png": 5 + 1 + 6 characters. Its last component looks like a.png,
    // yet a system call would stop at the zero byte and find b.png, which exists.
    for (const auto& [name, path, linked, made] : {
             picture_case{"beside_the_record", "a.png", true},
             picture_case{"in_a_directory_inside", "png/a.png", true},
             picture_case{"another_host", "//host/a.png", false},
             picture_case{"another_host_with_scheme", "http://host/a.png", false},
             picture_case{"absolute", elsewhere, false},
             picture_case{"outside_by_dot_dot", "../" + outside.path().filename().string() + "/a.png", false},
             picture_case{"dot_dot_inside", "png/../a.png", false},
             picture_case{"dot", "./a.png", false},
             picture_case{"empty_component", "png//a.png", false},
             picture_case{"trailing_slash", "a.png/", false},
             picture_case{"another_scans_picture", "b.png", false},
             picture_case{"the_scans_spectrum", "a_ps.png", false},
             picture_case{"not_there", "gone/a.png", false},
             picture_case{"nul_inside", std::string("b.png\0/a.png", 12), false},  // the system reads "b.png"
             picture_case{"a_directory", "a.png", false, at_name::directory},
             picture_case{"a_pipe", "a.png", false, at_name::pipe},
         }) {
        SCOPED_TRACE(name);
        // A new directory for each case, because a.png is a file in one, a directory in another
        // and a pipe in a third.
        scratch_dir dir;
        std::filesystem::create_directory(dir / "png");
        // The pictures of other names exist too, so b.png and a_ps.png are refused as a preview
        // for their names and not because nothing is there. a.mrc has to be here before with_files
        // lists it below.
        for (const char* file : {"png/a.png", "b.png", "a_ps.png", "a_ctf.png", "a.mrc"}) {
            write_file(dir / file, "");
        }
        if (made == at_name::regular_file) {
            write_file(dir / "a.png", "");
        } else if (made == at_name::directory) {
            std::filesystem::create_directory(dir / "a.png");
        } else {
            // A plain open of a pipe for reading waits until someone opens it for writing, and
            // nobody does here: an index that opened the file to look at it would hang in this
            // case.
            ASSERT_EQ(::mkfifo((dir / "a.png").c_str(), 0600), 0);
        }
        // The same path as the spectrum's: the spectrum's own name once.
        write_file(dir / "a.json",
                   with_files(dir, "a",
                              edited(record("a", 1.5, R"(, "spectrum": {"tile": 512, "tiles": 9}, "ctf": null)"),
                                     [&picture = path](auto& r) {
                                         dorvex::set_name_member(r, "preview", picture);
                                         dorvex::set_name_member(r["spectrum"], "image", picture);
                                     })));
        const dorvex::archive_listing listing = dorvex::read_archive(dir.path().string());
        // A refused picture costs the link and nothing else. The scan itself stays in the index,
        // unlike a record whose preview is not text, which is refused whole.
        ASSERT_EQ(listing.entries.size(), 1U);
        const archive_entry& e = listing.entries[0];
        EXPECT_EQ(picture_of(e, dorvex::preview_product), linked ? std::optional<std::string>(path) : std::nullopt);
        // Both members were given the same path, and each is judged by its own file name. For
        // "a_ps.png" the preview is refused and the spectrum linked; for "a.png" it is the other
        // way round.
        const bool spectrum = path == "a_ps.png";
        EXPECT_EQ(picture_of(e, dorvex::spectrum_product), spectrum ? std::optional<std::string>(path) : std::nullopt);
        const std::string page = dorvex::contact_sheet("d", listing.entries);
        // Read both ways: the placeholder is on the page when the preview is refused and absent
        // when it is linked.
        EXPECT_EQ(page.find("no preview") == std::string::npos, linked);
        // No path suits both kinds, so the page has one image or none: one for "a.png" and
        // "png/a.png" as regular files and for "a_ps.png", none for the others.
        EXPECT_EQ(count(page, "<img "), (linked ? 1U : 0U) + (spectrum ? 1U : 0U));
        EXPECT_EQ(page.find("//host"), std::string::npos);
    }
}

TEST(archive_listing, each_picture_by_its_own_name) {
    scratch_dir dir;
    for (const char* file : {"a.mrc", "a.png", "a_ps.png", "a_ctf.png"}) {
        write_file(dir / file, "");
    }
    // The three pictures exist and belong to this scan, but each is listed under the wrong member:
    // the preview names the CTF diagnostic, the spectrum names the preview and the estimate names
    // the spectrum.
    write_file(dir / "a.json", with_files(dir, "a", edited(record("a", 2.0, ctf_member(R"("a_ps.png")")), [](auto& r) {
                                              dorvex::set_name_member(r, "preview", "a_ctf.png");
                                              r["spectrum"] = {{"tile", 512}, {"tiles", 9}, {"image", "a.png"}};
                                          })));
    const dorvex::archive_listing wrong = dorvex::read_archive(dir.path().string());
    ASSERT_EQ(wrong.entries.size(), 1U);
    EXPECT_FALSE(picture_of(wrong.entries[0], dorvex::preview_product));
    EXPECT_FALSE(picture_of(wrong.entries[0], dorvex::spectrum_product));
    // Losing its picture does not take the estimate away; its figures can still be shown and
    // written to a STAR file.
    ASSERT_TRUE(wrong.entries[0].ctf);
    EXPECT_FALSE(picture_of(wrong.entries[0], dorvex::ctf_product));
    // The same files with each name in its proper member. Without this half, the checks above
    // would also pass if no picture were ever linked. a.mrc has not been touched, so listing it
    // again keeps the set whole.
    write_file(dir / "a.json", with_files(dir, "a", edited(record("a", 2.0, ctf_member(R"("a_ctf.png")")), [](auto& r) {
                                              dorvex::set_name_member(r, "preview", "a.png");
                                              r["spectrum"] = {{"tile", 512}, {"tiles", 9}, {"image", "a_ps.png"}};
                                          })));
    const dorvex::archive_listing right = dorvex::read_archive(dir.path().string());
    ASSERT_EQ(right.entries.size(), 1U);
    EXPECT_EQ(picture_of(right.entries[0], dorvex::preview_product), "a.png");
    EXPECT_EQ(picture_of(right.entries[0], dorvex::spectrum_product), "a_ps.png");
    EXPECT_EQ(picture_of(right.entries[0], dorvex::ctf_product), "a_ctf.png");
}

// The products' members as the products write them (product_set), read back
// by the index, for a name that is UTF-8 and one that is not.
TEST(archive_listing, the_products_members_as_written_are_read_back) {
    // In the second name \xb5 ends before the m, which is not a hexadecimal digit, so it is the
    // single byte B5 followed by "m". Alone, that byte is not valid UTF-8.
    for (const std::string name : {"a", "Probe_\xb5m"}) {
        SCOPED_TRACE(name);
        scratch_dir dir;
        std::filesystem::create_directory(dir / "png");
        // The preview goes to a subdirectory and the spectrum beside the record, so that both
        // forms of a path relative to the record are written and read back.
        dorvex::conversion_job job;
        job.outfile = dorvex::output_path(dir.path().string(), name, dorvex::mrc_suffix);
        job.products = {
            {&dorvex::preview_product,
             dorvex::output_path((dir / "png").string(), name, dorvex::preview_product.file->suffix)},
            {&dorvex::spectrum_product,
             dorvex::output_path(dir.path().string(), name, dorvex::spectrum_product.file->suffix)},
        };
        // The pictures must exist before the archive is read, because read_archive drops a link to
        // a file that is not there.
        for (const auto& [kind, path] : job.products) {
            write_file(path, "");
        }
        // Must come before the record's file list is made below: that line dereferences what
        // list_file returns for this path.
        write_file(job.outfile, "");
        dorvex::scan_header header;
        header.lines = 192;
        header.pixels_per_line = 256;
        const dorvex::output_geometry output{256, 192, 512};
        const dorvex::product_set products(job, header, output);
        dorvex::scan_record record = written_record(name, 1.5, dir.path().string());
        const std::string record_file = dorvex::output_path(dir.path().string(), name, dorvex::record_suffix);
        // The record's own path goes in along with its products. The job holds full paths, but the
        // record has to name its pictures as seen from its own directory, which is how the index
        // compares them: "png/a.png", not the path of the scratch directory.
        products.add_members(record.products, record_file);
        record.files = dorvex::record_file_list(record_file, {*dorvex::list_file(job.outfile)});
        write_file(record_file, dorvex::record_text(record));
        const dorvex::archive_listing listing = dorvex::read_archive(dir.path().string());
        EXPECT_TRUE(listing.unreadable.empty());
        ASSERT_EQ(listing.entries.size(), 1U);
        EXPECT_EQ(listing.entries[0].name, name);
        EXPECT_EQ(picture_of(listing.entries[0], dorvex::preview_product), "png/" + name + ".png");
        EXPECT_EQ(picture_of(listing.entries[0], dorvex::spectrum_product), name + "_ps.png");
        EXPECT_TRUE(listing.entries[0].flags.empty());
    }
}

// A name that is not UTF-8 (Latin-1, as older archives hold them): the
// record the writer makes is read back, the card shows the name as text and
// links its bytes, and the STAR file holds its bytes.
TEST(archive_listing, a_name_that_is_not_utf8_is_listed_and_linked_by_its_bytes) {
    scratch_dir dir;
    const std::string name = "Probe_\xb5m";
    write_file(dir / (name + ".mrc"), "");
    write_file(dir / (name + ".png"), "");
    write_file(dir / (name + ".json"), with_files(dir, name, edited(record(name), [&](auto& r) {
                                                      dorvex::set_name_member(r, "preview", name + ".png");
                                                  })));
    const dorvex::archive_listing listing = dorvex::read_archive(dir.path().string());
    EXPECT_TRUE(listing.unreadable.empty());
    ASSERT_EQ(listing.entries.size(), 1U);
    EXPECT_EQ(listing.entries[0].name, name);
    EXPECT_EQ(picture_of(listing.entries[0], dorvex::preview_product), name + ".png");
    const std::string page = dorvex::contact_sheet("d", listing.entries);
    // The three bytes EF BF BD are U+FFFD, the replacement character. The byte B5 cannot be shown
    // in a UTF-8 page, so the heading has the replacement while the links below keep the byte as
    // %B5 and still lead to the real file.
    EXPECT_NE(page.find("<h2>Probe_\xef\xbf\xbdm</h2>"), std::string::npos);
    EXPECT_NE(page.find(R"(src="Probe_%B5m.png")"), std::string::npos);
    EXPECT_NE(page.find("<a href=\"Probe_%B5m.mrc\">Probe_\xef\xbf\xbdm.mrc</a><a href=\"Probe_%B5m.json\">"),
              std::string::npos);
    // The name's own bytes must not be anywhere in the page: a single stray B5 would make it
    // invalid UTF-8.
    EXPECT_EQ(page.find(name), std::string::npos);  // the page is UTF-8
    std::vector<std::string> notes;
    const std::string star =
        dorvex::micrographs_star("out", listing.entries, relion_optics{300, 2.7, 0.1}, notes).whole;
    // The STAR file takes the bytes unchanged, since RELION opens the file by them. The line
    // begins with the name at once: "out/a.mrc" has 9 characters and gets one blank in front to
    // fill a width of 10, but this path has 16 and needs none.
    EXPECT_NE(star.find("\nout/" + name + ".mrc "), std::string::npos);
    EXPECT_TRUE(notes.empty());
}

// --- The contact sheet ------------------------------------------------------

TEST(contact_sheet, hostile_names_are_escaped_in_text_and_encoded_in_links) {
    // The name holds every character that matters in HTML text or in a quoted attribute: angle
    // brackets, both kinds of quote and the ampersand. The flag and the directory below get their
    // share too.
    archive_entry e = entry(R"(<script>alert("x")</script>' & <q)", 1.5, {"<i>odd</i>"});
    // Set on the entry directly, past the checks of read_archive that would drop such paths. The
    // page has to be right by its own encoding, whatever the caller hands it.
    e.pictures[&dorvex::preview_product] = R"(../png/<script>"x y#?.png)";
    e.pictures[&dorvex::spectrum_product] = "javascript:alert(1)";
    const std::string page = dorvex::contact_sheet(R"(/data/<dir> & "q")", {e});
    // Counted over the whole page: a single place that forgot to escape the text would show here,
    // wherever it is. The checks that follow then fix the escaped form for each place.
    EXPECT_EQ(count(page, "<script"), 0U);
    EXPECT_EQ(count(page, "<q"), 0U);
    EXPECT_EQ(count(page, "<i>"), 0U);
    EXPECT_NE(page.find("<h1>/data/&lt;dir&gt; &amp; &quot;q&quot;</h1>"), std::string::npos);
    EXPECT_NE(page.find("<h2>&lt;script&gt;alert(&quot;x&quot;)&lt;/script&gt;&#39; &amp; &lt;q</h2>"),
              std::string::npos);
    // In a link each special byte becomes a percent code, but the slash stays as it is, because it
    // separates the directories of a path.
    EXPECT_NE(page.find(R"(href="%3Cscript%3Ealert%28%22x%22%29%3C/script%3E%27%20%26%20%3Cq.mrc")"),
              std::string::npos);
    EXPECT_NE(page.find(R"(src="../png/%3Cscript%3E%22x%20y%23%3F.png")"), std::string::npos);
    // With its colon written as %3A the text has no scheme any more; a browser takes it for a
    // relative file name and not for something to run.
    EXPECT_NE(page.find(R"(src="javascript%3Aalert%281%29")"), std::string::npos);
    EXPECT_NE(page.find(R"(<span class="badge">&lt;i&gt;odd&lt;/i&gt;</span>)"), std::string::npos);
    // The card's id and the heading's link to it: one text, nothing to escape.
    const std::string id = "scan-_3Cscript_3Ealert_28_22x_22_29_3C_2Fscript_3E_27_20_26_20_3Cq";
    // The id uses an underscore where links use a percent sign, and it encodes the slash as well:
    // "(" is _28 and "/" is _2F. Heading and card must give the same text, or the link would lead
    // nowhere.
    EXPECT_NE(page.find("id=\"" + id + "\""), std::string::npos);
    EXPECT_NE(page.find("href=\"#" + id + "\""), std::string::npos);
}

TEST(contact_sheet, heading_counts_the_flagged_by_flag_with_links_and_cards_in_order) {
    const std::string page =
        dorvex::contact_sheet("/d", {entry("a", 1), entry("b", 1, {"saturated"}), entry("c", 1, {"blank"}),
                                     entry("d", 1, {"incomplete", "saturated"}), entry("e", 1)});
    // Scans and flags are counted apart. b, c and d make 3 flagged scans, while d has two flags
    // and is counted under both, so the numbers by flag add up to 4.
    EXPECT_NE(page.find("5 scans, 3 flagged: 1 blank, 1 incomplete, 2 saturated</p>"), std::string::npos);
    EXPECT_NE(page.find(R"(<span class="badge">saturated</span> <a href="#scan-b">b</a><a href="#scan-d">d</a>)"),
              std::string::npos);
    // The blank after the class tells the plain cards, a and e, from the flagged ones, b, c and d,
    // so the two counts cannot run into each other: 2 + 3 = 5.
    EXPECT_EQ(count(page, "<article class=\"card\" "), 2U);
    EXPECT_EQ(count(page, "<article class=\"card flagged\" "), 3U);
    // Each search starts where the last card was found, so a card out of its turn is not found and
    // the assertion stops the test.
    std::size_t at = 0;
    for (const char* card : {"<h2>a</h2>", "<h2>b</h2>", "<h2>c</h2>", "<h2>d</h2>", "<h2>e</h2>"}) {
        const std::size_t next = page.find(card, at);
        ASSERT_NE(next, std::string::npos) << card;
        at = next;
    }
    // Self-contained: nothing the page would fetch or run.
    for (const char* fetch : {"<script", "<link", "@import", "url(", "http:", "https:", "//"}) {
        EXPECT_EQ(count(page, fetch), 0U) << fetch;
    }
}

TEST(contact_sheet, card_shows_its_figures_images_and_files) {
    // `entry` leaves the statistics and the pictures unset, so they are filled in here one by one.
    archive_entry e = entry("a", 2.74);
    e.min = 2000;
    e.max = 60000;
    e.mean = 31234.5625;
    e.rms = 12000.25;
    e.pictures[&dorvex::preview_product] = "../png/a.png";
    e.pictures[&dorvex::spectrum_product] = "a_ps.png";
    const std::string page = dorvex::contact_sheet("/d", {e});
    EXPECT_EQ(count(page, "<img "), 2U);
    EXPECT_EQ(count(page, "loading=\"lazy\""), 2U);
    EXPECT_NE(page.find("<dd>256 &times; 192 px</dd>"), std::string::npos);
    EXPECT_NE(page.find("<dd>2.74 &Aring;</dd>"), std::string::npos);
    EXPECT_NE(page.find("<dd>2000 / 60000</dd>"), std::string::npos);
    // One decimal each. 31234.5625 becomes 31234.6; 12000.25 lies exactly between two results and
    // goes to the even digit, 12000.2.
    EXPECT_NE(page.find("<dd>31234.6 / 12000.2</dd>"), std::string::npos);
    EXPECT_NE(page.find(R"(<a href="a.mrc">a.mrc</a><a href="a.json">record</a>)"), std::string::npos);
    // Without images: a placeholder, and nothing to load.
    const std::string bare = dorvex::contact_sheet("/d", {entry("a", 1)});
    EXPECT_EQ(count(bare, "<img "), 0U);
    EXPECT_NE(bare.find("no preview"), std::string::npos);
    EXPECT_NE(dorvex::contact_sheet("/d", {}).find("0 scans, 0 flagged</p>"), std::string::npos);
}

TEST(contact_sheet, card_with_an_estimate_shows_its_diagnostic_plot_and_figures) {
    const auto e = dorvex::parse_archive_record("a.json", record("a", 2.0, ctf_member()));
    ASSERT_TRUE(e);
    // A copy that can be changed; `e` stays as parsed and serves again below as the entry whose
    // curves differ in length.
    archive_entry estimated = *e;
    estimated.ctf->fit.push_back(0.25);  // curves of one length: a plot
    const std::string page = dorvex::contact_sheet("/d", {estimated});
    // The diagnostic beside the preview, the plot below.
    EXPECT_NE(page.find(R"(<a href="a_ctf.png")"), std::string::npos) << page;
    // Both searches give a position in the page, and the smaller comes first. A missing plot would
    // give npos, which also counts as larger, so it is the count below that shows the plot is
    // really there.
    EXPECT_LT(page.find(R"(<a href="a_ctf.png")"), page.find(R"(<div class="images ctf"><svg class="ctf-plot")"));
    EXPECT_NE(page.find(R"(alt="CTF fit of a")"), std::string::npos);
    EXPECT_EQ(count(page, "<svg class=\"ctf-plot\""), 1U);
    // One line each for the spectrum, the fit and the correlation.
    EXPECT_EQ(count(page, "<polyline "), 3U);
    // Angstroms become micrometres by dividing by 10000: 22040.25 gives 2.20 and 18010.5 gives
    // 1.80. The angle 31.5 is a tie and is rounded to the even 32.
    EXPECT_NE(page.find("<dt>defocus</dt><dd>2.20 / 1.80 &micro;m at 32&deg;</dd>"), std::string::npos);
    // 6.25 is a tie again and is printed as 6.2, while 0.4375 is rounded up to 0.44.
    EXPECT_NE(page.find("<dd>to 6.2 &Aring;, merit 0.44</dd>"), std::string::npos);
    // Curves of two lengths: the figures and the diagnostic, no plot.
    EXPECT_EQ(count(dorvex::contact_sheet("/d", {*e}), "<svg"), 0U);
    // Flagged no-fit: no defocus shown.
    archive_entry no_fit = estimated;
    // The flag alone decides. The estimate is unchanged and still holds its defocus values, but
    // they must not be shown once the scan is marked as having no fit.
    no_fit.flags = {"no-fit"};
    const std::string flagged = dorvex::contact_sheet("/d", {no_fit});
    EXPECT_NE(flagged.find("<dt>defocus</dt><dd>no fit</dd>"), std::string::npos);
    EXPECT_EQ(flagged.find("2.20"), std::string::npos);
    // With the record's verdict: why, in words.
    no_fit.ctf->verdict = "edge-of-range";
    // With a verdict the card adds the reason that ctf_no_fit_reason gives, its range taken from
    // the record's defocus_range_um.
    EXPECT_NE(dorvex::contact_sheet("/d", {no_fit})
                  .find("<dt>defocus</dt><dd>no fit: best defocus at the edge of 0.5-5 um searched "
                        "(--defocus-range)</dd>"),
              std::string::npos);
    // No estimate: no CTF part.
    EXPECT_EQ(dorvex::contact_sheet("/d", {entry("a", 2.0)}).find("class=\"images ctf\""), std::string::npos);
}

// --- micrographs.star ---------------------------------------------------------

// What `relion_import --do_micrographs --i "out/*.mrc" --angpix 1.5` of
// Debian's RELION 3.1 writes for three micrographs (kV 300, Cs 2.7, Q0 0.1).
constexpr const char* relion_import_output = R"(
# version 30001

data_optics

loop_ 
_rlnOpticsGroupName #1 
_rlnOpticsGroup #2 
_rlnMicrographPixelSize #3 
_rlnMicrographOriginalPixelSize #4 
_rlnVoltage #5 
_rlnSphericalAberration #6 
_rlnAmplitudeContrast #7 
opticsGroup1            1     1.500000     1.500000   300.000000     2.700000     0.100000 
 

# version 30001

data_micrographs

loop_ 
_rlnMicrographName #1 
_rlnOpticsGroup #2 
 out/a.mrc            1 
 out/b.mrc            1 
 out/c.mrc            1 
 
)";

TEST(micrographs_star, one_pixel_size_is_what_relion_import_writes) {
    std::vector<std::string> notes;
    // Compared byte for byte, so the blank at the end of the lines, the lines of one blank and the
    // empty first line of the expected text all count. An editor that strips trailing blanks from
    // this source would break the test.
    EXPECT_EQ(dorvex::micrographs_star("out", {entry("a", 1.5), entry("b", 1.5), entry("c", 1.5)},
                                       relion_optics{300, 2.7, 0.1}, notes)
                  .whole,
              relion_import_output);
    EXPECT_TRUE(notes.empty());
}

// micrographs_ctf.star as RELION 3.1's CTF estimation writes it, without the
// diagnostic's column (rlnCtfImage): relion_star_handler writes it back byte
// for byte.
constexpr const char* ctf_star_output = R"(
# version 30001

data_optics

loop_ 
_rlnOpticsGroupName #1 
_rlnOpticsGroup #2 
_rlnMicrographPixelSize #3 
_rlnMicrographOriginalPixelSize #4 
_rlnVoltage #5 
_rlnSphericalAberration #6 
_rlnAmplitudeContrast #7 
opticsGroup1            1     2.000000     2.000000   300.000000     2.700000     0.100000 
opticsGroup2            2     1.500000     1.500000   300.000000     2.700000     0.100000 
 

# version 30001

data_micrographs

loop_ 
_rlnMicrographName #1 
_rlnOpticsGroup #2 
_rlnDefocusU #3 
_rlnDefocusV #4 
_rlnCtfAstigmatism #5 
_rlnDefocusAngle #6 
_rlnCtfFigureOfMerit #7 
_rlnCtfMaxResolution #8 
 out/a.mrc            1 22040.250000 18010.500000  4029.750000    31.500000     0.437500     6.250000 
 out/c.mrc            2 22040.250000 18010.500000  4029.750000    31.500000     0.437500     6.250000 
 
)";

TEST(micrographs_ctf_star, the_estimates_in_the_groups_of_micrographs_star) {
    // Builds an entry by way of a record's text, so the estimate has gone through the parser as it
    // would in an archive.
    const auto estimated = [](const std::string& name, double pixel_size, const std::string& member) {
        return *dorvex::parse_archive_record(name + ".json", record(name, pixel_size, member));
    };
    std::vector<std::string> notes;
    // b has no estimate; d's was made at 200 kV; e's name has a blank.
    const std::vector<archive_entry> entries = {
        estimated("a", 2.0, ctf_member()), estimated("b", 1.5, ""), estimated("c", 1.5, ctf_member()),
        estimated("d", 2.0, with(ctf_member(), "\"voltage_kv\": 300", "\"voltage_kv\": 200")),
        estimated("e f", 2.0, ctf_member())};
    // Two of the five are written. c is in group 2, the group of the pixel size 1.5 that b is the
    // first to use, so its number agrees with micrographs.star, where b has a line as well.
    EXPECT_EQ(dorvex::micrographs_ctf_star("out", entries, relion_optics{300, 2.7, 0.1}, notes).whole, ctf_star_output);
    // One note for three micrographs left out. d is reported because its estimate was made with
    // another voltage than the file states. b, without an estimate, and the name with a blank get
    // no note here; the blank is reported by micrographs_star.
    EXPECT_EQ(notes, std::vector<std::string>{dorvex::messages::micrograph_with_other_ctf_optics("out/d.mrc")});
    // A file per group beside it, as micrographs_star's.
    const dorvex::relion_star files = dorvex::micrographs_ctf_star("out", entries, relion_optics{300, 2.7, 0.1}, notes);
    ASSERT_EQ(files.groups.size(), 2U);
    // The expected text of group 2 is made from the whole file in three steps, innermost first:
    // the optics row of group 1 goes, the row of group 2 is numbered 1 while keeping its name, and
    // the line of a goes while that of c changes its group number from 2 to 1.
    EXPECT_EQ(
        files.groups[1],
        with(with(with(ctf_star_output,
                       "opticsGroup1            1     2.000000     2.000000   300.000000     2.700000     0.100000 \n",
                       ""),
                  "opticsGroup2            2", "opticsGroup2            1"),
             " out/a.mrc            1 22040.250000 18010.500000  4029.750000    31.500000     0.437500     "
             "6.250000 \n out/c.mrc            2",
             " out/c.mrc            1"));
    EXPECT_NE(files.groups[0].find(" out/a.mrc "), std::string::npos);
    EXPECT_EQ(files.groups[0].find(" out/c.mrc "), std::string::npos);
    // Group 2 without an estimate: no file of its own.
    notes.clear();
    const dorvex::relion_star one =
        dorvex::micrographs_ctf_star("out", {entries[0], entries[1]}, relion_optics{300, 2.7, 0.1}, notes);
    // Still two groups, because b's pixel size makes one even though b has no estimate. The second
    // text is left empty in its place, so that index 0 and 1 keep standing for groups 1 and 2.
    ASSERT_EQ(one.groups.size(), 2U);
    EXPECT_NE(one.groups[0].find(" out/a.mrc "), std::string::npos);
    EXPECT_EQ(one.groups[1], "");
    // No estimate at all: no file.
    notes.clear();
    EXPECT_EQ(dorvex::micrographs_ctf_star("out", {entry("a", 2.0)}, relion_optics{300, 2.7, 0.1}, notes).whole, "");
    EXPECT_TRUE(notes.empty());
}

// A micrograph flagged no-fit stays in micrographs.star but not in
// micrographs_ctf.star (its numbers fit no rings: RELION would pick and
// extract with them), one note counting them by verdict; with none left,
// no file.
TEST(micrographs_ctf_star, only_the_micrographs_with_a_fit) {
    // An entry with the given verdict and, unless that is "fit", the flag that goes with it. The
    // flag has to be set by hand, as the text made here has no quality member to read it from.
    const auto judged = [](const std::string& name, const std::string& verdict) {
        archive_entry e = *dorvex::parse_archive_record(
            name + ".json", record(name, 2.0,
                                   with(ctf_member(), "\"tiles_used\": 9,",
                                        "\"tiles_used\": 9, \"tiles\": 9, \"verdict\": \"" + verdict + "\",")));
        if (verdict != "fit") {
            e.flags = {"no-fit"};
        }
        return e;
    };
    // Its verdict is taken away and its flag kept, so nothing but the flag says that there is no
    // fit. The note has to count it under "no-fit", for want of a better name.
    archive_entry older = judged("d", "fit");  // a record from before verdicts, flagged
    older.ctf->verdict.clear();
    older.flags = {"no-fit"};
    const std::vector<archive_entry> entries = {judged("a", "fit"), judged("b", "edge-of-range"),
                                                judged("c", "no-rings"), older, judged("e", "no-rings")};
    std::vector<std::string> notes;
    const std::string star = dorvex::micrographs_ctf_star("out", entries, relion_optics{300, 2.7, 0.1}, notes).whole;
    EXPECT_NE(star.find(" out/a.mrc "), std::string::npos);
    for (const char* left_out : {" out/b.mrc ", " out/c.mrc ", " out/d.mrc ", " out/e.mrc "}) {
        EXPECT_EQ(star.find(left_out), std::string::npos) << left_out;
    }
    // b, c, d and e make 4: one at the edge of the range, one with the flag alone and two without
    // rings. The kinds are listed in alphabetical order, not in the order of the entries.
    EXPECT_EQ(notes, std::vector<std::string>{
                         dorvex::messages::micrographs_without_ctf_fit(4, "1 edge-of-range, 1 no-fit, 2 no-rings")});
    // The comparison above uses the same message function on both sides, so it would not notice a
    // change of wording. This one holds the text itself.
    EXPECT_EQ(notes[0],
              "4 micrographs without a CTF fit left out of micrographs_ctf.star (1 edge-of-range, 1 no-fit, 2 "
              "no-rings) !\n");
    notes.clear();
    EXPECT_EQ(dorvex::micrographs_ctf_star("out", {entries[1]}, relion_optics{300, 2.7, 0.1}, notes).whole, "");
    EXPECT_EQ(notes, std::vector<std::string>{dorvex::messages::micrographs_without_ctf_fit(1, "1 edge-of-range")});
    // micrographs.star keeps them all.
    EXPECT_NE(dorvex::micrographs_star("out", entries, relion_optics{300, 2.7, 0.1}, notes).whole.find("out/b.mrc "),
              std::string::npos);
}

TEST(micrographs_star, a_group_per_pixel_size_in_order_of_first_use) {
    std::vector<std::string> notes;
    archive_entry no_pixel_size = entry("f", 0);
    // `entry` takes a plain number, so the size is removed afterwards. A missing size differs from
    // zero: the micrograph cannot be put in any optics group and is left out with a note.
    no_pixel_size.pixel_size.reset();
    // Here the directory ends in a slash, and the names below must not get a second one. The
    // groups are numbered as their sizes first appear: 2.5 is 1, 1.25 is 2 and 0.75 is 3, neither
    // sorted by size nor by the number of scans.
    const std::string star = dorvex::micrographs_star("scans/out/",
                                                      {entry("a", 2.5), entry("b b", 1.25), entry("c", 1.25),
                                                       entry("d", 2.5), entry("e", 0.75), no_pixel_size},
                                                      relion_optics{200, 0, 0}, notes)
                                 .whole;
    EXPECT_NE(star.find("opticsGroup1            1     2.500000     2.500000   200.000000     0.000000     0.000000 \n"
                        "opticsGroup2            2     1.250000     1.250000   200.000000     0.000000     0.000000 \n"
                        "opticsGroup3            3     0.750000     0.750000   200.000000     0.000000     0.000000 \n"
                        " \n"),
              std::string::npos);
    // Names as long as they are.
    EXPECT_NE(star.find("scans/out/a.mrc            1 \n"
                        "scans/out/c.mrc            2 \n"
                        "scans/out/d.mrc            1 \n"
                        "scans/out/e.mrc            3 \n \n"),
              std::string::npos);
    // One note for each micrograph left out, in the order of the entries. Both are missing from
    // the lines checked above.
    EXPECT_EQ(notes, (std::vector<std::string>{dorvex::messages::micrograph_with_blank("scans/out/b b.mrc"),
                                               dorvex::messages::micrograph_without_pixel_size("scans/out/f.mrc")}));
}

// A pixel size and its 12 characters in the file. 12345.678901 becomes 12345.678711, the nearest
// single-precision number, as these lie about 0.001 apart at that size. 100000 with six decimals
// would take 13 characters and loses its last zero.
struct real_case {
    std::string name;
    double value;
    std::string written;  // as relion_import writes it as --angpix
};

class star_real : public ::testing::TestWithParam<real_case> {};

TEST_P(star_real, written_as_relion_writes_it) {
    std::vector<std::string> notes;
    const std::string star =
        dorvex::micrographs_star("o", {entry("a", GetParam().value)}, {300, 2.7, 0.1}, notes).whole;
    // The text is expected twice, since the optics row has the pixel size in two columns, the
    // micrograph's and the original one. The blanks around it make sure that no digit is left over
    // on either side.
    EXPECT_NE(star.find("opticsGroup1            1 " + GetParam().written + " " + GetParam().written + " "),
              std::string::npos)
        << star;
}

// Seen from relion_import --angpix: single precision, an exponent outside
// [0.001, 100000], cut at 12 characters.
INSTANTIATE_TEST_SUITE_P(cases, star_real,
                         ::testing::Values(real_case{"fixed", 2.74, "    2.740000"},
                                           real_case{"single_precision", 12345.678901, "12345.678711"},
                                           real_case{"smallest_fixed", 0.001, "    0.001000"},
                                           real_case{"small", 0.000999, "9.990000e-04"},
                                           real_case{"largest_fixed_cut_short", 100000, "100000.00000"},
                                           real_case{"large", 100000.1, "1.000001e+05"},
                                           real_case{"tiny", 1e-7, "1.000000e-07"}),
                         case_name<real_case>);

// A file per optics group beside the whole: group 2's holds its optics row
// and its micrographs alone, the group named as in the whole and numbered 1
// (as relion_star_handler writes such a file back).
TEST(micrographs_star, a_file_per_group_with_its_row_and_micrographs) {
    std::vector<std::string> notes;
    const dorvex::relion_star files = dorvex::micrographs_star(
        "out", {entry("a", 2.5), entry("b", 1.25), entry("c", 2.5)}, relion_optics{300, 2.7, 0.1}, notes);
    ASSERT_EQ(files.groups.size(), 2U);
    // Built from the whole file of the one-size test: the optics row gets the name and size of
    // group 2 but the number 1, and of the three micrographs only b is kept, whose group number is
    // 1 already.
    EXPECT_EQ(files.groups[1], with(with(relion_import_output, "opticsGroup1            1     1.500000     1.500000",
                                         "opticsGroup2            1     1.250000     1.250000"),
                                    " out/a.mrc            1 \n out/b.mrc            1 \n out/c.mrc            1 \n",
                                    " out/b.mrc            1 \n"));
    // Group 1 needs less: its name and number are right as they are, so the size is exchanged and
    // the line of b removed, leaving a and c.
    EXPECT_EQ(files.groups[0], with(with(relion_import_output, "1.500000     1.500000", "2.500000     2.500000"),
                                    " out/b.mrc            1 \n", ""));
    EXPECT_NE(files.whole.find("opticsGroup2"), std::string::npos);
}

struct grouping_case {
    std::string name;
    std::vector<double> pixel_sizes;
    std::size_t groups;  // optics rows in the whole file
};

class star_grouping : public ::testing::TestWithParam<grouping_case> {};

// Optics groups are the pixel sizes as the file prints them: RELION reads
// two sizes that print alike as one.
TEST_P(star_grouping, one_group_per_printed_pixel_size) {
    std::vector<archive_entry> entries;
    for (const double pixel_size : GetParam().pixel_sizes) {
        entries.push_back(entry("m" + std::to_string(entries.size()), pixel_size));
    }
    std::vector<std::string> notes;
    const dorvex::relion_star files = dorvex::micrographs_star("out", entries, relion_optics{300, 2.7, 0.1}, notes);
    // The line break in front restricts the count to rows that begin with a group's name, which is
    // one row for each group.
    EXPECT_EQ(count(files.whole, "\nopticsGroup"), GetParam().groups) << files.whole;
    // With a single group, or none, the whole file says everything and no group texts are made;
    // from two groups on there is one text for each.
    EXPECT_EQ(files.groups.size(), GetParam().groups > 1 ? GetParam().groups : 0U);
}

INSTANTIATE_TEST_SUITE_P(cases, star_grouping,
                         ::testing::Values(grouping_case{"one_size", {1.5, 1.5}, 1}, grouping_case{"none", {}, 0},
                                           grouping_case{"apart_below_the_printed_digits", {2.0000001, 2.0000003}, 1},
                                           grouping_case{
                                               "apart_in_the_last_printed_digit", {2.000001, 2.000002, 2.0000011}, 2},
                                           grouping_case{"alike_with_an_exponent", {1e-7, 1.0000001e-7}, 1},
                                           grouping_case{"three_sizes", {0.75, 2.5, 1.25, 2.5}, 3}),
                         case_name<grouping_case>);

// --- Publishing in turn -------------------------------------------------------

TEST(archive_index, both_files_published_whole_and_the_star_only_with_optics) {
    scratch_dir dir;
    write_whole_set(dir, "a.json", "a");
    write_file(dir / "b.json", "not a record");
    write_file(dir / "b.mrc", "");
    write_file(dir / "micrographs.star", "the user's own");
    // Without optics values no STAR file can be written, and one that is already there must be
    // left as it is, whoever made it. The page does not depend on them.
    const std::vector<std::string> notes = dorvex::write_archive_index(dir.path().string(), std::nullopt);
    EXPECT_EQ(notes, std::vector<std::string>{dorvex::messages::record_left_out((dir / "b.json").string())});
    EXPECT_NE(read_file(dir / "index.html").find("<h1>" + dir.path().string() + "</h1>"), std::string::npos);
    EXPECT_EQ(read_file(dir / "micrographs.star"), "the user's own");

    std::filesystem::remove(dir / "b.json");
    std::filesystem::remove(dir / "b.mrc");
    write_whole_set(dir, "b b.json", "b b");
    // Joining a path with an empty one adds the separator at its end. The STAR file must name the
    // micrographs by the directory just as it was given, without a second slash.
    const std::string given = (dir / "").string();  // DIR with a slash, as typed
    EXPECT_EQ(dorvex::write_archive_index(given, relion_optics{300, 2.7, 0.1}),
              std::vector<std::string>{dorvex::messages::micrograph_with_blank(given + "b b.mrc")});
    EXPECT_NE(read_file(dir / "micrographs.star").find(given + "a.mrc            1 \n \n"), std::string::npos);
    // Both scans have a card, although "b b" was left out of the STAR file for its blank: what
    // RELION cannot read is no reason to hide a scan from the page.
    EXPECT_EQ(count(read_file(dir / "index.html"), "<article"), 2U);
    std::vector<std::string> files;
    for (const auto& file : std::filesystem::directory_iterator(dir.path())) {
        files.push_back(file.path().filename().string());
    }
    std::sort(files.begin(), files.end());
    // The whole directory is compared, so a temporary file left behind would show. The lock file
    // stays after the run; it is the lock on it that comes to an end, not the file.
    EXPECT_EQ(files, (std::vector<std::string>{".index.lock", "a.json", "a.mrc", "b b.json", "b b.mrc", "index.html",
                                               "micrographs.star"}));
}

std::vector<std::string> files_in(const std::filesystem::path& directory) {
    std::vector<std::string> files;
    for (const auto& file : std::filesystem::directory_iterator(directory)) {
        files.push_back(file.path().filename().string());
    }
    // A directory iterator gives the names in no particular order, so they are sorted before they
    // can be compared.
    std::sort(files.begin(), files.end());
    return files;
}

TEST(archive_index, a_star_file_per_optics_group_and_none_left_over) {
    scratch_dir dir;
    // The sizes make group 1 of a and c (2.0), group 2 of b (1.5) and group 3 of d (3.0). Only b
    // gets an estimate, which leaves groups 1 and 3 without a CTF file of their own.
    for (const auto& [name, pixel_size] : {std::pair{"a", 2.0}, {"b", 1.5}, {"c", 2.0}, {"d", 3.0}}) {
        write_whole_set(dir, std::string(name) + ".json", name, pixel_size, name[0] == 'b' ? ctf_member() : "");
    }
    // Files of other names, and a directory of a group file's name, are
    // never touched.
    const std::vector<std::string> others = {"micrographs_opticsGroup01.star", "micrographs_opticsGroup2.star.bak",
                                             "micrographs_opticsGroup.star", "my_micrographs_opticsGroup2.star"};
    for (const std::string& other : others) {
        write_file(dir / other, "the user's own");
    }
    std::filesystem::create_directory(dir / "micrographs_opticsGroup7.star");
    write_file(dir / "micrographs_ctf_opticsGroup1.star", "an earlier run's");
    const std::string directory = dir.path().string();
    EXPECT_TRUE(dorvex::write_archive_index(directory, relion_optics{300, 2.7, 0.1}).empty());
    std::vector<std::string> notes;
    // The expected texts are made from the same directory string and records as the run's own, so
    // the paths inside the files match exactly.
    const dorvex::relion_star star =
        dorvex::micrographs_star(directory, dorvex::read_archive(directory).entries, {300, 2.7, 0.1}, notes);
    ASSERT_EQ(star.groups.size(), 3U);
    EXPECT_EQ(read_file(dir / "micrographs.star"), star.whole);
    // The file names count from 1 and the vector from 0.
    for (std::size_t group = 1; group <= 3; ++group) {
        EXPECT_EQ(read_file(dir / ("micrographs_opticsGroup" + std::to_string(group) + ".star")),
                  star.groups[group - 1]);
    }
    // b alone has an estimate: group 2's CTF file; group 1's of an earlier
    // run goes.
    EXPECT_NE(read_file(dir / "micrographs_ctf_opticsGroup2.star").find("/b.mrc "), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(dir / "micrographs_ctf_opticsGroup1.star"));

    // One pixel size again: the group files go, and nothing else; no
    // estimate is left: the CTF files go too, so that none stands for an
    // earlier run's.
    for (const char* name : {"b", "d"}) {
        // Without its .mrc a set is no longer whole, so b and d drop out while their records stay
        // on the disk. What is left, a and c, has the one size 2.0 and no estimate.
        std::filesystem::remove(dir / (std::string(name) + ".mrc"));
    }
    EXPECT_TRUE(dorvex::write_archive_index(directory, relion_optics{300, 2.7, 0.1}).empty());
    std::vector<std::string> expected = others;
    // Besides the files of the two remaining scans, the orphaned records of b and d stay, and so
    // does the directory named like the file of group 7, since only files may be cleared away.
    expected.insert(expected.end(), {".index.lock", "a.json", "a.mrc", "b.json", "c.json", "c.mrc", "d.json",
                                     "index.html", "micrographs.star", "micrographs_opticsGroup7.star"});
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(files_in(dir.path()), expected);
    for (const std::string& other : others) {
        EXPECT_EQ(read_file(dir / other), "the user's own");
    }
}

// Each file is attempted whatever became of the others, and every failure
// reported, after the notes.
TEST(archive_index, a_file_that_cannot_be_written_stops_none_of_the_others) {
    scratch_dir dir;
    // Two pixel sizes, so that the run has files for two groups to write besides the page and the
    // whole STAR file. The broken c gives the note that has to come before the failures.
    write_whole_set(dir, "a.json", "a", 2.0);
    write_whole_set(dir, "b.json", "b", 1.5);
    write_file(dir / "c.json", "not a record");
    write_file(dir / "c.mrc", "");
    const std::string directory = dir.path().string();
    const std::string left_out = dorvex::messages::record_left_out((dir / "c.json").string());
    struct failing {
        std::vector<std::string> blocked;  // made directories that a file cannot replace
        std::string message;
    };
    for (const failing& c :
         {failing{{"index.html"}, std::string(dorvex::messages::index_write_failed)},
          failing{{"index.html", "micrographs.star"},
                  std::string(dorvex::messages::index_write_failed) + std::string(dorvex::messages::star_write_failed)},
          failing{{"micrographs_opticsGroup2.star"},
                  dorvex::messages::group_star_write_failed("micrographs_opticsGroup2.star")}}) {
        SCOPED_TRACE(c.message);
        // Takes away what the case before made, keeping the names that contain .json or .mrc.
        // remove_all is needed because the blocked names are directories with something in them.
        for (const auto& file : std::filesystem::directory_iterator(dir.path())) {
            if (file.path().filename().string().find(".json") == std::string::npos &&
                file.path().filename().string().find(".mrc") == std::string::npos) {
                std::filesystem::remove_all(file.path());
            }
        }
        for (const std::string& blocked : c.blocked) {
            // A file renamed onto a directory is refused by the system, and with "held" inside,
            // the directory cannot be removed as an empty one either.
            std::filesystem::create_directories(dir / blocked / "held");
        }
        try {
            (void)dorvex::write_archive_index(directory, relion_optics{300, 2.7, 0.1});
            ADD_FAILURE() << "no failure";
        } catch (const dorvex::fatal_error& error) {
            // A run that fails still has to pass on its notes, so the exception's text begins with
            // the record left out and then has one message for each file that failed, the page
            // before the STAR file.
            EXPECT_EQ(error.what(), left_out + c.message);
            EXPECT_EQ(error.stream(), dorvex::message_stream::standard_error);
        }
        for (const char* file :
             {"index.html", "micrographs.star", "micrographs_opticsGroup1.star", "micrographs_opticsGroup2.star"}) {
            // Read both ways: a blocked name is still the directory made above, and the others
            // must exist as files even when an earlier one in the list has failed.
            const bool blocked = std::find(c.blocked.begin(), c.blocked.end(), file) != c.blocked.end();
            EXPECT_EQ(std::filesystem::is_regular_file(dir / file), !blocked) << file;
        }
    }
}

TEST(archive_index, a_run_waits_its_turn_and_then_reads_the_records) {
    scratch_dir dir;
    const std::string directory = dir.path().string();
    // Takes the place of another run by holding the lock file of the directory, created here if
    // need be, before the child starts.
    const int fd = ::open((dir / ".index.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    const pid_t child = fork();
    if (child == 0) {
        // The lock belongs to the parent's open file, shared through fork.
        (void)::close(fd);
        int status = 1;
        // Nothing may be thrown out of the child's branch, or it would go on inside gtest as a
        // second copy of the test program. Each outcome becomes an exit status: 0 for a run
        // without notes, 2 for one with notes and 3 for an exception.
        try {
            status = dorvex::write_archive_index(directory, relion_optics{300, 2.7, 0.1}).empty() ? 0 : 2;
        } catch (...) {
            status = 3;
        }
        // _exit and not exit: it runs no exit handlers and does not flush the output buffers
        // copied from the parent, which would otherwise be printed twice.
        _exit(status);
    }
    ASSERT_GT(child, 0);
    // Long enough, as a rule, for the child to be waiting for the lock.
    (void)usleep(200000);
    EXPECT_FALSE(std::filesystem::exists(dir / "index.html"));
    // A scan another run converted while this one waited.
    write_whole_set(dir, "a.json", "a");
    // The record is complete before the lock is given up here. Such a lock is released when the
    // last descriptor of the open file is closed; as the child has closed its copy, this close is
    // the last one. Had the child kept it, it would wait for a lock that it holds open itself, and
    // waitpid below would never return.
    ASSERT_EQ(::close(fd), 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // The scan did not exist when the child was started, so finding it in both files shows that
    // the records are read after the lock is obtained and not before.
    EXPECT_NE(read_file(dir / "index.html").find("<h2>a</h2>"), std::string::npos);
    EXPECT_NE(read_file(dir / "micrographs.star").find("/a.mrc            1 \n"), std::string::npos);
}

}  // namespace
