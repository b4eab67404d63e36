// pyglue/library_front.cpp: optional library imports, password masking for log text, user warnings,
// environment defaults for one call.
#include "pyglue/library_front.hpp"
#include "pyglue/support.hpp"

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
