// korvane/ml/cache_bookkeeping.hpp: what the two circuit caches (execution_memo, structure_cache) share: counters
// and levels held in instance attributes, dict version tags, float64 arrays read in place, and native
// state kept per Python object in a side table.
#pragma once

#include "pyglue/arrays.hpp"
#include "pyglue/pyglue.hpp"

#include <cstdint>
#include <cstring>
#include <optional>
#include <unordered_map>
#include <utility>

namespace korvane::ml {

namespace nb = nanobind;

/// What both modules import at load and export under the host's names: NumPy as `np`, `OrderedDict`,
/// `hashlib`, `logging`, `time`, and `logger` (the module's own). Returns OrderedDict.
nb::object export_host_libraries(nb::module_& m, const pyglue::logger& log);

/// self.<counter> += 1
void bump(nb::handle self, const pyglue::name& counter);
Py_ssize_t size_of(nb::handle obj);
/// len(level) >= limit, as Python compares them.
bool is_full(nb::handle level, nb::handle limit);
/// level.popitem(last=False): the least recently used entry of an OrderedDict, as a (key, value) pair.
nb::object pop_front(nb::handle level);

/// The dict's version tag, renewed by every change to the dict (a process-wide counter); nothing where the
/// interpreter keeps none.
std::optional<uint64_t> version_of(PyObject* dict);

/// A NumPy float64 array in native byte order, read in place through the buffer protocol; false for
/// anything else.
class float64_array {
public:
    explicit float64_array(nb::handle obj);

    explicit operator bool() const { return ok_; }
    int ndim() const { return view_->ndim; }
    bool c_contiguous() const;
    Py_ssize_t length() const { return view_->ndim ? view_->shape[0] : 1; }  ///< len() of a vector
    Py_ssize_t count() const { return view_->len / 8; }                      ///< elements
    /// Element i of a vector (any stride).
    double at(Py_ssize_t i) const { return load(static_cast<const char*>(view_.data()) + i * view_->strides[0]); }
    /// Element i in memory order of a C-contiguous array.
    double flat(Py_ssize_t i) const { return load(static_cast<const char*>(view_.data()) + 8 * i); }

private:
    static double load(const char* p) {
        double v;
        std::memcpy(&v, p, sizeof v);
        return v;
    }
    pyglue::buffer_view view_;
    bool ok_ = false;
};

/// Native state kept per Python object without an attribute on it: found by the object's address, made on
/// first use and dropped with the object (a weak reference's callback). The table is never freed, since
/// the interpreter may be gone when statics are destroyed.
template <typename T>
class side_table {
public:
    T* find(PyObject* owner) {
        auto it = map().find(owner);
        return it == map().end() ? nullptr : &it->second.value;
    }
    /// The state of `owner`, made on first use; null when `owner` cannot be weakly referenced.
    T* find_or_make(PyObject* owner) {
        if (T* found = find(owner)) return found;
        nb::object drop = pyglue::function("_drop_native_state", {"ref"}, [this, owner](nb::handle) { forget(owner); });
        PyObject* ref = PyWeakref_NewRef(owner, drop.ptr());
        if (!ref) {
            PyErr_Clear();
            return nullptr;
        }
        entry& e = map()[owner];
        e.ref = ref;
        return &e.value;
    }

private:
    struct entry {
        T value;
        PyObject* ref = nullptr;
    };
    std::unordered_map<PyObject*, entry>& map() {
        if (!map_) map_ = new std::unordered_map<PyObject*, entry>();
        return *map_;
    }
    void forget(PyObject* owner) {
        auto it = map().find(owner);
        if (it == map().end()) return;
        PyObject* ref = it->second.ref;
        map().erase(it);
        Py_XDECREF(ref);
    }
    std::unordered_map<PyObject*, entry>* map_ = nullptr;
};

}  // namespace korvane::ml
