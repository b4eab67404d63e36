// pyglue/library_front.hpp: for modules that front an outside library (a tracker, a tuner): the library
// imported when an object is made, error and URL texts masked before they are logged, warnings for what the
// user must see, and settings that a library reads from the environment applied to one call.
#pragma once

#include "pyglue/export.hpp"

#include <nanobind/nanobind.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nb = nanobind;

namespace pyglue PYGLUE_EXPORT {

/// `importlib.import_module(module)`, looked up at each call; a null object when the import raises
/// ImportError (ModuleNotFoundError, a None entry in sys.modules). Other errors propagate.
nb::object import_if_available(const char* module);

/// `text` with the password of every URL's userinfo replaced by "***": "https://user:token@host" becomes
/// "https://user:***@host". A URL is a scheme (a letter, then letters, digits, "+", "-", ".") and "://";
/// its user runs to the first "/", "@", ":" or white space, and a password is what follows a ":" there up
/// to an "@" before any "/" or white space. Everything else, URLs without a password included, is kept
/// byte for byte. White space is what Python's str.isspace calls so.
std::string masked_passwords(std::string_view text);

/// str(value) as UTF-8 (characters UTF-8 cannot hold backslash-escaped), masked by masked_passwords.
std::string masked_text(nb::handle value);

/// For a handler that swallows ordinary errors: rethrows `e` (the exception being handled) unless it derives
/// from Exception, so KeyboardInterrupt and SystemExit pass; otherwise its masked text, for the log line.
/// Call only inside the `catch` block of `e`.
std::string caught_exception_text(nb::python_error& e);

/// For a handler around calls into a library whose errors may quote a URL with its password: rethrows `e` (the
/// exception being handled) unchanged when no exception of its chain (itself, its __cause__ and __context__,
/// by str and repr) carries one. Otherwise raises, in its place, a new exception of e's type (of the first
/// class of its MRO that takes a single message) whose text is str(e) masked by masked_passwords, with e's
/// traceback and no chain. Call only inside the `catch` block of `e`.
[[noreturn]] void raise_masked(nb::python_error& e);

/// `work()`, its Python errors raised through raise_masked: for the calls a public operation makes into a
/// tracking library, whose errors propagate to the caller.
template <typename Work>
decltype(auto) with_masked_errors(Work&& work) {
    try {
        return std::forward<Work>(work)();
    } catch (nb::python_error& e) {
        raise_masked(e);
    }
}

/// Whether a configuration key names a secret: it holds "key", "token", "secret", "password", "passwd",
/// "credential" or "auth", in any case ("api_key", "jwt_token", "DB_PASSWORD").
bool names_secret(std::string_view key);

/// `value` as a repr may show it: a dict (its type kept through copy.copy) with the value under every str key
/// that names_secret (other than None and "") as "***", every str with its URL passwords masked, and dicts,
/// lists, tuples and functools.partial arguments masked the same way inside; anything else as it is. The
/// containers are copies, cycles included; `value` is unchanged.
nb::object masked_secrets(nb::handle value);

/// `warnings.warn(text, category)` attributed to the innermost Python frame (the caller of the C++ code), for
/// a failure the user must see without any logging set up. Raises when a warning filter turns it into an error.
void warn(PyObject* category, const std::string& text);

/// For a library that reads its settings from the environment at each call: sets each variable of
/// `os.environ` that is not set to its default for the object's lifetime, then removes it again. Variables
/// already set, by the user or the process, keep their values. The defaults are seen by the whole process
/// while the object lives. Create and destroy it with the GIL held.
class scoped_environment_defaults {
public:
    explicit scoped_environment_defaults(const std::vector<std::pair<std::string, std::string>>& defaults);
    ~scoped_environment_defaults();
    scoped_environment_defaults(const scoped_environment_defaults&) = delete;
    scoped_environment_defaults& operator=(const scoped_environment_defaults&) = delete;

private:
    void remove_added() noexcept;

    nb::object environ_;
    std::vector<nb::str> added_;
};

}  // namespace pyglue
