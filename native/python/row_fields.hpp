// The per-row fields of a tracked object and the small Python helpers the
// row machinery is written with: which arrays a flavour keeps, the
// thread-local scopes that tell our own operations from the caller's, and
// node ids kept as runs. rowmap.hpp builds the row mappings on these.
#pragma once

#include "array_pool.hpp"
#include "common.hpp"

#include "corvane/row_index.hpp"

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

namespace corvane::rowmap {

namespace py = pybind11;

/// The per-row arrays of one flavour: on a Series `series[k]` is an attribute
/// holding one array; on a DataFrame `frame[k]` a dict from column label to
/// such an array. Kind 'u' arrays are uint32 fingerprints, kind 'i' int64 node
/// ids.
struct Fields {
    std::vector<std::pair<const char*, char>> series;
    std::vector<std::pair<const char*, char>> frame;
};

/// While positive on this thread, `__finalize__` only copies metadata: the
/// caller is one of our own operations, which sets the arrays itself.
inline int& quiet_depth() {
    thread_local int depth = 0;
    return depth;
}
/// Raises a thread's depth counter for the lifetime of the object.
struct DepthScope {
    int& depth;
    explicit DepthScope(int& d) : depth(d) { ++depth; }
    ~DepthScope() { --depth; }
    DepthScope(const DepthScope&) = delete;
    DepthScope& operator=(const DepthScope&) = delete;
};

struct Quiet : DepthScope {
    Quiet() : DepthScope(quiet_depth()) {}
};

/// While positive on this thread, one of our tracked operations is running
/// pandas' own implementation of itself. pandas builds that on the public
/// operators and methods of the objects it works on, which are ours (the
/// mask `isna() | (s >= lower)` inside `clip`, `~cond` inside `mask`, a
/// bound's `fillna`): those calls are pandas' internals, not the caller's
/// operations, so a tracked operator reached on this thread computes exactly
/// as pandas' own and logs no node, buffers no row value and combines no
/// fingerprint. Only the outer operation gives the result its provenance.
/// Per thread: the threaded Dask scheduler runs tracked operations on
/// several threads at once, and one thread's operation must not silence
/// another's.
inline int& internal_depth() {
    thread_local int depth = 0;
    return depth;
}

/// Marks the lifetime of the object as pandas' own code inside one of ours.
struct Internal : DepthScope {
    Internal() : DepthScope(internal_depth()) {}
};

/// Whether a tracked operator reached now is pandas' internal step.
inline bool inside_operation() { return internal_depth() > 0; }

/// Marks the lifetime of the object as the caller's own code again (a
/// callable the caller handed to one of our operations, which pandas calls
/// with the tracked receiver): its operations are the caller's and log.
struct CallerCode {
    int saved;
    CallerCode() : saved(internal_depth()) { internal_depth() = 0; }
    ~CallerCode() { internal_depth() = saved; }
    CallerCode(const CallerCode&) = delete;
    CallerCode& operator=(const CallerCode&) = delete;
};

inline py::module_ np() { return py::module_::import("numpy"); }
inline py::module_ pd() { return py::module_::import("pandas"); }

inline bool truthy(py::handle o) {
    int r = PyObject_IsTrue(o.ptr());
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

inline bool isinstance_of(py::handle obj, py::handle cls) {
    int r = PyObject_IsInstance(obj.ptr(), cls.ptr());
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

/// getattr(o, name, None) that never raises.
inline py::object attr_or_none(py::handle o, const char* name) {
    PyObject* v = PyObject_GetAttrString(o.ptr(), name);
    if (v == nullptr) {
        PyErr_Clear();
        return py::none();
    }
    return py::reinterpret_steal<py::object>(v);
}

/// An attribute found the ordinary way, without the class's __getattr__
/// fallback: pandas' GroupBy answers a missing name by looking it up in its
/// `obj`, and while it is being built (no `obj` yet) that recursion runs to
/// the interpreter's limit.
inline py::object own_attr_or_none(py::handle o, const char* name) {
    py::str key(name);
    PyObject* v = PyObject_GenericGetAttr(o.ptr(), key.ptr());
    if (v == nullptr) {
        PyErr_Clear();
        return py::none();
    }
    return py::reinterpret_steal<py::object>(v);
}

/// Stores a metadata attribute without NDFrame.__setattr__ (pandas keeps
/// _metadata names as plain attributes).
inline void set_plain(py::handle o, const char* name, py::handle value) {
    if (PyObject_GenericSetAttr(o.ptr(), py::str(name).ptr(), value.ptr()) < 0) {
        throw py::error_already_set();
    }
}

inline py::ssize_t length(py::handle o) {
    py::ssize_t n = PyObject_Length(o.ptr());
    if (n < 0) throw py::error_already_set();
    return n;
}

inline const char* dtype_name(char kind) { return kind == 'u' ? "uint32" : "int64"; }

/// `arr` as a contiguous array of the kind's dtype (no copy when it already is).
inline py::array contiguous(py::handle arr, char kind) {
    py::object out = np().attr("ascontiguousarray")(arr, py::arg("dtype") = dtype_name(kind));
    return py::reinterpret_steal<py::array>(out.release());
}

inline py::array full(py::ssize_t n, char kind, long long value) {
    py::object out = np().attr("full")(n, value, py::arg("dtype") = dtype_name(kind));
    return py::reinterpret_steal<py::array>(out.release());
}

// ---- node ids kept as runs --------------------------------------------------------------
// A DAG operation's n new nodes are consecutive, so its result's node ids are
// first + row; the rows of a filtered or merged frame are one positions array
// for all of its columns. Kept as such a run instead of an int64 per row, a
// frame of k derived columns holds one array (or none) instead of k. Runs live
// in the instance dict under the array's name; the class's property hands
// Python the materialised array, so only our own row paths ever see a run.

/// Row i's node id: first + i, or first + rows[i] (-1 where rows[i] < 0), or
/// first on every row for a constant run (a wrapped column's source node).
/// Immutable once made: one run may sit on several objects. Once Python has
/// read it, its array is kept here and every holder hands out that one array
/// (holders share their ids, as they would share an array); from then on the
/// array is what counts, since a caller may write into it.
struct NodeRun {
    std::int64_t first = 0;
    py::ssize_t n = 0;
    py::object rows;           ///< null, or a read-only C-contiguous int64 array of n positions
    mutable py::object array;  ///< the materialised ids, once handed to Python
    bool constant = false;

    const std::int64_t* positions() const {
        return rows ? static_cast<const std::int64_t*>(py::reinterpret_borrow<py::array>(rows).data())
                    : nullptr;
    }
};

/// The registered run type: set by the module that makes runs, null elsewhere.
inline PyTypeObject*& node_run_type() {
    static PyTypeObject* type = nullptr;
    return type;
}

inline const NodeRun* stored_run(py::handle h) {
    PyTypeObject* t = node_run_type();
    if (t == nullptr || h.ptr() == nullptr || Py_TYPE(h.ptr()) != t) return nullptr;
    return &h.cast<const NodeRun&>();
}

/// The run `h` is, while it still stands for its ids (never handed to Python).
inline const NodeRun* as_node_run(py::handle h) {
    const NodeRun* r = stored_run(h);
    return r != nullptr && !r->array ? r : nullptr;
}

inline py::object make_run(std::int64_t first, py::ssize_t n, py::object rows = py::object()) {
    return py::cast(NodeRun{first, n, std::move(rows), py::object(), false});
}

inline py::object make_constant_run(std::int64_t id, py::ssize_t n) {
    return py::cast(NodeRun{id, n, py::object(), py::object(), true});
}

/// The same ids as `r`, as a run of its own (its own array once read).
inline py::object copy_run(const NodeRun& r) {
    return py::cast(NodeRun{r.first, r.n, r.rows, py::object(), r.constant});
}

/// Writes the run's n ids into out.
inline void run_ids(const NodeRun& r, std::int64_t* __restrict out) {
    rows::run_ids(r.first, r.constant, r.constant ? nullptr : r.positions(),
                  static_cast<std::size_t>(std::max<py::ssize_t>(r.n, 0)), out);
}

inline py::array_t<std::int64_t> materialize(const NodeRun& r) {
    py::array_t<std::int64_t> out = pyb::pooled_array<std::int64_t>(static_cast<std::size_t>(r.n));
    run_ids(r, out.mutable_data());
    return out;
}

/// The run's array for Python: made once, then the same for every holder.
inline py::object run_array(const NodeRun& r) {
    if (!r.array) r.array = materialize(r);
    return r.array;
}

/// `h` as an id array: itself, a handed-out run's array, or a run's ids
/// materialised for the caller alone (not kept).
inline py::object id_array(py::handle h) {
    if (const NodeRun* r = stored_run(h)) return r->array ? r->array : py::object(materialize(*r));
    return py::reinterpret_borrow<py::object>(h);
}

/// What a stored per-row field stands for: a run handed to Python is its array.
inline py::object resolved(py::handle h) {
    const NodeRun* r = stored_run(h);
    if (r != nullptr && r->array) return r->array;
    return py::reinterpret_borrow<py::object>(h);
}

/// While positive on this thread, the node-id properties hand out what is
/// stored (runs included): pandas copying metadata from one object to the
/// next must not materialise the source's runs.
inline int& raw_fields_depth() {
    thread_local int depth = 0;
    return depth;
}

struct RawFields : DepthScope {
    RawFields() : DepthScope(raw_fields_depth()) {}
};

/// A per-row field as stored on the instance (a run stays a run), or the
/// attribute the ordinary way when the instance dict has no such entry.
inline py::object field_or_none(py::handle o, const char* name) {
    PyObject** dp = _PyObject_GetDictPtr(o.ptr());
    if (dp != nullptr && *dp != nullptr) {
        PyObject* v = PyDict_GetItemString(*dp, name);
        if (v != nullptr) return resolved(v);
    }
    return attr_or_none(o, name);
}

}  // namespace corvane::rowmap
