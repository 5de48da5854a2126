// Shared binding helpers. Every binding translation unit includes this header
// first, so argument checks, error texts and class-building helpers behave the
// same in every extension module.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <cstring>
#include <pybind11/stl.h>
#include "operator_table.hpp"

#include "corvane/entities.hpp"
#include "corvane/worker.hpp"

#include <exception>
#include <functional>
#include <string>
#include <utility>

namespace corvane::rowmap {
/// How one tracked flavour carries its per-row state (rowops.hpp); each
/// module header names its own.
struct Flavour;
}  // namespace corvane::rowmap

namespace corvane::pyb {

namespace py = pybind11;

/// The TypeError text for an argument of the wrong type, as the rest of the
/// Python ecosystem formats it (names truncated to 200 characters).
inline constexpr const char* kArgTypeFormat =
    "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)";

/// The TypeError text for a collaborator result of the wrong type.
inline constexpr const char* kExpectedFormat = "Expected %.200s, got %.200s";

/// Attaches a note to the exception currently set in the interpreter.
/// Failing to add the note must never hide the original error.
inline void add_note_to_current_error(const char* note) {
    // Runs with no exception set (the raised one is held aside); a failure
    // here is cleared so that the held exception is what gets restored.
    auto add_note = [note](PyObject* value) {
        if (value == nullptr) return;
        PyObject* res = PyObject_CallMethod(value, "add_note", "s", note);
        if (res == nullptr) {
            PyErr_Clear();
        } else {
            Py_DECREF(res);
        }
    };
#if PY_VERSION_HEX >= 0x030C0000
    PyObject* value = PyErr_GetRaisedException();
    add_note(value);
    PyErr_SetRaisedException(value);
#else
    PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    add_note(value);
    PyErr_Restore(type, value, tb);
#endif
}

/// Raises the argument TypeError for `obj` (which is not of type `expected`).
/// A subclass of the expected built-in type gets a note explaining that
/// subclasses are refused on purpose: the message alone would look absurd
/// ("expected dict, got OrderedDict").
[[noreturn]] inline void raise_arg_type(const char* argname, PyTypeObject* expected, PyObject* obj) {
    PyErr_Format(PyExc_TypeError, kArgTypeFormat, argname, expected->tp_name, Py_TYPE(obj)->tp_name);
    if (PyObject_TypeCheck(obj, expected)) {
        add_note_to_current_error(
            "Only the exact built-in type is accepted here; instances of its "
            "subclasses are rejected. Convert the value first, for example with "
            "list(...), dict(...), set(...) or str(...).");
    }
    throw py::error_already_set();
}

/// Exact-type check for arguments declared as str, list, dict or set.
inline void require_exact(py::handle obj, PyTypeObject* expected, const char* argname) {
    if (Py_TYPE(obj.ptr()) != expected) {
        raise_arg_type(argname, expected, obj.ptr());
    }
}

/// Exact-type check that also lets None through (Optional[...] arguments).
inline void require_exact_or_none(py::handle obj, PyTypeObject* expected, const char* argname) {
    if (!obj.is_none()) {
        require_exact(obj, expected, argname);
    }
}

inline void require_str(py::handle obj, const char* argname) { require_exact(obj, &PyUnicode_Type, argname); }
inline void require_list(py::handle obj, const char* argname) { require_exact(obj, &PyList_Type, argname); }
inline void require_dict(py::handle obj, const char* argname) { require_exact(obj, &PyDict_Type, argname); }
inline void require_set(py::handle obj, const char* argname) { require_exact(obj, &PySet_Type, argname); }

/// Converts an argument declared as `int`: any number is accepted and passed
/// through int(), as the host would.
inline py::int_ to_int(py::handle obj) {
    PyObject* r = PyNumber_Long(obj.ptr());
    if (r == nullptr) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::int_>(r);
}

/// An argument declared as `int` that must be a number (text is not parsed):
/// int() of it, or the argument TypeError.
inline py::int_ number_to_int(py::handle obj, const char* argname) {
    if (!PyNumber_Check(obj.ptr())) {
        PyErr_Format(PyExc_TypeError, kArgTypeFormat, argname, "int", Py_TYPE(obj.ptr())->tp_name);
        throw py::error_already_set();
    }
    return to_int(obj);
}

/// Raises "Expected int, got X" unless a collaborator handed back an int.
inline py::int_ expect_int_result(py::handle obj) {
    if (!PyLong_Check(obj.ptr())) {
        PyErr_Format(PyExc_TypeError, kExpectedFormat, "int", Py_TYPE(obj.ptr())->tp_name);
        throw py::error_already_set();
    }
    return py::reinterpret_borrow<py::int_>(obj);
}

/// A module's namespace, read at call time. Module-level collaborators are
/// looked up by name on every call so that rebinding a module attribute (a
/// test double, a user's patch) takes effect on the next call.
class ModuleNamespace {
public:
    ModuleNamespace() = default;
    explicit ModuleNamespace(py::module_ module) : dict_(module.attr("__dict__")) {}

