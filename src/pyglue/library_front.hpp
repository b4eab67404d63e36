// pyglue/library_front.hpp: for modules that front an outside library (a tracker, a tuner): the library
// imported when an object is made, credentials masked in every text they show, warnings for what the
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

/// `text` with every credential it shows replaced by "***", the rest kept byte for byte:
/// - the userinfo of a URL, user and password alike: "https://user:pw@host/x" becomes "https://***@host/x". A
///   URL is a scheme (a letter, then letters, digits, "+", "-", ".") and "://", or a word of the form
///   "user:password@host" (a URL echoed without its scheme). The userinfo ends at the last "@" before the
///   path: a password may hold "/" and "@" ("postgresql://u:a/b@c@db/x" becomes "postgresql://***@db/x");
///   "host:8080/..." is a port, and an "@" after the path ("https://host/a@b") is not userinfo;
/// - the value of a parameter whose name names a secret (names_secret) after "?", "&", "#" or ";"
///   ("?token=S&page=2" becomes "?token=***&page=2"; "Server=db;Pwd=S;"), and of a `name=value` pair at the
///   start of a word ("host=db password=S", "api_key='S'"), a bare `key=` excepted as too common in messages;
/// - a quoted string under a quoted secret name, as dict reprs and JSON show them ("{'api_key': 'S'}",
///   '"token": "S"');
/// - the credential after "Bearer " (or "BEARER "), and after "Basic " or "bearer " in any case when it looks
///   encoded (a digit, "+", "/", "=" or an inner capital letter: "Basic usage", "the bearer of" stay).
/// Words end at white space (what Python's str.isspace calls so), quotes and angle brackets.
std::string masked_credentials(std::string_view text);

/// str(value) as UTF-8 (characters UTF-8 cannot hold backslash-escaped), masked by masked_credentials.
std::string masked_text(nb::handle value);

/// For a handler that swallows ordinary errors: rethrows `e` (the exception being handled) unless it derives
/// from Exception, so KeyboardInterrupt and SystemExit pass; otherwise its masked text, for the log line.
/// Call only inside the `catch` block of `e`.
std::string caught_exception_text(nb::python_error& e);

/// `error` itself when nothing a traceback shows of it carries a credential (masked_credentials changes none
/// of its str, repr and notes, nor anything its exception-group members, __cause__ and __context__ show).
/// Otherwise a new exception of its type made from its arguments masked by masked_secrets, or, when that
/// fails or still shows one, of the first class of its MRO that takes its masked text as a single message
/// (for an exception group, its masked message and its members, each through masked_error), with its
/// instance attributes (`__notes__` among them) copied through masked_secrets, its traceback and no chain.
nb::object masked_error(nb::handle error);

/// masked_error that also hides the values `config` holds under secret names, which the rule alone cannot tell
/// from other text (an error quoting a key it refused): every str of 4 bytes or more found under a name that
/// names_secret judges a secret, at any depth of its Mappings, lists and tuples (a pair ("token", value) too,
/// and all a secret name holds), is written "***" (longer values first) before the rule runs, in everything a
/// traceback of `error` prints. For anything but such containers, as masked_error.
nb::object masked_error(nb::handle error, nb::handle config);

/// For a handler around calls into a library whose errors may quote a URL or a credential: rethrows `e` (the
/// exception being handled) unchanged when masked_error returns it, otherwise raises the masked copy in its
/// place. Call only inside the `catch` block of `e`.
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

/// Whether a name (a configuration key, a field, a query parameter, a header) names a secret. The name is
/// split into words at "_", "-", ".", white space, digits and case changes ("apiKey", "APIKey", "X-Api-Key",
/// "DB_PASSWORD" give "api key", "x api key", "db password"); it names a secret when a word, lowercased, is
/// one of key, token, secret(s), password(s), passwd, pwd, pass, passphrase, credential(s), auth, oauth,
/// authorization, authentication, bearer, cookie(s), session, signature, sig, sas, private, or a word run
/// together from them (apikey, accesskey, secretkey, privatekey, authkey, apikeys), or ends with token,
/// secret, password, passwd, passphrase, credential or signature ("authtoken", "clientsecret"). Plurals of
/// key and token are counts ("n_keys", "max_tokens"), and words that merely hold one ("keyboard", "monkey",
/// "author") are not secrets.
bool names_secret(std::string_view name);

/// `value` as a repr may show it: under every secret name (names_secret; a str or bytes key, a field, the
/// first item of a pair) a value other than None and "" becomes "***", every str is masked by
/// masked_credentials, and the same is done inside Mappings (dict and its subclasses, UserDict,
/// MappingProxyType and other Mappings; the type kept where it can be copied, a dict otherwise), lists,
/// tuples, dataclass instances (copied) and functools.partial arguments; anything else is shown as it is. The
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
