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
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
bool is_upper(unsigned char c) { return c >= 'A' && c <= 'Z'; }
bool is_alnum(unsigned char c) { return is_letter(c) || is_digit(c); }

bool is_scheme_char(unsigned char c) { return is_alnum(c) || c == '+' || c == '-' || c == '.'; }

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

/// Whether a word ends at `text[i]`: white space, a quote or an angle bracket.
bool word_stop(std::string_view text, size_t i) {
    const char c = text[i];
    return c == '\'' || c == '"' || c == '`' || c == '<' || c == '>' || space_at(text, i) != 0;
}

/// Whether a word starts at `text[i]`: the text's start, or a word stop, "(", "[", "{" or "," before it.
bool word_start(std::string_view text, size_t i) {
    if (i == 0) return true;
    const char c = text[i - 1];
    if (c == '(' || c == '[' || c == '{' || c == ',' || word_stop(text, i - 1)) return true;
    // A white-space character of several bytes ends in a continuation byte; find where it starts.
    for (size_t back = 2; back <= 3 && back <= i; ++back)
        if (space_at(text, i - back) == back) return true;
    return false;
}

/// The end of the run starting at `i` that holds no word stop and none of `stops`.
size_t run_end(std::string_view text, size_t i, std::string_view stops) {
    while (i < text.size() && stops.find(text[i]) == std::string_view::npos && !word_stop(text, i)) ++i;
    return i;
}

/// Where the userinfo of an authority starting at `at` ends (its last "@"), or npos when it has none. A user
/// runs to the first "/", "?", "#", "@" or ":"; a password, after a ":" that does not start a port, to an "@";
/// further "@" before the path belong to the password too.
size_t userinfo_end(std::string_view text, size_t at, bool need_password) {
    const size_t user_end = run_end(text, at, "/?#@:");
    if (user_end >= text.size()) return std::string_view::npos;
    size_t end = std::string_view::npos;
    if (text[user_end] == '@' && !need_password && user_end > at) {
        end = user_end;
    } else if (text[user_end] == ':' && (user_end > at || !need_password)) {
        size_t port_end = user_end + 1;
        while (port_end < text.size() && is_digit((unsigned char) text[port_end])) ++port_end;
        const bool port =
            port_end > user_end + 1 &&
            (port_end == text.size() || std::string_view("/?#").find(text[port_end]) != std::string_view::npos ||
             word_stop(text, port_end));
        if (port) return std::string_view::npos;
        const size_t password_end = run_end(text, user_end + 1, "@");
        if (password_end < text.size() && text[password_end] == '@') end = password_end;
    }
    if (end == std::string_view::npos) return end;
    for (size_t next = run_end(text, end + 1, "/?#@"); next < text.size() && text[next] == '@';
         next = run_end(text, end + 1, "/?#@"))
        end = next;
    return end;
}

/// Where the userinfo of a word "user:password@host" starting at `at` ends, or npos: a URL without its
/// scheme, whose user holds no "=" and which holds no "://" (a parameter "url=http://...").
size_t bare_userinfo_end(std::string_view text, size_t at) {
    const size_t end = userinfo_end(text, at, true);
    if (end == std::string_view::npos || end + 1 >= text.size() || word_stop(text, end + 1))
        return std::string_view::npos;
    const std::string_view userinfo = text.substr(at, end - at);
    if (userinfo.substr(0, userinfo.find(':')).find('=') != std::string_view::npos ||
        userinfo.find("://") != std::string_view::npos)
        return std::string_view::npos;
    return end;
}

