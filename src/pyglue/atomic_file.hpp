// pyglue/atomic_file.hpp: replacing a file so it always holds either its previous or its new content.
//
// An `atomic_file` creates a temporary file exclusively beside the target under a short name of its own
// (".<16 hex>.tmp", never following or reusing an existing name), so every target name a directory takes
// can be written. The caller writes it, either through `open(mode)` (a Python file
// object, e.g. for json.dump or a writer taking a file) or through `path()` (a writer that opens the name
// itself). `commit()` flushes, fsyncs with the GIL released and renames it over the target; an
// `atomic_file` destroyed without a commit closes and removes the temporary file, keeping the error that
// is propagating. OSError texts: creating names the target (a target name longer than its directory takes
// is refused there, before anything is written); renaming names the temporary file and the target, as
// os.replace does.
#pragma once

#include "pyglue/export.hpp"

#include <nanobind/nanobind.h>

#include <string>

namespace nb = nanobind;

namespace pyglue PYGLUE_EXPORT {

class atomic_file {
public:
    /// `target`: str, bytes or os.PathLike, converted by fs_path (a NUL is refused). Creates the temporary
    /// file; OSError naming the target on failure.
    explicit atomic_file(nb::handle target);
    ~atomic_file();
    atomic_file(const atomic_file&) = delete;
    atomic_file& operator=(const atomic_file&) = delete;

    /// A Python file object (io.open) on the temporary file; closing it is left to commit() or the
    /// destructor. At most one per atomic_file, and not together with path().
    nb::object open(const char* mode);
    /// The temporary file's name, for a writer that opens it itself (in a truncating mode: it exists).
    nb::str path();
    /// Flushes and closes what open() returned, fsyncs the file and renames it over the target.
    void commit();

private:
    std::string target_, temp_;
    int fd_ = -1;
    nb::object file_;
    bool committed_ = false;
};

}  // namespace pyglue
