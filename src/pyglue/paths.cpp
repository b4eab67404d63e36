// pyglue/paths.cpp: the file-system conversions of CPython (PyUnicode_FSConverter and its decoding) and its OSError.
#include "pyglue/paths.hpp"

#include "pyglue/args.hpp"
#include "pyglue/support.hpp"

#include <cerrno>

namespace pyglue {

std::string fs_path(nb::handle path) {
    PyObject* raw = nullptr;
    if (!PyUnicode_FSConverter(path.ptr(), &raw)) throw nb::python_error();  // refuses a NUL as open() does
    // Takes over the new reference, so the bytes object outlives the copy below and is released
    // even if that copy throws.
    nb::object bytes = nb::steal(raw);
    return std::string(PyBytes_AS_STRING(raw), size_t(PyBytes_GET_SIZE(raw)));
}

nb::str fs_text(const std::string& path) {
    return nb::borrow<nb::str>(checked(PyUnicode_DecodeFSDefaultAndSize(path.data(), (Py_ssize_t) path.size())));
}

void raise_os_error(int error, const std::string& path, const std::string* other) {
    nb::object a = fs_text(path), b = other ? nb::object(fs_text(*other)) : nb::object();
    // Set only after both names are decoded, since those calls can change errno and the next line
    // reads it.
    errno = error;
    // OSError picks its subclass from errno: ENOENT raises FileNotFoundError.
    PyErr_SetFromErrnoWithFilenameObjects(PyExc_OSError, a.ptr(), b.is_valid() ? b.ptr() : nullptr);
    throw nb::python_error();
}

file_name to_file_name(nb::handle value, const char* arg) {
    PyObject* v = value.ptr();
    // Looks on the type, as os.fspath does, so an `__fspath__` set on an instance does not count.
    if (!PyUnicode_Check(v) && !PyBytes_Check(v) && !PyObject_HasAttrString((PyObject*) Py_TYPE(v), "__fspath__"))
        raise_arg_type(arg, "str, bytes or os.PathLike", value);
    // `__fspath__` runs once here; text and bytes both derive from this one result and cannot
    // disagree.
    nb::object given = checked(PyOS_FSPath(v));
    std::string bytes = fs_path(given);
    nb::str text = PyUnicode_CheckExact(given.ptr()) ? nb::borrow<nb::str>(given) : fs_text(bytes);
    return {std::move(text), std::move(bytes)};
}

nb::object read_arrow_file(nb::handle path, nb::handle reader) {
    static lazy_import os_file("pyarrow", "OSFile");
    const std::string name = fs_path(path);
    nb::object file = os_file(nb::bytes(name.data(), name.size()));
    try {
        nb::object read = reader(file);
        // A failing close also lands in the handler, which tries once more and reports the first
        // failure.
        file.attr("close")();
        return read;
    } catch (...) {
        try {
            file.attr("close")();
        } catch (nb::python_error&) {  // the read's error is the one reported
        }
        throw;
    }
}

}  // namespace pyglue
