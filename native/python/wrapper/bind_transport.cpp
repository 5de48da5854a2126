// HTTP transport: one JSON request per call through the standard library's
// urllib.request, so proxies, TLS settings and custom openers configured by
// the user apply as they would for any other Python HTTP code.
//
// Redirects are never followed: the key belongs to the origin the caller
// named. The Authorization header is an unredirected one (urllib drops it on
// any redirect it builds), and the request carries a redirect record that
// makes urllib's redirect handler refuse every redirect before following it,
// so a 3xx answer surfaces as the usual RuntimeError with its status.
#include "wrapper.hpp"

#include <algorithm>

namespace corvane::wrapper {

namespace {

constexpr const char* kMask = "***";
constexpr long kDefaultMaxErrorText = 200;
// The same answer cap as HostedStorage's: one service, one bound.
constexpr long long kDefaultMaxAnswerBytes = 64LL * 1024 * 1024;
constexpr long kReadChunk = 64 * 1024;

/// A bearer key with a line break or NUL would either be refused by
/// http.client with an error that quotes the whole header (key included) or,
/// worse, split the header block. Refuse it up front without echoing it.
void check_header_safe_key(py::handle api_key) {
    Py_ssize_t len = PyUnicode_GET_LENGTH(api_key.ptr());
    const int kind = PyUnicode_KIND(api_key.ptr());
    const void* data = PyUnicode_DATA(api_key.ptr());
    for (Py_ssize_t i = 0; i < len; ++i) {
        Py_UCS4 ch = PyUnicode_READ(kind, data, i);
        if (ch == '\r' || ch == '\n' || ch == '\0') {
            throw py::value_error(
                "api_key contains a line break or NUL character and cannot be sent in an "
                "HTTP header");
        }
    }
}

/// Raises RuntimeError(message) with `cause` as both __cause__ and __context__,
/// as `raise RuntimeError(...) from cause` inside an except block would.
[[noreturn]] void raise_chained_runtime_error(const py::str& message, const py::object& cause) {
    PyObject* exc = PyObject_CallOneArg(PyExc_RuntimeError, message.ptr());
    if (exc == nullptr) {
        throw py::error_already_set();
    }
    PyException_SetCause(exc, py::object(cause).release().ptr());
    PyException_SetContext(exc, py::object(cause).release().ptr());
    PyErr_SetObject(PyExc_RuntimeError, exc);
    Py_DECREF(exc);
    throw py::error_already_set();
}

[[noreturn]] void raise_http_error(const py::object& http_error, const char* method_note, py::handle url,
                                   py::handle api_key) {
    py::object limit = lookup("_MAX_ERROR_TEXT");
    // Only what the message can quote is read (a huge error body is not
    // loaded whole): up to 4 UTF-8 bytes per kept character, plus room for a
    // key that straddles the cut, so it is still masked whole.
    py::object raw;
    if (PyLong_CheckExact(limit.ptr())) {
        const long long chars = std::max(0LL, PyLong_AsLongLong(limit.ptr()));
        if (PyErr_Occurred()) throw py::error_already_set();
        const long long key_bytes = 4 * static_cast<long long>(PyUnicode_GET_LENGTH(api_key.ptr()));
        try {
            raw = http_error.attr("read")(py::int_(4 * chars + key_bytes + 4));
        } catch (py::error_already_set&) {
            http_error.attr("close")();
            throw;
        }
        http_error.attr("close")();  // the rest of the body is not wanted
    } else {
        raw = http_error.attr("read")();
    }
    py::str text = raw.attr("decode")("utf-8", "replace");
    // Mask before cutting, so a key that straddles the cut cannot leak in part.
    text = mask_secret(text, api_key);
    py::object quoted = text[py::slice(py::none(), limit, py::none())];
    py::str message =
        py::str("HTTP {}{} from {}: {}").format(http_error.attr("code"), method_note, url, quoted);
    raise_chained_runtime_error(mask_secret(message, api_key), http_error);
}

/// A stand-in for the visited-URL record urllib keeps on a redirected
/// request: every URL counts as visited without end, so urllib's redirect
/// handler raises HTTPError(3xx) instead of following.
py::object redirects_refused() {
    static auto* cls = [] {
        py::dict ns;
        ns["__doc__"] = "Visited-URL record that refuses every redirect.";
        ns["__module__"] = "corvane.wrapper";
        ns["get"] = py::cpp_function([](py::args) { return py::int_(1 << 30); });
        py::object type = py::module_::import("builtins").attr("type");
        return new py::object(type(
            "_RedirectsRefused",
            py::make_tuple(py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyDict_Type))),
            ns));
    }();
    return (*cls)();
}

