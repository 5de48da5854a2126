/*
 * Shared helpers for the JSON codec bindings: a process-wide table of interned names, a
 * global-name lookup that fails with NameError the way Python does, and a binder that maps
 * vectorcall positional and keyword arguments onto a Signature, raising the same TypeError texts
 * Python would. backend_loads combines these: it binds `s`, reads the back-end module from the
 * module's globals on every call, and calls that module's loads. guarded keeps C++ exceptions from
 * crossing into the interpreter. register_backend builds the names during import, then tries the
 * orjson back-end and switches to the standard-library one only when that raises ImportError.
 */
#include "codec_support.hpp"

namespace corvane::fastcodec {

namespace {

// Returns a new reference to an interned str, turning a failure into a C++ exception so
// build_names needs no per-call error checks.
PyObject* intern(const char* text) {
    PyObject* s = PyUnicode_InternFromString(text);
    if (s == nullptr) {
        throw py::error_already_set();
    }
    return s;
}

// PyTuple_SET_ITEM steals a reference, hence the INCREF first, so the strings stay owned by Names
// as well. For example, tuple_of({n.option}) yields ("option",), ready to be passed as vectorcall
// kwnames.
PyObject* tuple_of(std::initializer_list<PyObject*> items) {
    PyObject* t = PyTuple_New(static_cast<Py_ssize_t>(items.size()));
    if (t == nullptr) {
        throw py::error_already_set();
    }
    Py_ssize_t i = 0;
    for (PyObject* item : items) {
        Py_INCREF(item);
        PyTuple_SET_ITEM(t, i++, item);
    }
    return t;
}

Names build_names() {
    Names n{};
    n.orjson = intern("orjson");
    n.numpy_opt = intern("_NUMPY_OPT");
    n.json = intern("json");
    n.numpy_encoder = intern("_NumpyEncoder");
    n.date = intern("date");
    n.datetime = intern("datetime");
    n.dumps = intern("dumps");
    n.loads = intern("loads");
    n.dunder_name = intern("__name__");
    n.opt_indent_2 = intern("OPT_INDENT_2");
    n.opt_sort_keys = intern("OPT_SORT_KEYS");
    n.default_ = intern("default");
    n.option = intern("option");
    n.cls = intern("cls");
    n.indent = intern("indent");
    n.sort_keys = intern("sort_keys");
    // The keyword tuples reuse the interned strings above, so they must be built after them.
    n.kw_option = tuple_of({n.option});
    n.kw_default_option = tuple_of({n.default_, n.option});
    n.kw_cls_indent_sort = tuple_of({n.cls, n.indent, n.sort_keys});
    return n;
}

}  // namespace

// A function-local static is initialised once, on the first call; it is heap-allocated and never
// deleted, so no destructor runs at exit.
const Names& names() {
    // Deliberately leaked: see the note on Names.
    static const Names* instance = new Names(build_names());
    return *instance;
}

PyObject* lookup_global(PyObject* globals, PyObject* name) {
    // nullptr means either a missing key (no error set) or a failed lookup (error set). Only the
    // missing key becomes a NameError, so an error raised while hashing or comparing passes
    // through unchanged.
    PyObject* value = PyDict_GetItemWithError(globals, name);  // borrowed
    if (value == nullptr && !PyErr_Occurred()) {
        PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
    }
    return value;
}

namespace {
const char* const kDumpsParams[] = {"obj", "default", "indent", "sort_keys"};
}  // namespace

// Four parameters, of which only the first (obj) is required.
const Signature kDumpsSignature{"dumps", kDumpsParams, 4, 1};

// Casting through a plain function pointer avoids a direct cast between incompatible
// function-pointer types. The METH_ flags tell the interpreter which signature to call it with.
PyMethodDef fastcall_def(const char* name, FastcallFunction fn, const char* doc) {
    return {name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn)),
            METH_FASTCALL | METH_KEYWORDS, doc};
}

