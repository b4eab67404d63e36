// korvane.data.service_client: the synchronous REST client of the dataset service, its dataset record and
// the client factory.
//
// Invariants:
// - Importing never fails for a missing `requests` or numpy: the flags REQUESTS_AVAILABLE and
//   NUMPY_AVAILABLE (and the modules `requests`, `np`) are set at load and read from the module when a client
//   is built; `np` and MAX_DOWNLOAD_BYTES are read at each download.
// - A client owns one session, an instance of `_ServiceSession` (a requests.Session that drops "X-API-Key"
//   wherever requests drops "Authorization" on a redirect). The session carries at most one credential
//   header, set at construction and never changed: "Authorization: Bearer <token>", else "X-API-Key".
// - Every request goes through `_request`, looked up on the instance; it reads `base_url`, `session`,
//   `timeout` and `verify_ssl` from the instance at each call, logs the four transport error classes of
//   requests and re-raises the same exception object. `timeout` also bounds the whole request, connection,
//   headers and body (pyglue::request_deadline); a request cut short by it fails with requests' ReadTimeout,
//   caused by the library's error from the shut-down connection.
// - Every logged URL and error text passes through pyglue::masked_credentials (no userinfo, no secret query
//   parameter); the key and the token are never logged or shown. A transport error is raised as it is unless
//   it shows a credential, then as its masked copy (pyglue::raise_masked); the error of a connection the
//   deadline shut down becomes the cause of the ReadTimeout raised instead, masked likewise.
// - Dataset identifiers enter a path as one percent-encoded segment.
// - Downloads never unpickle: archives are opened with allow_pickle=False, and the body and every array
//   member (by the size its .npy header declares) are checked against MAX_DOWNLOAD_BYTES before reading.
//   On a requests session a download's body is refused by its declared Content-Length before any of it is
//   read, and read in chunks that stop at the limit (a response hook installed for that one request).
#include "korvane/data/archive_guard.hpp"
#include "korvane/data/imports.hpp"

#include "pyglue/library_front.hpp"
#include "pyglue/numbers.hpp"
#include "pyglue/pyglue.hpp"
#include "pyglue/request_deadline.hpp"

#include <cctype>
#include <optional>
#include <string>
#include <string_view>

namespace nb = nanobind;
using namespace pyglue::literals;

