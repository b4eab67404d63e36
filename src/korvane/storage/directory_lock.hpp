// korvane/storage/directory_lock.hpp: an exclusive lock on a directory, shared by every writer that
// replaces files in it (the metrics writer's flushes, the checkpoint manager's saves).
#pragma once

#include "pyglue/pyglue.hpp"

#include <string>

namespace korvane::storage {

/// Holds flock(LOCK_EX) on a directory for its lifetime. flock locks belong to the open descriptor, so two
/// holders exclude each other whether they are threads of one process or separate processes; the wait
/// releases the GIL. The directory is the lock because the files in it are replaced by rename: a lock on
/// a file would stay with the inode that the rename takes away.
class directory_lock {
public:
    /// `dir`: str, bytes or os.PathLike (as pyglue::fs_path takes it). OSError naming the directory when it
    /// cannot be opened or locked; a signal during the wait runs its handler, whose error propagates.
    explicit directory_lock(nb::handle dir);
    ~directory_lock();
    directory_lock(const directory_lock&) = delete;
    directory_lock& operator=(const directory_lock&) = delete;

private:
    int fd_ = -1;
};

}  // namespace korvane::storage