/// `text` with the userinfo of every URL, and of every word of the form "user:password@host", as "***".
std::string masked_userinfo(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    size_t copied = 0, i = 0;
    const auto mask = [&](size_t from, size_t to) {
        out.append(text.substr(copied, from - copied));
        out.append("***");
        copied = to;  // the "@" is copied with the rest
    };
    while (i < text.size()) {
        if (!is_letter((unsigned char) text[i])) {
            // A URL echoed without its scheme: a whole word "user:password@host".
            if (is_digit((unsigned char) text[i]) && word_start(text, i)) {
                const size_t end = bare_userinfo_end(text, i);
                if (end != std::string_view::npos) {
                    mask(i, end);
                    i = end;
                    continue;
                }
            }
            ++i;
            continue;
        }
        // Every start inside one run of scheme characters reaches the same "://", so one test serves the run.
        size_t scheme_end = i;
        while (scheme_end < text.size() && is_scheme_char((unsigned char) text[scheme_end])) ++scheme_end;
        if (text.substr(scheme_end, 3) == "://") {
            const size_t end = userinfo_end(text, scheme_end + 3, false);
            if (end != std::string_view::npos) {
                mask(scheme_end + 3, end);
                i = end;
                continue;
            }
        } else if (word_start(text, i)) {
            const size_t end = bare_userinfo_end(text, i);
            if (end != std::string_view::npos) {
                mask(i, end);
                i = end;
                continue;
            }
        }
        i = scheme_end;
    }
    out.append(text.substr(copied));
    return out;
}

bool is_name_char(unsigned char c) { return is_alnum(c) || c == '_' || c == '-' || c == '.' || c >= 0x80; }

/// The end of a quoted string whose opening quote is at `open`, at its closing quote (backslash escapes
/// skipped), or npos.
size_t quote_end(std::string_view text, size_t open) {
    for (size_t k = open + 1; k < text.size(); ++k) {
        if (text[k] == '\\')
            ++k;
        else if (text[k] == text[open])
            return k;
    }
    return std::string_view::npos;
}

/// The value of a `name=value` pair starting at `at`: a quoted string's content, or a run to white space,
/// a quote or one of `stops`; {start, end} of the part to mask.
std::pair<size_t, size_t> pair_value(std::string_view text, size_t at, std::string_view stops) {
    if (at < text.size() && (text[at] == '\'' || text[at] == '"')) {
        const size_t close = quote_end(text, at);
        if (close != std::string_view::npos) return {at + 1, close};
    }
    return {at, run_end(text, at, stops)};
}

/// Whether `text` is `lower` in any case.
bool equals_lower(std::string_view text, std::string_view lower) {
    if (text.size() != lower.size()) return false;
    for (size_t k = 0; k < text.size(); ++k)
        if (std::tolower((unsigned char) text[k]) != lower[k]) return false;
    return true;
}

/// `text` with the secret values of query parameters, `name=value` pairs and quoted pairs as "***".
std::string masked_pairs(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    size_t copied = 0, i = 0;
    const auto mask = [&](std::pair<size_t, size_t> value) {
        const std::string_view shown = text.substr(value.first, value.second - value.first);
        if (shown.empty() || shown == "***") return;
        out.append(text.substr(copied, value.first - copied));
        out.append("***");
        copied = value.second;
    };
    while (i < text.size()) {
        const char c = text[i];
        if (c == '\'' || c == '"') {  // a quoted name, then ":" or "=", then a quoted value
            const size_t close = quote_end(text, i);
            if (close == std::string_view::npos) {
                ++i;
                continue;
            }
            size_t k = close + 1;
            while (k < text.size() && text[k] == ' ') ++k;
            if (k < text.size() && (text[k] == ':' || text[k] == '=')) {
                ++k;
                while (k < text.size() && text[k] == ' ') ++k;
                if (k < text.size() && text[k] == 'b') ++k;  // a bytes value
                if (k < text.size() && (text[k] == '\'' || text[k] == '"') &&
                    names_secret(text.substr(i + 1, close - i - 1))) {
                    const size_t value_close = quote_end(text, k);
                    if (value_close != std::string_view::npos) {
                        mask({k + 1, value_close});
                        i = value_close + 1;
                        continue;
                    }
                }
            }
            ++i;  // a quoted text is read on: it may hold a URL or a pair
            continue;
        }
        const bool parameter = i > 0 && std::string_view("?&#;").find(text[i - 1]) != std::string_view::npos;
        if (!is_name_char((unsigned char) c) || (!parameter && !word_start(text, i))) {
            ++i;
            continue;
        }
        size_t name_end = i;
        while (name_end < text.size() && is_name_char((unsigned char) text[name_end])) ++name_end;
        if (name_end < text.size() && text[name_end] == '=') {
            const std::string_view name = text.substr(i, name_end - i);
            if ((parameter || !equals_lower(name, "key")) && names_secret(name)) {
                const auto value = pair_value(text, name_end + 1, parameter ? "&#;" : "&;,)");
                mask(value);
                i = std::max(value.second, name_end + 1);
                continue;
            }
        }
        i = name_end;
    }
    out.append(text.substr(copied));
    return out;
}

