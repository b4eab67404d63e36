// korvane/storage/directory_lock.cpp: flock on a directory descriptor, waited for without the GIL.
#include "korvane/storage/directory_lock.hpp"

#include "pyglue/paths.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace korvane::storage {

directory_lock::directory_lock(nb::handle dir) {
    const std::string path = pyglue::fs_path(dir);
    fd_ = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ < 0) pyglue::raise_os_error(errno, path);
    for (;;) {
        int rc, error;
        {
            nb::gil_scoped_release unlocked;
            rc = ::flock(fd_, LOCK_EX);
            error = errno;
        }
        if (rc == 0) return;
        if (error == EINTR) {
            try {
                pyglue::check_signals();  // a handler's error (KeyboardInterrupt) ends the wait
            } catch (...) {
                ::close(fd_);
                throw;
            }
            continue;
        }
        ::close(fd_);
        pyglue::raise_os_error(error, path);
    }
}

directory_lock::~directory_lock() { ::close(fd_); }  // closing the descriptor releases the lock

}  // namespace korvane::storage
