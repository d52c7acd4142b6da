// The MRC file and preview as they come into being: in place, or atomic
// (written under a hidden temporary name, locked, renamed when complete).
// Two processes that write the same file are real processes here (fork), as
// the lock is one between open files of different processes.
#include "output_file.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "case_table.hpp"
#include "fatal_error.hpp"
#include "messages.hpp"
#include "process_runner.hpp"
#include "scan_names.hpp"

namespace {

using dorvex::output_file;
using dorvex::output_publishing;
using dorvex::temporary_path;
using namespace dorvex::testing;
// Cases are reported by name (case_table.hpp).
using dorvex::testing::PrintTo;

// The tests take an output_file through its life, from create() by way of writes to stream() to
// complete() and publish(), and look at the final and temporary names from outside between the
// steps. Dropping the object early stands for a failed run. Where a step would harm the test
// process, or a rival writer is needed, a forked child does the work and reports through its exit
// status, with pipes fixing the order of events. The message defined here is handed to create()
// throughout, and one test checks that the error carries it.
constexpr std::string_view failure = dorvex::messages::no_output;

// A failed ASSERT leaves this function only, not the test that called it. The text may still be in
// the stream's buffer afterwards; it is sure to be in the file only after a flush or complete().
void put(const output_file& file, const std::string& text) {
    ASSERT_EQ(std::fwrite(text.data(), 1, text.size(), file.stream()), text.size());
}

// The name has 254 characters, and common Linux file systems allow 255 bytes, so a temporary name
// made by simply adding a prefix or suffix of more than one byte would be refused.
TEST(output_file, long_name_is_written_and_published) {
    scratch_dir dir;
    const std::string path = (dir / (std::string(250, 'n') + ".mrc")).string();
    std::optional<output_file> file = output_file::create(path, output_publishing::atomic, false, failure);
    ASSERT_TRUE(file);
    put(*file, "long");
    EXPECT_TRUE(file->complete());
    EXPECT_TRUE(file->publish());
    EXPECT_EQ(read_file(path), "long");
    // One directory entry means that the temporary file is gone, whatever name it had.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

TEST(output_file, in_place_is_written_under_its_own_name) {
    scratch_dir dir;
    const std::string path = (dir / "out.mrc").string();
    // Longer than the new text, so bytes that survived would show up behind it.
    write_file(path, "an older, longer file");
    std::optional<output_file> file = output_file::create(path, output_publishing::in_place, false, failure);
    ASSERT_TRUE(file);
    EXPECT_EQ(read_file(path), "");  // truncated at once
    put(*file, "new");
    // Moves the text out of the stdio buffer; before that, a reader that opens the file by name
    // need not see it.
    ASSERT_EQ(std::fflush(file->stream()), 0);
    EXPECT_EQ(read_file(path), "new");  // grows while it is written
    EXPECT_TRUE(file->complete());
    // For an in-place file there is nothing to rename, yet publish() must still report success, so
    // callers can treat both kinds alike.
    EXPECT_TRUE(file->publish());
    EXPECT_EQ(read_file(path), "new");
    EXPECT_FALSE(std::filesystem::exists(temporary_path(path)));
}

TEST(output_file, in_place_failure_left_as_written) {
    scratch_dir dir;
    const std::string path = (dir / "out.mrc").string();
    {
        // Destroyed at the end of this block without complete() or publish(), as in a run that
        // fails halfway. Closing the stream writes the buffered text, and the partial file stays.
        std::optional<output_file> file = output_file::create(path, output_publishing::in_place, false, failure);
        ASSERT_TRUE(file);
        put(*file, "part");
    }
    EXPECT_EQ(read_file(path), "part");
}

TEST(output_file, atomic_appears_only_when_published) {
    scratch_dir dir;
    const std::string path = (dir / "out.mrc").string();
    // The tests get the hidden name from the same function as the code under test, so they do not
    // depend on how it is formed.
    const std::string temporary = temporary_path(path);
    write_file(path, "the previous conversion");
    std::optional<output_file> file = output_file::create(path, output_publishing::atomic, false, failure);
    ASSERT_TRUE(file);
    EXPECT_TRUE(std::filesystem::exists(temporary));
    put(*file, "complete");
    EXPECT_TRUE(file->complete());
    // Complete and on the disk, but not yet under its name.
    EXPECT_EQ(read_file(temporary), "complete");
    // Readers keep seeing the old conversion until publish() renames the new file over it.
    EXPECT_EQ(read_file(path), "the previous conversion");
    EXPECT_TRUE(file->publish());
    EXPECT_EQ(read_file(path), "complete");
    EXPECT_FALSE(std::filesystem::exists(temporary));
}

TEST(output_file, atomic_abandoned_is_removed) {
    scratch_dir dir;
    const std::string path = (dir / "out.mrc").string();
    write_file(path, "kept");
    // The object is dropped before and after complete(): finishing the data alone must not be
    // enough to keep the file or to replace the one under the final name.
    for (const bool completed : {false, true}) {
        SCOPED_TRACE(completed ? "completed, not published" : "not completed");
        {
            std::optional<output_file> file = output_file::create(path, output_publishing::atomic, false, failure);
            ASSERT_TRUE(file);
            put(*file, "half");
            if (completed) {
                EXPECT_TRUE(file->complete());
            }
        }
        EXPECT_FALSE(std::filesystem::exists(temporary_path(path)));
        EXPECT_EQ(read_file(path), "kept");
    }
}

TEST(output_file, stale_temporary_file_is_replaced) {
    scratch_dir dir;
    const std::string path = (dir / "out.mrc").string();
    // What a killed run left: longer than what this run writes.
    write_file(temporary_path(path), "left by a run that was killed");
    // Must neither fail nor wait because the name is taken. What excludes another writer is the
    // lock, and the kernel drops that when its holder dies, so a killed run leaves a file but no
    // lock.
    std::optional<output_file> file = output_file::create(path, output_publishing::atomic, false, failure);
    ASSERT_TRUE(file);
    put(*file, "new");
    EXPECT_TRUE(file->complete());
    EXPECT_TRUE(file->publish());
    EXPECT_EQ(read_file(path), "new");
}

// Whatever else is at the temporary name when the lock is had: never
// written through, removed, and a new file of this run's own made.
struct leftover_case {
    std::string name;
    // Puts it at `temporary`; `victim` is a file of someone else's.
    std::function<void(const std::string& temporary, const std::string& victim)> plant;
    // Set where planting the leftover takes privileges; such a case is skipped, not failed, for
    // ordinary users.
    bool needs_root = false;
};

// Carries a leftover_case to the test below and holds no state.
class leftover_temporary : public ::testing::TestWithParam<leftover_case> {};

// Plants something at the temporary name, then does a complete write and publish. The new text
// must arrive under the final name in a file that is new in every respect, and the bystander file
// must keep its content.
TEST_P(leftover_temporary, is_replaced_never_written) {
    const leftover_case& c = GetParam();
    if (c.needs_root && geteuid() != 0) {
        GTEST_SKIP() << "needs root, to give a file to another user";
    }
    scratch_dir dir;
    const std::string path = (dir / "out.mrc").string();
    const std::string temporary = temporary_path(path);
    const std::string victim = (dir / "keep.txt").string();
    write_file(victim, "precious");
    c.plant(temporary, victim);

    std::optional<output_file> file = output_file::create(path, output_publishing::atomic, false, failure);
    ASSERT_TRUE(file);
    put(*file, "new");
    EXPECT_TRUE(file->complete());
    EXPECT_TRUE(file->publish());
    EXPECT_EQ(read_file(path), "new");
    EXPECT_EQ(read_file(victim), "precious");
    struct stat output {};
    // lstat does not follow links, so a symbolic link that had been renamed into place would be
    // seen as a link and not as the file it points to.
    ASSERT_EQ(lstat(path.c_str(), &output), 0);
    EXPECT_TRUE(S_ISREG(output.st_mode));
    // A count of 1 rules out that the planted hard link was renamed into place, which would leave
    // the output sharing its data with keep.txt.
    EXPECT_EQ(output.st_nlink, 1U);
    EXPECT_EQ(output.st_uid, geteuid());
    // Asks about the name itself; a plain exists() follows symbolic links and would overlook a
    // dangling one.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(temporary)));
}

INSTANTIATE_TEST_SUITE_P(output_file, leftover_temporary,
                         ::testing::Values(leftover_case{"hard_link_to_another_file",
                                                         [](const std::string& temporary, const std::string& victim) {
                                                             // Both names now lead to the same data, so
                                                             // truncating or writing the temporary file would
                                                             // destroy keep.txt.
                                                             ASSERT_EQ(link(victim.c_str(), temporary.c_str()), 0);
                                                         }},
                                           leftover_case{"symbolic_link_to_another_file",
                                                         [](const std::string& temporary, const std::string& victim) {
                                                             ASSERT_EQ(symlink(victim.c_str(), temporary.c_str()), 0);
                                                         }},
                                           leftover_case{"named_pipe",
                                                         [](const std::string& temporary, const std::string&) {
                                                             // Opening a pipe for writing normally blocks until a
                                                             // reader comes, so careless handling would hang here
                                                             // instead of failing.
                                                             ASSERT_EQ(mkfifo(temporary.c_str(), 0644), 0);
                                                         }},
                                           leftover_case{"file_of_another_user",
                                                         [](const std::string& temporary, const std::string&) {
                                                             write_file(temporary, "left by another user's run");
                                                             // The case runs as root, so any user id other than 0
                                                             // makes the file someone else's.
                                                             ASSERT_EQ(chown(temporary.c_str(), 65534, 65534), 0);
                                                             ASSERT_EQ(chmod(temporary.c_str(), 0644), 0);
                                                         },
                                                         true}),
                         case_name<leftover_case>);

TEST(output_file, skip_existing_creates_nothing) {
    scratch_dir dir;
    const std::string path = (dir / "out.mrc").string();
    write_file(path, "done before");
    // An empty result is how create() reports a skip; it is not an error, and no exception is
    // thrown.
    EXPECT_FALSE(output_file::create(path, output_publishing::atomic, true, failure));
    EXPECT_EQ(read_file(path), "done before");
    EXPECT_FALSE(std::filesystem::exists(temporary_path(path)));

    // Without a finished file there is nothing to skip.
    const std::string other = (dir / "other.mrc").string();
    std::optional<output_file> file = output_file::create(other, output_publishing::atomic, true, failure);
    ASSERT_TRUE(file);
    put(*file, "x");
    EXPECT_TRUE(file->complete());
    EXPECT_TRUE(file->publish());
    EXPECT_EQ(read_file(other), "x");
}

TEST(output_file, cannot_be_created_reports_its_message) {
    scratch_dir dir;
    // The parent directory does not exist, so neither the file itself nor its temporary can be
    // created.
    const std::string path = (dir / "missing" / "out.mrc").string();
    for (const auto publishing : {output_publishing::in_place, output_publishing::atomic}) {
        try {
            (void)output_file::create(path, publishing, false, failure);
            ADD_FAILURE() << "no error";
        } catch (const dorvex::fatal_error& e) {
            EXPECT_EQ(std::string_view(e.what()), failure);
            EXPECT_EQ(e.stream(), dorvex::message_stream::standard_error);
        }
    }
}

// From now on, in this process, every fsync and fdatasync fails with EIO
// (a seccomp filter). False where no filter can be set.
bool fail_every_sync() {
#if defined(__x86_64__)
    constexpr std::uint32_t architecture = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
    constexpr std::uint32_t architecture = AUDIT_ARCH_AARCH64;
#else
    return false;
#endif
    // An instruction without branches; both jump offsets are 0.
    const auto statement = [](unsigned code, std::uint32_t k) {
        return sock_filter{static_cast<std::uint16_t>(code), 0, 0, k};
    };
    // The offsets count the instructions to skip after this one, so 0 goes on to the next.
    const auto jump = [](unsigned code, std::uint32_t k, std::uint8_t if_true, std::uint8_t if_false) {
        return sock_filter{static_cast<std::uint16_t>(code), if_true, if_false, k};
    };
    // System call numbers differ between architectures, so the first three instructions allow any
    // call from another one. The number is then compared: fsync skips two instructions and
    // fdatasync one, both landing on the last, which fails the call with EIO. Other calls fall
    // through to the allowing return. Inserting an instruction means recounting these offsets.
    sock_filter filter[] = {
        statement(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        jump(BPF_JMP | BPF_JEQ | BPF_K, architecture, 1, 0),
        statement(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        statement(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        jump(BPF_JMP | BPF_JEQ | BPF_K, SYS_fsync, 2, 0),
        jump(BPF_JMP | BPF_JEQ | BPF_K, SYS_fdatasync, 1, 0),
        statement(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        statement(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EIO),
    };
    const sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
    // The order matters: without privileges the kernel accepts a filter only after no_new_privs is
    // set. A filter cannot be taken off again, so this is to be called in a child process.
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

TEST(output_file, publish_syncs_the_directory_after_the_rename) {
    // The file itself is synced by complete(); once that is done, a sync
    // that fails can only be the directory's, which publish() must report.
    scratch_dir dir;
    const std::string path = (dir / "out.mrc").string();
    // An exit status kept apart from the results 0 to 3, so that the parent can skip the test
    // instead of failing it.
    constexpr int no_filter = 77;
    // The filter lasts as long as its process, so it is set in a child and disappears with it.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int status = 1;
        try {
            std::optional<output_file> file = output_file::create(path, output_publishing::atomic, false, failure);
            // complete() has to come before the filter, because it syncs the file itself and would
            // fail under it.
            if (file && std::fputs("synced", file->stream()) >= 0 && file->complete()) {
                // Here 0 means that publish() reported the failed sync, and 2 that it claimed
                // success. Status 1 is left for a failure before this point.
                status = !fail_every_sync() ? no_filter : file->publish() ? 2 : 0;
            }
        } catch (...) {
            status = 3;
        }
        // Ends the child at once: returning would let it carry on with the remaining tests, and
        // exit() would run the handlers and flush the buffers copied from the parent.
        _exit(status);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == no_filter) {
        GTEST_SKIP() << "no seccomp filter can be set here";
    }
    EXPECT_EQ(WEXITSTATUS(status), 0) << "2: publish() did not sync the directory";
    // Renamed before the sync that failed.
    EXPECT_EQ(read_file(path), "synced");
}

// A child process that writes `text` to an atomic `path`: it tells the
// parent once it holds the file (one byte on `held`), waits for a byte on
// `go`, then completes and publishes. Exit status 0 when all went well.
pid_t start_holder(const std::string& path, const std::string& text, int held, int go) {
    // The parent gets the child's id, or -1 when fork fails, and the caller has to check it. The
    // child does not return from this function.
    const pid_t child = fork();
    if (child != 0) {
        return child;
    }
    int status = 1;
    try {
        std::optional<output_file> file = output_file::create(path, output_publishing::atomic, false, failure);
        char byte = 'h';
        if (file && std::fwrite(text.data(), 1, text.size(), file->stream()) == text.size() &&
            write(held, &byte, 1) == 1 && read(go, &byte, 1) == 1) {
            // Long enough, as a rule, for the parent to be waiting for the lock.
            (void)usleep(100000);
            // The file object lives inside the try block, so it is destroyed before _exit(), which
            // runs no destructors itself.
            status = file->complete() && file->publish() ? 0 : 2;
        }
    } catch (...) {
        status = 3;
    }
    _exit(status);
}

// Plays a second writer in a child process whose progress the test controls. One pipe tells the
// parent that the child has the file, the other tells the child to finish. A test calls hold(),
// then let_go(), then child_status() once.
class two_writers : public ::testing::Test {
protected:
    // The pipes must exist before the fork in hold(), since the child uses the descriptors it
    // inherits.
    void SetUp() override { ASSERT_TRUE(pipe(held_) == 0 && pipe(go_) == 0); }
    void TearDown() override {
        for (const int fd : {held_[0], held_[1], go_[0], go_[1]}) {
            (void)close(fd);
        }
    }
    // Starts the child and waits until it holds the file.
    void hold(const std::string& path, const std::string& text) {
        child_ = start_holder(path, text, held_[1], go_[0]);
        ASSERT_GT(child_, 0);
        char byte = 0;
        // Blocks until the child's byte arrives, which it sends after create() has returned, so
        // the lock is held from here until let_go().
        ASSERT_EQ(read(held_[0], &byte, 1), 1);
    }
    void let_go() {
        const char byte = 'g';
        // The byte waits in the pipe if the child is not reading yet, so it cannot be lost.
        ASSERT_EQ(write(go_[1], &byte, 1), 1);
    }
    int child_status() {
        int status = 0;
        EXPECT_EQ(waitpid(child_, &status, 0), child_);
        // -1 stands for a child ended by a signal, which no normal exit status can equal.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    int held_[2] = {-1, -1};
    int go_[2] = {-1, -1};
    pid_t child_ = -1;
};

TEST_F(two_writers, temporary_file_is_locked_while_written) {
    scratch_dir dir;
    const std::string path = (dir / "out.mrc").string();
    hold(path, "child");
    // A flock lock belongs to the open file, not to the name, so a separate open is what can
    // conflict with the child's. It has to happen before let_go(), as publishing renames the file
    // away.
    const int fd = open(temporary_path(path).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // LOCK_NB makes the attempt return at once; a blocking one would wait for a child that is
    // itself waiting for let_go().
    EXPECT_NE(flock(fd, LOCK_EX | LOCK_NB), 0);
    EXPECT_EQ(errno, EWOULDBLOCK);
    (void)close(fd);
    let_go();
    EXPECT_EQ(child_status(), 0);
    EXPECT_EQ(read_file(path), "child");
}

TEST_F(two_writers, take_turns) {
    scratch_dir dir;
    const std::string path = (dir / "out.mrc").string();
    hold(path, "child's longer text");
    // Must come before create(), which waits for the lock: the other way round, parent and child
    // would wait for each other for ever.
    let_go();
    // Waits for the child's file to be published, then writes a file of its own.
    std::optional<output_file> file = output_file::create(path, output_publishing::atomic, false, failure);
    ASSERT_TRUE(file);
    EXPECT_EQ(child_status(), 0);
    // The parent already has its own file open here. Had it gone on with the one it waited for,
    // which now bears the final name, the child's text would have been lost.
    EXPECT_EQ(read_file(path), "child's longer text");
    put(*file, "parent");
    EXPECT_TRUE(file->complete());
    EXPECT_TRUE(file->publish());
    EXPECT_EQ(read_file(path), "parent");
    EXPECT_FALSE(std::filesystem::exists(temporary_path(path)));
}

TEST_F(two_writers, skip_existing_is_decided_under_the_lock) {
    scratch_dir dir;
    const std::string path = (dir / "out.mrc").string();
    hold(path, "child");
    // Nothing is finished yet; once the lock is had, the child's file is.
    EXPECT_FALSE(std::filesystem::exists(path));
    let_go();
    // Waits for the child, then finds its finished file and creates nothing. A check made only
    // before waiting would have found no file and gone on to convert again.
    EXPECT_FALSE(output_file::create(path, output_publishing::atomic, true, failure));
    EXPECT_EQ(child_status(), 0);
    EXPECT_EQ(read_file(path), "child");
    // Giving up after the wait must not leave behind a temporary file that the parent made while
    // getting the lock.
    EXPECT_FALSE(std::filesystem::exists(temporary_path(path)));
}

}  // namespace
