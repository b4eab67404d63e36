// korvane/storage/directory_lock.hpp: an exclusive lock on a directory, shared by every writer that
// replaces files in it (the metrics writer's flushes, the checkpoint manager's saves).
#pragma once

#include "pyglue/pyglue.hpp"

#include <string>

namespace korvane::storage {

/// Holds flock(LOCK_EX) on a directory for its lifetime. flock locks belong to the open descriptor, so two
/// holders exclude each other whether they are threads of one process or separate processes. The directory
/// is the lock because the files in it are replaced by rename: a lock on a file would stay with the inode
/// that the rename takes away.
///
/// The lock is never inherited: the descriptor is close-on-exec, a child forked while it is open closes its
/// copy at once (an at-fork handler; the child's copy would share the lock, and its unlock would release
/// the parent's), and the destructor unlocks before it closes, so a copy left open anywhere never holds
/// the lock past its holder.
///
/// The wait is polled (a non-blocking try, then a short sleep without the GIL), so it ends as any module
/// loop does: a signal runs its handler, whose error (KeyboardInterrupt) ends the wait, else the wait goes
/// on; a cancelled asyncio task waiting on this thread ends it with CancelledError; so does the event of an
/// `abandoned_when` alive on this thread.
class directory_lock {
public:
    /// `dir`: str, bytes or os.PathLike (as pyglue::fs_path takes it). OSError naming the directory when it
    /// cannot be opened or locked.
    explicit directory_lock(nb::handle dir);
    ~directory_lock();
    directory_lock(const directory_lock&) = delete;
    directory_lock& operator=(const directory_lock&) = delete;

    /// While alive, a wait of this thread for a directory_lock ends with CancelledError once `event` (a
    /// threading.Event) is set: how a coroutine whose blocking work runs in an executor thread stops that
    /// work's wait when the coroutine itself is cancelled.
    class abandoned_when {
    public:
        explicit abandoned_when(nb::handle event);
        ~abandoned_when();
        abandoned_when(const abandoned_when&) = delete;
        abandoned_when& operator=(const abandoned_when&) = delete;

    private:
        PyObject* previous_;
    };

private:
    friend struct held_locks;
    int fd_ = -1;
};

}  // namespace korvane::storage
