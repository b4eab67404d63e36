// korvane/data/archive_guard.hpp: the size limit on declared arrays (NumPy archive members, HDF5 datasets),
// shared by the dataset-service client (downloaded archives) and the dataset loaders (files on disk).
#pragma once

#include "pyglue/byte_budget.hpp"
#include "pyglue/pyglue.hpp"

namespace korvane::data {

/// The most one load (the members of one archive, the datasets of one HDF5 file) may declare, alone and in
/// all: 8 GiB. A small compressed archive or a sparse HDF5 file can declare huge arrays, so every one is
/// measured from its header before anything is read.
inline constexpr long long max_archive_member_bytes = 8LL << 30;

/// Measures member `key` (stored as "key" or "key.npy") of the open `numpy.lib.npyio.NpzFile` `archive` from
/// its .npy header and takes the one `archive[key]` reads from `budget` (ValueError naming the member and
/// `where` otherwise, or for a shape no array has). False when the archive has no such member.
bool measure_archive_member(nb::handle archive, const char* key, pyglue::byte_budget& budget, const std::string& where);

}  // namespace korvane::data
