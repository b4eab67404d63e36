// pyglue/library_front.cpp: optional library imports, password masking for log text, user warnings,
// environment defaults for one call.
#include "pyglue/library_front.hpp"
#include "pyglue/support.hpp"

#include <algorithm>
#include <cctype>
#include <cstdint>

namespace pyglue {

nb::object import_if_available(const char* module) {
    nb::object import_module = import("importlib").attr("import_module");
    nb::object name = nb::str(module);
    PyObject* mod = PyObject_CallOneArg(import_module.ptr(), name.ptr());
    if (!mod) {
        if (!PyErr_ExceptionMatches(PyExc_ImportError)) throw nb::python_error();
        PyErr_Clear();
        return nb::object();
    }
    return nb::steal(mod);
}

namespace {

bool is_letter(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

bool is_scheme_char(unsigned char c) {
    return is_letter(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

/// The byte length of the white-space character starting at `text[i]` (str.isspace), or 0.
size_t space_at(std::string_view text, size_t i) {
    const auto byte = [&](size_t k) { return i + k < text.size() ? (unsigned char) text[i + k] : 0u; };
    const unsigned c = byte(0);
    if (c == ' ' || (c >= '\t' && c <= '\r') || (c >= 0x1c && c <= 0x1f)) return 1;
    if (c == 0xc2) return byte(1) == 0x85 || byte(1) == 0xa0 ? 2 : 0;  // U+0085, U+00A0
    if (c == 0xe1) return byte(1) == 0x9a && byte(2) == 0x80 ? 3 : 0;  // U+1680
    if (c == 0xe3) return byte(1) == 0x80 && byte(2) == 0x80 ? 3 : 0;  // U+3000
    if (c != 0xe2) return 0;
    const unsigned b1 = byte(1), b2 = byte(2);
    if (b1 == 0x80) return (b2 >= 0x80 && b2 <= 0x8a) || b2 == 0xa8 || b2 == 0xa9 || b2 == 0xaf ? 3 : 0;
    return b1 == 0x81 && b2 == 0x9f ? 3 : 0;  // U+205F
}

/// The end of the run starting at `i` that holds no white space and none of `stops`.
size_t run_end(std::string_view text, size_t i, std::string_view stops) {
    while (i < text.size() && stops.find(text[i]) == std::string_view::npos && space_at(text, i) == 0) ++i;
    return i;
}

}  // namespace

std::string masked_passwords(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    size_t copied = 0, i = 0;
    while (i < text.size()) {
        if (!is_letter((unsigned char) text[i])) {
            ++i;
            continue;
        }
        // Every start inside one run of scheme characters reaches the same "://", so one test serves the run.
        size_t scheme_end = i;
        while (scheme_end < text.size() && is_scheme_char((unsigned char) text[scheme_end])) ++scheme_end;
        if (text.substr(scheme_end, 3) != "://") {
            i = scheme_end;
            continue;
        }
        const size_t user_end = run_end(text, scheme_end + 3, "/@:");
        if (user_end >= text.size() || text[user_end] != ':') {
            i = scheme_end;
            continue;
        }
        const size_t password_end = run_end(text, user_end + 1, "/@");
        if (password_end >= text.size() || text[password_end] != '@') {
            i = scheme_end;
            continue;
        }
        out.append(text.substr(copied, user_end + 1 - copied));
        out.append("***");
        copied = i = password_end;  // the "@" is copied with the rest
    }
    out.append(text.substr(copied));
    return out;
}

std::string masked_text(nb::handle value) {
    nb::object text = nb::steal(PyObject_Str(value.ptr()));
    if (!text.is_valid()) throw nb::python_error();
    nb::object bytes = nb::steal(PyUnicode_AsEncodedString(text.ptr(), "utf-8", "backslashreplace"));
    if (!bytes.is_valid()) throw nb::python_error();
    return masked_passwords(std::string_view(PyBytes_AS_STRING(bytes.ptr()), (size_t) PyBytes_GET_SIZE(bytes.ptr())));
}

std::string caught_exception_text(nb::python_error& e) {
    if (!e.matches(PyExc_Exception)) throw;
    return masked_text(e.value());
}

namespace {

/// A str as UTF-8, a lone surrogate (an undecodable byte of a file name) passed through.
std::string encoded(nb::handle text) {
    nb::object bytes = checked(PyUnicode_AsEncodedString(text.ptr(), "utf-8", "surrogatepass"));
    return std::string(PyBytes_AS_STRING(bytes.ptr()), (size_t) PyBytes_GET_SIZE(bytes.ptr()));
}

/// A str with the passwords of its URLs masked, the str itself when it has none.
nb::object masked_str(nb::handle text) {
    const std::string given = encoded(text), masked = masked_passwords(given);
    if (masked == given) return nb::borrow(text);
    return checked(PyUnicode_DecodeUTF8(masked.data(), (Py_ssize_t) masked.size(), "surrogatepass"));
}

bool carries_password(nb::handle text) { return !masked_str(text).is(text); }

/// Whether the exception or any exception it chains to shows a URL password in its str or repr.
bool chain_carries_password(nb::handle error) {
    std::vector<PyObject*> seen;
    for (std::vector<nb::object> todo{nb::borrow(error)}; !todo.empty();) {
        nb::object e = std::move(todo.back());
        todo.pop_back();
        if (!e.is_valid() || std::find(seen.begin(), seen.end(), e.ptr()) != seen.end()) continue;
        seen.push_back(e.ptr());  // the chain holds every exception seen, so none is freed meanwhile
        if (carries_password(nb::str(e)) || carries_password(nb::repr(e))) return true;
        todo.push_back(nb::steal(PyException_GetCause(e.ptr())));  // new references, or null
        todo.push_back(nb::steal(PyException_GetContext(e.ptr())));
    }
    return false;
}

}  // namespace

void raise_masked(nb::python_error& e) {
    if (!chain_carries_password(e.value())) throw;
    nb::object text = masked_str(nb::str(e.value()));
    nb::object replacement;
    for (nb::handle cls : tuple_of(nb::handle((PyObject*) Py_TYPE(e.value().ptr())).attr("__mro__"))) {
        if (!PyType_Check(cls.ptr()) ||
            !PyType_IsSubtype((PyTypeObject*) cls.ptr(), (PyTypeObject*) PyExc_BaseException))
            continue;
        PyObject* made = PyObject_CallOneArg(cls.ptr(), text.ptr());
        if (made && PyExceptionInstance_Check(made)) {
            replacement = nb::steal(made);
            break;
        }
        Py_XDECREF(made);
        PyErr_Clear();
    }
    nb::object traceback = nb::borrow(e.traceback());
    if (traceback.is_valid() && PyException_SetTraceback(replacement.ptr(), traceback.ptr()) < 0)
        throw nb::python_error();
    nb::handle type((PyObject*) Py_TYPE(replacement.ptr()));
    PyErr_Restore(type.inc_ref().ptr(), replacement.release().ptr(), traceback.release().ptr());
    throw nb::python_error();
}

bool names_secret(std::string_view key) {
    std::string lower(key);
    for (char& c : lower) c = char(std::tolower((unsigned char) c));
    for (std::string_view word : {"key", "token", "secret", "password", "passwd", "credential", "auth"})
        if (lower.find(word) != std::string::npos) return true;
    return false;
}

namespace {

nb::object masked_in(nb::handle value, nb::dict& copies) {
    static lazy_import copy_of("copy", "copy"), partial_type("functools", "partial");
    PyObject* v = value.ptr();
    if (PyUnicode_Check(v)) return masked_str(value);
    const bool dict = PyDict_Check(v), list = PyList_CheckExact(v), tuple = PyTuple_CheckExact(v);
    const bool partial = Py_IS_TYPE(v, (PyTypeObject*) partial_type.get().ptr());
    if (!dict && !list && !tuple && !partial) return nb::borrow(value);
    nb::int_ id((uintptr_t) v);
    if (nb::object done = find_item(copies, id); done.is_valid()) return done;
    if (dict) {
        nb::object copy = PyDict_CheckExact(v) ? nb::dict() : copy_of(value);
        copies[id] = copy;
        for (nb::handle item : list_of(value.attr("items")())) {
            nb::object key = item[0], entry = item[1];
            const bool secret = PyUnicode_Check(key.ptr()) && names_secret(encoded(key)) && !entry.is_none() &&
                                !(PyUnicode_Check(entry.ptr()) && nb::len(entry) == 0);
            copy[key] = secret ? nb::object(nb::str("***")) : masked_in(entry, copies);
        }
        return copy;
    }
    if (list) {
        nb::list copy;
        copies[id] = copy;
        for (nb::handle item : list_of(value)) copy.append(masked_in(item, copies));
        return copy;
    }
    if (tuple) {
        nb::list items;
        for (nb::handle item : nb::borrow<nb::tuple>(value)) items.append(masked_in(item, copies));
        return tuple_of(items);
    }
    nb::object args = masked_in(value.attr("args"), copies), keywords = masked_in(value.attr("keywords"), copies);
    return apply(partial_type.get(), nb::make_tuple(value.attr("func")) + nb::borrow<nb::tuple>(args), keywords);
}

}  // namespace

nb::object masked_secrets(nb::handle value) {
    nb::dict copies;
    return masked_in(value, copies);
}

void warn(PyObject* category, const std::string& text) {
    if (PyErr_WarnEx(category, text.c_str(), 1) < 0) throw nb::python_error();
}

scoped_environment_defaults::scoped_environment_defaults(
    const std::vector<std::pair<std::string, std::string>>& defaults)
    : environ_(import("os").attr("environ")) {
    try {
        for (const auto& [name, value] : defaults) {
            nb::str key(name.data(), name.size());
            const int present = PySequence_Contains(environ_.ptr(), key.ptr());
            if (present < 0) throw nb::python_error();
            if (present) continue;
            environ_[key] = nb::str(value.data(), value.size());
            added_.push_back(key);
        }
    } catch (...) {
        remove_added();
        throw;
    }
}

void scoped_environment_defaults::remove_added() noexcept {
    nb::error_scope keep;  // an error being raised stays as it is
    for (const nb::str& key : added_) {
        try {
            environ_.attr("pop")(key, nb::none());
        } catch (nb::python_error&) {
        }
    }
    added_.clear();
}

scoped_environment_defaults::~scoped_environment_defaults() { remove_added(); }

}  // namespace pyglue