PyObject* backend_loads(PyObject* module, PyObject* backend, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) {
    static const char* const kLoadsParams[] = {"s"};
    static const Signature kLoadsSignature{"loads", kLoadsParams, 1, 1};
    return guarded([&]() -> PyObject* {
        PyObject* bound[1];
        // Example: loads(s=b"[1]") arrives with nargs 0 and kwnames ("s",), and the binder moves
        // args[0] into bound[0].
        if (!bind_arguments(kLoadsSignature, args, nargs, kwnames, bound)) {
            return nullptr;
        }
        PyObject* backend_module = lookup_global(PyModule_GetDict(module), backend);
        if (backend_module == nullptr) {
            return nullptr;
        }
        // reinterpret_steal adopts the new reference from GetAttr; on failure loads_fn is empty
        // and the AttributeError is already set.
        py::object loads_fn =
            py::reinterpret_steal<py::object>(PyObject_GetAttr(backend_module, names().loads));
        if (!loads_fn) {
            return nullptr;
        }
        return PyObject_Vectorcall(loads_fn.ptr(), bound, 1, nullptr);
    });
}

bool bind_arguments(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                    PyObject** out) {
    const Py_ssize_t n_params = sig.n_parameters;
    for (Py_ssize_t i = 0; i < n_params; ++i) {
        // out needs room for sig.n_parameters entries; extra positionals are not copied here but
        // are reported below.
        out[i] = i < nargs ? args[i] : nullptr;
    }
    // Same order of checks as the interpreter uses for a Python function:
    // keywords first, then the positional count, then missing arguments.
    const Py_ssize_t n_kw = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
    // Keyword values follow the nargs positionals in args, in kwnames order, so keyword k is
    // args[nargs + k].
    for (Py_ssize_t k = 0; k < n_kw; ++k) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, k);
        Py_ssize_t slot = -1;
        for (Py_ssize_t i = 0; i < n_params; ++i) {
            if (PyUnicode_CompareWithASCIIString(key, sig.parameter_names[i]) == 0) {
                slot = i;
                break;
            }
        }
        if (slot < 0) {
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", sig.function_name,
                         key);
            return false;
        }
        // The slot is already taken by a positional or an earlier keyword. For example, dumps(x,
        // obj=y) fails with "got multiple values for argument 'obj'".
        if (out[slot] != nullptr) {
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", sig.function_name,
                         sig.parameter_names[slot]);
            return false;
        }
        out[slot] = args[nargs + k];
    }
    // For dumps with 5 positionals, n_required (1) differs from n_params (4), so the message is
    // "takes from 1 to 4 positional arguments but 5 were given".
    if (nargs > n_params) {
        if (sig.n_required == n_params) {
            PyErr_Format(PyExc_TypeError, "%s() takes %zd positional argument%s but %zd were given",
                         sig.function_name, n_params, n_params == 1 ? "" : "s", nargs);
        } else {
            PyErr_Format(PyExc_TypeError,
                         "%s() takes from %zd to %zd positional arguments but %zd were given",
                         sig.function_name, sig.n_required, n_params, nargs);
        }
        return false;
    }
    // Only the leading required slots are checked; a null in a later slot means the caller applies
    // that parameter's default.
    for (Py_ssize_t i = 0; i < sig.n_required; ++i) {
        if (out[i] == nullptr) {
            // Every signature here has exactly one required parameter.
            PyErr_Format(PyExc_TypeError, "%s() missing 1 required positional argument: '%s'",
                         sig.function_name, sig.parameter_names[i]);
            return false;
        }
    }
    return true;
}

py::object make_module_function(PyMethodDef* def, py::module_ module) {
    py::object module_name = module.attr("__name__");
    // The module is both the self passed to the function and, through its __name__, the name it
    // reports. def is kept by pointer, so it has to outlive the function object.
    PyObject* fn = PyCMethod_New(def, module.ptr(), module_name.ptr(), nullptr);
    if (fn == nullptr) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::object>(fn);
}

void register_backend(py::module_ m) {
    m.doc() =
        "Fast JSON serialisation through orjson, a compiled JSON library, with a\n"
        "standard-library fallback.\n\n"
        "When orjson cannot be imported, the standard json module is used with a\n"
        "custom encoder that covers the same numpy types (integer, floating and\n"
        "boolean scalars, arrays) and datetime/date values.";
    (void)names();  // intern the call-time names while importing, not on a first call
    try {
        register_orjson_backend(m);
    } catch (py::error_already_set& e) {
        // Any error other than ImportError propagates and fails the import.
        if (!e.matches(PyExc_ImportError)) {
            throw;
        }
        register_stdlib_backend(m);
    }
}

}  // namespace corvane::fastcodec
