// pyglue/byte_budget.hpp: the sizes a load declares (arrays of a file, an archive or a store, measured from
// their headers) held to one limit, each alone and all together, before anything is read.
#pragma once

#include "pyglue/export.hpp"

#include <nanobind/nanobind.h>

#include <string>

namespace nb = nanobind;

namespace pyglue PYGLUE_EXPORT {

/// `value` as the byte limit named `name` (a module attribute callers may set): an int >= 0, or an integer
/// type taken through operator.index; a bool is no byte count. TypeError "<name> must be a non-negative
/// integer number of bytes, got <repr> (<type>)" otherwise.
nb::int_ byte_limit(nb::handle value, const char* name);

/// The bytes an array of `shape` (a sequence of extents) with items of `itemsize` declares; a null object
/// when it is no array NumPy can make: an extent that is not an int or is negative, or bytes, with zero
/// extents left out, at or past 2**63.
nb::object declared_bytes(nb::handle shape, nb::handle itemsize);
/// declared_bytes(shape, itemsize) for the array `what`, refused when it is null: ValueError "<what> declares the
/// shape <shape>, which no array has".
nb::object array_bytes(nb::handle shape, nb::handle itemsize, const std::string& what);

/// Refuses a regular chunk grid of `chunks` over `shape` (sequences of positive and non-negative ints, of one
/// length) for an array of `size` declared bytes when it declares more chunks (the product of ceil(extent /
/// chunk)) than `free_chunks` plus one per `min_chunk_bytes` of `size`: a read visits every chunk, written or
/// not, so a grid far finer than the data needs makes it pay per chunk, not per byte. ValueError "<what>
/// declares N chunks for S bytes, above the limit of A chunks for that size".
void check_chunk_grid(nb::handle shape, nb::handle chunks, nb::handle size, long long free_chunks,
                      long long min_chunk_bytes, const std::string& what);

/// The declared sizes of one load against one limit. `whole` names what is loaded in the total's message.
class byte_budget {
public:
    byte_budget(nb::handle limit, const char* limit_name, std::string whole);
    const nb::int_& limit() const { return limit_; }
    /// Refuses `size` bytes (a Python int) declared by `what` when it alone is above the limit: ValueError
    /// "<what> declares N bytes, above the limit of L bytes".
    void check(nb::handle size, const std::string& what) const;
    /// check(size, what), then adds `size` to the running total: ValueError "<whole> declares T bytes in all,
    /// above the limit of L bytes" when that is above the limit.
    void take(nb::handle size, const std::string& what);

private:
    nb::int_ limit_;
    nb::object total_;
    std::string whole_;
};

}  // namespace pyglue
