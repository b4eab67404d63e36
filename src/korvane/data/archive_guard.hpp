// korvane/data/archive_guard.hpp: the size limit on declared arrays (NumPy archive members, HDF5 datasets),
// shared by the dataset-service client (downloaded archives) and the dataset loaders (files on disk).
#pragma once

#include "pyglue/pyglue.hpp"

namespace korvane::data {

/// The largest array one archive member or HDF5 dataset may declare: 8 GiB. A small compressed archive or a
/// sparse HDF5 file can declare huge arrays, so every one is measured from its header before it is read.
inline constexpr long long max_archive_member_bytes = 8LL << 30;

/// Refuses an array of `what` that declares `size` bytes (a Python int) when that is above `limit`:
/// ValueError "<what> declares N bytes, above the limit of L bytes", before anything is allocated for it.
void check_declared_size(nb::handle size, nb::handle limit, const std::string& what);

/// Reads member `key` of the open `numpy.lib.npyio.NpzFile` `archive` after checking from its .npy header
/// that it declares at most `limit` bytes (ValueError otherwise, naming the member and `where`). A null
/// object when the archive has no such member.
nb::object read_archive_member(nb::handle archive, const char* key, nb::handle limit, const std::string& where);

}  // namespace korvane::data