namespace {

namespace imports = korvane::data::imports;

pyglue::logger logger("korvane.data.service_client");
pyglue::module_ref this_module;

const char* const default_base_url = "http://localhost:8000";
constexpr long long default_download_limit = korvane::data::max_archive_member_bytes;  // 8 GiB

const pyglue::name api_key_header{"X-API-Key"}, authorization_header{"Authorization"};

// ------------------------------------------------------------------ arguments and text

/// A str argument (subclasses such as numpy.str_ included), or the argument TypeError.
nb::object text_arg(nb::handle value, const char* name) {
    if (!PyUnicode_Check(value.ptr())) pyglue::raise_arg_type(name, "str", value);
    return nb::borrow(value);
}

nb::object optional_text_arg(nb::handle value, const char* name) {
    return value.is_none() ? nb::none() : text_arg(value, name);
}

nb::object optional_dict_arg(nb::handle value, const char* name) {
    if (!value.is_none() && !PyDict_Check(value.ptr())) pyglue::raise_arg_type(name, "dict", value);
    return nb::borrow(value);
}

/// The UTF-8 text of a str (or str subclass) object.
std::string utf8(nb::handle text) { return std::string(pyglue::utf8(text)); }

bool non_empty(nb::handle value) { return !value.is_none() && pyglue::to_bool(value); }

/// str(value) made fit for a log line.
std::string loggable(nb::handle value) { return pyglue::masked_text(value); }

// ------------------------------------------------------------------ availability

void define_optional_libraries(nb::module_& m) {
    pyglue::guarded_import(m, "requests", "REQUESTS_AVAILABLE");
    pyglue::guarded_import(m, "numpy", "NUMPY_AVAILABLE", "np");
    m.attr("MAX_DOWNLOAD_BYTES"_n) = nb::int_(default_download_limit);
}

const char* const requests_hint =
    "requests library is required for BackendAPIClient. Install it with: pip install requests";
const char* const numpy_hint = "numpy library is required for BackendAPIClient. Install it with: pip install numpy";

// ------------------------------------------------------------------ BackendDatasetInfo

pyglue::record_type dataset_info;

std::string dataset_info_repr(nb::handle self) {
    return "BackendDatasetInfo(id='" + pyglue::str(self.attr("id"_n)) + "', name='" + pyglue::str(self.attr("name"_n)) +
           "', source='" + pyglue::str(self.attr("source"_n)) +
           "', samples=" + pyglue::str(self.attr("num_samples"_n)) +
           ", classes=" + pyglue::str(self.attr("num_classes"_n)) + ")";
}

void define_dataset_info(nb::module_& m) {
    nb::object none = nb::none();
    dataset_info = pyglue::record_builder(m, "BackendDatasetInfo")
                       .doc("A dataset as the dataset service describes it")
                       .fields({{"id", "str"},
                                {"name", "str"},
                                {"source", "str"},
                                {"description", "Optional[str]", none},
                                {"num_samples", "Optional[int]", none},
                                {"num_classes", "Optional[int]", none},
                                {"splits", "Optional[List[str]]", none},
                                {"metadata", "Optional[Dict[str, Any]]", none}})
                       .def("__repr__", {"self"}, dataset_info_repr)
                       .finish();
}

/// obj[key] when the dataset object holds the key, else a null object.
nb::object optional_key(nb::handle obj, const pyglue::name& key) {
    if (PyDict_Check(obj.ptr())) return pyglue::find_item(obj, key);
    return pyglue::contains(obj, key) ? nb::object(obj[key.handle()]) : nb::object();
}

nb::object or_default(nb::object value, nb::object fallback) { return value.is_valid() ? value : fallback; }

/// The record of one dataset object of the service's JSON; `source` replaces the object's own when given.
nb::object dataset_record(nb::handle obj, nb::handle source = nb::handle()) {
    nb::object id = obj["id"_n];
    nb::object name = obj["name"_n];
    nb::object src =
        source.is_valid() ? nb::borrow(source) : or_default(optional_key(obj, "source"_n), nb::str("unknown"));
    nb::object description = or_default(optional_key(obj, "description"_n), nb::none());
    nb::object num_samples = or_default(optional_key(obj, "num_samples"_n), nb::none());
    nb::object num_classes = or_default(optional_key(obj, "num_classes"_n), nb::none());
    nb::object splits = or_default(optional_key(obj, "splits"_n), nb::list());
    nb::object metadata = or_default(optional_key(obj, "metadata"_n), nb::dict());
    return dataset_info.make({{"id", id},
                              {"name", name},
                              {"source", src},
                              {"description", description},
                              {"num_samples", num_samples},
                              {"num_classes", num_classes},
                              {"splits", splits},
                              {"metadata", metadata}});
}

// ------------------------------------------------------------------ _ServiceSession

pyglue::kept<> session_class, base_rebuild_auth;
pyglue::kept<> http_error, connection_error, timeout_error, read_timeout_error, request_exception;

void rebuild_auth(nb::handle self, nb::handle prepared, nb::handle response) {
    nb::object headers = prepared.attr("headers"_n);
    if (pyglue::contains(headers, api_key_header)) {
        nb::object original = response.attr("request"_n).attr("url"_n);
        if (pyglue::to_bool(self.attr("should_strip_auth"_n)(original, prepared.attr("url"_n))))
            nb::del(headers[api_key_header.handle()]);
    }
    base_rebuild_auth(self, prepared, response);
}

void define_session(nb::module_& m) {
    if (!pyglue::to_bool(m.attr("REQUESTS_AVAILABLE"_n))) return;
    nb::object requests = m.attr("requests"_n);
    nb::object session = requests.attr("Session"_n);
    nb::object exceptions = requests.attr("exceptions"_n);
    base_rebuild_auth = session.attr("rebuild_auth"_n);
    http_error = exceptions.attr("HTTPError"_n);
    connection_error = exceptions.attr("ConnectionError"_n);
    timeout_error = exceptions.attr("Timeout"_n);
    read_timeout_error = exceptions.attr("ReadTimeout"_n);
    request_exception = exceptions.attr("RequestException"_n);
    session_class = pyglue::class_builder(m, "_ServiceSession")
                        .doc(
                            "The client's requests.Session: on a redirect to another host or port it drops the\n"
                            "X-API-Key header as well as Authorization, so no credential follows a redirect.")
                        .def("rebuild_auth", {"self", "prepared_request", "response"}, rebuild_auth,
                             "Drop the credential headers before a redirect leaves the original host.")
                        .finish({session});
}

// ------------------------------------------------------------------ BackendAPIClient: construction

struct endpoint_parts {
    std::string scheme, host;  // both lower case; empty when the URL has no "scheme://"
};

endpoint_parts parts_of(std::string_view url) {
    endpoint_parts out;
    const size_t sep = url.find("://");
    if (sep == std::string_view::npos) return out;
    for (char c : url.substr(0, sep)) out.scheme.push_back(char(std::tolower(static_cast<unsigned char>(c))));
    std::string_view authority = url.substr(sep + 3);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
    std::string_view host = authority;
    if (!host.empty() && host.front() == '[')
        host = host.substr(1, host.find(']') - 1);
    else
        host = host.substr(0, host.find(':'));
    for (char c : host) out.host.push_back(char(std::tolower(static_cast<unsigned char>(c))));
    return out;
}

bool is_loopback(const std::string& host) {
    if (host == "localhost") return true;
    try {
        return pyglue::to_bool(imports::ipaddress_ip_address(host).attr("is_loopback"_n));
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_ValueError)) throw;
        return false;
    }
}