/// Whether a credential after "Basic " looks encoded rather than like a word.
bool looks_encoded(std::string_view token) {
    for (size_t k = 0; k < token.size(); ++k) {
        const unsigned char c = (unsigned char) token[k];
        if (is_digit(c) || c == '+' || c == '/' || c == '=' || (k > 0 && is_upper(c))) return true;
    }
    return false;
}

/// `text` with the credential after every "Bearer " and encoded "Basic " as "***".
std::string masked_schemes(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    size_t copied = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if (!is_letter((unsigned char) text[i]) || (i > 0 && is_alnum((unsigned char) text[i - 1]))) continue;
        const bool bearer = equals_lower(text.substr(i, 6), "bearer"), basic = equals_lower(text.substr(i, 5), "basic");
        if (!bearer && !basic) continue;
        size_t at = i + (bearer ? 6 : 5);
        if (at >= text.size() || text[at] != ' ') continue;
        while (at < text.size() && text[at] == ' ') ++at;
        const size_t end = run_end(text, at, ",;");
        const std::string_view token = text.substr(at, end - at);
        // "Bearer" as a header writes it is always followed by a credential; any other case must look one.
        const bool header = text.substr(i, 6) == "Bearer" || text.substr(i, 6) == "BEARER";
        if (token.empty() || token == "***" || (!(bearer && header) && !looks_encoded(token))) continue;
        out.append(text.substr(copied, at - copied));
        out.append("***");
        copied = i = end;
    }
    out.append(text.substr(copied));
    return out;
}

}  // namespace

std::string masked_credentials(std::string_view text) { return masked_pairs(masked_schemes(masked_userinfo(text))); }

std::string masked_text(nb::handle value) {
    nb::object text = nb::steal(PyObject_Str(value.ptr()));
    if (!text.is_valid()) throw nb::python_error();
    nb::object bytes = nb::steal(PyUnicode_AsEncodedString(text.ptr(), "utf-8", "backslashreplace"));
    if (!bytes.is_valid()) throw nb::python_error();
    return masked_credentials(std::string_view(PyBytes_AS_STRING(bytes.ptr()), (size_t) PyBytes_GET_SIZE(bytes.ptr())));
}

std::string caught_exception_text(nb::python_error& e) {
    if (!e.matches(PyExc_Exception)) throw;
    return masked_text(e.value());
}

// ------------------------------------------------------------------ names

namespace {

/// The words of a name, lowercased: split at separators, digits and case changes.
std::vector<std::string> name_words(std::string_view name) {
    std::vector<std::string> words;
    std::string word;
    const auto flush = [&] {
        if (!word.empty()) words.push_back(std::move(word));
        word.clear();
    };
    for (size_t k = 0; k < name.size(); ++k) {
        const unsigned char c = (unsigned char) name[k];
        if (!is_letter(c) && c < 0x80) {  // separators and digits
            flush();
            continue;
        }
        if (is_upper(c) && k > 0) {
            const unsigned char before = (unsigned char) name[k - 1];
            const bool next_lower = k + 1 < name.size() && name[k + 1] >= 'a' && name[k + 1] <= 'z';
            if ((before >= 'a' && before <= 'z') || (is_upper(before) && next_lower)) flush();
        }
        word.push_back(char(std::tolower(c)));
    }
    flush();
    return words;
}

bool ends_with(std::string_view text, std::string_view end) {
    return text.size() > end.size() && text.substr(text.size() - end.size()) == end;
}

bool secret_word(std::string_view word) {
    static constexpr std::string_view exact[] = {"key",        "token",      "secret",        "secrets",
                                                 "password",   "passwords",  "passwd",        "pwd",
                                                 "pass",       "passphrase", "credential",    "credentials",
                                                 "auth",       "oauth",      "authorization", "authentication",
                                                 "bearer",     "cookie",     "cookies",       "session",
                                                 "signature",  "sig",        "sas",           "private",
                                                 "apikey",     "apikeys",    "accesskey",     "secretkey",
                                                 "privatekey", "authkey"};
    static constexpr std::string_view endings[] = {"token",      "secret",     "password", "passwd",
                                                   "passphrase", "credential", "signature"};
    for (std::string_view w : exact)
        if (word == w) return true;
    for (std::string_view w : endings)
        if (ends_with(word, w)) return true;
    return false;
}

}  // namespace

