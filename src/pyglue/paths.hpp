// pyglue/paths.hpp: file names from Python, as the bytes a system call takes.
//
// Every native file reader and writer converts its name here, so a name is refused where Python's own open()
// refuses it: TypeError for what os.fspath does not take, ValueError "embedded null byte" for a NUL, which a
// C string would silently cut short.
#pragma once

#include "pyglue/export.hpp"

#include <nanobind/nanobind.h>

#include <string>

namespace nb = nanobind;

namespace pyglue PYGLUE_EXPORT {

/// os.fspath(path) in the file-system encoding: str, bytes or os.PathLike. TypeError as os.fspath gives it;
/// ValueError "embedded null byte" for a NUL.
std::string fs_path(nb::handle path);

/// A file-system name as str (the file-system decoding, as os.fsdecode), for messages and Python calls.
nb::str fs_text(const std::string& path);

}  // namespace pyglue