/// One warning for credentials sent in clear to another machine, one for an unverified TLS peer.
void warn_about_transport(const std::string& url, bool has_credentials, bool verify) {
    const endpoint_parts parts = parts_of(url);
    if (has_credentials && parts.scheme == "http" && !is_loopback(parts.host))
        logger.warning("credentials will be sent unencrypted to " + pyglue::masked_credentials(url));
    if (!verify && parts.scheme == "https")
        logger.warning("TLS certificate verification is disabled for " + pyglue::masked_credentials(url));
}

void client_init(nb::handle self, nb::handle base_url_arg, nb::handle api_key_arg, nb::handle jwt_token_arg,
                 nb::handle timeout_arg, nb::handle verify_ssl_arg) {
    nb::object base_url = text_arg(base_url_arg, "base_url");
    nb::object api_key = optional_text_arg(api_key_arg, "api_key");
    nb::object jwt_token = optional_text_arg(jwt_token_arg, "jwt_token");
    nb::int_ timeout = pyglue::to_int_object(timeout_arg, "timeout");
    const bool verify = pyglue::to_bool(verify_ssl_arg);
    // A time-out of 0 would make every request fail inside urllib3, outside the logged error classes.
    if (pyglue::less(timeout, nb::int_(1)))
        pyglue::raise(PyExc_ValueError, "timeout must be at least 1 second after truncation to whole seconds, got " +
                                            pyglue::repr(timeout_arg));

    pyglue::require(this_module.attr("REQUESTS_AVAILABLE"_n), requests_hint);
    pyglue::require(this_module.attr("NUMPY_AVAILABLE"_n), numpy_hint);
    if (!session_class.is_set()) pyglue::raise(PyExc_ImportError, requests_hint);

    nb::object stripped = base_url.attr("rstrip"_n)("/");
    self.attr("base_url"_n) = stripped;
    self.attr("api_key"_n) = api_key;
    self.attr("jwt_token"_n) = jwt_token;
    self.attr("timeout"_n) = timeout;
    self.attr("verify_ssl"_n) = nb::bool_(verify);

    nb::object session = session_class();
    self.attr("session"_n) = session;
    nb::object headers = session.attr("headers"_n);
    if (non_empty(jwt_token))
        headers[authorization_header.handle()] =
            pyglue::checked(PyUnicode_Concat(nb::str("Bearer ").ptr(), jwt_token.ptr()));
    else if (non_empty(api_key))
        headers[api_key_header.handle()] = api_key;

    const std::string url = utf8(stripped);
    logger.info("Initialized BackendAPIClient for " + pyglue::masked_credentials(url));
    warn_about_transport(url, non_empty(jwt_token) || non_empty(api_key), verify);
}

