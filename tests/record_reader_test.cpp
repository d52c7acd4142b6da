// The record reader on what a shared directory may hold at a record's name:
// texts at and past each limit, and files that are no record (a pipe, whose
// open would wait for a writer; a terabyte sparse file; a directory).
#include "record_reader.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "archive_records.hpp"
#include "case_table.hpp"
#include "process_runner.hpp"
#include "scan_record.hpp"

namespace {

using dorvex::record_problem;
using dorvex::record_size_limit;
using dorvex::testing::case_name;
using dorvex::testing::PrintTo;
using dorvex::testing::scratch_dir;
using dorvex::testing::write_file;

// `depth` arrays within one another inside a record's member.
std::string nested(std::size_t depth) {
    // The two objects around the arrays add two levels, so the text is depth + 2 levels deep:
    // nested(2) gives {"options": {"bin": [[]]}}, which is four.
    return R"({"options": {"bin": )" + std::string(depth, '[') + std::string(depth, ']') + "}}";
}

// `depth` objects within one another.
std::string objects_nested(std::size_t depth) {
    // The number 1 sits in the innermost object, so objects_nested(2) gives {"a": {"a": 1}} and
    // the depth is exactly the argument.
    std::string text;
    for (std::size_t level = 0; level < depth; ++level) {
        text += R"({"a": )";
    }
    return text + "1" + std::string(depth, '}');
}

// An object of exactly `bytes` bytes.
std::string object_of(std::size_t bytes) {
    std::string text = R"({"a": ")";
    // The opening takes 7 bytes and the closing quote and brace take 2, so object_of(10) is filled
    // with a single x. An argument below 9 would wrap the unsigned subtraction into a huge count.
    text.append(bytes - text.size() - 2, 'x');
    return text + "\"}";
}

struct text_case {
    const char* name;
    std::string text;
    record_problem expected;
};

class record_text_test : public ::testing::TestWithParam<text_case> {};

TEST_P(record_text_test, takes_one_object_within_the_limits) {
    const text_case& c = GetParam();
    // A JSON string is neither an object nor null, so a parser that leaves the record untouched
    // fails one of the two checks below. On success the record must hold the object, and on a
    // problem it must have been reset to null.
    nlohmann::json record = "before";
    EXPECT_EQ(dorvex::parse_record(c.text, record), c.expected);
    EXPECT_EQ(record.is_object(), c.expected == record_problem::none);
    EXPECT_EQ(record.is_null(), c.expected != record_problem::none);
}

