// The record beside an output: its members and their types, the header's
// densities read back bit for bit, the paths seen from the record's
// directory, and what a later run makes of a record it finds.
#include "scan_record.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "case_table.hpp"
#include "conversion_label.hpp"
#include "ctf_product.hpp"
#include "messages.hpp"
#include "preview_product.hpp"
#include "process_runner.hpp"
#include "record_reader.hpp"
#include "scan_names.hpp"
#include "spectrum_product.hpp"

namespace {

using dorvex::conversion_options;
using dorvex::mrc_header;
using dorvex::output_layout;
using dorvex::record_json;
using dorvex::record_match;
using dorvex::testing::case_name;
using dorvex::testing::PrintTo;
using dorvex::testing::read_file;
using dorvex::testing::scratch_dir;
using dorvex::testing::write_file;
namespace mrc_word = dorvex::mrc_word;

// The numbers fit sample_mrc: 200 pixels per line at bin 2 give its nx of 100, and the 290 lines
// done, not the 300 announced, give its ny of 145. Lines and lines done differ, as do the two
// steps, so that a record that mixed up either pair would fail the value checks.
dorvex::scan_header sample_header() {
    dorvex::scan_header header;
    header.lines = 300;
    header.pixels_per_line = 200;
    header.step_x = 25;
    header.step_y = 30;
    header.scan_axis = 'Y';
    header.scan_type = 'R';
    header.scanned_by = "lab 3   \n";  // a short line leaves its line end in the columns
    header.record_length = 512;
    // The text ends in a carriage return and a line end, where scanned_by has blanks and a line
    // end: the record has to drop both kinds of ending.
    header.scanned_at = "13-DEC-2026 09:15\r\n";
    header.lines_done = 290;
    return header;
}

// A header as a conversion of 100 x 145 pixels (bin 2) writes it.
mrc_header sample_mrc(output_layout layout) {
    // The layout decides the byte order, little-endian for mrc2014 and big-endian for classic, so
    // a test that switches the layout needs a new header as well as a changed option.
    mrc_header mrc(layout == output_layout::mrc2014 ? dorvex::byte_order::little_endian
                                                    : dorvex::byte_order::big_endian);
    mrc.set_int(mrc_word::nx, 100);
    mrc.set_int(mrc_word::ny, 145);
    // Mode 6 is the MRC mode for unsigned 16-bit pixels. It agrees with the two bytes per pixel
    // counted in the fixture's output_bytes and with a maximum of 65535.
    mrc.set_int(mrc_word::mode, 6);
    mrc.set_real(mrc_word::amin, 12.0F);
    mrc.set_real(mrc_word::amax, 65535.0F);
    // Neither a third nor the tenth below has an exact binary form, so a record that wrote too few
    // digits would not give the same floats back.
    mrc.set_real(mrc_word::amean, 1.0F / 3.0F);
    mrc.set_real(mrc_word::rms, 0.1F);
    return mrc;
}

// A complete set of inputs for one record. The values point at the header and the MRC header held
// beside them, so a test may change either one after construction and the next build_scan_record
// sees the change.
struct record_fixture {
    dorvex::scan_header header = sample_header();
    mrc_header mrc = sample_mrc(output_layout::mrc2014);
    dorvex::scan_record_values values;