// ------------------------------------------------------------------ BackendAPIClient: transport

/// The name CPython gives a callable in its call errors: "requests.sessions.Session.request()".
std::string callable_text(nb::handle fn) {
    nb::object qualname = pyglue::find_attr(fn, nb::str("__qualname__"));
    if (!qualname.is_valid() || !PyUnicode_Check(qualname.ptr())) return pyglue::str(fn);
    nb::object module = pyglue::find_attr(fn, nb::str("__module__"));
    if (module.is_valid() && PyUnicode_Check(module.ptr()) && utf8(module) != "builtins")
        return utf8(module) + "." + utf8(qualname) + "()";
    return utf8(qualname) + "()";
}

void log_transport_error(const nb::python_error& e, nb::handle method, nb::handle url) {
    if (!request_exception.is_set() || !logger.enabled(pyglue::logger::ERROR)) return;  // masks nothing unlogged
    const std::string where = " for " + pyglue::str(method) + " " + loggable(url) + ": ";
    nb::handle error = e.value();
    if (e.matches(http_error)) {
        nb::object response = pyglue::find_attr(error, "response"_n);
        nb::object status = response.is_valid() && !response.is_none() ? nb::object(response.attr("status_code"_n))
                                                                       : nb::object(nb::none());
        logger.error("HTTP error " + pyglue::str(status) + where + loggable(error));
    } else if (e.matches(connection_error)) {
        logger.error("Connection error" + where + loggable(error));
    } else if (e.matches(timeout_error)) {
        logger.error("Timeout error" + where + loggable(error));
    } else if (e.matches(request_exception)) {
        logger.error("Request error" + where + loggable(error));
    }
}

/// requests' ReadTimeout for a request that the deadline of `timeout` seconds cut short, caused by `e`, the
/// error of the shut-down connection. Call only inside the `catch` block of `e`.
[[noreturn]] void raise_deadline_timeout(nb::python_error& e, nb::handle timeout) {
    nb::object error = read_timeout_error(
        nb::str(("Request did not complete within the client's timeout of " + pyglue::str(timeout) + " s").c_str()));
    pyglue::raise_from(error, pyglue::masked_error(e.value()));
}

nb::object client_request(nb::handle self, nb::handle method, nb::handle endpoint, nb::handle params, nb::handle json,
                          nb::dict extra) {
    text_arg(method, "method");
    text_arg(endpoint, "endpoint");
    optional_dict_arg(params, "params");
    optional_dict_arg(json, "json");

    nb::object url = pyglue::add(nb::object(self.attr("base_url"_n)), endpoint);
    nb::object request = self.attr("session"_n).attr("request"_n);
    nb::dict call;
    call["method"] = method;
    call["url"] = url;
    call["params"] = params;
    call["json"] = json;
    call["timeout"] = self.attr("timeout"_n);
    call["verify"] = self.attr("verify_ssl"_n);
    for (auto [key, value] : extra) {
        if (call.contains(key))
            pyglue::raise(PyExc_TypeError, callable_text(request) + " got multiple values for keyword argument '" +
                                               pyglue::str(key) + "'");
        call[key] = value;
    }
    // A time-out that is not a number (a reassigned attribute) is left to requests to accept or refuse.
    nb::object timeout = call["timeout"];
    std::optional<pyglue::request_deadline> deadline;
    if (PyLong_Check(timeout.ptr()) || PyFloat_Check(timeout.ptr()))
        deadline.emplace(pyglue::to_float(timeout), pyglue::deadline_from::start);
    try {
        nb::object response = pyglue::apply(request, nb::tuple(), call);
        response.attr("raise_for_status"_n)();
        return response;
    } catch (nb::python_error& e) {
        if (deadline && deadline->expired() && request_exception.is_set() && e.matches(request_exception) &&
            !e.matches(timeout_error)) {
            try {
                raise_deadline_timeout(e, timeout);
            } catch (nb::python_error& cut) {
                log_transport_error(cut, method, url);
                throw;
            }
        }
        log_transport_error(e, method, url);
        pyglue::raise_masked(e);
    }
}