// The record itself is the first level: 30 arrays in options.bin make 32.
INSTANTIATE_TEST_SUITE_P(cases, record_text_test,
                         ::testing::ValuesIn(std::vector<text_case>{
                             {"object", R"({"dorvex": "1.0.0", "scan": {"lines": [1, 2]}})", record_problem::none},
                             {"nested_to_the_limit", nested(30), record_problem::none},
                             {"nested_one_past_the_limit", nested(31), record_problem::too_deep},
                             {"nested_a_hundred_thousand_deep", nested(100'000), record_problem::too_deep},
                             {"objects_nested_deep", objects_nested(40), record_problem::too_deep},
                             {"deep_inside_text_that_is_no_json", nested(100) + ",", record_problem::not_json},
                             {"as_large_as_allowed", object_of(record_size_limit), record_problem::none},
                             {"one_byte_too_large", object_of(record_size_limit + 1), record_problem::too_large},
                             {"empty", "", record_problem::not_json},
                             {"cut_short", R"({"dorvex": )", record_problem::not_json},
                             {"latin1_byte_in_a_text", "{\"a\": \"Probe_\xB5m\"}", record_problem::not_json},
                             {"two_texts", "{} {}", record_problem::not_json},
                             {"an_array", "[1, 2]", record_problem::not_an_object},
                             {"a_number", "12", record_problem::not_an_object},
                         }),
                         case_name<text_case>);

struct file_case {
    const char* name;
    // Runs before the reader, on a name inside the test's scratch directory; a case that makes
    // nothing there stands for a missing record.
    std::function<void(const std::string& path)> make;  // puts something at `path`
    record_problem expected;
};

class record_file_test : public ::testing::TestWithParam<file_case> {};

// A pipe at the name would block the open (and the run) for good: the
// reader must not open it at all.
TEST_P(record_file_test, reads_only_a_regular_file_within_the_limit) {
    const file_case& c = GetParam();
    scratch_dir dir;
    const std::string path = (dir / "a.json").string();
    // A failed ASSERT inside a maker returns from that maker only, so the reader still runs
    // afterwards and may report a second, misleading failure.
    c.make(path);
    nlohmann::json record = "before";
    EXPECT_EQ(dorvex::read_record(path, record), c.expected);
    EXPECT_EQ(record.is_object(), c.expected == record_problem::none);
    EXPECT_EQ(record.is_null(), c.expected != record_problem::none);
}

// Growing a file with truncate changes its reported size without writing the added bytes, which
// read as zeros. That makes a terabyte case quick to set up where the file system supports holes.
// The function returns void because ASSERT_EQ needs a plain return.
void make_sparse(const std::string& path, off_t bytes) {
    write_file(path, "{}");
    ASSERT_EQ(::truncate(path.c_str(), bytes), 0);
}

// Links are judged by what they lead to: a link to a record reads like the record, one to nothing
// counts as missing, and one to a device is no file. The two sparse cases lie far past the limit
// and one byte past it, so an off-by-one comparison shows up as well.
INSTANTIATE_TEST_SUITE_P(
    cases, record_file_test,
    ::testing::ValuesIn(std::vector<file_case>{
        {"record", [](const std::string& path) { write_file(path, R"({"dorvex": "1.0.0"})"); }, record_problem::none},
        {"nothing", [](const std::string&) {}, record_problem::missing},
        {"link_to_nothing", [](const std::string& path) { std::filesystem::create_symlink("gone.json", path); },
         record_problem::missing},
        {"link_to_a_record",
         [](const std::string& path) {
             // The target has to exist and hold an object, because the expected result is a
             // successful read through the link.
             write_file(path + ".real", "{}");
             std::filesystem::create_symlink(path + ".real", path);
         },
         record_problem::none},
        {"pipe", [](const std::string& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0666), 0); },
         record_problem::not_a_file},
        {"link_to_a_device", [](const std::string& path) { std::filesystem::create_symlink("/dev/zero", path); },
         record_problem::not_a_file},
        {"directory", [](const std::string& path) { std::filesystem::create_directory(path); },
         record_problem::not_a_file},
        {"sparse_terabyte", [](const std::string& path) { make_sparse(path, off_t{1} << 40); },
         record_problem::too_large},
        {"one_byte_too_large",
         [](const std::string& path) { make_sparse(path, static_cast<off_t>(record_size_limit) + 1); },
         record_problem::too_large},
        {"nested_deep", [](const std::string& path) { write_file(path, nested(100'000)); }, record_problem::too_deep},
        {"not_json", [](const std::string& path) { write_file(path, "notes\n"); }, record_problem::not_json},
    }),
    case_name<file_case>);

TEST(record_reader, a_file_it_may_not_read_is_unreadable) {
    if (::geteuid() == 0) {
        GTEST_SKIP() << "root reads every file";
    }
    scratch_dir dir;
    const std::string path = (dir / "a.json").string();
    write_file(path, "{}");
    // Mode 0 takes the read permission from the owner too, but the name and type of the file can
    // still be looked up. The expected problem is therefore unreadable, not missing or not_a_file.
    // Root is not held back by the mode, hence the skip above.
    ASSERT_EQ(::chmod(path.c_str(), 0), 0);
    nlohmann::json record;
    EXPECT_EQ(dorvex::read_record(path, record), record_problem::unreadable);
}

// The index reads every NAME.json of the directory while it holds the
// directory's lock: what is no record at those names is passed over (named
// when its NAME.mrc is there), and the records beside them are listed.
TEST(record_reader, the_index_passes_over_what_is_no_record) {
    scratch_dir dir;
    // NAME occurs twice and MTIME once, to be filled in for each set below. MTIME stands without
    // quotes so that the finished record holds a number, and bytes is 0 because the .mrc files are
    // written empty.
    const std::string record =
        R"({"output": {"file": "NAME.mrc", "nx": 2, "ny": 3, "pixel_size_angstrom": null},
            "stats": {"min": 0, "max": 1, "mean": 0.5, "rms": null},
            "files": [{"file": "NAME.mrc", "bytes": 0, "mtime_ns": MTIME}]})";
    for (const char* name : {"a", "z"}) {
        // A whole set: the record lists NAME.mrc as it is.
        write_file(dir / (std::string(name) + ".mrc"), "");
        // The modification time has to be taken after the .mrc is written and before the record is
        // composed, since the record must state the time the file really has. The word struct is
        // needed because a function is also called stat.
        struct stat status {};
        ASSERT_EQ(::stat((dir / (std::string(name) + ".mrc")).c_str(), &status), 0);
        std::string text = record;
        // Each find returns the first placeholder still left, so the same line twice fills both
        // places. This works only while the inserted name does not itself contain NAME.
        text.replace(text.find("NAME"), 4, name);
        text.replace(text.find("NAME"), 4, name);
        text.replace(text.find("MTIME"), 5, std::to_string(dorvex::time_ns(status.st_mtim)));
        write_file(dir / (std::string(name) + ".json"), text);
    }
    // Five names hold no record. notes.json and c.json have no .mrc beside them, so they must
    // appear in neither list; b, big and deep have one and must be named as unreadable. The two
    // pipes would also hang the test if the index opened them to read.
    ASSERT_EQ(::mkfifo((dir / "notes.json").c_str(), 0666), 0);
    ASSERT_EQ(::mkfifo((dir / "b.json").c_str(), 0666), 0);
    write_file(dir / "b.mrc", "");
    make_sparse((dir / "big.json").string(), off_t{1} << 40);
    write_file(dir / "big.mrc", "");
    std::filesystem::create_directory(dir / "c.json");
    write_file(dir / "deep.json", nested(100'000));
    write_file(dir / "deep.mrc", "");

    const dorvex::archive_listing listing = dorvex::read_archive(dir.path().string());
    std::vector<std::string> names;
    for (const dorvex::archive_entry& entry : listing.entries) {
        names.push_back(entry.name);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"a", "z"}));
    // Comparing vectors checks the order too: entries and unreadable paths must both come out
    // sorted by name, whatever order the directory yields them in. Entries carry the bare name,
    // while unreadable holds the full path of the .json file.
    EXPECT_EQ(listing.unreadable, (std::vector<std::string>{(dir / "b.json").string(), (dir / "big.json").string(),
                                                            (dir / "deep.json").string()}));
}

}  // namespace
