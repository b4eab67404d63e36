// pyglue/atomic_file.cpp: the temporary file, its fsync and its rename.
#include "pyglue/atomic_file.hpp"

#include "pyglue/paths.hpp"
#include "pyglue/support.hpp"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <random>
#include <unistd.h>

namespace pyglue {
namespace {

int fsync_unlocked(int fd) {
    nb::gil_scoped_release unlocked;
    return ::fsync(fd);
}

}  // namespace

atomic_file::atomic_file(nb::handle target) : target_(fs_path(target)) {
    // A name of its own, never the target's name plus a suffix, which would pass the length limit of a
    // directory entry for a target name close to it. A target name beyond that limit is refused here, as
    // open() refuses it, rather than after the whole content is written.
    const size_t slash = target_.rfind('/');
    const std::string dir = slash == std::string::npos ? std::string() : target_.substr(0, slash + 1);
    const long name_max = ::pathconf(dir.empty() ? "." : dir.c_str(), _PC_NAME_MAX);
    if (name_max > 0 && target_.size() - dir.size() > size_t(name_max)) raise_os_error(ENAMETOOLONG, target_);
    static std::random_device entropy;
    for (int attempt = 0; attempt < 100; ++attempt) {
        const uint64_t token = (uint64_t(entropy()) << 32) ^ entropy();
        char hex[17];
        std::snprintf(hex, sizeof hex, "%016llx", (unsigned long long) token);
        temp_ = dir + "." + hex + ".tmp";
        fd_ = ::open(temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd_ >= 0) return;
        if (errno != EEXIST) raise_os_error(errno, target_);
    }
    raise_os_error(EEXIST, target_);
}

atomic_file::~atomic_file() {
    if (committed_) return;
    {
        nb::error_scope pending;  // the error being propagated stays; a failed close is not reported over it
        if (file_.is_valid()) {
            if (PyObject* done = PyObject_CallMethod(file_.ptr(), "close", nullptr))
                Py_DECREF(done);
            else
                PyErr_Clear();
            file_.reset();
        }
    }
    if (fd_ >= 0) ::close(fd_);
    ::unlink(temp_.c_str());
}

nb::object atomic_file::open(const char* mode) {
    static lazy_import io_open("io", "open");
    file_ = io_open(fd_, mode);
    fd_ = -1;  // the file object owns the descriptor now
    return file_;
}

nb::str atomic_file::path() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    return fs_text(temp_);
}

void atomic_file::commit() {
    if (file_.is_valid()) {
        file_.attr("flush")();
        const int fd = nb::cast<int>(file_.attr("fileno")());
        if (fsync_unlocked(fd) != 0) raise_os_error(errno, target_);
        nb::object done = std::move(file_);
        done.attr("close")();
    } else {
        if (fd_ < 0) {
            fd_ = ::open(temp_.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd_ < 0) raise_os_error(errno, temp_);
        }
        if (fsync_unlocked(fd_) != 0) raise_os_error(errno, target_);
        const int fd = fd_;
        fd_ = -1;
        if (::close(fd) != 0) raise_os_error(errno, target_);
    }
    if (::rename(temp_.c_str(), target_.c_str()) != 0) raise_os_error(errno, temp_, &target_);
    committed_ = true;
}

}  // namespace pyglue