/// self._request(method, path[, params=...][, json=...]), through the instance so a patched transport is
/// used; a query or body is passed only when the operation has one.
nb::object send(nb::handle self, const char* method, nb::handle path, nb::handle params = nb::handle(),
                nb::handle json = nb::handle()) {
    nb::object request = self.attr("_request"_n);
    if (params.is_valid()) return request(method, path, nb::arg("params") = params);
    if (json.is_valid()) return request(method, path, nb::arg("json") = json);
    return request(method, path);
}

nb::object parsed_json(nb::handle response) { return response.attr("json"_n)(); }

// ------------------------------------------------------------------ BackendAPIClient: operations

/// "/datasets/<id><suffix>" with the identifier percent-encoded as one path segment.
nb::object dataset_path(nb::handle dataset_id, const char* suffix = "") {
    return nb::str(
        ("/datasets/" + utf8(imports::urllib_parse_quote(dataset_id, nb::arg("safe") = "")) + suffix).c_str());
}

nb::list list_datasets(nb::handle self, nb::handle source_arg, nb::handle limit_arg, nb::handle offset_arg) {
    nb::object source = optional_text_arg(source_arg, "source");
    nb::object limit = limit_arg.is_none() ? nb::object(nb::none()) : pyglue::to_int_object(limit_arg, "limit");
    nb::int_ offset = pyglue::to_int_object(offset_arg, "offset");

    nb::dict query;
    query["offset"] = offset;
    if (non_empty(source)) query["source"] = source;
    if (non_empty(limit)) query["limit"] = limit;
    nb::object body = parsed_json(send(self, "GET", nb::str("/datasets"), query));
    nb::list records;
    for (nb::handle item : body) records.append(dataset_record(item));
    logger.info("Listed " + std::to_string(nb::len(records)) + " datasets from backend");
    return records;
}

nb::object get_dataset(nb::handle self, nb::handle dataset_id) {
    text_arg(dataset_id, "dataset_id");
    nb::object record = dataset_record(parsed_json(send(self, "GET", dataset_path(dataset_id))));
    logger.info("Retrieved dataset: " + pyglue::str(record));
    return record;
}

/// The download limit now (a module attribute, so it may be lowered).
nb::object download_limit() {
    return pyglue::byte_limit(this_module.attr("MAX_DOWNLOAD_BYTES"_n), "MAX_DOWNLOAD_BYTES");
}

[[noreturn]] void refuse_body(const std::string& size, nb::handle dataset_id, nb::handle limit) {
    pyglue::raise(PyExc_ValueError, "Downloaded body of " + size + " bytes for dataset " + pyglue::str(dataset_id) +
                                        " is above the limit of " + pyglue::str(limit) + " bytes");
}

constexpr Py_ssize_t body_chunk_bytes = 1 << 16;

/// The response hook of one download: a body whose declared Content-Length is above `limit` is refused before
/// any of it is read; any other is read in chunks, refused as soon as it passes the limit, and kept as the
/// response's content (the session then finds it read).
void bound_body(nb::handle response, nb::handle limit, nb::handle dataset_id) {
    nb::object declared = response.attr("headers"_n).attr("get"_n)("Content-Length");
    if (PyUnicode_Check(declared.ptr())) {
        const std::string digits = utf8(declared);
        if (!digits.empty() && digits.find_first_not_of("0123456789") == std::string::npos) {
            nb::object size = pyglue::checked(PyLong_FromString(digits.c_str(), nullptr, 10));
            if (pyglue::greater(size, limit)) {
                response.attr("close"_n)();
                refuse_body(digits, dataset_id, limit);
            }
        }
    }
    nb::list chunks;
    nb::object read = nb::int_(0);
    try {
        for (nb::handle chunk : response.attr("iter_content"_n)(body_chunk_bytes)) {
            read = read + nb::int_(nb::len(chunk));
            if (pyglue::greater(read, limit)) refuse_body("at least " + pyglue::str(read), dataset_id, limit);
            chunks.append(chunk);
        }
    } catch (...) {
        nb::error_scope pending;
        try {
            response.attr("close"_n)();
        } catch (nb::python_error&) {
        }
        throw;
    }
    response.attr("_content"_n) = nb::bytes("").attr("join"_n)(chunks);  // what Response.content reads first
}

