/*
 * Starts the binary under test with fork and exec, collects what it writes through two pipes and
 * turns its end into a single status number. The parent first drains both pipes in one poll loop
 * and only then waits for the child, so a child that fills one pipe cannot block while the other
 * is being read. An optional deadline spans both stages. The remaining functions prepare a scratch
 * directory and read, write or list files, so that a test can compare a directory before and after
 * a run.
 */
#include "process_runner.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

namespace dorvex::testing {

std::filesystem::path dorvex_binary() {
    if (const char* override_path = std::getenv("DORVEX_BINARY")) {
        return override_path;
    }
    return DORVEX_BINARY;
}

run_options file_size_limited() {
    run_options options;
    // run_dorvex puts the binary's path and its arguments after these words, so the shell sees the
    // path as $0 and the arguments as $@. An ignored signal stays ignored across exec, and exec
    // keeps the process id, so a kill or exit status concerns the binary and not a shell around
    // it.
    options.wrapper = {"/bin/sh", "-c", "ulimit -f 1 && trap '' XFSZ && exec \"$0\" \"$@\""};
    return options;
}

run_result run_dorvex(const std::vector<std::string>& arguments, const std::filesystem::path& directory,
                      const run_options& options) {
    std::array<int, 2> out_pipe{};
    std::array<int, 2> err_pipe{};
    // Close-on-exec drops the child's original pipe ends at exec; the copies dup2 makes on 1 and 2
    // do not inherit the flag. A read end left open in the child would keep its writes from
    // failing once the parent stops reading.
    if (pipe2(out_pipe.data(), O_CLOEXEC) != 0 || pipe2(err_pipe.data(), O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }

    std::vector<std::string> words = options.wrapper;
    words.push_back(dorvex_binary().string());
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& word : words) {
        // These pointers go into the strings of `words`, which must not change before execvp.
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);

    const pid_t child = fork();
    if (child < 0) {
        throw std::runtime_error("fork failed");
    }
    if (child == 0) {
        const int null_input = open("/dev/null", O_RDONLY);
        if (null_input < 0 || dup2(null_input, 0) < 0 || dup2(out_pipe[1], 1) < 0 || dup2(err_pipe[1], 2) < 0) {
            // _exit skips the exit handlers and stdio buffers copied from the test process. Status
            // 127 therefore also stands for a failed setup.
            _exit(127);
        }
        if (chdir(directory.c_str()) != 0) {
            _exit(127);
        }
        // A relative name is in `directory`, like the arguments.
        for (const auto& [file, stream] : {std::pair{&options.stdout_file, 1}, std::pair{&options.stderr_file, 2}}) {
            if (*file) {
                const int fd = open((*file)->c_str(), O_WRONLY | O_APPEND | O_CREAT, 0644);
                if (fd < 0 || dup2(fd, stream) < 0) {
                    _exit(127);
                }
            }
        }
        // The order decides: `environment` can replace this default, and a name also listed in
        // `unset` ends up removed.
        setenv("SOURCE_DATE_EPOCH", "0", 1);
        for (const auto& [name, value] : options.environment) {
            setenv(name.c_str(), value.c_str(), 1);
        }
        for (const auto& name : options.unset) {
            unsetenv(name.c_str());
        }
        if (options.address_space_limit) {
            const rlimit limit{*options.address_space_limit, *options.address_space_limit};
            setrlimit(RLIMIT_AS, &limit);
        }
        execvp(argv[0], argv.data());
        _exit(127);
    }
    // While the parent held a write end, read would never report end of file and the loop below
    // would not finish.
    close(out_pipe[1]);
    close(err_pipe[1]);

    run_result result;
    std::array<pollfd, 2> fds{pollfd{out_pipe[0], POLLIN, 0}, pollfd{err_pipe[0], POLLIN, 0}};
    std::array<std::string*, 2> sinks{&result.out, &result.err};
    int open_count = 2;
    const auto close_stream = [&](std::size_t i) {
        close(fds[i].fd);
        // poll skips negative descriptors, so the array keeps its size and index 0 stays standard
        // output.
        fds[i].fd = -1;
        --open_count;
    };
    if (options.stdout_read_limit == std::size_t{0}) {
        close_stream(0);
    }
    using clock = std::chrono::steady_clock;
    const bool has_deadline = options.timeout.has_value();
    const clock::time_point deadline = clock::now() + options.timeout.value_or(std::chrono::milliseconds{0});
    const auto kill_if_late = [&] {
        if (has_deadline && !result.timed_out && clock::now() >= deadline) {
            kill(child, SIGKILL);
            // Once set, both later waits block without a time limit, as the killed child is about
            // to end.
            result.timed_out = true;
        }
    };
    std::array<char, 65536> chunk{};
    while (open_count > 0) {
        int wait_ms = -1;
        if (has_deadline && !result.timed_out) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
            // A negative timeout would make poll wait forever: 3 ms past the deadline gives -3,
            // raised to 0.
            wait_ms = static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
        }
        const int ready = poll(fds.data(), fds.size(), wait_ms);
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        kill_if_late();
        for (std::size_t i = 0; i < fds.size(); ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) {
                continue;
            }
            std::size_t wanted = chunk.size();
            if (i == 0 && options.stdout_read_limit) {
                // With a limit of 10 and 8 bytes held, 2 are wanted. The stream closes on reaching
                // the limit, so this never falls to zero.
                wanted = std::min(wanted, *options.stdout_read_limit - result.out.size());
            }
            const ssize_t got = read(fds[i].fd, chunk.data(), wanted);
            if (got > 0) {
                sinks[i]->append(chunk.data(), static_cast<std::size_t>(got));
                if (i == 0 && options.stdout_read_limit && result.out.size() >= *options.stdout_read_limit) {
                    close_stream(i);
                }
            } else if (got == 0 || errno != EINTR) {
                close_stream(i);
            }
        }
    }
    // The child may hold neither pipe (both streams sent to files).
    int status = 0;
    for (;;) {
        // With a deadline pending the wait must not block, so it returns 0 and the loop checks the
        // clock about every 10 ms.
        const pid_t ended = waitpid(child, &status, has_deadline && !result.timed_out ? WNOHANG : 0);
        if (ended == child) {
            break;
        }
        if (ended < 0 && errno != EINTR) {
            throw std::runtime_error("waitpid failed");
        }
        if (ended == 0) {
            kill_if_late();
            usleep(10000);
        }
    }
    // An exit code of 3 stays 3; a child killed by SIGKILL (9) gives 137.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

