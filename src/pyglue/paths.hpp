// pyglue/paths.hpp: file names from Python, as the bytes a system call takes.
//
// Every native file reader and writer converts its name here, so a name is taken and refused exactly where
// Python's own open() takes and refuses it: str, bytes or os.PathLike through os.fspath, encoded as
// os.fsencode does; ValueError "embedded null byte" for a NUL, which a C string would silently cut short;
// UnicodeEncodeError for a str the file-system encoding cannot write. Names going back to Python are
// decoded as os.fsdecode does, so an undecodable byte comes back as the lone surrogate it was given as.
#pragma once

#include "pyglue/export.hpp"
#include "pyglue/function.hpp"

#include <nanobind/nanobind.h>

#include <string>

namespace nb = nanobind;

namespace pyglue PYGLUE_EXPORT {

/// os.fsencode(os.fspath(path)): the bytes a system call takes. TypeError as os.fspath gives it; ValueError
/// "embedded null byte" for a NUL.
std::string fs_path(nb::handle path);

/// A file-system name as str (the file-system decoding, as os.fsdecode), for messages and Python calls.
nb::str fs_text(const std::string& path);

/// Raises OSError for the errno value `error`, naming `path` (and `other` too, as os.replace names both).
[[noreturn]] void raise_os_error(int error, const std::string& path, const std::string* other = nullptr);

/// A file name argument, also as a typed parameter (pyglue/function.hpp). `text` is the name as an exact str,
/// for Python's own file functions (open, NumPy, h5py, pandas), attributes and messages (an exact str argument
/// is kept as itself); `bytes` is what a system call takes.
struct file_name {
    nb::str text;
    std::string bytes;
};

/// `value` as a file name: TypeError naming `arg` for what is neither str, bytes nor os.PathLike, then the
/// errors of fs_path.
file_name to_file_name(nb::handle value, const char* arg);

/// `reader(file)` on a native Arrow file (pyarrow.OSFile) opened under the exact name `path` (through fs_path)
/// and closed afterwards, the read's error being the one that propagates: for pyarrow's readers
/// (pandas.read_parquet, pyarrow.parquet.read_table), which decode a str name as UTF-8 and so cannot open a
/// name that is not. A native file, not a Python one: Arrow's worker threads release a Python file's
/// buffers after the read has returned, taking the GIL, which aborts an interpreter that is finalizing.
nb::object read_arrow_file(nb::handle path, nb::handle reader);

namespace detail {
template <>
struct arg_traits<file_name> {
    static file_name get(nb::handle v, const char* name) { return to_file_name(v, name); }
};
}  // namespace detail

}  // namespace pyglue
