#include "archive_check.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <tuple>
#include <utility>

#include "fatal_error.hpp"
#include "file_checksum.hpp"
#include "output_file.hpp"
#include "record_reader.hpp"
#include "reporter.hpp"
#include "scan_list.hpp"
#include "scan_names.hpp"

namespace dorvex {
namespace {

// Read in blocks of this size: large enough that the system's read-ahead
// keeps the disk busy and the checksum streams, small enough to stay in
// the processor's caches.
constexpr std::size_t block_bytes = std::size_t{1} << 20;

// Opens for reading only, without waiting on a pipe and, where this user
// may (the file's owner), without touching its access time either.
int open_for_reading(const std::string& path) noexcept {
    constexpr int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    const int fd = ::open(path.c_str(), flags | O_NOATIME);
    if (fd >= 0 || errno != EPERM) {
        return fd;
    }
    return ::open(path.c_str(), flags);
}

std::string size_differs(std::uint64_t bytes, std::uint64_t recorded) {
    return "size " + std::to_string(bytes) + ", recorded " + std::to_string(recorded);
}

struct closing_fd {
    explicit closing_fd(int opened) noexcept : fd(opened) {}
    int fd;
    closing_fd(const closing_fd&) = delete;
    closing_fd& operator=(const closing_fd&) = delete;
    ~closing_fd() { (void)::close(fd); }
};

}  // namespace

file_verdict check_set_file(const std::string& path, const record_set_entry& entry, bool is_output,
                            const std::optional<std::string>& data_xxh3,
                            void (*progress)(std::uint64_t bytes, void* context), void* context) {
    file_verdict verdict;
    const int fd = open_for_reading(path);
    if (fd < 0) {
        if (errno == ENOENT || errno == ENOTDIR) {
            verdict.state = file_fixity::missing;
        } else {
            verdict.state = file_fixity::damaged;
            verdict.what = std::string("cannot be opened: ") + std::strerror(errno);
        }
        return verdict;
    }
    const closing_fd closing{fd};
    struct stat status {};
    verdict.state = file_fixity::damaged;
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        verdict.what = "not a regular file";
        return verdict;
    }
    const auto size = static_cast<std::uint64_t>(status.st_size);
    if (size != entry.bytes) {
        verdict.what = size_differs(size, entry.bytes);
        return verdict;
    }
    // Another file than the one its run wrote (a copy, a restore): what
    // its bytes are decides, read below.
    const bool another_file = (entry.device && *entry.device != static_cast<std::uint64_t>(status.st_dev)) ||
                              (entry.inode && *entry.inode != static_cast<std::uint64_t>(status.st_ino));
    if (time_ns(status.st_mtim) != entry.mtime_ns) {
        verdict.what = "modification time differs";
        return verdict;
    }

    // Every byte: an MRC file's header and data area each into its own
    // checksum, any other file whole into one.
    (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    static thread_local std::unique_ptr<unsigned char[]> block(new unsigned char[block_bytes]);
    checksum_stream header;
    checksum_stream data;
    std::uint64_t header_left = is_output ? std::min<std::uint64_t>(size, 1024) : 0;
    for (;;) {
        const ssize_t got = ::read(fd, block.get(), block_bytes);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            verdict.what = std::string("read error: ") + std::strerror(errno);
            return verdict;
        }
        if (got == 0) {
            break;
        }
        const auto count = static_cast<std::size_t>(got);
        const auto to_header = static_cast<std::size_t>(std::min<std::uint64_t>(header_left, count));
        header.update(block.get(), to_header);
        data.update(block.get() + to_header, count - to_header);
        header_left -= to_header;
        verdict.bytes_read += count;
        if (progress != nullptr) {
            progress(count, context);
        }
    }
    if (verdict.bytes_read != size) {
        verdict.what = size_differs(verdict.bytes_read, entry.bytes) + " (changed while read)";
        return verdict;
    }
    const std::optional<std::string>& data_checksum = is_output && !entry.xxh3 ? data_xxh3 : entry.xxh3;
    if (data_checksum && *data_checksum != checksum_text(data.digest())) {
        verdict.what = is_output ? "XXH3 of the data area differs" : "XXH3 differs";
        return verdict;
    }
    if (is_output && entry.header_xxh3 && *entry.header_xxh3 != checksum_text(header.digest())) {
        verdict.what = "XXH3 of the header differs";
        return verdict;
    }
    // Another file is whole only when a checksum of every byte vouches
    // for it.
    if (another_file && (!data_checksum || (is_output && !entry.header_xxh3))) {
        verdict.what = "another file: not the one its run wrote";
        return verdict;
    }
    verdict.state = file_fixity::whole;
    verdict.copied = another_file;
    if (!data_checksum) {
        verdict.state = file_fixity::unverifiable;
        verdict.what = "no checksum";
    } else if (is_output && !entry.header_xxh3) {
        verdict.state = file_fixity::unverifiable;
        verdict.what = "no checksum of its header";
    }
    return verdict;
}

