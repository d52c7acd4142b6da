// Publishing the index in a directory a group shares: the lock file and the
// index files are the group's to read and write whatever the umask (the next
// run may be another member's); elsewhere the umask decides. Two users in
// turn are tested with real users in tests/shared/shared_directory_test.sh.
#include "index_publication.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "archive_messages.hpp"
#include "case_table.hpp"
#include "messages.hpp"
#include "process_runner.hpp"

namespace {

using dorvex::testing::case_name;
using dorvex::testing::PrintTo;
using dorvex::testing::read_file;
using dorvex::testing::scratch_dir;
using dorvex::testing::write_file;

mode_t mode_of(const std::filesystem::path& file) {
    struct stat status {};
    EXPECT_EQ(::stat(file.c_str(), &status), 0) << file;
    return status.st_mode & 07777;
}

// The umask of a test, given back after it.
class umask_set {
public:
    explicit umask_set(mode_t mask) : before_(::umask(mask)) {}
    umask_set(const umask_set&) = delete;
    umask_set& operator=(const umask_set&) = delete;
    ~umask_set() { (void)::umask(before_); }

private:
    mode_t before_;
};

struct sharing_case {
    const char* name;
    mode_t directory;  // its mode
    mode_t umask;
    mode_t files;  // the mode of .index.lock and index.html
};

class index_sharing_test : public ::testing::TestWithParam<sharing_case> {};

TEST_P(index_sharing_test, files_of_a_shared_directory_are_the_groups) {
    const sharing_case& c = GetParam();
    scratch_dir scratch;
    const std::filesystem::path dir = scratch / "out";
    std::filesystem::create_directory(dir);
    ASSERT_EQ(::chmod(dir.c_str(), c.directory), 0);
    const umask_set mask(c.umask);
    {
        const dorvex::index_lock turn(dir.string());
        dorvex::publish_index_file((dir / "index.html").string(), "first\n", dorvex::messages::index_write_failed);
        // A file already there (an older one) is replaced by a shared one.
        dorvex::publish_index_file((dir / "index.html").string(), "second\n", dorvex::messages::index_write_failed);
    }
    EXPECT_EQ(read_file(dir / "index.html"), "second\n");
    EXPECT_EQ(mode_of(dir / "index.html"), c.files);
    EXPECT_EQ(mode_of(dir / ".index.lock"), c.files);
    EXPECT_FALSE(std::filesystem::exists(dir / ".index.html.part"));
}

INSTANTIATE_TEST_SUITE_P(cases, index_sharing_test,
                         ::testing::ValuesIn(std::vector<sharing_case>{
                             {"setgid_umask_022", 02775, 022, 0664},
                             {"setgid_umask_077", 02770, 077, 0660},
                             {"group_writable_umask_022", 0775, 022, 0664},
                             {"setgid_and_sticky_umask_022", 03775, 022, 0664},
                             {"private_umask_022", 0755, 022, 0644},
                             {"private_umask_002", 0755, 002, 0664},
                             {"everyones_like_tmp_umask_022", 01777, 022, 0644},
                         }),
                         case_name<sharing_case>);

// Another user's lock file that this user may only read (umask 022): the
// lock needs only a descriptor.
TEST(index_publication, a_lock_file_this_user_may_only_read_still_locks) {
    if (::geteuid() == 0) {
        GTEST_SKIP() << "root may write every file";
    }
    scratch_dir dir;
    write_file(dir / ".index.lock", "");
    ASSERT_EQ(::chmod((dir / ".index.lock").c_str(), 0444), 0);
    const dorvex::index_lock turn(dir.path().string());
    dorvex::publish_index_file((dir / "index.html").string(), "text\n", dorvex::messages::index_write_failed);
    EXPECT_EQ(read_file(dir / "index.html"), "text\n");
}

}  // namespace