scratch_dir::scratch_dir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "dorvex-test-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so `pattern` then holds the real name.
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    path_ = pattern;
}

scratch_dir::~scratch_dir() {
    std::error_code ignored;
    // The overload with an error code reports a failed removal there instead of throwing from the
    // destructor.
    std::filesystem::remove_all(path_, ignored);
}

std::string read_file(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        throw std::runtime_error("cannot read " + file.string());
    }
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const std::filesystem::path& file, std::string_view bytes) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) {
        throw std::runtime_error("cannot write " + file.string());
    }
}

std::map<std::string, std::string> snapshot(const std::filesystem::path& root) {
    namespace fs = std::filesystem;
    std::map<std::string, std::string> entries;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        const std::string name = fs::relative(entry.path(), root).string();
        // Links are tested first because the later checks follow them: a link to a directory would
        // be listed as a directory.
        if (entry.is_symlink()) {
            entries[name] = "symlink to " + fs::read_symlink(entry.path()).string();
        } else if (entry.is_directory()) {
            entries[name] = "directory";
        } else if (entry.is_fifo()) {
            entries[name] = "fifo";
        } else if (entry.is_socket()) {
            entries[name] = "socket";
        } else {
            entries[name] = read_file(entry.path());
        }
    }
    return entries;
}

}  // namespace dorvex::testing