namespace {

// A file's place whatever the path it is reached by: its directory as the
// system resolves it, and its own name.
std::string place_of(const std::filesystem::path& path) {
    std::error_code error;
    const std::filesystem::path parent = path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path();
    std::filesystem::path directory = std::filesystem::weakly_canonical(std::filesystem::absolute(parent), error);
    if (error) {
        directory = parent.lexically_normal();
    }
    return (directory / path.filename()).string();
}

// What a record gives the check: its files, and the MRC file among them.
struct checked_set {
    std::string record;  // as named to the user: DIR/NAME.json
    record_problem problem = record_problem::none;
    std::optional<std::vector<record_set_entry>> files;
    std::string output;
    std::optional<std::string> data_xxh3;
};

checked_set read_set(const std::string& record_path) {
    checked_set set;
    set.record = record_path;
    nlohmann::json text;
    set.problem = read_record(record_path, text);
    if (set.problem != record_problem::none) {
        return set;
    }
    const auto record = text.get<scan_record>();
    if (record.output) {
        set.output = record.output->file;
        set.data_xxh3 = record.output->data_xxh3;
        set.files = record.files;
    }
    return set;
}

// The progress line, on a terminal only: " % checked: NN\r", by bytes.
class check_progress {
public:
    explicit check_progress(std::uint64_t total) : total_(total), shown_(::isatty(STDOUT_FILENO) == 1) {}

    static void add(std::uint64_t bytes, void* self) noexcept { static_cast<check_progress*>(self)->advance(bytes); }

    // A line of the check's, over the progress line if it shows.
    void say_line(const std::string& text) {
        if (visible_) {
            say("\r               \r");
            visible_ = false;
        }
        say(text);
        if (percent_ >= 0 && shown_) {
            show();
        }
    }

    void finish() {
        if (visible_) {
            say("\r               \r");
            visible_ = false;
        }
    }

private:
    void advance(std::uint64_t bytes) noexcept {
        done_ += bytes;
        if (!shown_ || total_ == 0) {
            return;
        }
        const auto percent = static_cast<int>(std::min<std::uint64_t>(done_ * 100 / total_, 100));
        if (percent != percent_) {
            percent_ = percent;
            show();
        }
    }

    void show() noexcept {
        char line[32];
        const int length = std::snprintf(line, sizeof line, " %% checked: %2d\r", percent_);
        if (length > 0) {
            say_progress(std::string_view(line, static_cast<std::size_t>(length)), false);
            visible_ = true;
        }
    }

    std::uint64_t total_;
    std::uint64_t done_ = 0;
    bool shown_;
    bool visible_ = false;
    int percent_ = -1;
};

// Whether `name` is a temporary name of an output (.FILE.part, or
// .FILE.part.PID of a run without locks).
bool is_temporary_name(std::string_view name) {
    if (!name.starts_with('.')) {
        return false;
    }
    if (name.ends_with(".part")) {
        return name.size() > 6;
    }
    const std::size_t at = name.rfind(".part.");
    if (at == std::string_view::npos || at == 0) {
        return false;
    }
    const std::string_view digits = name.substr(at + 6);
    return !digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The files some process holds a flock(2) lock on now, as the system lists
// them in /proc/locks ("1: FLOCK  ADVISORY  WRITE PID MAJOR:MINOR:INODE 0
// EOF", the device in hexadecimal): read, nothing taken.
std::set<std::tuple<unsigned, unsigned, std::uint64_t>> locked_files() {
    std::set<std::tuple<unsigned, unsigned, std::uint64_t>> locked;
    std::FILE* locks = std::fopen("/proc/locks", "re");
    if (locks == nullptr) {
        return locked;
    }
    char line[256];
    while (std::fgets(line, sizeof line, locks) != nullptr) {
        unsigned major_number = 0;
        unsigned minor_number = 0;
        unsigned long long inode = 0;
        char kind[16] = {};
        // A process waiting for a lock ("1: -> FLOCK ...") holds none.
        if (std::strstr(line, "->") == nullptr &&
            std::sscanf(line, "%*d: %15s %*s %*s %*d %x:%x:%llu", kind, &major_number, &minor_number, &inode) == 4 &&
            std::strcmp(kind, "FLOCK") == 0) {
            locked.emplace(major_number, minor_number, inode);
        }
    }
    (void)std::fclose(locks);
    return locked;
}

// Whether a run is writing the temporary file at `path` now: it holds its
// lock, or (the name of a run without locks, .FILE.part.PID) that process
// is running.
bool in_use(const std::filesystem::path& path, const std::set<std::tuple<unsigned, unsigned, std::uint64_t>>& locked) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) == 0 &&
        locked.contains({major(status.st_dev), minor(status.st_dev), static_cast<std::uint64_t>(status.st_ino)})) {
        return true;
    }
    const std::string name = path.filename().string();
    const std::size_t at = name.rfind(".part.");
    return at != std::string::npos && !name.ends_with(".part") &&
           ::access(("/proc/" + name.substr(at + 6)).c_str(), F_OK) == 0;
}

// Whether `name` is a file a set claims the kind of: an MRC file or a
// picture.
bool is_set_file_name(std::string_view name) {
    return name.ends_with(".mrc") || name.ends_with(".png");
}