/// `session.hooks["response"]` when the session is a requests session (a hook list), else a null object.
nb::object response_hooks(nb::handle session) {
    nb::object hooks = pyglue::find_attr(session, nb::str("hooks"));
    if (!hooks.is_valid() || !PyDict_Check(hooks.ptr())) return nb::object();
    nb::object list = pyglue::find_item(hooks, nb::str("response"));
    return list.is_valid() && PyList_Check(list.ptr()) ? list : nb::object();
}

/// The response of `self._request(...)` for a download, its body bounded by `limit` on a requests session.
nb::object bounded_download(nb::handle self, nb::handle path, nb::handle query, nb::handle limit,
                            nb::handle dataset_id) {
    nb::object hooks = response_hooks(self.attr("session"_n));
    if (!hooks.is_valid()) return send(self, "GET", path, query);
    nb::object hook = pyglue::function("bound_body", {"response", "**kwargs"},
                                       [limit = nb::borrow(limit), id = nb::borrow(dataset_id)](
                                           nb::handle response, nb::dict) { bound_body(response, limit, id); });
    hooks.attr("append"_n)(hook);
    const auto remove = [&] {
        for (size_t i = 0; i < nb::len(hooks); ++i)
            if (nb::object(hooks[i]).is(hook)) {
                nb::del(hooks[i]);
                return;
            }
    };
    nb::object response;
    try {
        response = send(self, "GET", path, query);
    } catch (...) {
        nb::error_scope pending;
        try {
            remove();
        } catch (nb::python_error&) {
        }
        throw;
    }
    remove();
    return response;
}

/// (archive["x"], archive["y"]) once both members (stored as "key" or "key.npy") have passed the shared
/// header check, each alone and both together within `limit`.
nb::tuple read_members(nb::handle archive, nb::handle limit) {
    pyglue::byte_budget budget(limit, "MAX_DOWNLOAD_BYTES", "The downloaded archive");
    for (const char* key : {"x", "y"})
        korvane::data::measure_archive_member(archive, key, budget, "the downloaded archive");
    return nb::make_tuple(archive["x"], archive["y"]);
}

nb::tuple numpy_download(nb::handle content, nb::handle dataset_id, nb::handle limit) {
    char* data = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(content.ptr(), &data, &size) < 0) throw nb::python_error();
    const std::string_view head(data, size_t(size));
    if (!head.starts_with("PK\x03\x04") && !head.starts_with("PK\x05\x06"))
        pyglue::raise(PyExc_ValueError,
                      "Downloaded data for dataset " + pyglue::str(dataset_id) + " is not an .npz archive");
    nb::object archive =
        this_module.attr("np"_n).attr("load"_n)(imports::io_bytes_io(content), nb::arg("allow_pickle") = false);
    nb::tuple xy;
    try {
        xy = read_members(archive, limit);
    } catch (...) {
        archive.attr("close"_n)();
        throw;
    }
    archive.attr("close"_n)();
    return xy;
}

nb::tuple download_dataset_data(nb::handle self, nb::handle dataset_id, nb::handle split, nb::handle format) {
    text_arg(dataset_id, "dataset_id");
    text_arg(split, "split");
    text_arg(format, "format");
    const std::string fmt = utf8(format);
    if (fmt != "numpy" && fmt != "json" && fmt != "csv")
        pyglue::raise(PyExc_ValueError, "Unsupported format: " + fmt + ". Use 'numpy', 'json', or 'csv'");

    nb::dict query;
    query["split"] = split;
    query["format"] = format;
    nb::object limit = download_limit();
    nb::object response = bounded_download(self, dataset_path(dataset_id, "/download"), query, limit, dataset_id);
    if (fmt == "csv") pyglue::raise(PyExc_NotImplementedError, "CSV format support not yet implemented");

    // Checked again for a transport that is not a requests session.
    nb::object content = response.attr("content"_n);
    nb::int_ body_size(nb::len(content));
    if (pyglue::greater(body_size, limit)) refuse_body(pyglue::str(body_size), dataset_id, limit);
    if (fmt == "json") {
        nb::object body = parsed_json(response);
        nb::object array = this_module.attr("np"_n).attr("array"_n);
        nb::object x = array(body["x"_n]);
        nb::object y = array(body["y"_n]);
        return nb::make_tuple(x, y);
    }
    nb::tuple arrays = numpy_download(content, dataset_id, limit);
    logger.info("Downloaded " + pyglue::str(split) + " split for dataset " + pyglue::str(dataset_id) + ": " +
                std::to_string(nb::len(nb::object(arrays[0]))) + " samples");
    return arrays;
}

