// Publishing the archive's index: in turn with other runs (the lock on
// DIR/.index.lock), each file written under a temporary name and renamed
// into place, in a directory of one user or one that a group shares.
#pragma once

#include <string>
#include <string_view>

namespace dorvex {

// The turn of this run: the lock on DIR/.index.lock, held until the
// descriptor closes. The lock file is opened for reading when this user may
// not write it (another user's, in a directory a group shares); in such a
// directory it is made readable and writable by the group. On a file system
// without locks the run goes ahead without one. Throws fatal_error
// (messages::index_write_failed, standard error, and what the owner can
// change when the file is another user's) when the lock file cannot be
// opened or locked.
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
// place; in a directory a group shares, the file is readable and writable
// by the group. Where the rename is refused because the file is another
// user's (a directory with the sticky bit), the file is written over in
// place. Throws fatal_error (`failure_message`, standard error, and what
// the owner can change when neither is allowed) when it cannot; the file is
// then as it was, or, when writing over it failed, may be cut short.
void publish_index_file(const std::string& path, const std::string& text, std::string_view failure_message);

}  // namespace dorvex
