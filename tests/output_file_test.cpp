// The MRC file and preview as they come into being: in place, or atomic
// (written under a hidden temporary name, locked, renamed when complete).
// Two processes that write the same file are real processes here (fork), as
// the lock is one between open files of different processes.
#include "output_file.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

#include "fatal_error.hpp"
#include "process_runner.hpp"

namespace {

using dorvex::output_file;
using dorvex::output_publishing;
using namespace dorvex::testing;

constexpr const char* failure = "Couldn't create output file !\n";

void put(const output_file& file, const std::string& text) {
    ASSERT_EQ(std::fwrite(text.data(), 1, text.size(), file.stream()), text.size());
}

TEST(output_file, temporary_name_is_hidden_beside_the_final_one) {
    EXPECT_EQ(output_file::temporary_path("dir/sub/out.mrc"), "dir/sub/.out.mrc.part");
    EXPECT_EQ(output_file::temporary_path("out.mrc"), ".out.mrc.part");
    EXPECT_EQ(output_file::temporary_path("/abs/x"), "/abs/.x.part");
}

TEST(output_file, in_place_is_written_under_its_own_name) {
    scratch_dir dir;
    const std::string path = (dir / "out.mrc").string();
    write_file(path, "an older, longer file");
    std::optional<output_file> file = output_file::create(path, output_publishing::in_place, false, failure);
    ASSERT_TRUE(file);
    EXPECT_EQ(read_file(path), "");  // truncated at once
    put(*file, "new");
    ASSERT_EQ(std::fflush(file->stream()), 0);
    EXPECT_EQ(read_file(path), "new");  // grows while it is written
    EXPECT_TRUE(file->complete());
    EXPECT_TRUE(file->publish());
    EXPECT_EQ(read_file(path), "new");
    EXPECT_FALSE(std::filesystem::exists(output_file::temporary_path(path)));
}

TEST(output_file, in_place_failure_left_as_written) {
    scratch_dir dir;
    const std::string path = (dir / "out.mrc").string();
    {
        std::optional<output_file> file = output_file::create(path, output_publishing::in_place, false, failure);
        ASSERT_TRUE(file);
        put(*file, "part");
    }
    EXPECT_EQ(read_file(path), "part");
}

TEST(output_file, atomic_appears_only_when_published) {
    scratch_dir dir;
    const std::string path = (dir / "out.mrc").string();
    const std::string temporary = output_file::temporary_path(path);
    write_file(path, "the previous conversion");
    std::optional<output_file> file = output_file::create(path, output_publishing::atomic, false, failure);
    ASSERT_TRUE(file);
    EXPECT_TRUE(std::filesystem::exists(temporary));
    put(*file, "complete");
    EXPECT_TRUE(file->complete());
    // Complete and on the disk, but not yet under its name.
    EXPECT_EQ(read_file(temporary), "complete");
    EXPECT_EQ(read_file(path), "the previous conversion");
    EXPECT_TRUE(file->publish());
    EXPECT_EQ(read_file(path), "complete");
    EXPECT_FALSE(std::filesystem::exists(temporary));
}

TEST(output_file, atomic_abandoned_is_removed) {
    scratch_dir dir;
    const std::string path = (dir / "out.mrc").string();
    write_file(path, "kept");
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
        EXPECT_FALSE(std::filesystem::exists(output_file::temporary_path(path)));
        EXPECT_EQ(read_file(path), "kept");
    }
}

TEST(output_file, stale_temporary_file_is_replaced) {
    scratch_dir dir;
    const std::string path = (dir / "out.mrc").string();
    // What a killed run left: longer than what this run writes.
    write_file(output_file::temporary_path(path), "left by a run that was killed");
    std::optional<output_file> file = output_file::create(path, output_publishing::atomic, false, failure);
    ASSERT_TRUE(file);
    put(*file, "new");
    EXPECT_TRUE(file->complete());
    EXPECT_TRUE(file->publish());
    EXPECT_EQ(read_file(path), "new");
}

TEST(output_file, skip_existing_creates_nothing) {
    scratch_dir dir;
    const std::string path = (dir / "out.mrc").string();
    write_file(path, "done before");
    EXPECT_FALSE(output_file::create(path, output_publishing::atomic, true, failure));
    EXPECT_EQ(read_file(path), "done before");
    EXPECT_FALSE(std::filesystem::exists(output_file::temporary_path(path)));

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
    const std::string path = (dir / "missing" / "out.mrc").string();
    for (const auto publishing : {output_publishing::in_place, output_publishing::atomic}) {
        try {
            (void)output_file::create(path, publishing, false, failure);
            ADD_FAILURE() << "no error";
        } catch (const dorvex::fatal_error& e) {
            EXPECT_STREQ(e.what(), failure);
            EXPECT_EQ(e.stream(), dorvex::message_stream::standard_error);
        }
    }
}

// A child process that writes `text` to an atomic `path`: it tells the
// parent once it holds the file (one byte on `held`), waits for a byte on
// `go`, then completes and publishes. Exit status 0 when all went well.
pid_t start_holder(const std::string& path, const std::string& text, int held, int go) {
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
            status = file->complete() && file->publish() ? 0 : 2;
        }
    } catch (...) {
        status = 3;
    }
    _exit(status);
}

class two_writers : public ::testing::Test {
protected:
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
        ASSERT_EQ(read(held_[0], &byte, 1), 1);
    }
    void let_go() {
        const char byte = 'g';
        ASSERT_EQ(write(go_[1], &byte, 1), 1);
    }
    int child_status() {
        int status = 0;
        EXPECT_EQ(waitpid(child_, &status, 0), child_);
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
    const int fd = open(output_file::temporary_path(path).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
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
    let_go();
    // Waits for the child's file to be published, then writes a file of its own.
    std::optional<output_file> file = output_file::create(path, output_publishing::atomic, false, failure);
    ASSERT_TRUE(file);
    EXPECT_EQ(child_status(), 0);
    EXPECT_EQ(read_file(path), "child's longer text");
    put(*file, "parent");
    EXPECT_TRUE(file->complete());
    EXPECT_TRUE(file->publish());
    EXPECT_EQ(read_file(path), "parent");
    EXPECT_FALSE(std::filesystem::exists(output_file::temporary_path(path)));
}

TEST_F(two_writers, skip_existing_is_decided_under_the_lock) {
    scratch_dir dir;
    const std::string path = (dir / "out.mrc").string();
    hold(path, "child");
    // Nothing is finished yet; once the lock is had, the child's file is.
    EXPECT_FALSE(std::filesystem::exists(path));
    let_go();
    EXPECT_FALSE(output_file::create(path, output_publishing::atomic, true, failure));
    EXPECT_EQ(child_status(), 0);
    EXPECT_EQ(read_file(path), "child");
    EXPECT_FALSE(std::filesystem::exists(output_file::temporary_path(path)));
}

}  // namespace