bool names_secret(std::string_view name) {
    const std::vector<std::string> words = name_words(name);
    for (size_t k = 0; k < words.size(); ++k) {
        if (secret_word(words[k])) return true;
        if (k + 1 < words.size() && secret_word(words[k] + words[k + 1])) return true;  // "api keys"
    }
    return false;
}

// ------------------------------------------------------------------ values

namespace {

/// A str as UTF-8, a lone surrogate (an undecodable byte of a file name) passed through.
std::string encoded(nb::handle text) {
    nb::object bytes = checked(PyUnicode_AsEncodedString(text.ptr(), "utf-8", "surrogatepass"));
    return std::string(PyBytes_AS_STRING(bytes.ptr()), (size_t) PyBytes_GET_SIZE(bytes.ptr()));
}

/// Known secret values, longest first, each written "***" in a text before the rule runs.
using known_values = std::vector<std::string>;
const known_values no_known_values;

/// `text` with each of `known` written "***", then its credentials masked.
std::string masked_with(std::string text, const known_values& known) {
    for (const std::string& secret : known)
        for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 3))
            text.replace(at, secret.size(), "***");
    return masked_credentials(text);
}

/// A str with `known` and its credentials masked, the str itself when it shows none.
nb::object masked_str(nb::handle text, const known_values& known = no_known_values) {
    const std::string given = encoded(text), masked = masked_with(given, known);
    if (masked == given) return nb::borrow(text);
    return checked(PyUnicode_DecodeUTF8(masked.data(), (Py_ssize_t) masked.size(), "surrogatepass"));
}

/// Whether a key or a pair's first item (a str or bytes) names a secret.
bool key_names_secret(nb::handle key) {
    if (PyUnicode_Check(key.ptr())) return names_secret(encoded(key));
    if (PyBytes_Check(key.ptr()))
        return names_secret(std::string_view(PyBytes_AS_STRING(key.ptr()), (size_t) PyBytes_GET_SIZE(key.ptr())));
    return false;
}

/// Whether a value under a secret name is shown as "***": anything but None and "".
bool hidden(nb::handle value) {
    return !value.is_none() && !(PyUnicode_Check(value.ptr()) && PyUnicode_GET_LENGTH(value.ptr()) == 0);
}

/// isinstance(value, cls), errors propagating.
bool instance_of(nb::handle value, nb::handle cls) {
    const int found = PyObject_IsInstance(value.ptr(), cls.ptr());
    if (found < 0) throw nb::python_error();
    return found != 0;
}

struct masking {
    const known_values& known = no_known_values;  // values written "***" in every str; outlive the masking
    nb::dict copies;                              // id -> copy, so a container met again (a cycle) is its one copy

    nb::object under(nb::handle key, nb::handle value) {
        return key_names_secret(key) && hidden(value) ? nb::object(nb::str("***")) : of(value);
    }