/// The answer's body, read within the request's deadline and up to the
/// answer cap. urllib's time-out bounds each socket read, not the whole
/// answer: a service trickling a byte at a time would hold the caller for as
/// long as it liked, and a huge answer would be read whole into memory.
/// Before each read the socket may wait only for what is left of the
/// deadline.
py::object read_bounded(const py::object& response, const py::object& monotonic, double deadline,
                        py::handle timeout, py::handle url) {
    py::object cap_value = lookup("_MAX_ANSWER_BYTES");
    const long long cap =
        PyLong_Check(cap_value.ptr()) ? PyLong_AsLongLong(cap_value.ptr()) : kDefaultMaxAnswerBytes;
    if (PyErr_Occurred()) throw py::error_already_set();
    py::object sock = py::none();
    try {  // the socket under urllib's reader, where this Python exposes it
        sock = response.attr("fp").attr("raw").attr("_sock");
    } catch (py::error_already_set&) {
        sock = py::none();
    }
    // read1 answers with what has arrived; an opener's own response type may only have read
    py::object read = py::hasattr(response, "read1") ? response.attr("read1") : response.attr("read");
    py::list parts;
    long long got = 0;
    while (true) {
        const double left = deadline - monotonic().cast<double>();
        if (left <= 0) {
            py::str message =
                py::str("no whole answer from {} within the {} s time-out").format(url, timeout);
            PyErr_SetObject(PyExc_TimeoutError, message.ptr());
            throw py::error_already_set();
        }
        if (!sock.is_none()) sock.attr("settimeout")(left);
        py::object chunk;
        try {
            chunk = read(py::int_(kReadChunk));
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_TimeoutError)) throw;
            py::str message =
                py::str("no whole answer from {} within the {} s time-out").format(url, timeout);
            PyErr_SetObject(PyExc_TimeoutError, message.ptr());
            throw py::error_already_set();
        }
        const Py_ssize_t n = PyBytes_Size(chunk.ptr());
        if (n < 0) throw py::error_already_set();
        if (n == 0) break;
        got += n;
        if (got > cap) {
            py::str message = py::str("the answer from {} is larger than {} bytes; not read further")
                                  .format(url, py::int_(cap));
            PyErr_SetObject(PyExc_RuntimeError, message.ptr());
            throw py::error_already_set();
        }
        parts.append(chunk);
    }
    return py::bytes("").attr("join")(parts);
}