    /// The current binding of `name`; NameError when it was deleted.
    py::object get(const char* name) const {
        PyObject* value = PyDict_GetItemString(dict_.ptr(), name);  // borrowed
        if (value == nullptr) {
            PyErr_Format(PyExc_NameError, "name '%.200s' is not defined", name);
            throw py::error_already_set();
        }
        return py::reinterpret_borrow<py::object>(value);
    }

    /// True when `name` is still bound to exactly `original` (used to pick the
    /// native fast path only while nobody has rebound the collaborator).
    bool is_unchanged(const char* name, py::handle original) const {
        PyObject* value = PyDict_GetItemString(dict_.ptr(), name);
        return value != nullptr && value == original.ptr();
    }

    py::dict dict() const { return dict_; }

private:
    py::dict dict_;
};

/// Builds a Python class with type(name, bases, ns), so it can derive from
/// pandas classes or plain object and carry an instance __dict__.
inline py::object make_class(const char* name, py::tuple bases, py::module_ module, const char* doc) {
    py::dict ns;
    ns["__module__"] = module.attr("__name__");
    ns["__qualname__"] = name;
    if (doc != nullptr) {
        ns["__doc__"] = doc;
    }
    py::object type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type));
    return type(name, bases, ns);
}

/// Places a C++ function on a type()-built class as an ordinary method.
/// pybind11's is_method wraps it as an instance method, so it binds `self`.
/// Special names such as __init__ are stored under the class attribute only:
/// a cpp_function named __init__ is mistaken for a pybind11 constructor.
template <typename Func, typename... Extra>
void add_method(py::object cls, const char* attr_name, Func&& f, const Extra&... extra) {
    std::string internal_name = attr_name;
    if (internal_name == "__init__" || internal_name == "__setstate__") {
        internal_name = "_native" + internal_name;
    }
    py::cpp_function fn(std::forward<Func>(f), py::name(internal_name.c_str()), py::is_method(cls),
                        py::sibling(py::getattr(cls, attr_name, py::none())), extra...);
    py::setattr(cls, attr_name, fn);
}

/// Places a C++ function on a class as a staticmethod.
template <typename Func, typename... Extra>
void add_static_method(py::object cls, const char* attr_name, Func&& f, const Extra&... extra) {
    py::cpp_function fn(std::forward<Func>(f), py::name(attr_name), py::scope(cls), extra...);
    py::setattr(cls, attr_name, py::staticmethod(fn));
}

/// Places a read-only property whose getter is a C++ function taking self.
template <typename Func>
void add_readonly_property(py::object cls, const char* attr_name, Func&& getter, const char* doc = nullptr) {
    py::cpp_function fget(std::forward<Func>(getter), py::name(attr_name));
    py::object property = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyProperty_Type));
    py::setattr(cls, attr_name,
                property(fget, py::none(), py::none(), doc ? py::str(doc) : py::object(py::none())));
}

/// The frame argument of a wrap function: a pandas DataFrame (subclasses
/// included), otherwise the argument TypeError.
inline void require_dataframe(py::handle df, const char* argname) {
    py::object cls = py::module_::import("pandas").attr("DataFrame");
    int r = PyObject_IsInstance(df.ptr(), cls.ptr());
    if (r < 0) throw py::error_already_set();
    if (r == 0) {
        PyErr_Format(PyExc_TypeError, kArgTypeFormat, argname, "DataFrame", Py_TYPE(df.ptr())->tp_name);
        throw py::error_already_set();
    }
}