    nb::object of(nb::handle value) {
        static lazy_import copy_of("copy", "copy"), partial_type("functools", "partial"),
            mapping("collections.abc", "Mapping"), mutable_mapping("collections.abc", "MutableMapping"),
            proxy_type("types", "MappingProxyType"), is_dataclass("dataclasses", "is_dataclass"),
            fields_of("dataclasses", "fields");
        PyObject* v = value.ptr();
        if (PyUnicode_Check(v)) return masked_str(value, known);
        if (PyLong_Check(v) || PyFloat_Check(v) || PyBytes_Check(v) || v == Py_None || PyBool_Check(v))
            return nb::borrow(value);
        nb::int_ id((uintptr_t) v);
        if (nb::object done = find_item(copies, id); done.is_valid()) return done;
        if (PyList_CheckExact(v) || PyTuple_CheckExact(v)) {
            nb::list items;
            if (PyList_CheckExact(v)) copies[id] = items;
            nb::list given = list_of(value);
            const size_t n = nb::len(given);
            for (size_t k = 0; k < n; ++k)  // a pair ("api_key", value) shows its value as under that name
                items.append(n == 2 && k == 1 ? under(given[0], given[1]) : of(given[k]));
            return PyList_CheckExact(v) ? nb::object(items) : nb::object(tuple_of(items));
        }
        if (Py_IS_TYPE(v, (PyTypeObject*) partial_type.get().ptr())) {
            nb::object args = of(value.attr("args")), keywords = of(value.attr("keywords"));
            return apply(partial_type.get(), nb::make_tuple(value.attr("func")) + nb::borrow<nb::tuple>(args),
                         keywords);
        }
        if (PyDict_Check(v) || instance_of(value, mapping.get())) {
            const bool proxy = Py_IS_TYPE(v, (PyTypeObject*) proxy_type.get().ptr());
            const bool own = PyDict_CheckExact(v) || proxy || !instance_of(value, mutable_mapping.get());
            nb::object copy = own ? nb::object(nb::dict()) : copy_of(value);
            copies[id] = copy;
            for (nb::handle item : list_of(value.attr("items")())) copy[item[0]] = under(item[0], item[1]);
            return proxy ? proxy_type(copy) : copy;
        }
        // A record whose repr masks its own fields (pyglue::field::secrets_masked) is shown as it is.
        if (!PyType_Check(v) && PyObject_IsTrue(is_dataclass(value).ptr()) == 1 &&
            !find_attr(nb::handle((PyObject*) Py_TYPE(v)).attr("__repr__"), nb::str("__masks_secrets__")).is_valid()) {
            nb::object copy = copy_of(value);
            copies[id] = copy;
            for (nb::handle f : tuple_of(fields_of(value))) {
                nb::object name = f.attr("name");
                nb::object given = find_attr(value, name);
                if (given.is_valid()) generic_setattr(copy, name, under(name, given));
            }
            return copy;
        }
        return nb::borrow(value);
    }
};

// ------------------------------------------------------------------ errors

bool shows_credential(nb::handle text, const known_values& known) { return !masked_str(text, known).is(text); }

bool is_group(nb::handle error) { return PyObject_TypeCheck(error.ptr(), (PyTypeObject*) PyExc_BaseExceptionGroup); }

/// Whether anything a traceback prints of `error` (its text, repr and notes, its group's members, its
/// chain) shows a credential or one of `known`.
bool error_shows_credential(nb::handle error, const known_values& known) {
    std::vector<PyObject*> seen;
    for (std::vector<nb::object> todo{nb::borrow(error)}; !todo.empty();) {
        nb::object e = std::move(todo.back());
        todo.pop_back();
        if (!e.is_valid() || e.is_none() || std::find(seen.begin(), seen.end(), e.ptr()) != seen.end()) continue;
        seen.push_back(e.ptr());  // the chain holds every exception seen, so none is freed meanwhile
        if (shows_credential(nb::str(e), known) || shows_credential(nb::repr(e), known)) return true;
        if (nb::object notes = find_attr(e, nb::str("__notes__")); notes.is_valid() && PyList_Check(notes.ptr()))
            for (nb::handle note : list_of(notes))
                if (shows_credential(nb::str(note), known)) return true;
        if (is_group(e))
            for (nb::handle member : tuple_of(e.attr("exceptions"))) todo.push_back(nb::borrow(member));
        todo.push_back(nb::steal(PyException_GetCause(e.ptr())));  // new references, or null
        todo.push_back(nb::steal(PyException_GetContext(e.ptr())));
    }
    return false;
}

/// The first class of the MRO of `error` that, called with `args`, makes an exception, and that exception.
nb::object remade(nb::handle error, nb::handle args) {
    for (nb::handle cls : tuple_of(nb::handle((PyObject*) Py_TYPE(error.ptr())).attr("__mro__"))) {
        if (!PyType_Check(cls.ptr()) ||
            !PyType_IsSubtype((PyTypeObject*) cls.ptr(), (PyTypeObject*) PyExc_BaseException))
            continue;
        PyObject* made = PyObject_CallObject(cls.ptr(), args.ptr());
        if (made && PyExceptionInstance_Check(made)) return nb::steal(made);
        Py_XDECREF(made);
        PyErr_Clear();
    }
    return nb::object();
}

