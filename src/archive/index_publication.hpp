// Publishing the archive's index: in turn with other runs (the lock on
// DIR/.index.lock), each file written under a temporary name and renamed
// into place.
#pragma once

#include <string>
#include <string_view>

namespace dorvex {

// The turn of this run: the lock on DIR/.index.lock, held until the
// descriptor closes. On a file system without locks the run goes ahead
// without one. Throws fatal_error (messages::index_write_failed, standard
// error) when the lock file cannot be opened or locked.
class index_lock {
public:
    explicit index_lock(const std::string& directory);
    index_lock(const index_lock&) = delete;
    index_lock& operator=(const index_lock&) = delete;
    ~index_lock();

private:
    int fd_ = -1;
};

// Writes `text` to `path` under a temporary name and renames it into
// place. Throws fatal_error (`failure_message`, standard error) when it
// cannot; the file is then as it was.
void publish_index_file(const std::string& path, const std::string& text, std::string_view failure_message);

}  // namespace dorvex