/// What `protected=` of a wrap function says: True or False (or None) for the
/// whole table, or a list, tuple or set of column labels of `df`, each of
/// which must be a column (a misspelt name would otherwise protect nothing,
/// silently). Anything else, a single string in particular, is a TypeError.
/// Returns true when `protected_` names columns.
inline bool check_protected(py::handle df, py::handle protected_) {
    PyObject* p = protected_.ptr();
    if (p == Py_None || PyBool_Check(p)) return false;
    py::object np_bool = py::module_::import("numpy").attr("bool_");
    if (PyObject_IsInstance(p, np_bool.ptr()) == 1) return false;
    if (!(PyList_Check(p) || PyTuple_Check(p) || PySet_Check(p))) {
        PyErr_Format(PyExc_TypeError, kArgTypeFormat, "protected", "list", Py_TYPE(p)->tp_name);
        throw py::error_already_set();
    }
    py::object columns = df.attr("columns");
    py::set names;
    for (py::handle c : columns) names.add(py::str(c));
    for (py::handle name : protected_) {
        int found = PySequence_Contains(columns.ptr(), name.ptr());
        if (found < 0) {
            PyErr_Clear();
            found = 0;
        }
        if (found == 0 && !names.contains(py::str(name))) {
            py::str text = py::repr(name);
            PyErr_Format(PyExc_ValueError, "protected names %.200s, which is not a column of the frame",
                         PyUnicode_AsUTF8(text.ptr()));
            throw py::error_already_set();
        }
    }
    return true;
}

/// The pandas operator a numpy function stands for when our operators hand
/// it over (`np.add` is `__add__`), looked up in the module's current `np`;
/// null for any other callable.
inline const char* pandas_dunder_of_ufunc(py::handle np, py::handle op) {
    for (const BinaryOperator& o : kBinaryOperators) {
        PyObject* f = PyObject_GetAttrString(np.ptr(), o.ufunc);
        if (f == nullptr) {
            PyErr_Clear();
            continue;
        }
        const bool same = f == op.ptr();
        Py_DECREF(f);
        if (same) return o.dunder;
    }
    return nullptr;
}

/// pandas computes arithmetic and comparisons with numpy's floating-point
/// warnings off: an overflow to inf or a 0/0 is a value in the result, not an
/// event. The numpy calls that stand in for pandas' run the same way, or a
/// tracked `s * 10` would warn (and raise under `-W error`) where pandas does
/// not. Scoped like `np.errstate`, so other threads keep their own settings.
class QuietFloatingPoint {
public:
    QuietFloatingPoint() {
        static PyObject* errstate = py::object(py::module_::import("numpy").attr("errstate")).release().ptr();
        context_ = py::reinterpret_borrow<py::object>(errstate)(py::arg("all") = "ignore");
        context_.attr("__enter__")();
    }
    QuietFloatingPoint(const QuietFloatingPoint&) = delete;
    QuietFloatingPoint& operator=(const QuietFloatingPoint&) = delete;
    ~QuietFloatingPoint() {
        // May run while an error is on its way out: keep it as it stands.
        PyObject *type = nullptr, *value = nullptr, *trace = nullptr;
        PyErr_Fetch(&type, &value, &trace);
        PyObject* done = PyObject_CallMethod(context_.ptr(), "__exit__", "OOO", Py_None, Py_None, Py_None);
        Py_XDECREF(done);
        PyErr_Clear();
        PyErr_Restore(type, value, trace);
    }

private:
    py::object context_;
};

