// korvane/ml/cache_bookkeeping.cpp: helpers of the circuit caches.
#include "pyglue/numbers.hpp"
#include "korvane/ml/cache_bookkeeping.hpp"
#include "korvane/ml/imports.hpp"

#include <string_view>

using namespace pyglue::literals;

namespace korvane::ml {

// Operates on cache state through ordinary Python attributes and method calls, so the counters and
// levels stay plain Python objects. Sizes and limits are compared natively when the limit fits a
// machine integer and by Python's own comparison otherwise. Arrays are checked once on
// construction and then read straight from their buffer.
nb::object export_host_libraries(nb::module_& m, const pyglue::logger& log) {
    m.attr("np"_n) = nb::module_::import_("numpy");
    nb::object ordered_dict = nb::module_::import_("collections").attr("OrderedDict"_n);
    m.attr("OrderedDict"_n) = ordered_dict;
    m.attr("hashlib"_n) = nb::module_::import_("hashlib");
    m.attr("logging"_n) = nb::module_::import_("logging");
    m.attr("time"_n) = nb::module_::import_("time");
    m.attr("logger"_n) = log.object();
    return ordered_dict;
}

void bump(nb::handle self, const pyglue::name& counter) {
    static PyObject* one = PyLong_FromLong(1);
    self.attr(counter) = pyglue::add(nb::object(self.attr(counter)), one);
}

Py_ssize_t size_of(nb::handle obj) { return Py_ssize_t(nb::len(obj)); }

bool is_full(nb::handle level, nb::handle limit) {
    Py_ssize_t size = size_of(level);
    if (PyLong_CheckExact(limit.ptr())) {
        int overflow = 0;
        // A limit too large for long long, such as 2**70, sets `overflow` and is left to Python's
        // comparison below, as is a limit that is no exact int.
        long long l = PyLong_AsLongLongAndOverflow(limit.ptr(), &overflow);
        if (!overflow) return size >= l;
    }
    return pyglue::greater_equal(nb::int_(size), limit);
}

nb::object pop_front(nb::handle level) {
    static const pyglue::name popitem{"popitem"}, last{"last"};
    static PyObject* last_only = Py_BuildValue("(O)", last.ptr());
    // The count of 1 covers `level` alone; Py_False is the value of the keyword named in
    // `last_only`, so the call is popitem(last=False).
    PyObject* args[] = {level.ptr(), Py_False};
    return pyglue::vectorcall_method(popitem, args, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, last_only);
}

#if PY_VERSION_HEX < 0x030E0000
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
std::optional<uint64_t> version_of(PyObject* dict) { return ((PyDictObject*) dict)->ma_version_tag; }
#pragma GCC diagnostic pop
#else
std::optional<uint64_t> version_of(PyObject*) { return std::nullopt; }
#endif

float64_array::float64_array(nb::handle obj) {
    if (!pyglue::type_check(obj, imports::np_ndarray.get())) return;
    if (!view_.try_acquire(obj, PyBUF_RECORDS_RO)) return;
    ok_ = view_->itemsize == 8 && view_->format && std::string_view(view_->format) == "d";
}

bool float64_array::c_contiguous() const { return PyBuffer_IsContiguous(&*view_, 'C'); }

}  // namespace korvane::ml
