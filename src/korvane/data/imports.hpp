// korvane/data/imports.hpp: the Python callables and types the data modules import, each resolved on
// first use and kept for the life of the process (one table for the package).
#pragma once

#include "pyglue/support.hpp"

namespace korvane::data::imports {

inline const pyglue::lazy_import importlib_import_module{"importlib", "import_module"};
inline const pyglue::lazy_import io_bytes_io{"io", "BytesIO"};
inline const pyglue::lazy_import ipaddress_ip_address{"ipaddress", "ip_address"};
inline const pyglue::lazy_import np_lib_format_magic_prefix{"numpy.lib.format", "MAGIC_PREFIX"};
inline const pyglue::lazy_import np_lib_format_read_array_header_1_0{"numpy.lib.format", "read_array_header_1_0"};
inline const pyglue::lazy_import np_lib_format_read_array_header_2_0{"numpy.lib.format", "read_array_header_2_0"};
inline const pyglue::lazy_import np_lib_format_read_magic{"numpy.lib.format", "read_magic"};
inline const pyglue::lazy_import os_path_exists{"os.path", "exists"};
inline const pyglue::lazy_import os_path_join{"os.path", "join"};
inline const pyglue::lazy_import pathlib_pure_path{"pathlib", "PurePath"};
inline const pyglue::lazy_import urllib_parse_quote{"urllib.parse", "quote"};

}  // namespace korvane::data::imports