nb::object masked_error_with(nb::handle error, const known_values& known);

nb::object masked_copy(nb::handle error, const known_values& known) {
    nb::object copy;
    if (is_group(error)) {
        nb::list members;
        for (nb::handle member : tuple_of(error.attr("exceptions"))) members.append(masked_error_with(member, known));
        copy = remade(error, nb::make_tuple(masked_str(error.attr("message"), known), members));
    }
    if (!copy.is_valid()) {
        // Made again from its masked arguments where that hides everything (KeyError keeps its quoting, a
        // class taking several arguments its type), else from its masked text.
        nb::handle type((PyObject*) Py_TYPE(error.ptr()));
        PyObject* made = PyObject_CallObject(type.ptr(), masking{known, {}}.of(error.attr("args")).ptr());
        if (made && PyExceptionInstance_Check(made) && !error_shows_credential(made, known))
            copy = nb::steal(made);
        else
            Py_XDECREF(made);
        PyErr_Clear();
    }
    if (!copy.is_valid()) copy = remade(error, nb::make_tuple(masked_str(nb::str(error), known)));
    if (nb::handle attributes = instance_dict(error); attributes.is_valid()) {
        masking masks{known, {}};
        nb::dict target = generic_dict(copy);
        for (auto [name, value] : nb::borrow<nb::dict>(attributes)) target[name] = masks.of(value);
    }
    if (PyObject* traceback = PyException_GetTraceback(error.ptr())) {
        const int status = PyException_SetTraceback(copy.ptr(), traceback);
        Py_DECREF(traceback);
        if (status < 0) throw nb::python_error();
    }
    return copy;
}

nb::object masked_error_with(nb::handle error, const known_values& known) {
    if (!error_shows_credential(error, known)) return nb::borrow(error);
    return masked_copy(error, known);
}

/// Adds to `out` each str of 4 bytes or more that `value` holds under a secret name (`secret`: `value` is held
/// under one), through Mappings, lists and tuples; `seen` holds the containers met, so a cycle ends.
void collect_secret_values(nb::handle value, bool secret, known_values& out, std::vector<nb::object>& seen) {
    static lazy_import mapping("collections.abc", "Mapping");
    PyObject* v = value.ptr();
    if (PyUnicode_Check(v)) {
        if (std::string text = encoded(value); secret && text.size() >= 4) out.push_back(std::move(text));
        return;
    }
    const bool sequence = PyList_Check(v) || PyTuple_Check(v);
    if (!sequence && !PyDict_Check(v) && !instance_of(value, mapping.get())) return;
    if (std::any_of(seen.begin(), seen.end(), [&](const nb::object& c) { return c.is(value); })) return;
    seen.push_back(nb::borrow(value));  // held, so no container met is freed meanwhile
    if (!sequence) {
        for (nb::handle item : list_of(value.attr("items")()))
            collect_secret_values(item[1], secret || key_names_secret(item[0]), out, seen);
        return;
    }
    nb::list items = list_of(value);
    const size_t n = nb::len(items);
    for (size_t k = 0; k < n; ++k)  // a pair ("api_key", value) holds its value under that name
        collect_secret_values(items[k], secret || (n == 2 && k == 1 && key_names_secret(items[0])), out, seen);
}

}  // namespace

nb::object masked_error(nb::handle error) { return masked_error_with(error, no_known_values); }

nb::object masked_error(nb::handle error, nb::handle config) {
    known_values known;
    std::vector<nb::object> seen;
    collect_secret_values(config, false, known, seen);
    std::stable_sort(known.begin(), known.end(),
                     [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    return masked_error_with(error, known);
}

void raise_masked(nb::python_error& e) {
    nb::object error = masked_error(e.value());
    if (error.is(e.value())) throw;
    nb::object traceback = nb::borrow(e.traceback());
    nb::handle type((PyObject*) Py_TYPE(error.ptr()));
    PyErr_Restore(type.inc_ref().ptr(), error.release().ptr(), traceback.release().ptr());
    throw nb::python_error();
}

nb::object masked_secrets(nb::handle value) { return masking{}.of(value); }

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
