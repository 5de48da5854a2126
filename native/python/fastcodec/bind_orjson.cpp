// The orjson back-end: dumps/loads call orjson's own functions through the
// vectorcall protocol and build the result str straight from the bytes
// buffer, so a call costs orjson's work plus a handful of dictionary reads.
#include "codec_support.hpp"

namespace corvane::fastcodec {

namespace {

/// Truthiness of an optional argument; an omitted one counts as false.
int truthy(PyObject* value) { return value == nullptr ? 0 : PyObject_IsTrue(value); }

/// opts | orjson.<flag>, read from the orjson module on this call.
py::object or_flag(py::object opts, PyObject* orjson_module, PyObject* flag_name) {
    // Attribute lookup gives a new reference or null with the error set, so the steal and the null
    // check must stay together.
    py::object flag = py::reinterpret_steal<py::object>(PyObject_GetAttr(orjson_module, flag_name));
    if (!flag) {
        throw py::error_already_set();
    }
    // The in-place or may hand back a new object instead of changing `opts`; the result is
    // adopted, so the module's `_NUMPY_OPT` binding is never touched through `opts`.
    PyObject* combined = PyNumber_InPlaceOr(opts.ptr(), flag.ptr());
    if (combined == nullptr) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::object>(combined);
}

// The four bound slots are the object, `default`, the indent switch and the sort switch; the two
// switches only add orjson flags to the numpy option.
PyObject* orjson_dumps(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        PyObject* bound[4];
        // On false, `bind_arguments` has already set the argument error, so returning null is
        // enough.
        if (!bind_arguments(kDumpsSignature, args, nargs, kwnames, bound)) {
            return nullptr;
        }
        PyObject* obj = bound[0];
        // An omitted `default` behaves like an explicit None and picks the call without a
        // `default` keyword.
        PyObject* default_fn = bound[1] == nullptr ? Py_None : bound[1];
        const Names& n = names();
        PyObject* globals = PyModule_GetDict(module);  // borrowed

        // Module attributes are read on every call so that rebinding them
        // (a test double, a user's patch) takes effect immediately.
        PyObject* numpy_opt = lookup_global(globals, n.numpy_opt);
        if (numpy_opt == nullptr) {
            return nullptr;
        }
        py::object opts = py::reinterpret_borrow<py::object>(numpy_opt);
        // `truthy` yields -1 when the value's truth test raises, and that error is passed on.
        const int indent_on = truthy(bound[2]);
        if (indent_on < 0) {
            return nullptr;
        }
        // The orjson module is fetched at most once per call, by whichever step needs it first.
        PyObject* orjson_module = nullptr;
        if (indent_on) {
            if ((orjson_module = lookup_global(globals, n.orjson)) == nullptr) {
                return nullptr;
            }
            opts = or_flag(std::move(opts), orjson_module, n.opt_indent_2);
        }
        const int sort_on = truthy(bound[3]);
        if (sort_on < 0) {
            return nullptr;
        }
        if (sort_on) {
            if (orjson_module == nullptr && (orjson_module = lookup_global(globals, n.orjson)) == nullptr) {
                return nullptr;
            }
            opts = or_flag(std::move(opts), orjson_module, n.opt_sort_keys);
        }
        // Still null here only when neither switch was on; `dumps` itself is needed in every case.
        if (orjson_module == nullptr && (orjson_module = lookup_global(globals, n.orjson)) == nullptr) {
            return nullptr;
        }
        py::object dumps_fn = py::reinterpret_steal<py::object>(PyObject_GetAttr(orjson_module, n.dumps));
        if (!dumps_fn) {
            return nullptr;
        }

        py::object encoded;
        if (default_fn != Py_None) {
            // With one positional argument, the trailing values are keyword values matched in
            // order to the names tuple, so this array's order must match that tuple.
            PyObject* call_args[] = {obj, default_fn, opts.ptr()};
            encoded = py::reinterpret_steal<py::object>(
                PyObject_Vectorcall(dumps_fn.ptr(), call_args, 1, n.kw_default_option));
        } else {
            PyObject* call_args[] = {obj, opts.ptr()};
            encoded = py::reinterpret_steal<py::object>(
                PyObject_Vectorcall(dumps_fn.ptr(), call_args, 1, n.kw_option));
        }
        if (!encoded) {
            return nullptr;
        }
        // An exact bytes result is decoded in place as strict UTF-8, so malformed bytes raise
        // instead of being replaced.
        if (PyBytes_CheckExact(encoded.ptr())) {
            return PyUnicode_DecodeUTF8(PyBytes_AS_STRING(encoded.ptr()), PyBytes_GET_SIZE(encoded.ptr()),
                                        "strict");
        }
        // Whatever stands in for orjson.dumps is asked to decode itself.
        return PyObject_CallMethod(encoded.ptr(), "decode", "s", "utf-8");
    });
}

// The shared loader is given the orjson name, as the standard-library back-end gives it the json
// name.
PyObject* orjson_loads(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return backend_loads(module, names().orjson, args, nargs, kwnames);
}

// Kept at namespace scope because a built-in function made from a method definition keeps pointing
// at it.
PyMethodDef kDumpsDef =
    fastcall_def("dumps", orjson_dumps,
                 CORVANE_DUMPS_TEXT_SIGNATURE
                 "Serialize to JSON string. Uses orjson for speed.\n\n"
                 "Handles numpy scalars, numpy arrays, datetime and date objects natively\n"
                 "and returns a Python str (not bytes).");

PyMethodDef kLoadsDef =
    fastcall_def("loads", orjson_loads,
                 CORVANE_LOADS_TEXT_SIGNATURE "Deserialize from JSON string. Uses orjson for speed.");

}  // namespace

void register_orjson_backend(py::module_ m) {
    // When orjson cannot be imported, the import error is raised and this back-end is not
    // registered.
    PyObject* orjson_module = PyImport_ImportModule("orjson");
    if (orjson_module == nullptr) {
        throw py::error_already_set();
    }
    py::object orjson = py::reinterpret_steal<py::object>(orjson_module);
    m.attr("orjson") = orjson;
    // `dumps` reads this binding and `orjson` again on every call, so reassigning either later
    // changes the next call.
    m.attr("_NUMPY_OPT") = orjson.attr("OPT_SERIALIZE_NUMPY");
    m.attr("dumps") = make_module_function(&kDumpsDef, m);
    m.attr("loads") = make_module_function(&kLoadsDef, m);
    m.attr("BACKEND") = py::str("orjson");
}

}  // namespace corvane::fastcodec