py::object send_json(const char* method, const char* method_note, py::handle url, py::handle api_key,
                     py::handle payload, py::handle timeout) {
    py::object timeout_value = corvane::pyb::number_to_int(timeout, "timeout");
    check_header_safe_key(api_key);
    py::object monotonic = import("time").attr("monotonic");
    const double deadline = monotonic().cast<double>() + py::float_(timeout_value).cast<double>();

    py::object builtins_str =
        py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyUnicode_Type));
    py::object text = lookup("_fast_dumps")(payload, py::arg("default") = builtins_str);
    py::object body = text.attr("encode")("utf-8");

    py::dict headers;
    headers["Content-Type"] = "application/json";
    headers["Accept"] = "application/json";
    headers["User-Agent"] = "corvane-python-client/1.0";

    py::object urllib = lookup("urllib");
    py::object request_mod = urllib.attr("request");
    py::object request = request_mod.attr("Request")(url, py::arg("data") = body, py::arg("method") = method,
                                                     py::arg("headers") = headers);
    request.attr("add_unredirected_header")("Authorization",
                                            py::str("Bearer ") + py::reinterpret_borrow<py::str>(api_key));
    request.attr("redirect_dict") = redirects_refused();
    py::object response;
    try {
        // The standard opener, under the same overall deadline as HostedStorage's
        // requests: a socket time-out bounds each read, and a head trickled a
        // byte at a time would otherwise hold the caller far past `timeout`.
        response =
            import("corvane.utilities.persistence.deadline")
                .attr("open_within")(request_mod.attr("urlopen"), request, timeout_value, deadline, url);
    } catch (py::error_already_set& e) {
        py::object http_error_type = urllib.attr("error").attr("HTTPError");
        if (!e.matches(http_error_type)) {
            throw;
        }
        py::object err = e.value();
        raise_http_error(err, method_note, url, api_key);
    }

    // `with response:` so the connection is closed on every path.
    py::object entered = response.attr("__enter__")();
    py::object raw;
    try {
        raw = read_bounded(entered, monotonic, deadline, timeout_value, url);
    } catch (py::error_already_set& e) {
        exit_with_error(response, e);
        throw;
    }
    response.attr("__exit__")(py::none(), py::none(), py::none());

    py::object decoded = raw.attr("decode")("utf-8");
    py::object result = lookup("_fast_loads")(decoded);
    if (!result.is_none() && !PyDict_Check(result.ptr())) {
        PyErr_Format(PyExc_TypeError, "Expected %s, got %.200s", "dict", Py_TYPE(result.ptr())->tp_name);
        throw py::error_already_set();
    }
    return result;
}

py::object post_json(py::handle url, py::handle api_key, py::handle payload, py::handle timeout) {
    corvane::pyb::require_str(url, "url");
    corvane::pyb::require_str(api_key, "api_key");
    return send_json("POST", "", url, api_key, payload, timeout);
}

py::object patch_json(py::handle url, py::handle api_key, py::handle payload, py::handle timeout) {
    corvane::pyb::require_str(url, "url");
    corvane::pyb::require_str(api_key, "api_key");
    corvane::pyb::require_dict(payload, "payload");
    return send_json("PATCH", " (PATCH)", url, api_key, payload, timeout);
}

}  // namespace

std::string mask_secret(const std::string& text, const std::string& secret) {
    if (secret.empty()) {
        return text;
    }
    std::string out;
    size_t pos = 0;
    while (true) {
        size_t hit = text.find(secret, pos);
        if (hit == std::string::npos) {
            out.append(text, pos, std::string::npos);
            return out;
        }
        out.append(text, pos, hit - pos);
        out.append(kMask);
        pos = hit + secret.size();
    }
}

py::str mask_secret(py::str text, py::handle secret) {
    if (!PyUnicode_Check(secret.ptr()) || PyUnicode_GET_LENGTH(secret.ptr()) == 0) {
        return text;
    }
    int found = PySequence_Contains(text.ptr(), secret.ptr());
    if (found < 0) {
        throw py::error_already_set();
    }
    if (found == 0) {
        return text;
    }
    return text.attr("replace")(secret, kMask);
}

void register_transport(py::module_& m) {
    import("urllib.request");
    import("urllib.error");
    m.attr("urllib") = import("urllib");
    m.attr("_MAX_ERROR_TEXT") = py::int_(kDefaultMaxErrorText);
    m.attr("_MAX_ANSWER_BYTES") = py::int_(kDefaultMaxAnswerBytes);

    def_native(m, "_post_json", &post_json, py::arg("url"), py::arg("api_key"), py::arg("payload"),
               py::arg("timeout") = 120,
               "POSTs payload as JSON with bearer authorisation; returns the decoded answer "
               "(a dict, or None for null). An HTTP error status raises RuntimeError.");
    def_native(m, "_patch_json", &patch_json, py::arg("url"), py::arg("api_key"), py::arg("payload"),
               py::arg("timeout") = 30,
               "PATCHes a dict payload as JSON with bearer authorisation; returns the decoded "
               "answer (a dict, or None for null). An HTTP error status raises RuntimeError.");
}

}  // namespace corvane::wrapper