nb::object import_huggingface_dataset(nb::handle self, nb::handle dataset_name, nb::handle dataset_config_arg,
                                      nb::handle split_mapping_arg) {
    text_arg(dataset_name, "dataset_name");
    nb::object dataset_config = optional_text_arg(dataset_config_arg, "dataset_config");
    nb::object split_mapping = optional_dict_arg(split_mapping_arg, "split_mapping");

    nb::dict payload;
    payload["dataset_name"] = dataset_name;
    if (non_empty(dataset_config)) payload["dataset_config"] = dataset_config;
    if (non_empty(split_mapping)) payload["split_mapping"] = split_mapping;
    nb::object body = parsed_json(send(self, "POST", nb::str("/datasets/huggingface/import"), nb::handle(), payload));
    nb::object record = dataset_record(body, nb::str("huggingface"));
    logger.info("Imported HuggingFace dataset: " + pyglue::str(record));
    return record;
}

bool delete_dataset(nb::handle self, nb::handle dataset_id) {
    text_arg(dataset_id, "dataset_id");
    send(self, "DELETE", dataset_path(dataset_id));
    logger.info("Deleted dataset " + pyglue::str(dataset_id));
    return true;
}

nb::object get_dataset_statistics(nb::handle self, nb::handle dataset_id) {
    text_arg(dataset_id, "dataset_id");
    nb::object stats = parsed_json(send(self, "GET", dataset_path(dataset_id, "/statistics")));
    logger.info("Retrieved statistics for dataset " + pyglue::str(dataset_id));
    if (!stats.is_none() && !PyDict_Check(stats.ptr()))
        pyglue::raise(PyExc_TypeError, "Dataset statistics must be a dict or None, got " + pyglue::type_name(stats));
    return stats;
}

nb::object create_augmentation_pipeline(nb::handle self, nb::handle dataset_id, nb::handle transformations) {
    text_arg(dataset_id, "dataset_id");
    if (!PyList_Check(transformations.ptr())) pyglue::raise_arg_type("transformations", "list", transformations);

    nb::dict payload;
    payload["dataset_id"] = dataset_id;
    payload["transformations"] = transformations;
    nb::object body =
        parsed_json(send(self, "POST", nb::str("/datasets/augmentation/pipeline"), nb::handle(), payload));
    nb::object pipeline_id = body["pipeline_id"_n];
    logger.info("Created augmentation pipeline " + pyglue::str(pipeline_id) + " for dataset " +
                pyglue::str(dataset_id));
    if (!pipeline_id.is_none() && !PyUnicode_Check(pipeline_id.ptr()))
        pyglue::raise(PyExc_TypeError, "Pipeline id must be a str or None, got " + pyglue::type_name(pipeline_id));
    return pipeline_id;
}

// ------------------------------------------------------------------ BackendAPIClient: health and lifecycle

bool health_check(nb::handle self) {
    try {
        nb::object response = send(self, "GET", nb::str("/health"));
        return response.attr("status_code"_n).equal(nb::int_(200));
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
        logger.error("Health check failed: " + loggable(e.value()));
        return false;
    }
}

void client_close(nb::handle self) {
    self.attr("session"_n).attr("close"_n)();
    logger.info("Closed BackendAPIClient session");
}

std::string client_repr(nb::handle self) {
    const bool authenticated = pyglue::to_bool(self.attr("api_key"_n)) || pyglue::to_bool(self.attr("jwt_token"_n));
    return "BackendAPIClient(base_url='" + loggable(self.attr("base_url"_n)) + "', " +
           (authenticated ? "authenticated" : "unauthenticated") + ")";
}

