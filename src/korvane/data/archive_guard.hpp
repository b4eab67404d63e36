// korvane/data/archive_guard.hpp: the size limit on NumPy archive members, shared by the dataset-service
// client (downloaded archives) and the dataset loaders (archives on disk).
#pragma once

#include "pyglue/pyglue.hpp"

namespace korvane::data {

/// The largest array one archive member may declare in its header: 8 GiB. A small compressed archive can
/// declare huge members, so every member is measured from its header before it is read.
inline constexpr long long max_archive_member_bytes = 8LL << 30;

/// Reads member `key` of the open `numpy.lib.npyio.NpzFile` `archive` after checking from its .npy header
/// that it declares at most `limit` bytes (ValueError otherwise, naming the member and `where`). A null
/// object when the archive has no such member.
nb::object read_archive_member(nb::handle archive, const char* key, nb::handle limit, const std::string& where);

}  // namespace korvane::data
