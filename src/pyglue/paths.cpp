// pyglue/paths.cpp: the file-system conversions of CPython (PyUnicode_FSConverter and its decoding).
#include "pyglue/paths.hpp"

#include "pyglue/support.hpp"

namespace pyglue {

std::string fs_path(nb::handle path) {
    PyObject* raw = nullptr;
    if (!PyUnicode_FSConverter(path.ptr(), &raw)) throw nb::python_error();  // refuses a NUL as open() does
    nb::object bytes = nb::steal(raw);
    return std::string(PyBytes_AS_STRING(raw), size_t(PyBytes_GET_SIZE(raw)));
}

nb::str fs_text(const std::string& path) {
    return nb::borrow<nb::str>(checked(PyUnicode_DecodeFSDefaultAndSize(path.data(), (Py_ssize_t) path.size())));
}

}  // namespace pyglue