    // A copy would carry pointers into the fixture it was copied from and dangle once that one is
    // gone, so copying is ruled out and each test builds its own.
    record_fixture(const record_fixture&) = delete;
    record_fixture& operator=(const record_fixture&) = delete;
    record_fixture() {
        values.header_path = "scans/a.HDR";
        values.image_path = "scans/a.img";
        // In order: bytes, modification time, inode and change time, both times in nanoseconds.
        // The two times lie 100 ms apart so that swapping them shows. At about 1.7e18 they are far
        // beyond 2^53, so a detour through a double would lose their last digits.
        values.image = {123456, 1765617300123456789, 4242, 1765617300223456789};
        // The leading zero shows whether the checksum is padded to its full 16 hex digits. The
        // data checksum further down has its top bit set, which a signed 64-bit number could not
        // hold.
        values.header_checksum = 0x0123456789abcdefU;
        values.header = &header;
        values.options.layout = output_layout::mrc2014;
        values.options.bin = 2;
        values.options.magnification = 50000;
        values.mrc = &mrc;
        // The 1024 bytes of the MRC header and 100 x 145 pixels of two bytes each: 1024 + 29000 =
        // 30024.
        values.output_bytes = 1024 + 100 * 145 * 2;
        values.data_checksum = 0xfedcba9876543210U;
        values.output_file = "out/a.mrc";
        values.record_file = "out/a.json";
        values.converted_at = "2026-12-13T09:15:00Z";
    }
};

// Every member by its JSON pointer, and the type a reader may rely on.
enum class kind { string, integer, unsigned_integer, number, boolean, null, object, array };

// The kinds overlap the way the JSON library's own tests do. A parsed 300 is stored as unsigned
// and passes as unsigned_integer, integer and number; a parsed -2 passes as integer and number but
// not as unsigned_integer; 10.0 passes as number alone.
bool is(const record_json& value, kind k) {
    switch (k) {
        case kind::string:
            return value.is_string();
        case kind::integer:
            return value.is_number_integer();
        case kind::unsigned_integer:
            return value.is_number_unsigned();
        case kind::number:
            return value.is_number();
        case kind::boolean:
            return value.is_boolean();
        case kind::null:
            return value.is_null();
        case kind::object:
            return value.is_object();
        case kind::array:
            return value.is_array();
    }
    // The switch returns for each enumerator, so this is reached just by a value outside the
    // enumeration, which then matches no kind.
    return false;
}

// The record's own members; each product's member follows them.
TEST(scan_record, every_member_with_its_type_and_nothing_else) {
    // The order counts: the leaves are compared below as a sequence, so a new member has to be
    // entered here at the place where the record writes it. Objects are listed ahead of their
    // members so that their own type is checked too.
    const std::vector<std::pair<const char*, kind>> members{
        {"/dorvex", kind::string},
        {"/converted_at", kind::string},
        {"/scan", kind::object},
        {"/scan/header", kind::string},
        {"/scan/image", kind::string},
        {"/scan/image_bytes", kind::unsigned_integer},
        {"/scan/image_mtime", kind::integer},
        {"/scan/image_inode", kind::unsigned_integer},
        {"/scan/image_ctime", kind::integer},
        {"/scan/header_xxh3", kind::string},
        {"/scan/lines", kind::integer},
        {"/scan/pixels_per_line", kind::integer},
        {"/scan/lines_done", kind::integer},
        {"/scan/step_x_um", kind::integer},
        {"/scan/step_y_um", kind::integer},
        {"/scan/scan_axis", kind::string},
        {"/scan/scan_type", kind::string},
        {"/scan/record_length", kind::integer},
        {"/scan/scanned_by", kind::string},
        {"/scan/scanned_at", kind::string},
        {"/options", kind::object},
        {"/options/layout", kind::string},
        {"/options/float", kind::boolean},
        {"/options/bin", kind::integer},
        {"/options/invert", kind::boolean},
        {"/options/angpix", kind::null},
        {"/options/magnification", kind::integer},
        {"/output", kind::object},
        {"/output/file", kind::string},
        {"/output/nx", kind::integer},
        {"/output/ny", kind::integer},
        {"/output/mode", kind::integer},
        {"/output/pixel_size_angstrom", kind::number},
        {"/output/bytes", kind::unsigned_integer},
        {"/output/data_xxh3", kind::string},
        {"/stats", kind::object},
        {"/stats/min", kind::number},
        {"/stats/max", kind::number},
        {"/stats/mean", kind::number},
        {"/stats/rms", kind::number},
    };
    const record_fixture fixture;
    // As a reader gets it: written, then parsed.
    const record_json record = record_json::parse(dorvex::record_text(dorvex::build_scan_record(fixture.values)));
    std::vector<std::string> expected_names;
    for (const auto& [pointer, k] : members) {
        expected_names.emplace_back(pointer);
        const record_json::json_pointer at(pointer);
        // at() throws for a pointer that leads nowhere, so a missing member has to end the test
        // here, with its name, before its type is looked at.
        ASSERT_TRUE(record.contains(at)) << pointer;
        EXPECT_TRUE(is(record.at(at), k)) << pointer << " is " << record.at(at).type_name();
    }
    std::vector<std::string> names;
    // flatten() turns the record into one flat object from JSON pointer to leaf value. Walking it
    // finds members the list above does not know, which the loop over the list could not notice.
    const record_json leaves = record.flatten();
    for (const auto& [pointer, value] : leaves.items()) {
        names.push_back(pointer);
    }
    // flatten() lists the leaves; the objects are checked above.
    std::erase_if(expected_names,
                  [&](const std::string& name) { return record.at(record_json::json_pointer(name)).is_object(); });
    // Comparing the two vectors whole catches a missing member, an extra one and a changed order
    // alike. Objects had to leave the expected names first, since /scan itself is no leaf while
    // /scan/lines is.
    EXPECT_EQ(names, expected_names);
}

// This looks at the built record directly, without writing and parsing it, so a failure here lies
// in how the members are filled and not in the text.
TEST(scan_record, values_as_the_run_had_them) {
    const record_fixture fixture;
    const record_json record = dorvex::build_scan_record(fixture.values);
    EXPECT_EQ(record["dorvex"], DORVEX_VERSION);
    EXPECT_EQ(record["converted_at"], "2026-12-13T09:15:00Z");
    EXPECT_EQ(record["scan"]["header"], "scans/a.HDR");
    EXPECT_EQ(record["scan"]["image"], "scans/a.img");
    EXPECT_EQ(record["scan"]["image_bytes"], 123456U);
    EXPECT_EQ(record["scan"]["image_mtime"], 1765617300123456789);
    EXPECT_EQ(record["scan"]["image_inode"], 4242U);
    EXPECT_EQ(record["scan"]["image_ctime"], 1765617300223456789);
    // As `xxhsum -H3` shows them.
    EXPECT_EQ(record["scan"]["header_xxh3"], "0123456789abcdef");
    EXPECT_EQ(record["output"]["data_xxh3"], "fedcba9876543210");
    EXPECT_EQ(record["scan"]["lines"], 300);
    EXPECT_EQ(record["scan"]["lines_done"], 290);
    EXPECT_EQ(record["scan"]["scan_axis"], "Y");
    EXPECT_EQ(record["scan"]["scan_type"], "R");
    // Without the line end and the padding blanks.
    EXPECT_EQ(record["scan"]["scanned_by"], "lab 3");
    EXPECT_EQ(record["scan"]["scanned_at"], "13-DEC-2026 09:15");
    EXPECT_EQ(record["options"]["layout"], "mrc2014");
    EXPECT_EQ(record["options"]["bin"], 2);
    EXPECT_EQ(record["options"]["magnification"], 50000);
    EXPECT_EQ(record["output"]["nx"], 100);
    EXPECT_EQ(record["output"]["ny"], 145);
    EXPECT_EQ(record["output"]["mode"], 6);
    EXPECT_EQ(record["output"]["bytes"], 1024U + 100U * 145U * 2U);
    // 25 microns, bin 2, at 50000 x: 10 angstrom.
    EXPECT_EQ(record["output"]["pixel_size_angstrom"], 10.0);
    // Seen from the record's directory.
    EXPECT_EQ(record["output"]["file"], "a.mrc");
}

// --- The densities: exactly the header's floats --------------------------

struct float_case {
    const char* name;
    float value;
};

class record_float_test : public ::testing::TestWithParam<float_case> {};

// The same value goes into all four density words, and each takes the full way: header word, JSON
// number, text, parsed number and float again. Any rounding on that way shows as a changed bit.
TEST_P(record_float_test, reads_back_to_the_same_float) {
    const float value = GetParam().value;
    record_fixture fixture;
    for (const int word : {mrc_word::amin, mrc_word::amax, mrc_word::amean, mrc_word::rms}) {
        fixture.mrc.set_real(word, value);
    }
    const record_json record = record_json::parse(dorvex::record_text(dorvex::build_scan_record(fixture.values)));
    for (const char* member : {"min", "max", "mean", "rms"}) {
        // The number is read as a double, which holds every finite float exactly, and then
        // narrowed. The narrowing gives the original float back as long as the text carried enough
        // digits.
        const float read = static_cast<float>(record["stats"][member].get<double>());
        // The bits are compared because == would take -0.0 for 0.0 and so miss a lost sign in the
        // negative_zero case.
        EXPECT_EQ(std::bit_cast<std::uint32_t>(read), std::bit_cast<std::uint32_t>(value)) << member;
    }
}

// Beside ordinary fractions the values sit at the edges of the format: the largest float, the
// smallest subnormal, the neighbour of 1.0 and a negative zero. The empty_image pair has a minimum
// above its maximum, which must be recorded as it stands.
INSTANTIATE_TEST_SUITE_P(cases, record_float_test,
                         ::testing::Values(float_case{"tenth", 0.1F}, float_case{"third", 1.0F / 3.0F},
                                           float_case{"mean_of_a_3x3_box", 21845.666F},
                                           float_case{"largest_16_bit", 65535.0F},
                                           float_case{"empty_image_min", 32767.0F},
                                           float_case{"empty_image_max", -32768.0F}, float_case{"negative_zero", -0.0F},
                                           float_case{"largest", std::numeric_limits<float>::max()},
                                           float_case{"smallest_subnormal", std::numeric_limits<float>::denorm_min()},
                                           float_case{"next_above_one", std::nextafter(1.0F, 2.0F)}),
                         case_name<float_case>);

TEST(scan_record, a_mean_that_is_not_a_number_is_null) {
    // The classic layout's image without rows: 0.0f / 0 in the header.
    record_fixture fixture;
    // JSON has no way to write a NaN, and the library dumps one as null. The check therefore goes
    // through the text, where a reader would meet it.
    fixture.mrc.set_real(mrc_word::amean, std::numeric_limits<float>::quiet_NaN());
    const record_json record = record_json::parse(dorvex::record_text(dorvex::build_scan_record(fixture.values)));
    EXPECT_TRUE(record["stats"]["mean"].is_null());
}

// sample_mrc fills the rms word for either layout, so the null expected here has to follow from
// the layout option and not from an empty word. The member stays present as null, which keeps the
// record's shape the same for both layouts.
TEST(scan_record, the_classic_layout_has_no_rms) {
    record_fixture fixture;
    fixture.values.options.layout = output_layout::classic;
    // The new header is assigned into the fixture's own member, so the pointer in the values stays
    // good. It is big-endian, and the minimum of 12.0 read below shows that the densities are
    // decoded in the header's own byte order.
    fixture.mrc = sample_mrc(output_layout::classic);
    const record_json record = dorvex::build_scan_record(fixture.values);
    EXPECT_EQ(record["options"]["layout"], "classic");
    EXPECT_TRUE(record["stats"]["rms"].is_null());
    EXPECT_EQ(record["stats"]["min"], 12.0);
}

// --- The output pixel -----------------------------------------------------

struct pixel_case {
    // One choice of options with the pixel size it must give. An empty angpix means that none was
    // given; an empty expected value means the size cannot be told and the record must hold null.
    const char* name;
    output_layout layout;
    std::int32_t step_x;
    std::int32_t magnification;
    std::int32_t bin;
    std::optional<double> angpix;
    std::optional<double> expected;  // null when unknown
};

class record_pixel_test : public ::testing::TestWithParam<pixel_case> {};

TEST_P(record_pixel_test, pixel_size_angstrom) {
    const pixel_case& c = GetParam();
    record_fixture fixture;
    fixture.header.step_x = c.step_x;
    fixture.values.options.layout = c.layout;
    fixture.values.options.magnification = c.magnification;
    fixture.values.options.bin = c.bin;
    fixture.values.options.angpix = c.angpix;
    // The record is a temporary that ends with this statement, so the member is copied out of it;
    // a reference to it would dangle in the checks below.
    const record_json pixel = dorvex::build_scan_record(fixture.values)["output"]["pixel_size_angstrom"];
    if (c.expected) {
        // The comparison is exact, with no tolerance. Each computed expectation is a product that
        // a double holds exactly followed by a single division, for example 7 * 3 * 10000.0 =
        // 210000, then / 45000, so it is rounded just once.
        EXPECT_EQ(pixel, *c.expected);
    } else {
        EXPECT_TRUE(pixel.is_null()) << pixel;
    }
}

// A given angpix is taken as it is: 1.5 stays 1.5 although bin is 2. Otherwise the size is step x
// bin x 10000 / magnification, so a 25 micron step at bin 2 and magnification 2 gives 250000
// angstrom. A negative step or magnification gives null, not a negative size.
INSTANTIATE_TEST_SUITE_P(
    cases, record_pixel_test,
    ::testing::Values(pixel_case{"angpix_given", output_layout::mrc2014, 25, 50000, 2, 1.5, 1.5},
                      pixel_case{"from_the_step", output_layout::mrc2014, 7, 45000, 1, {}, 7 * 10000.0 / 45000},
                      pixel_case{"binned", output_layout::mrc2014, 7, 45000, 3, {}, 7 * 3 * 10000.0 / 45000},
                      // The older layout holds thousandths of a micron on the
                      // film; the record the same pixel in angstrom.
                      pixel_case{"classic_layout", output_layout::classic, 25, 2, 2, {}, 250000.0},
                      pixel_case{"default_magnification", output_layout::classic, 25, 1, 1, {}, 250000.0},
                      pixel_case{"negative_magnification", output_layout::mrc2014, 25, -5, 1, {}, {}},
                      pixel_case{"negative_step", output_layout::classic, -25, 1, 1, {}, {}}),
    case_name<pixel_case>);

// --- Texts that are not UTF-8 ---------------------------------------------

TEST(scan_record, bytes_that_are_not_utf8_still_make_a_record) {
    // One text and one path get a byte that cannot stand in UTF-8. In the record each such byte
    // becomes U+FFFD, the three bytes EF BF BD, because JSON text has to be valid UTF-8 for the
    // parse to succeed.
    record_fixture fixture;
    fixture.header.scanned_by = "M\xfcller";  // Latin-1
    fixture.values.image_path = "scans/\xff.img";
    const record_json record = record_json::parse(dorvex::record_text(dorvex::build_scan_record(fixture.values)));
    EXPECT_EQ(record["scan"]["scanned_by"],
              "M\xef\xbf\xbd"
              "ller");
    EXPECT_EQ(record["scan"]["image"], "scans/\xef\xbf\xbd.img");
    // The name itself beside its text, and only where the text is not it.
    EXPECT_EQ(record["scan"]["image_exact"], "scans/%FF.img");
    EXPECT_FALSE(record["scan"].contains("header_exact"));
    EXPECT_FALSE(record["output"].contains("file_exact"));
}

// --- Names: bytes through a JSON record ----------------------------------------

// Every name as the record writes it (set_name_member, record_text) reads
// back byte for byte (read_name_member); the text member is always UTF-8, and
// the exact one is there only for a name that is not.
TEST(record_name, every_name_reads_back_byte_for_byte) {
    struct name_case {
        std::string name;
        const char* exact;  // the KEY_exact member, or none
    };
    // A name that is valid UTF-8 gets no exact member, even with '%', blanks or control characters
    // in it. Any other name is escaped byte by byte: '%' becomes %25, a blank %20, 0xFF %FF, while
    // '/' stays. In the last case a genuine U+FFFD stands before a bad byte; the text shows two
    // alike, and just %EF%BF%BD%B5 tells them apart.
    for (const auto& [name, exact] : {
             name_case{"alpha.mrc", nullptr},
             name_case{"caf\xc3\xa9 50% a b.mrc", nullptr},   // UTF-8, blanks and '%' as they are
             name_case{"a\x01\tb", nullptr},                  // control characters: JSON escapes them
             name_case{"Probe_\xb5m.mrc", "Probe_%B5m.mrc"},  // Latin-1
             name_case{"50% \xff/x\x01.png", "50%25%20%FF/x%01.png"},
             name_case{"\xc3", "%C3"},  // a character cut short
             name_case{"\xef\xbf\xbd\xb5", "%EF%BF%BD%B5"},
         }) {
        SCOPED_TRACE(name);
        record_json object = record_json::object();
        dorvex::set_name_member(object, "file", name);
        // The object is written out and parsed again before it is read, so the JSON escapes for
        // control characters are part of the round trip.
        const nlohmann::json read = nlohmann::json::parse(dorvex::record_text(object));
        EXPECT_EQ(read["file"], dorvex::name_text(name));
        EXPECT_EQ(read.contains("file_exact"), exact != nullptr);
        if (exact != nullptr) {
            EXPECT_EQ(read["file_exact"], exact);
            // An exact member is justified just where the text lost something, so here the text
            // has to differ from the name.
            EXPECT_NE(dorvex::name_text(name), name);
        }
        std::optional<std::string> back;
        EXPECT_TRUE(dorvex::read_name_member(read, "file", back));
        EXPECT_EQ(back, name);
    }
    EXPECT_EQ(dorvex::name_text("Probe_\xb5m"), "Probe_\xef\xbf\xbdm");
}

// The reader's answer has two parts: whether the member is acceptable, and the name it holds.
// Absent and null are acceptable and mean no name; a malformed member is refused and yields no
// name either.
TEST(record_name, absent_null_or_malformed) {
    struct read_case {
        const char* name;
        const char* object;
        bool read;
        std::optional<std::string> value;
    };
    for (const auto& [name, object, read, value] : {
             read_case{"absent", R"({})", true, std::nullopt},
             read_case{"null", R"({"file": null})", true, std::nullopt},
             read_case{"text_alone", R"({"file": "a.mrc"})", true, "a.mrc"},
             read_case{"exact_first", R"({"file": "P_\ufffdm", "file_exact": "P_%B5m"})", true, "P_\xb5m"},
             read_case{"empty", R"({"file": ""})", false, std::nullopt},
             read_case{"not_text", R"({"file": 3})", false, std::nullopt},
             read_case{"exact_not_text", R"({"file": "a", "file_exact": 3})", false, std::nullopt},
             read_case{"exact_without_text", R"({"file_exact": "a"})", false, std::nullopt},
             read_case{"exact_of_another_name", R"({"file": "a.mrc", "file_exact": "b.mrc"})", false, std::nullopt},
             read_case{"exact_cut_short", R"({"file": "\ufffd", "file_exact": "%B"})", false, std::nullopt},
             read_case{"exact_lower_case", R"({"file": "\ufffd", "file_exact": "%b5"})", false, std::nullopt},
             read_case{"exact_with_a_blank", R"({"file": "\ufffd ", "file_exact": "%B5 "})", false, std::nullopt},
         }) {
        SCOPED_TRACE(name);
        // The target starts with a value so that a reader that returned without touching it would
        // be caught: in the null, absent and refused cases it must have been emptied.
        std::optional<std::string> got = "left over";
        EXPECT_EQ(dorvex::read_name_member(nlohmann::json::parse(object), "file", got), read);
        EXPECT_EQ(got, value);
    }
}

// Records the binary wrote (a batch with every product and a Latin-1 name;
// a plain classic run), checked in: read into the type and written again,
// byte for byte. The products' members are the units' own (taken as they
// stand in the file); every other member, its order, its numbers, its
// nulls and its _exact names come from the type.
TEST(scan_record, a_written_record_is_read_into_the_type_and_written_again_byte_for_byte) {
    for (const char* name : {"batch_latin1_ctf.json", "plain_classic.json"}) {
        SCOPED_TRACE(name);
        const std::string text = read_file(std::filesystem::path(DORVEX_TEST_RECORDS) / name);
        nlohmann::json read;
        ASSERT_EQ(dorvex::parse_record(text, read), dorvex::record_problem::none);
        dorvex::scan_record record = read.get<dorvex::scan_record>();
        // The code below reaches into these parts without asking, so a checked-in record that
        // lacks one has to end the test here.
        ASSERT_TRUE(record.scan && record.options && record.options->value && record.output && record.stats &&
                    record.files);
        // The text is parsed a second time into record_json because that type keeps members in the
        // order of the file, while nlohmann::json sorts them by key and could not give the same
        // bytes back.
        const record_json as_written = record_json::parse(text);
        for (auto& [key, value] : record.products.items()) {
            // Just the value under each product key is replaced. Which keys there are, and in what
            // order, still comes from the type, so a product lost or moved in reading fails the
            // comparison.
            value = as_written.at(key);
        }
        EXPECT_EQ(dorvex::record_text(record), text);
    }
    // The names as bytes, the nulls as none.
    nlohmann::json read;
    ASSERT_EQ(
        dorvex::parse_record(read_file(std::filesystem::path(DORVEX_TEST_RECORDS) / "batch_latin1_ctf.json"), read),
        dorvex::record_problem::none);
    const auto latin1 = read.get<dorvex::scan_record>();
    // The header name comes back with the single Latin-1 byte B5, not with the replacement
    // character of its text member, so it can be used to open the file.
    EXPECT_EQ(latin1.scan->header, "scans/Probe_\xb5m.HDR");
    EXPECT_EQ(latin1.output->file, "Probe_\xb5m.mrc");
    ASSERT_EQ(latin1.files->size(), 4U);
    EXPECT_EQ((*latin1.files)[3].file, "ctf/Probe_\xb5m_ctf.png");
    EXPECT_EQ(latin1.options->value->angpix, 1.5);
    ASSERT_EQ(dorvex::parse_record(read_file(std::filesystem::path(DORVEX_TEST_RECORDS) / "plain_classic.json"), read),
              dorvex::record_problem::none);
    const auto classic = read.get<dorvex::scan_record>();
    EXPECT_EQ(classic.stats->rms, std::nullopt);
    EXPECT_EQ(classic.options->value->angpix, std::nullopt);
    // The products keep two cases apart: a null member stays in the object as null, and a member
    // that was not in the record stays out of it.
    EXPECT_TRUE(classic.products.at("preview").is_null());
    EXPECT_FALSE(classic.products.contains("ctf"));  // not asked for: absent
}

// Whatever a record holds, from_json gives a record: what it cannot read
// is none, for the reader to judge.
TEST(scan_record, from_json_reads_what_it_can_and_never_throws) {
    // Each part is taken whole or not at all. A scan needs its bytes and modification time but no
    // inode, and a time of -2, before 1970, is fine. Stats need all four members, though each may
    // be null. A single files entry with -1 bytes discards the list, while an empty list is still
    // a list.
    const struct {
        const char* name;
        const char* text;
        // Which parts must be there after reading. options and known_options are separate because
        // options can be present without being understood: {"layout": "classic"} lacks the rest,
        // so the part exists and its value is empty.
        bool scan, options, known_options, output, stats, files;
    } cases[] = {
        {"empty", "{}", false, false, false, false, false, false},
        {"not_an_object", "[1]", false, false, false, false, false, false},
        {"members_of_other_types", R"({"scan": 1, "options": [], "output": "a.mrc", "stats": null, "files": {}})",
         false, false, false, false, false, false},
        {"scan_without_mtime", R"({"scan": {"image_bytes": 1}})", false, false, false, false, false, false},
        {"scan_of_an_older_version", R"({"scan": {"image_bytes": 1, "image_mtime": -2}})", true, false, false, false,
         false, false},
        {"options_of_no_run", R"({"options": {"layout": "classic"}})", false, true, false, false, false, false},
        {"output_without_file", R"({"output": {"nx": 1}})", false, false, false, false, false, false},
        {"output_with_only_a_file", R"({"output": {"file": "a.mrc"}})", false, false, false, true, false, false},
        {"stats_missing_one", R"({"stats": {"min": 1, "max": 2, "mean": null}})", false, false, false, false, false,
         false},
        {"stats_all_null", R"({"stats": {"min": null, "max": null, "mean": null, "rms": null}})", false, false, false,
         false, true, false},
        {"a_files_entry_of_another_form", R"({"files": [{"file": "a.mrc", "bytes": -1, "mtime_ns": 0}]})", false, false,
         false, false, false, false},
        {"files_empty", R"({"files": []})", false, false, false, false, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The record is declared outside the macro because the macro's statement has a scope of
        // its own; the checks below need the result.
        dorvex::scan_record record;
        EXPECT_NO_THROW(record = nlohmann::json::parse(c.text).get<dorvex::scan_record>());
        EXPECT_EQ(record.scan.has_value(), c.scan);
        EXPECT_EQ(record.options.has_value(), c.options);
        // The value sits inside the optional options, so their presence is asked first; without
        // options the answer is false.
        EXPECT_EQ(record.options && record.options->value, c.known_options);
        EXPECT_EQ(record.output.has_value(), c.output);
        EXPECT_EQ(record.stats.has_value(), c.stats);
        EXPECT_EQ(record.files.has_value(), c.files);
    }
}

// A first argument that reads as a number of seconds since 1970 wins over the second, as "0" with
// 99 shows. Text that is no number, or none at all, falls back to the second argument, and without
// that the time is "unknown" and not an error.
TEST(scan_record, utc_time_of_the_conversion) {
    EXPECT_EQ(dorvex::conversion_time_utc("0", 99), "1970-01-01T00:00:00Z");
    EXPECT_EQ(dorvex::conversion_time_utc("1700000000", 99), "2023-11-14T22:13:20Z");
    EXPECT_EQ(dorvex::conversion_time_utc("not a time", 1700000000), "2023-11-14T22:13:20Z");
    EXPECT_EQ(dorvex::conversion_time_utc(nullptr, std::nullopt), "unknown");
}

// --- Writing ----------------------------------------------------------------

TEST(scan_record, atomic_record_takes_its_name_when_published) {
    scratch_dir dir;
    const std::string path = (dir / "a.json").string();
    // The fixture is a temporary and lives to the end of this statement, long enough for the build
    // to follow its pointers. The finished record holds its own values.
    const record_json record = dorvex::build_scan_record(record_fixture().values);
    {
        // The checks inside the block run while the file object is open but unpublished: the final
        // name must not exist yet, and the whole text must already be readable under the temporary
        // name. A reader of the final name therefore meets a complete record or none.
        dorvex::output_file file = dorvex::write_scan_record(path, dorvex::output_publishing::atomic, record);
        EXPECT_FALSE(std::filesystem::exists(path));
        EXPECT_EQ(read_file(dorvex::temporary_path(path)), dorvex::record_text(record));
        ASSERT_TRUE(file.publish());
    }
    EXPECT_EQ(read_file(path), dorvex::record_text(record));
    // Publishing moves the record and leaves no second copy: a hidden file that stayed behind
    // would remain beside the output.
    EXPECT_FALSE(std::filesystem::exists(dorvex::temporary_path(path)));
}

TEST(scan_record, a_record_that_cannot_be_written_is_a_fatal_error) {
    scratch_dir dir;
    const record_json record = dorvex::build_scan_record(record_fixture().values);
    // The parent directory does not exist, so both ways of publishing fail, and they must fail
    // alike: a caller need not know which one was in use.
    for (const auto publishing : {dorvex::output_publishing::atomic, dorvex::output_publishing::in_place}) {
        // A try block is used in place of EXPECT_THROW because the message and the stream are
        // checked on the caught error. Reaching ADD_FAILURE means that no error came.
        try {
            (void)dorvex::write_scan_record((dir / "missing" / "a.json").string(), publishing, record);
            ADD_FAILURE() << "written";
        } catch (const dorvex::fatal_error& error) {
            // Wrapping what() in a string_view compares the characters; two plain C strings would
            // be compared by address.
            EXPECT_EQ(std::string_view(error.what()), dorvex::messages::record_write_failed);
            EXPECT_EQ(error.stream(), dorvex::message_stream::standard_error);
        }
    }
}

// --- What a later run makes of the record it finds --------------------------

constexpr dorvex::image_identity recorded_image{123456, 1765617300123456789, 4242, 1765617300223456789};
// The same number as the fixture's header checksum; the cases for an edited header pass this value
// plus one.
constexpr std::uint64_t recorded_header = 0x0123456789abcdefU;
// The set's MRC file, as the record lists it: its bytes and modification time.
constexpr const char* recorded_mrc = "mrc";
// Neither of the image's two times, so a check that compared the MRC file with the scan's time
// would not pass by chance.
constexpr std::int64_t recorded_mrc_mtime = 1765617300323456789;

// One state of the disk and of the new run, with the answer expected for it. The last two members
// have defaults that mean unchanged, so a case names them just when the header or the MRC file is
// what differs.
struct match_case {
    const char* name;
    std::string text;                             // the record file; empty: none at all
    conversion_options options;                   // of the new run
    std::optional<dorvex::image_identity> image;  // of the scan now
    record_match expected;
    std::optional<std::uint64_t> header = recorded_header;  // the checksum of the scan's header now
    const char* mrc = recorded_mrc;                         // a.mrc beside the record now; nullptr: none
};

// a.mrc in `dir`, written with the recorded modification time.
void write_mrc(const scratch_dir& dir, const char* bytes) {
    // The bytes go in first, because writing sets the modification time and would undo the one set
    // below. The time is split into seconds and the rest: 1765617300 and 323456789 nanoseconds.
    // UTIME_OMIT leaves the access time alone.
    write_file(dir / "a.mrc", bytes);
    const struct timespec times[2] = {{0, UTIME_OMIT},
                                      {recorded_mrc_mtime / 1'000'000'000, recorded_mrc_mtime % 1'000'000'000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "a.mrc").c_str(), times, 0), 0);
}

// A record written for these options and the recorded scan, a.json listing
// a.mrc beside it.
std::string record_for(const conversion_options& options) {
    record_fixture fixture;
    fixture.values.options = options;
    fixture.values.image = recorded_image;
    fixture.values.header_checksum = recorded_header;
    fixture.values.output_file = "a.mrc";
    fixture.values.record_file = "a.json";
    dorvex::scan_record record = dorvex::make_scan_record(fixture.values);
    // The entry is filled in by hand, since no a.mrc exists while the cases are being built. Its 3
    // bytes are the length of recorded_mrc, so write_mrc with that text produces a file that
    // agrees with the list in size and time.
    dorvex::listed_file mrc = dorvex::undescribed_file("a.mrc");
    mrc.bytes = 3;
    mrc.mtime_ns = recorded_mrc_mtime;
    record.files = dorvex::record_file_list("a.json", {mrc});
    return dorvex::record_text(record);
}

// The record of record_for(options) as the type, `change` made to it.
template <typename Change>
std::string changed_record(const conversion_options& options, Change change) {
    // The change is made on the type and not on the text, so the result is a record that the type
    // itself can write. Edits it cannot express, such as a number turned into a string, are made
    // on the JSON in match_cases.
    nlohmann::json read = nlohmann::json::parse(record_for(options));
    auto record = read.get<dorvex::scan_record>();
    change(record);
    return dorvex::record_text(record);
}

// Starts from one fixed set of options and lets the caller alter it, so each case differs from
// base_options in what its lambda sets. The parameter is a plain function pointer, which a lambda
// without captures converts to.
conversion_options with(void (*change)(conversion_options&)) {
    conversion_options options;
    options.layout = output_layout::mrc2014;
    options.bin = 2;
    options.angpix = 1.25;
    options.magnification = 38000;
    change(options);
    return options;
}

const conversion_options base_options = with([](conversion_options&) {});

class record_match_test : public ::testing::TestWithParam<match_case> {};

TEST_P(record_match_test, decides_whether_the_output_is_this_conversions) {
    const match_case& c = GetParam();
    scratch_dir dir;
    const std::string path = (dir / "a.json").string();
    // Empty text stands for no record at all, so no file is written; an empty file would be a
    // different case.
    if (!c.text.empty()) {
        write_file(path, c.text);
    }
    if (c.mrc != nullptr) {
        write_mrc(dir, c.mrc);
    }
    const dorvex::record_verdict verdict = dorvex::match_scan_record(path, c.options, {c.image, c.header});
    EXPECT_EQ(verdict.match, c.expected);
    // Two answers speak about a file of the set. With a.mrc cut to "mr" the verdict names it; with
    // a.mrc as listed but no list in the record, the answer is still set_incomplete and the name
    // stays empty, as there is no file to blame.
    const bool names_a_file = c.expected == record_match::set_incomplete || c.expected == record_match::set_changed;
    // The file is named when one is missing or changed; a record without a
    // list names none.
    const bool mrc_not_as_listed = c.mrc == nullptr || c.mrc != std::string_view(recorded_mrc);
    EXPECT_EQ(verdict.file, names_a_file && mrc_not_as_listed ? "a.mrc" : "");
}

std::vector<match_case> match_cases() {
    const std::string same = record_for(base_options);
    record_json reordered = record_json::parse(same);
    // The options are put in again from last to first. Their values are unchanged, so the run must
    // still be taken for the same one: options are matched by name and not by position.
    record_json options_reversed = record_json::object();
    for (auto it = reordered["options"].rbegin(); it != reordered["options"].rend(); ++it) {
        options_reversed[it.key()] = it.value();
    }
    reordered["options"] = options_reversed;
    record_json extra_option = record_json::parse(same);
    // An option the new run has never heard of may have shaped the output, so it counts as a
    // difference and is not passed over.
    extra_option["options"]["sharpen"] = true;
    record_json string_bytes = record_json::parse(same);
    string_bytes["scan"]["image_bytes"] = "123456";
    std::string nested_bin = same;  // options.bin: 100,000 arrays within one another
    // The 8 characters replaced are exactly "bin": 2 with its quotes and blank, so this relies on
    // how record_text spaces its members; without a match, replace would throw. Nesting this deep
    // has to be answered with unreadable, not by a recursion that exhausts the stack.
    nested_bin.replace(nested_bin.find("\"bin\": 2"), 8,
                       "\"bin\": " + std::string(100'000, '[') + std::string(100'000, ']'));
    const std::string no_options = changed_record(base_options, [](auto& r) { r.options.reset(); });
    const dorvex::image_identity touched{recorded_image.bytes, recorded_image.mtime_ns + 1, recorded_image.inode,
                                         recorded_image.ctime_ns};
    const dorvex::image_identity longer{recorded_image.bytes + 1, recorded_image.mtime_ns, recorded_image.inode,
                                        recorded_image.ctime_ns};
    // Rewritten in place with its size and modification time put back: its
    // change time tells; replaced by another file: its inode too.
    const dorvex::image_identity rewritten{recorded_image.bytes, recorded_image.mtime_ns, recorded_image.inode,
                                           recorded_image.ctime_ns + 5};
    const dorvex::image_identity replaced{recorded_image.bytes, recorded_image.mtime_ns, recorded_image.inode + 1,
                                          recorded_image.ctime_ns};
    // A record with no list and one whose list is empty are kept as separate cases. Neither can
    // vouch for the MRC file, so both end as set_incomplete although a.mrc is there.
    const std::string without_files = changed_record(base_options, [](auto& r) { r.files.reset(); });
    const std::string without_inode = changed_record(base_options, [](auto& r) { r.scan->image_inode.reset(); });
    const std::string without_header = changed_record(base_options, [](auto& r) { r.scan->header_xxh3.reset(); });
    const std::string files_without_mrc = changed_record(base_options, [](auto& r) { r.files->clear(); });
    record_json mtime_a_text = record_json::parse(same);
    // One entry of the wrong type makes the whole list unusable, so the answer is set_incomplete,
    // the same as for a record without a list.
    mtime_a_text["files"][0]["mtime_ns"] = "1";
    // Some cases differ in two ways to fix which answer comes first: changed options win over a
    // touched image, and a missing MRC file wins over it too. What the record lacks counts against
    // it: without an inode the image differs, and without a header checksum the header does.
    return {
        {"image_rewritten_in_place", same, base_options, rewritten, record_match::image_differs},
        {"image_replaced", same, base_options, replaced, record_match::image_differs},
        {"record_of_an_older_version_without_inode", without_inode, base_options, recorded_image,
         record_match::image_differs},
        {"header_edited", same, base_options, recorded_image, record_match::header_differs, recorded_header + 1},
        {"header_gone", same, base_options, recorded_image, record_match::header_differs, std::nullopt},
        {"record_without_header_checksum", without_header, base_options, recorded_image, record_match::header_differs},
        {"mrc_file_gone", same, base_options, recorded_image, record_match::set_incomplete, recorded_header, nullptr},
        {"mrc_file_cut_short", same, base_options, recorded_image, record_match::set_changed, recorded_header, "mr"},
        {"record_without_files", without_files, base_options, recorded_image, record_match::set_incomplete},
        {"files_without_the_mrc_file", files_without_mrc, base_options, recorded_image, record_match::set_incomplete},
        {"a_files_mtime_as_text", mtime_a_text.dump(), base_options, recorded_image, record_match::set_incomplete},
        {"the_set_before_the_image", same, base_options, touched, record_match::set_incomplete, recorded_header,
         nullptr},
        {"same", same, base_options, recorded_image, record_match::same},
        {"options_in_another_order", reordered.dump(), base_options, recorded_image, record_match::same},
        {"no_record", "", base_options, recorded_image, record_match::missing},
        {"bin", same, with([](conversion_options& o) { o.bin = 3; }), recorded_image, record_match::options_differ},
        {"float", same, with([](conversion_options& o) { o.float_pixels = true; }), recorded_image,
         record_match::options_differ},
        {"invert", same, with([](conversion_options& o) { o.invert = true; }), recorded_image,
         record_match::options_differ},
        {"layout", same, with([](conversion_options& o) { o.layout = output_layout::classic; }), recorded_image,
         record_match::options_differ},
        {"angpix_dropped", same, with([](conversion_options& o) { o.angpix.reset(); }), recorded_image,
         record_match::options_differ},
        {"angpix_last_bit", same, with([](conversion_options& o) { o.angpix = std::nextafter(1.25, 2.0); }),
         recorded_image, record_match::options_differ},
        {"magnification", same, with([](conversion_options& o) { o.magnification = 38001; }), recorded_image,
         record_match::options_differ},
        {"an_option_this_run_does_not_know", extra_option.dump(), base_options, recorded_image,
         record_match::options_differ},
        {"image_touched", same, base_options, touched, record_match::image_differs},
        {"image_grown", same, base_options, longer, record_match::image_differs},
        {"image_gone", same, base_options, std::nullopt, record_match::image_differs},
        {"options_differ_before_the_image", same, with([](conversion_options& o) { o.bin = 1; }), touched,
         record_match::options_differ},
        {"not_json", "{\"dorvex\": ", base_options, recorded_image, record_match::unreadable},
        {"not_an_object", "[1, 2]\n", base_options, recorded_image, record_match::unreadable},
        {"without_options", no_options, base_options, recorded_image, record_match::unreadable},
        {"image_bytes_a_string", string_bytes.dump(), base_options, recorded_image, record_match::unreadable},
        {"options_nested_deep", nested_bin, base_options, recorded_image, record_match::unreadable},
    };
}

// gtest wants the names of parameterised cases unique and made of letters, digits and underscores,
// which a new entry's name has to respect.
INSTANTIATE_TEST_SUITE_P(cases, record_match_test, ::testing::ValuesIn(match_cases()), case_name<match_case>);

// A preview, a spectrum or a CTF estimate asked for now and not then, or
// the other way round: the output is made again.
TEST(scan_record, products_asked_for_must_be_those_recorded) {
    scratch_dir dir;
    const std::string path = (dir / "a.json").string();
    std::filesystem::create_directory(dir / "png");
    const std::string picture = (dir / "png" / "a.png").string();
    write_file(picture, "picture");
    write_mrc(dir, recorded_mrc);
    // The recorded run made a preview and no spectrum, and its record has no CTF member. The
    // picture must exist before this point, because list_file describes the file on disk and its
    // result is dereferenced. Its entry joins that of a.mrc in the list.
    write_file(path, changed_record(base_options, [&](auto& r) {
                   r.products["spectrum"] = nullptr;
                   r.products["preview"] = "png/a.png";
                   r.files->push_back(dorvex::record_file_list(path, {*dorvex::list_file(picture)}).front());
               }));
    // The products asked for are keyed by the address of each product's description, with the path
    // the run would write as the value.
    const dorvex::product_paths preview{{&dorvex::preview_product, picture}};
    dorvex::product_paths preview_and_ctf = preview;
    preview_and_ctf[&dorvex::ctf_product] = (dir / "png" / "a_ctf.png").string();
    const struct {
        const char* name;
        dorvex::product_paths products;
        record_match expected;
    } cases[] = {
        {"the_same", preview, record_match::same},
        {"none_now", {}, record_match::products_differ},
        {"one_more_now", preview_and_ctf, record_match::products_differ},
        {"another_now",
         {{&dorvex::spectrum_product, (dir / "png" / "a_ps.png").string()}},
         record_match::products_differ},
        // The preview asked for in another directory: the set's is not there.
        {"elsewhere_now", {{&dorvex::preview_product, (dir / "a.png").string()}}, record_match::products_differ},
    };
    // The files on disk stay the same through the loop and agree with the record, so the answers
    // differ just by the products asked for. A path counts as well as a product: the preview at
    // another place is a different request.
    for (const auto& c : cases) {
        EXPECT_EQ(dorvex::match_scan_record(path, base_options, {recorded_image, recorded_header}, c.products).match,
                  c.expected)
            << c.name;
    }
}

// The record's MRC file is its own scan's, the one the names unit gives the
// record's name: a record edited to name another whole MRC file (b.mrc,
// listed as it is) is of no set of this scan, a.mrc gone or not.
TEST(scan_record, a_record_naming_another_scans_output_is_not_this_scans_set) {
    scratch_dir dir;
    const std::string path = (dir / "a.json").string();
    write_file(dir / "b.mrc", recorded_mrc);
    // b.mrc gets the listed size and time, so the file itself gives no reason to refuse the
    // record; what is left to object to is its name.
    const struct timespec times[2] = {{0, UTIME_OMIT},
                                      {recorded_mrc_mtime / 1'000'000'000, recorded_mrc_mtime % 1'000'000'000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "b.mrc").c_str(), times, 0), 0);
    const struct {
        const char* name;
        const char* output;
    } cases[] = {{"another_scans", "b.mrc"}, {"in_another_directory", "sub/a.mrc"}, {"not_an_mrc_file", "a.json"}};
    for (const auto& c : cases) {
        // The output name and the list are changed together, so the record agrees with itself. No
        // sub/a.mrc is ever written, yet the answer is other_output and not set_incomplete: the
        // name is judged before the files are looked for.
        write_file(path, changed_record(base_options, [&](auto& r) {
                       r.output->file = c.output;
                       dorvex::listed_file listed = dorvex::undescribed_file(c.output);
                       listed.bytes = 3;
                       listed.mtime_ns = recorded_mrc_mtime;
                       r.files = dorvex::record_file_list("a.json", {listed});
                   }));
        EXPECT_EQ(dorvex::match_scan_record(path, base_options, {recorded_image, recorded_header}).match,
                  record_match::other_output)
            << c.name;
    }
    // Its own, as written: the same set.
    write_mrc(dir, recorded_mrc);
    write_file(path, record_for(base_options));
    EXPECT_EQ(dorvex::match_scan_record(path, base_options, {recorded_image, recorded_header}).match,
              record_match::same);
}

// A pipe at the name would block the open for good.
TEST(scan_record, a_record_that_is_no_file_is_unreadable) {
    scratch_dir dir;
    // Something stands at each name, so the answer must be unreadable; missing is for a name with
    // nothing at it.
    std::filesystem::create_directory(dir / "a.json");
    ASSERT_EQ(::mkfifo((dir / "b.json").c_str(), 0666), 0);
    for (const char* name : {"a.json", "b.json"}) {
        EXPECT_EQ(
            dorvex::match_scan_record((dir / name).string(), base_options, {recorded_image, recorded_header}).match,
            record_match::unreadable)
            << name;
    }
}

TEST(scan_record, identity_of_the_image_file) {
    scratch_dir dir;
    // The argument is the scan's base without a suffix. With no image under either spelling there
    // is no identity, and no error.
    EXPECT_FALSE(dorvex::identify_scan_image((dir / "a").string()));
    write_file(dir / "a.img", "12345");
    const std::optional<dorvex::image_identity> lower = dorvex::identify_scan_image((dir / "a").string());
    ASSERT_TRUE(lower);
    EXPECT_EQ(lower->bytes, 5U);
    struct stat status {};
    ASSERT_EQ(::stat((dir / "a.img").c_str(), &status), 0);
    // The seconds are widened to 64 bits before the multiplication, so that the nanoseconds since
    // 1970 fit whatever the width of time_t.
    EXPECT_EQ(lower->mtime_ns, std::int64_t{status.st_mtim.tv_sec} * 1'000'000'000 + status.st_mtim.tv_nsec);
    EXPECT_EQ(lower->inode, status.st_ino);
    EXPECT_EQ(lower->ctime_ns, std::int64_t{status.st_ctim.tv_sec} * 1'000'000'000 + status.st_ctim.tv_nsec);
    // The upper-case name first, as the conversion opens it.
    write_file(dir / "a.IMG", "123");
    // Both spellings are there now, and their sizes of 3 and 5 bytes tell which was taken.
    EXPECT_EQ(dorvex::identify_scan_image((dir / "a").string())->bytes, 3U);
}

// --- Paths in a record: from the record's directory ----------------------

TEST(path_in_record, from_the_records_directory_the_outputs_own_name_kept) {
    // The process number in the name keeps test programs that run at the same time apart, and the
    // removal after it clears what an earlier process with the same number may have left.
    const std::filesystem::path root =
        std::filesystem::temp_directory_path() / ("dorvex-paths-" + std::to_string(::getpid()));
    std::filesystem::remove_all(root);
    std::filesystem::create_directories(root / "out");
    std::filesystem::create_directories(root / "png");
    // A link left at an output's name, to a file outside: the record names
    // the output, not where the link points.
    std::filesystem::create_symlink("../victim.mrc", root / "out" / "a.mrc");
    // A directory reached through a link is the directory it names.
    std::filesystem::create_directory_symlink(root / "png", root / "pictures");
    const std::string record = (root / "out" / "a.json").string();
    // The directory part is resolved and the last name kept as given. So pictures/a_ps.png goes
    // through the link to png and becomes ../png/a_ps.png, while the link out/a.mrc stays a.mrc.
    // The sub directory does not exist, and out/sub/../b.mrc still comes out as b.mrc.
    const struct {
        std::string path;
        std::string expected;
    } cases[] = {
        {(root / "out" / "a.mrc").string(), "a.mrc"},
        {(root / "png" / "a.png").string(), "../png/a.png"},
        {(root / "pictures" / "a_ps.png").string(), "../png/a_ps.png"},
        {(root / "out" / "sub" / ".." / "b.mrc").string(), "b.mrc"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(dorvex::path_in_record(record, c.path), c.expected) << c.path;
    }
    std::filesystem::remove_all(root);
}

}  // namespace

namespace {

// The file at `path` replaced by another of the same bytes, size and
// modification time: only its identity tells it from the one listed.
void replace_by_a_copy(const std::string& path) {
    struct stat before {};
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    // The copy is made while the first file still exists, so the two cannot share an inode.
    // Deleting first and writing again might be given the same inode back, and the replacement
    // could not be told from the original.
    const std::string copy = path + ".copy";
    write_file(copy, read_file(path));
    // Set after the copy is written, since the write would move it. The rename that follows leaves
    // the modification time as it is.
    const struct timespec times[2] = {{0, UTIME_OMIT}, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, copy.c_str(), times, 0), 0);
    ASSERT_EQ(std::rename(copy.c_str(), path.c_str()), 0);
}

}  // namespace

// A set is whole while each name holds the very file its run wrote: another
// put at the name with the same size and time breaks it; a record of an
// older version, without identities, is checked as before.
TEST(scan_record, a_set_is_whole_only_with_the_files_written) {
    scratch_dir dir;
    const std::string record_file = (dir / "a.json").string();
    const std::string mrc = (dir / "a.mrc").string();
    const std::string picture = (dir / "a.png").string();
    write_file(mrc, "mrc");
    write_file(picture, "png");
    // The set check needs just the output's name and the list of files, so the record is otherwise
    // left empty.
    dorvex::scan_record record;
    record.output.emplace().file = "a.mrc";
    record.files = dorvex::record_file_list(record_file, {*dorvex::list_file(mrc), *dorvex::list_file(picture)});
    EXPECT_EQ(dorvex::check_record_set(record_file, record).state, dorvex::set_state::whole);
    // Taken before the file is replaced, with the same sizes and times as the full record, so the
    // two records differ in nothing but the identities.
    dorvex::scan_record older = record;
    for (dorvex::record_set_entry& entry : *older.files) {
        entry.device.reset();
        entry.inode.reset();
    }
    replace_by_a_copy(picture);
    const dorvex::set_check replaced = dorvex::check_record_set(record_file, record);
    EXPECT_EQ(replaced.state, dorvex::set_state::changed);
    // The file is named as the record lists it, relative to the record's directory, and not by its
    // full path.
    EXPECT_EQ(replaced.file, "a.png");
    // Without device and inode the size and time are what is left to compare, and the copy has
    // both, so the older record still finds its set whole.
    EXPECT_EQ(dorvex::check_record_set(record_file, older).state, dorvex::set_state::whole);
    // The identity round-trips through the record's text, and an entry
    // without it reads as one of an older record.
    const auto read = nlohmann::json::parse(dorvex::record_text(record)).get<dorvex::scan_record>();
    ASSERT_TRUE(read.files.has_value());
    // Entry 1 is the picture as it was listed before the replacement; the numbers have to survive
    // the text unchanged, as a single wrong digit would make a whole set look changed.
    EXPECT_EQ(read.files->at(1).inode, record.files->at(1).inode);
    EXPECT_EQ(read.files->at(1).device, record.files->at(1).device);
    const auto read_older = nlohmann::json::parse(dorvex::record_text(older)).get<dorvex::scan_record>();
    EXPECT_FALSE(read_older.files->at(1).inode.has_value());
}
