// Lists of scans (--files-from): how a list's text splits into SCAN words,
// and the lists that cannot be read.
#include "scan_list.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "case_table.hpp"
#include "fatal_error.hpp"
#include "messages.hpp"
#include "process_runner.hpp"

namespace {

using namespace dorvex::testing;
// Cases are reported by name (case_table.hpp).
using dorvex::testing::PrintTo;
using words = std::vector<std::string>;
using namespace std::string_literals;

struct split_case {
    std::string name;
    std::string text;
    // True: words end at NUL bytes and keep their newlines. False: words end at newlines, and a
    // carriage return just before one is dropped too.
    bool null_separated;
    words expected;
};

class scan_list_split : public ::testing::TestWithParam<split_case> {};

TEST_P(scan_list_split, gives_the_words) {
    const split_case& c = GetParam();
    EXPECT_EQ(dorvex::split_scan_list(c.text, c.null_separated), c.expected);
}

// The s suffix on literals with \0 keeps the whole length: "a\0b c\0"s is six bytes, while the
// plain literal would make a string that stops at the first NUL and holds "a" alone.
INSTANTIATE_TEST_SUITE_P(
    scan_list, scan_list_split,
    ::testing::Values(split_case{"one_a_line", "a\nsub/b.HDR\n", false, {"a", "sub/b.HDR"}},
                      split_case{"last_line_without_newline", "a\nb", false, {"a", "b"}},
                      split_case{"empty_lines_left_out", "\n\na\n\n\nb\n\n", false, {"a", "b"}},
                      split_case{"empty_list", "", false, {}},
                      split_case{"carriage_returns_before_newlines", "a\r\nb\r\n\r\nc", false, {"a", "b", "c"}},
                      split_case{"blanks_are_part_of_a_name", " a \n\tb c\n", false, {" a ", "\tb c"}},
                      split_case{"nul_separated", "a\0b c\0"s, true, {"a", "b c"}},
                      split_case{"nul_separated_newlines_inside_names", "a\nb\0c\r\n\0"s, true, {"a\nb", "c\r\n"}},
                      split_case{"nul_separated_last_without_nul", "a\0b"s, true, {"a", "b"}},
                      split_case{"nul_separated_empty_words_left_out", "\0\0a\0\0"s, true, {"a"}}),
    case_name<split_case>);

TEST(scan_list, read_from_a_file_or_standard_input) {
    scratch_dir dir;
    const std::string file = (dir / "list").string();
    // With NUL as the separator, the newline after z belongs to the second word.
    write_file(file, "x y\0z\n"s);
    EXPECT_EQ(dorvex::read_scan_list(file, true), (words{"x y", "z\n"}));

    write_file(file, "one\ntwo\n");
    // A second descriptor for the test program's own standard input, so that it can be put back
    // after the list has taken its place.
    const int saved = dup(STDIN_FILENO);
    const int list = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    // Both descriptors are checked before standard input is touched, as a failed ASSERT leaves the
    // test at once.
    ASSERT_GE(saved, 0);
    ASSERT_GE(list, 0);
    ASSERT_EQ(dup2(list, STDIN_FILENO), STDIN_FILENO);
    words got;
    // An exception must not leave the test here, or the tests after it would read the list as
    // their standard input. The words are compared only once the input is restored.
    EXPECT_NO_THROW(got = dorvex::read_scan_list("-", false));
    ASSERT_EQ(dup2(saved, STDIN_FILENO), STDIN_FILENO);
    // The end-of-file mark belongs to the stdin stream, not to the descriptor, so dup2 does not
    // clear it.
    std::clearerr(stdin);
    (void)close(list);
    (void)close(saved);
    EXPECT_EQ(got, (words{"one", "two"}));
}

TEST(scan_list, refusals) {
    scratch_dir dir;
    const std::string nul_list = (dir / "nul-list").string();
    // Read below as a list of lines, where a NUL is refused rather than kept in a word.
    write_file(nul_list, "a\0b\0"s);
    const struct {
        const char* name;
        std::string file;
        std::string message;
    } cases[] = {
        {"missing file", (dir / "missing").string(),
         dorvex::messages::scan_list_unreadable((dir / "missing").string())},
        {"a directory", dir.path().string(), dorvex::messages::scan_list_unreadable(dir.path().string())},
        {"NUL bytes in a list of lines", nul_list, dorvex::messages::scan_list_holds_nul(nul_list)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            (void)dorvex::read_scan_list(c.file, false);
            // Without this, a list read with no error would pass unnoticed. The failure is not
            // fatal, so the remaining cases still run.
            ADD_FAILURE() << "no error";
        } catch (const dorvex::fatal_error& e) {
            EXPECT_EQ(e.what(), c.message);
            EXPECT_EQ(e.stream(), dorvex::message_stream::standard_error);
        }
    }
}

}  // namespace