// The names of the entries of `directory`, sorted; false when it cannot be read.
bool directory_names(const std::string& directory, std::vector<std::string>& names) {
    std::error_code error;
    for (std::filesystem::directory_iterator it(directory, error), end; !error && it != end; it.increment(error)) {
        names.push_back(it->path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return !error;
}

}  // namespace

int check_archive(const check_job& job) {
    std::vector<std::string> words = job.targets;
    for (const std::string& list : job.files_from) {
        std::vector<std::string> listed = read_scan_list(list, job.null_separated);
        words.insert(words.end(), std::make_move_iterator(listed.begin()), std::make_move_iterator(listed.end()));
    }

    // Every record first (their files' sizes make the progress), each
    // directory's in the order of its names.
    std::vector<checked_set> sets;
    std::vector<std::string> directories;  // as named: DIR, and each directory a set's files are in
    std::set<std::string> directory_places;
    bool refused = false;
    const auto add_directory = [&](const std::string& directory) {
        if (directory_places.insert(place_of(std::filesystem::path(directory) / "x")).second) {
            directories.push_back(directory);
        }
    };
    for (const std::string& word : words) {
        struct stat status {};
        if (::stat(word.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) {
            std::vector<std::string> names;
            if (!directory_names(word, names)) {
                note(messages::not_checkable(word));
                refused = true;
                continue;
            }
            add_directory(word);
            for (const std::string& name : names) {
                if (!name_of_output(name, record_suffix).empty()) {
                    checked_set set = read_set((std::filesystem::path(word) / name).string());
                    // Gone since the directory was read: a run converting
                    // the scan again removed it, and publishes the new one last.
                    if (set.problem != record_problem::missing) {
                        sets.push_back(std::move(set));
                    }
                }
            }
        } else if (::stat(word.c_str(), &status) == 0 && S_ISREG(status.st_mode) && word.ends_with(".json")) {
            sets.push_back(read_set(word));
        } else {
            note(messages::not_checkable(word));
            refused = true;
        }
    }

    std::uint64_t total = 0;
    std::set<std::string> claimed;  // the place of every file a set lists, and of each record
    for (const checked_set& set : sets) {
        claimed.insert(place_of(set.record));
        const std::filesystem::path directory = std::filesystem::path(set.record).parent_path();
        for (const record_set_entry& entry : set.files.value_or(std::vector<record_set_entry>{})) {
            total += entry.bytes;
            const std::filesystem::path file = directory / entry.file;
            claimed.insert(place_of(file));
            add_directory(file.parent_path().lexically_normal().string());
        }
    }

    check_progress progress(total);
    std::size_t whole = 0;
    std::size_t not_whole = 0;
    for (const checked_set& set : sets) {
        if (set.problem != record_problem::none) {
            progress.say_line(messages::set_record_unreadable(set.record));
            ++not_whole;
            continue;
        }
        const bool lists_output =
            set.files && std::any_of(set.files->begin(), set.files->end(),
                                     [&set](const record_set_entry& entry) { return entry.file == set.output; });
        if (!lists_output) {
            progress.say_line(messages::set_lists_no_files(set.record));
            ++not_whole;
            continue;
        }
        const std::filesystem::path directory = std::filesystem::path(set.record).parent_path();
        bool all_whole = true;
        bool copied = false;
        for (const record_set_entry& entry : *set.files) {
            const file_verdict verdict =
                check_set_file((directory / entry.file).string(), entry, entry.file == set.output, set.data_xxh3,
                               &check_progress::add, &progress);
            switch (verdict.state) {
                case file_fixity::whole:
                    break;
                case file_fixity::missing:
                    progress.say_line(messages::set_file_missing(set.record, entry.file));
                    break;
                case file_fixity::damaged:
                    progress.say_line(messages::set_file_damaged(set.record, entry.file, verdict.what));
                    break;
                case file_fixity::unverifiable:
                    progress.say_line(messages::set_file_unverifiable(set.record, entry.file, verdict.what));
                    break;
            }
            all_whole = all_whole && verdict.state == file_fixity::whole;
            copied = copied || verdict.copied;
        }
        if (all_whole) {
            progress.say_line(copied ? messages::set_whole_copied(set.record) : messages::set_whole(set.record));
            ++whole;
        } else {
            ++not_whole;
        }
    }

    // What no set claims, in every directory looked at.
    std::size_t unclaimed = 0;
    const auto locked = locked_files();
    for (const std::string& directory : directories) {
        std::vector<std::string> names;
        if (!directory_names(directory, names)) {
            continue;
        }
        for (const std::string& name : names) {
            const std::filesystem::path path = std::filesystem::path(directory) / name;
            if (is_temporary_name(name)) {
                progress.say_line(messages::temporary_file(path.string(), in_use(path, locked)));
                ++unclaimed;
            } else if (is_set_file_name(name) && !claimed.contains(place_of(path))) {
                progress.say_line(messages::claimed_by_no_set(path.string()));
                ++unclaimed;
            }
        }
    }
    progress.finish();
    say(messages::check_counts(whole, not_whole, unclaimed));
    return refused || not_whole > 0 || unclaimed > 0 ? 1 : 0;
}

}  // namespace dorvex
