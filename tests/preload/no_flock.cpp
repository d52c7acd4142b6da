// Loaded with LD_PRELOAD, makes every flock(2) fail as on a file system
// without locks (some NFS mounts, FUSE file systems): ENOLCK.
#include <sys/file.h>

#include <cerrno>

extern "C" int flock(int /*fd*/, int /*operation*/) {
    errno = ENOLCK;
    return -1;
}
