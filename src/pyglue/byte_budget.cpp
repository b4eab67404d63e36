// pyglue/byte_budget.cpp: byte limits checked, declared sizes measured and summed.
#include "pyglue/byte_budget.hpp"

#include "pyglue/numbers.hpp"
#include "pyglue/pyglue.hpp"

namespace pyglue {

nb::int_ byte_limit(nb::handle value, const char* name) {
    // bool is tested first because it has an index conversion and would pass as 0 or 1. A negative
    // integer falls through to the same TypeError.
    if (!PyBool_Check(value.ptr()) && PyIndex_Check(value.ptr())) {
        nb::int_ limit = index(value);
        if (!less(limit, nb::int_(0))) return limit;
    }
    pyglue::raise(PyExc_TypeError, std::string(name) + " must be a non-negative integer number of bytes, got " +
                                       pyglue::repr(value) + " (" + pyglue::type_name(value) + ")");
}

nb::object declared_bytes(nb::handle shape, nb::handle itemsize) {
    nb::int_ zero(0);
    // size is the real byte count and nonzero the product without zero extents. Shape (0, 2**61)
    // with 8-byte items gives size 0 but nonzero 2**64, and is refused although it holds no data.
    // Python integers keep both products exact.
    nb::object size = nb::borrow(itemsize), nonzero = nb::borrow(itemsize);
    for (nb::handle extent : shape) {
        if (!PyLong_Check(extent.ptr()) || PyBool_Check(extent.ptr()) || less(extent, zero)) return nb::object();
        size = multiply(size, extent);
        if (!extent.equal(zero)) nonzero = multiply(nonzero, extent);
    }
    // A non-integer itemsize shows up here, as a product that is not an int.
    if (!PyLong_Check(size.ptr()) || !less(nonzero, nb::int_(INT64_MAX))) return nb::object();
    return size;
}

nb::object array_bytes(nb::handle shape, nb::handle itemsize, const std::string& what) {
    nb::object size = declared_bytes(shape, itemsize);
    if (!size.is_valid()) raise(PyExc_ValueError, what + " declares the shape " + str(shape) + ", which no array has");
    return size;
}

void check_chunk_grid(nb::handle shape, nb::handle chunks, nb::handle size, long long free_chunks,
                      long long min_chunk_bytes, const std::string& what) {
    nb::object count = nb::int_(1);
    nb::int_ one(1);
    for (size_t i = 0; i < nb::len(shape); ++i) {
        nb::object extent = shape[i], chunk = chunks[i];
        // Rounds up in integers: extent 10 in chunks of 4 gives (10 + 3) // 4 = 3. A zero extent
        // makes the whole count 0.
        count = multiply(count, floor_divide(add(extent, subtract(chunk, one)), chunk));
    }
    // With free_chunks 100 and min_chunk_bytes 1024, 4096 bytes allow 104 chunks; exactly 104
    // still passes.
    nb::object allowed = add(nb::int_(free_chunks), floor_divide(size, nb::int_(min_chunk_bytes)));
    if (greater(count, allowed))
        raise(PyExc_ValueError, what + " declares " + str(count) + " chunks for " + str(size) +
                                    " bytes, above the limit of " + str(allowed) + " chunks for that size");
}

byte_budget::byte_budget(nb::handle limit, const char* limit_name, std::string whole)
    : limit_(byte_limit(limit, limit_name)), total_(nb::int_(0)), whole_(std::move(whole)) {}

void byte_budget::check(nb::handle size, const std::string& what) const {
    if (greater(size, limit_))
        raise(PyExc_ValueError,
              what + " declares " + str(size) + " bytes, above the limit of " + str(limit_) + " bytes");
}

void byte_budget::take(nb::handle size, const std::string& what) {
    // A size too large alone is refused before it reaches the total. With a limit of 100, taking
    // 60 and then 50 passes check twice but fails at 110; total_ then keeps the 110.
    check(size, what);
    total_ = add(total_, size);
    if (greater(total_, limit_))
        raise(PyExc_ValueError,
              whole_ + " declares " + str(total_) + " bytes in all, above the limit of " + str(limit_) + " bytes");
}

}  // namespace pyglue
