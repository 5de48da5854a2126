// Source-row identity: which rows of which wrapped table every row of a
// tracked object comes from. One value per object (not per column), kept in
// the instance dict under `_row_ids` and moved by the same row mappings as the
// per-row arrays. The value itself and every operation on it (gather, stack,
// merge, group, the journal of row changes) live in corvane.rows, in numpy:
// these are whole-array steps, one call per pandas operation, never per row.
#pragma once

#include <pybind11/gil_safe_call_once.h>

#include "common.hpp"

#include <cstdint>
#include <string>
#include <utility>

namespace corvane::rowmap::identity {

namespace py = pybind11;

inline constexpr const char* kAttr = "_row_ids";

/// The identity stored on `o` (borrowed), or null when it carries none.
inline PyObject* stored(py::handle o) {
    PyObject** dp = _PyObject_GetDictPtr(o.ptr());
    if (dp == nullptr || *dp == nullptr) return nullptr;
    PyObject* v = PyDict_GetItemString(*dp, kAttr);
    return v == Py_None ? nullptr : v;
}

inline void put(py::handle dst, py::handle value) {
    if (PyObject_GenericSetAttr(dst.ptr(), py::str(kAttr).ptr(), value.ptr()) < 0)
        throw py::error_already_set();
}

/// Drops a stale identity from `dst` (an object reused in place).
inline void clear(py::handle dst) {
    if (stored(dst) != nullptr) put(dst, py::none());
}

/// corvane.rows, imported once (kept for the life of the process). Not a
/// guarded function-local static: the first import runs Python code, which
/// hands the GIL to other threads; one of them reaching this line would wait
/// for the C++ initialisation guard while holding the GIL, and the import
/// could never take the GIL back (threads wrapping frames at once deadlocked).
inline py::object& module() {
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<py::object> mod;
    return mod.call_once_and_store_result([] { return py::module_::import("corvane.rows"); }).get_stored();
}

/// The name of our own operation now moving rows on this thread (the pandas
/// method we wrap in native code, which leaves no Python frame to read).
inline const char*& operation_hint() {
    thread_local const char* name = nullptr;
    return name;
}

struct OperationScope {
    const char* saved;
    explicit OperationScope(const char* name) : saved(operation_hint()) { operation_hint() = name; }
    ~OperationScope() { operation_hint() = saved; }
    OperationScope(const OperationScope&) = delete;
    OperationScope& operator=(const OperationScope&) = delete;
};

/// An operation hint built for this call (a sort's key), kept alive while it runs.
struct OwnedOperationScope {
    std::string text;
    OperationScope scope;
    explicit OwnedOperationScope(std::string t) : text(std::move(t)), scope(text.c_str()) {}
};

inline py::object hint() {
    const char* h = operation_hint();
    return h == nullptr ? py::object(py::none()) : py::object(py::str(h));
}

/// `dst` takes `src`'s rows one to one (a column taken out, a frame made of a
/// series on the same rows).
inline void share(py::handle dst, py::handle src) {
    PyObject* ids = stored(src);
    if (ids == nullptr) {
        clear(dst);
        return;
    }
    put(dst, ids);
}

inline bool has_tracker(py::handle o) {
    PyObject** dp = _PyObject_GetDictPtr(o.ptr());
    if (dp == nullptr || *dp == nullptr) return false;
    PyObject* v = PyDict_GetItemString(*dp, "_tracker");
    return v != nullptr && v != Py_None;
}

inline py::object index_of(py::handle o) { return py::reinterpret_borrow<py::object>(o).attr("index"); }

/// `dst`'s rows are `src`'s read through a row mapping: kind 0 the same rows
/// (`n` of them), 1 the positions `indexer` (-1: none), 2 not known. Never
/// raises: identity that cannot be followed is marked lost, never guessed.
inline void follow(py::handle dst, py::handle src, int kind, py::handle indexer, py::ssize_t n,
                   py::ssize_t src_rows) {
    PyObject* ids = stored(src);
    if (ids == nullptr) {
        clear(dst);
        return;
    }
    if (kind == 0 && n == src_rows) {
        put(dst, ids);
        return;
    }
    try {
        put(dst, module().attr("_follow")(py::handle(ids), kind, indexer, n, hint()));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        put(dst, module().attr("_lost")(py::handle(ids), "an operation whose rows could not be followed"));
    }
}

/// `dst` summarises `src`'s rows in a way pandas does not tell.
inline void lose(py::handle dst, py::handle src, const char* why) {
    PyObject* ids = stored(src);
    if (ids == nullptr) {
        clear(dst);
        return;
    }
    put(dst, module().attr("_lost")(py::handle(ids), why));
}

/// `dst` is a row-wise result of `a` and `b` (`b` a scalar, an array or
/// None): each row is computed from the row at its label in each operand.
/// One operand's identity on the very index of the result is settled here;
/// pandas' alignment by label and two different identities go to corvane.rows.
inline void operands(py::handle dst, py::handle a, py::handle b);

/// Calls corvane.rows.`fn`(dst, *args) for the shapes that need more than one
/// source (concat, merge, groups); a failure marks nothing and never reaches
/// the caller's operation.
template <typename... Args>
inline void call(const char* fn, py::handle dst, Args&&... args) {
    try {
        module().attr(fn)(dst, std::forward<Args>(args)...);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        clear(dst);
    }
}

inline void operands(py::handle dst, py::handle a, py::handle b) {
    if (dst.is(a)) return;  // in place: the rows are a's own
    PyObject* ia = stored(a);
    PyObject* ib = stored(b);
    if (ia == nullptr && ib == nullptr) {
        clear(dst);
        return;
    }
    if (ia != nullptr && (ib == ia || (ib == nullptr && !has_tracker(b)))) {
        py::object index = index_of(dst);
        if (index.is(index_of(a)) && (ib == nullptr || index.is(index_of(b)))) {
            put(dst, ia);
            return;
        }
    }
    call("_operands", dst, a, b);
}

}  // namespace corvane::rowmap::identity