/// Whether `self OP other` may be computed by numpy directly, with the same
/// values, dtype and index pandas would give: both sides int64 or float64
/// numpy data on the same rows (or a plain int/float scalar), and an operator
/// pandas hands straight to numpy for those dtypes. True division is one:
/// pandas fills in zero divisors only for floor division and modulo, and its
/// x/0 and 0/0 are numpy's inf and NaN.
inline bool numpy_equivalent(py::handle self, py::handle other, const char* dunder) {
    static const char* const kOps[] = {"__add__",  "__sub__",  "__mul__",  "__truediv__",
                                       "__radd__", "__rsub__", "__rmul__", "__rtruediv__",
                                       "__gt__",   "__lt__",   "__ge__",   "__le__"};
    bool op_ok = false;
    for (const char* o : kOps) op_ok = op_ok || std::strcmp(o, dunder) == 0;
    if (!op_ok) return false;
    auto plain_numbers = [](py::handle values) {
        if (!py::isinstance<py::array>(values)) return false;
        auto arr = py::reinterpret_borrow<py::array>(values);
        const char k = arr.dtype().kind();
        return arr.ndim() == 1 && arr.itemsize() == 8 && (k == 'i' || k == 'f');
    };
    if (!plain_numbers(self.attr("values"))) return false;
    PyObject* o = other.ptr();
    if (PyFloat_CheckExact(o) || (PyLong_CheckExact(o))) return true;
    static PyObject* series = py::object(py::module_::import("pandas").attr("Series")).release().ptr();
    if (PyObject_IsInstance(o, series) != 1) {
        PyErr_Clear();
        return false;
    }
    py::object si = self.attr("index"), oi = other.attr("index");
    if (!si.is(oi)) {
        if (PyObject_Length(self.ptr()) != PyObject_Length(o)) return false;
        int eq = PyObject_IsTrue(si.attr("equals")(oi).ptr());
        if (eq != 1) {
            PyErr_Clear();
            return false;
        }
    }
    return plain_numbers(other.attr("values"));
}

/// The name pandas gives the result of `self OP other`.
inline py::object op_result_name(py::handle self, py::handle other) {
    static PyObject* fn =
        py::object(py::module_::import("pandas.core.ops").attr("get_op_result_name")).release().ptr();
    return py::reinterpret_borrow<py::object>(fn)(self, other);
}

/// Sets a Series' name as pandas' own setter does (`_name`), for a name
/// pandas itself computed (hashable by construction).
inline void set_series_name(py::handle series, py::handle name) {
    if (PyObject_GenericSetAttr(series.ptr(), py::str("_name").ptr(), name.ptr()) < 0)
        throw py::error_already_set();
}

/// Releases the GIL for the lifetime of the object; use around loops that
/// touch no Python object.
using ReleaseGil = py::gil_scoped_release;

/// The core's Worker, joined without the GIL (the thread's work may need
/// nothing of Python, but the caller holds the lock while it waits), on
/// every way out: the destructor joins too, releasing the lock only when
/// this thread holds it.
class GilWorker {
public:
    template <typename Fn>
    void start(Fn&& fn) {
        core_.start(std::forward<Fn>(fn));
    }
    void join() { core_.join(release_while); }
    std::exception_ptr error() const noexcept { return core_.error(); }
    void rethrow() const { core_.rethrow(); }
    GilWorker() = default;
    GilWorker(const GilWorker&) = delete;
    GilWorker& operator=(const GilWorker&) = delete;
    ~GilWorker() {
        if (!core_.running()) return;
        if (PyGILState_Check()) {
            core_.join(release_while);
        } else {
            core_.join();
        }
    }

private:
    static void release_while(const std::function<void()>& wait) {
        py::gil_scoped_release release;
        wait();
    }
    corvane::Worker core_;
};

using rows::range_label;

/// The labels of a pandas RangeIndex without making its array: asking a
/// RangeIndex for its values caches an int64 array of every label on the
/// index itself, which the caller's frame would then carry for good.
/// False for any other index (or a range whose labels leave int64).
inline bool range_labels(py::handle index, std::int64_t* start, std::int64_t* step) {
    py::object range_cls = py::module_::import("pandas").attr("RangeIndex");
    int r = PyObject_IsInstance(index.ptr(), range_cls.ptr());
    if (r < 0) throw py::error_already_set();
    if (r == 0) return false;
    // Every label lies between start and stop: both within int64, so is each.
    long long bounds[3] = {0, 0, 0};
    const char* names[3] = {"start", "step", "stop"};
    for (int k = 0; k < 3; ++k) {
        py::object v = index.attr(names[k]);
        int overflow = 0;
        bounds[k] = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
        if (overflow != 0 || (bounds[k] == -1 && PyErr_Occurred())) {
            PyErr_Clear();
            return false;
        }
    }
    const long long a = bounds[0], b = bounds[1];
    *start = a;
    *step = b;
    return true;
}

}  // namespace corvane::pyb