void define_client(nb::module_& m) {
    nb::object none = nb::none();
    pyglue::class_builder(m, "BackendAPIClient")
        .doc(
            "Synchronous REST client of the dataset service\n\n"
            "One requests session per client, closed by close() or by leaving a with-statement. A bearer token\n"
            "(jwt_token) is sent as \"Authorization: Bearer ...\", else an API key as \"X-API-Key\"; neither\n"
            "follows a redirect to another host. Every request carries the time-out in whole seconds (at least 1)\n"
            "and verifies the server's certificate unless verify_ssl is false.")
        .def("__init__",
             {"self",
              {"base_url", nb::str(default_base_url)},
              {"api_key", none},
              {"jwt_token", none},
              {"timeout", nb::int_(30)},
              {"verify_ssl", nb::bool_(true)}},
             client_init)
        .def("_request", {"self", "method", "endpoint", {"params", none}, {"json", none}, "**kwargs"}, client_request,
             "Send one request to base_url + endpoint and return the response of a successful status.\n\n"
             "Error statuses, connection failures and time-outs are logged and re-raised unchanged.")
        .def("list_datasets", {"self", {"source", none}, {"limit", none}, {"offset", nb::int_(0)}}, list_datasets,
             "One page of the service's datasets, as BackendDatasetInfo records.")
        .def("get_dataset", {"self", "dataset_id"}, get_dataset, "The record of one dataset.")
        .def("download_dataset_data", {"self", "dataset_id", {"split", nb::str("train")}, {"format", nb::str("numpy")}},
             download_dataset_data,
             "Download one split as (x, y) numpy arrays; format \"numpy\" (an .npz archive, never unpickled) or\n"
             "\"json\". \"csv\" is sent but not yet supported.")
        .def("import_huggingface_dataset", {"self", "dataset_name", {"dataset_config", none}, {"split_mapping", none}},
             import_huggingface_dataset, "Have the service import a HuggingFace Hub dataset; returns its record.")
        .def("delete_dataset", {"self", "dataset_id"}, delete_dataset,
             "Delete a dataset; True, or the request's error.")
        .def("get_dataset_statistics", {"self", "dataset_id"}, get_dataset_statistics,
             "The statistics the service reports for a dataset (a dict, or None).")
        .def("create_augmentation_pipeline", {"self", "dataset_id", "transformations"}, create_augmentation_pipeline,
             "Create an augmentation pipeline of the given steps for a dataset; returns its id.")
        .def("health_check", {"self"}, health_check, "True when the service answers its health endpoint with 200.")
        .def("close", {"self"}, client_close, "Close the session.")
        .def("__enter__", {"self"}, [](nb::handle self) { return nb::borrow(self); })
        .def("__exit__", {"self", "exc_type", "exc_val", "exc_tb"},
             [](nb::handle self, nb::handle, nb::handle, nb::handle) { self.attr("close"_n)(); })
        .def("__repr__", {"self"}, client_repr)
        .finish();
}

// ------------------------------------------------------------------ create_service_client

nb::object create_service_client(nb::handle base_url, nb::handle api_key, nb::handle jwt_token) {
    text_arg(base_url, "base_url");
    optional_text_arg(api_key, "api_key");
    optional_text_arg(jwt_token, "jwt_token");
    return this_module.attr("BackendAPIClient"_n)(nb::arg("base_url") = base_url, nb::arg("api_key") = api_key,
                                                  nb::arg("jwt_token") = jwt_token);
}

void define_create_service_client(nb::module_& m) {
    nb::object none = nb::none();
    pyglue::def(m, "create_service_client",
                {{"base_url", nb::str(default_base_url)}, {"api_key", none}, {"jwt_token", none}},
                create_service_client, "A BackendAPIClient with the default time-out (30 s) and certificate checks.");
}

}  // namespace

NB_MODULE(service_client, m) {
    m.doc() = "Synchronous REST client of the dataset service.";
    this_module.bind(m);
    define_optional_libraries(m);
    m.attr("logger"_n) = logger.object();
    define_dataset_info(m);
    define_session(m);
    define_client(m);
    define_create_service_client(m);
}
