// What the DAGTrackedSeries binding files share: reading a series' per-row
// arrays, building the result series with its provenance, capturing row
// values, and the fingerprint steps on the tracker's native engine.
#pragma once

#include "array_pool.hpp"
#include "common.hpp"
#include "dag_module.hpp"
#include "fingerprint_batch.hpp"
#include "rowmap.hpp"

#include "corvane/orvex32.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>
#include <utility>
#include <vector>

namespace corvane::dag_binding::series {

using U32Array = py::array_t<std::uint32_t>;
using I64Array = py::array_t<std::int64_t>;

inline bool is_vector_of(py::handle a, char kind, int itemsize) {
    if (!py::isinstance<py::array>(a)) return false;
    auto arr = py::reinterpret_borrow<py::array>(a);
    return arr.ndim() == 1 && arr.dtype().kind() == kind && arr.itemsize() == itemsize;
}

inline bool numeric_vector(py::handle a) {
    if (!py::isinstance<py::array>(a)) return false;
    auto arr = py::reinterpret_borrow<py::array>(a);
    const char k = arr.dtype().kind();
    return arr.ndim() == 1 && (k == 'b' || k == 'i' || k == 'u' || k == 'f');
}

/// Below this many rows a thread costs more than it saves.
inline constexpr std::size_t kOverlapRows = 65536;

inline bool PyArray_Check_like(py::handle a) { return py::isinstance<py::array>(a); }

inline bool is_float64(py::handle a) {
    auto arr = py::reinterpret_borrow<py::array>(a);
    return arr.dtype().kind() == 'f' && arr.itemsize() == 8;
}

/// `src` read by position into `n` slots, `fill` past its end.
template <typename T>
inline std::vector<T> padded(py::handle src, std::size_t n, T fill) {
    // In T's native form: an array of another byte order is converted.
    auto arr = py::array_t<T, py::array::forcecast>::ensure(src);
    if (!arr) throw py::error_already_set();
    auto view = arr.template unchecked<1>();
    std::vector<T> out(n, fill);
    const auto len = static_cast<std::size_t>(view.shape(0));
    for (std::size_t i = 0; i < n && i < len; ++i) out[i] = view(static_cast<py::ssize_t>(i));
    return out;
}

/// Per-row values of `src` over n rows: the array itself when it already is
/// a contiguous array of n elements, else a padded copy kept in `storage`.
template <typename T>
inline const T* rows_of(py::handle src, std::size_t n, T fill, std::vector<T>& storage, py::object& keep) {
    auto arr = py::reinterpret_borrow<py::array>(src);
    if (static_cast<std::size_t>(arr.shape(0)) == n &&
        py::isinstance<py::array_t<T, py::array::c_style>>(src)) {
        keep = py::reinterpret_borrow<py::object>(src);
        return static_cast<const T*>(arr.data());
    }
    storage = padded<T>(src, n, fill);
    return storage.data();
}

template <typename T>
inline py::array_t<T> to_array(const std::vector<T>& v) {
    py::array_t<T> out(static_cast<py::ssize_t>(v.size()));
    if (!v.empty()) std::memcpy(out.mutable_data(), v.data(), v.size() * sizeof(T));
    return out;
}

inline std::uint32_t fingerprint_result(py::handle r) {
    py::int_ v = pyb::to_int(r);
    int overflow = 0;
    long long x = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
    if ((x == -1 && PyErr_Occurred())) throw py::error_already_set();
    if (overflow != 0 || x < 0 || x > 0xFFFFFFFFLL) {
        throw py::value_error("fingerprint out of the uint32 range");
    }
    return static_cast<std::uint32_t>(x);
}

/// Builds the result series; a freshly computed array is adopted instead of
/// copied (pandas 3 copies numpy input unless told otherwise).
/// The result pandas computed for the operation under way on this thread:
/// the provenance is set on it instead of on a series built from values.
inline PyObject*& pending_result() {
    thread_local PyObject* r = nullptr;  // borrowed for the duration of the operation
    return r;
}

/// Makes `result` the pending result for the lifetime of the object.
struct PendingResult {
    PyObject* saved;
    explicit PendingResult(py::handle result) : saved(pending_result()) { pending_result() = result.ptr(); }
    ~PendingResult() { pending_result() = saved; }
    PendingResult(const PendingResult&) = delete;
    PendingResult& operator=(const PendingResult&) = delete;
};

inline py::object new_series(py::handle values, py::handle index, py::handle prov, py::handle tracker,
                             py::handle nodes) {
    if (PyObject* pending = pending_result()) {
        py::object out = py::reinterpret_borrow<py::object>(pending);
        pending_result() = nullptr;  // one result per operation
        if (py::isinstance(out, state().series_cls)) {
            rowmap::set_plain(out, "_prov", prov);
            rowmap::set_plain(out, "_tracker", tracker);
            rowmap::set_plain(out, "_node_ids", nodes);
            return out;
        }
        return state().series_cls(out, py::arg("copy") = false, py::arg("_prov") = prov,
                                  py::arg("_tracker") = tracker, py::arg("_node_ids") = nodes);
    }
    py::object cls = state().series_cls;
    bool adopt = false;
    if (py::isinstance<py::array>(values)) {
        auto arr = py::reinterpret_borrow<py::array>(values);
        adopt = arr.owndata() && arr.writeable() && arr.ndim() == 1;
    }
    if (adopt) {
        return cls(values, py::arg("index") = index, py::arg("copy") = false, py::arg("_prov") = prov,
                   py::arg("_tracker") = tracker, py::arg("_node_ids") = nodes);
    }
    return cls(values, py::arg("index") = index, py::arg("_prov") = prov, py::arg("_tracker") = tracker,
               py::arg("_node_ids") = nodes);
}

/// The first n elements of a C-contiguous float64 result, or null.
inline const double* float64_rows(py::handle result, std::size_t n) {
    if (!is_float64(result)) return nullptr;
    auto arr = py::reinterpret_borrow<py::array>(result);
    if ((arr.flags() & py::array::c_style) == 0 || static_cast<std::size_t>(arr.shape(0)) < n) return nullptr;
    return static_cast<const double*>(arr.data());
}

/// Rows whose value is captured (all but NaN of a float64 result). `known_all`
/// is a NaN scan already made elsewhere (1: none, 0: some, -1: not made).
inline CapturedRows captured_rows(py::handle result, std::size_t n, int known_all = -1) {
    CapturedRows all;
    all.count = n;
    if (!is_float64(result) || known_all == 1) return all;
    if (const double* v = float64_rows(result, n)) {
        if (known_all < 0 && nan_free(v, n)) return all;
        return CapturedRows::but_nan(n, [v](std::size_t i) { return std::isnan(v[i]); });
    }
    auto view = py::reinterpret_borrow<py::array_t<double>>(result).unchecked<1>();
    return CapturedRows::but_nan(
        n, [&view](std::size_t i) { return std::isnan(view(static_cast<py::ssize_t>(i))); });
}

inline void capture_run(py::handle tracker, DagState& st, py::handle result, py::handle prov,
                        py::handle op_name, std::size_t n, int known_all = -1) {
    if (row_values_suppressed()) return;
    capture_values(tracker, st, result, prov, op_name, py::none(), captured_rows(result, n, known_all), n);
}

/// A series' node ids as stored: a run stays a run.
inline py::object stored_ids(py::handle series) { return rowmap::field_or_none(series, "_node_ids"); }

/// A copy of a series' node ids for a result that keeps them (an operation
/// that logs no node): a run, or one node on every row, stays a run of its
/// own that is written out only if Python reads it; any other array is copied.
inline py::object copied_ids(py::handle series) {
    py::object stored = stored_ids(series);
    if (const rowmap::NodeRun* r = rowmap::as_node_run(stored)) return rowmap::copy_run(*r);
    std::int64_t one = 0;
    if (rowmap::repeated_id(stored, &one))
        return rowmap::make_constant_run(one, static_cast<py::ssize_t>(py::len(stored)));
    return series.attr("_node_ids").attr("copy")();
}

inline bool fast_arrays(py::handle series) {
    py::object ids = stored_ids(series);
    return is_vector_of(series.attr("_prov"), 'u', 4) &&
           (rowmap::as_node_run(ids) != nullptr || is_vector_of(ids, 'i', 8));
}

/// n node ids as the native paths read them: a run's ids materialised (kept
/// alive by `keep`), an array read in place, padded with -1 past its end.
inline const std::int64_t* id_rows(py::handle series, std::size_t n, std::vector<std::int64_t>& storage,
                                   py::object& keep) {
    keep = rowmap::id_array(stored_ids(series));
    return rows_of<std::int64_t>(keep, n, -1, storage, keep);
}

inline void literal_capture(py::handle tracker, py::handle result, std::size_t i, std::uint32_t fp,
                            py::handle op_name) {
    if (row_values_suppressed()) return;
    swallow_exceptions([&] {
        py::object val = result[py::int_(i)];
        if (!capture_skips(val)) {
            tracker.attr("record_row_value")(py::int_(i), py::int_(fp), op_name, val);
        }
    });
}

/// Reads element i of a per-row array as int, `fill` past its end.
inline py::object element_or(py::handle arr, std::size_t i, std::size_t len, long long fill) {
    if (i >= len) return py::int_(fill);
    return pyb::to_int(arr[py::int_(i)]);
}

using rows::column_of;
using rows::id_shape;
using rows::IdShape;
using rows::KnownIds;

/// A contiguous 1-d array of exactly n elements of T, or null.
template <typename T>
inline const T* exact_rows(py::handle a, std::size_t n) {
    if (!py::isinstance<py::array_t<T, py::array::c_style>>(a)) return nullptr;
    auto arr = py::reinterpret_borrow<py::array>(a);
    if (arr.ndim() != 1 || static_cast<std::size_t>(arr.shape(0)) != n) {
        return nullptr;
    }
    return static_cast<const T*>(arr.data());
}

/// A 1-d int64 array of n elements that repeats one element by a zero stride
/// (a wrapped column's node ids: every row's node is the source node).
inline bool broadcast_constant(py::handle a, std::size_t n, std::int64_t* value) {
    std::int64_t id = 0;
    if (!rowmap::repeated_id(a, &id) || static_cast<std::size_t>(py::len(a)) != n) return false;
    *value = id;
    return true;
}

/// The ids of a series of n rows when they need no reading: one node on
/// every row (a broadcast, or a constant run) or a run of consecutive nodes.
/// A run handed to Python (which may have written into it) is read instead.
inline KnownIds known_ids(py::handle series, std::size_t n) {
    KnownIds k;
    py::object stored = stored_ids(series);
    if (broadcast_constant(stored, n, &k.first)) {
        k.kind = KnownIds::One;
        return k;
    }
    const rowmap::NodeRun* run = rowmap::as_node_run(stored);
    if (run == nullptr || static_cast<std::size_t>(run->n) != n || n == 0) return k;
    if (run->constant) {
        k.kind = KnownIds::One;
        k.first = run->first;
    } else if (!run->rows && run->first >= 0) {
        k.kind = KnownIds::Consecutive;
        k.first = run->first;
    }
    return k;
}

/// n node ids as the overlapped path reads them: one broadcast id, a run of
/// consecutive ids (its first), or n ids in memory (a run over selected rows
/// materialised here). None: not n ids of a shape it reads.
struct IdsView {
    enum Kind { None, Constant, Consecutive, Rows } kind = None;
    std::int64_t value = 0;  ///< Constant: the id; Consecutive: the first
    const std::int64_t* rows = nullptr;
    std::vector<std::int64_t> storage;
};

inline IdsView ids_view(py::handle stored, std::size_t n) {
    IdsView v;
    if (broadcast_constant(stored, n, &v.value)) {
        v.kind = IdsView::Constant;
    } else if (const rowmap::NodeRun* r = rowmap::as_node_run(stored)) {
        if (static_cast<std::size_t>(r->n) != n) return v;
        if (r->constant) {
            v.kind = IdsView::Constant;
            v.value = r->first;
        } else if (!r->rows) {
            v.kind = IdsView::Consecutive;
            v.value = r->first;
        } else {
            v.storage.resize(n);
            rowmap::run_ids(*r, v.storage.data());
            v.rows = v.storage.data();
            v.kind = IdsView::Rows;
        }
    } else if ((v.rows = exact_rows<std::int64_t>(stored, n)) != nullptr) {
        v.kind = IdsView::Rows;
    }
    return v;
}

inline IdShape shape_of(const IdsView& v, std::size_t n) {
    if (v.kind == IdsView::Rows) return id_shape(v.rows, n);
    return rows::shape_of(
        KnownIds{v.kind == IdsView::Constant ? KnownIds::One : KnownIds::Consecutive, v.value}, n);
}

/// numpy arrays of booleans or numbers: an element-wise numpy operation on
/// them runs no Python code, so it cannot touch the fingerprint arrays.
inline bool plain_numeric_array(py::handle a) {
    if (!PyArray_Check_like(a)) return false;
    auto arr = py::reinterpret_borrow<py::array>(a);
    const char k = arr.dtype().kind();
    return k == 'b' || k == 'i' || k == 'u' || k == 'f';
}

inline std::vector<PyObject*>& own_comparisons() {
    static std::vector<PyObject*> ops;
    return ops;
}

/// Whether `op` is numpy's own element-wise machinery (a ufunc, or one of our
/// comparison operators, which hand over to numpy's).
inline bool& pandas_values_op() {
    thread_local bool flag = false;
    return flag;
}

inline bool values_only_op(py::handle op) {
    if (pandas_values_op()) return true;
    static PyObject* ufunc_type = py::object(py::module_::import("numpy").attr("ufunc")).release().ptr();
    if (Py_TYPE(op.ptr()) == reinterpret_cast<PyTypeObject*>(ufunc_type)) return true;
    const auto& cmps = own_comparisons();
    return std::find(cmps.begin(), cmps.end(), op.ptr()) != cmps.end();
}

/// The n fingerprints of a binary operation, combined by the tracker's own
/// engine in place; a `_native` that is not ours goes through the Python
/// function, which refuses it as it always has.
inline U32Array combined_rows(py::handle tracker, const std::uint32_t* a, const std::uint32_t* b,
                              std::size_t n, const py::int_& code) {
    py::object native = tracker.attr("_native");
    std::uint32_t key = 0;
    if (corvane::orvex32::NativeTracker* engine = pyb::native_engine(native)) {
        if (pyb::op_key(code, &key)) return pyb::combine_rows(*engine, a, b, n, key);
    }
    std::vector<std::uint32_t> va(a, a + n), vb(b, b + n);
    return py::cast<U32Array>(state().combine_batch(native, to_array(va), to_array(vb), code));
}

/// The n fingerprints of a unary operation, the same way.
inline U32Array chained_rows(py::handle tracker, const std::uint32_t* in, std::size_t n,
                             const py::int_& code) {
    py::object native = tracker.attr("_native");
    std::uint32_t key = 0;
    if (corvane::orvex32::NativeTracker* engine = pyb::native_engine(native)) {
        if (pyb::op_key(code, &key)) return pyb::chain_rows(*engine, in, n, key);
    }
    std::vector<std::uint32_t> v(in, in + n);
    return py::cast<U32Array>(state().update_chain_batch(native, to_array(v), code));
}

using pyb::GilWorker;

/// Our comparison, reflected and unary callables, and the pandas operator
/// each stands for.
inline std::vector<std::pair<py::object, const char*>>& own_ops() {
    static auto* ops = new std::vector<std::pair<py::object, const char*>>();
    return *ops;
}

inline const char* pandas_dunder(py::handle op) {
    for (const auto& [fn, dunder] : own_ops()) {
        if (op.is(fn)) return dunder;
    }
    return pyb::pandas_dunder_of_ufunc(state().np, op);
}

// ---- the operations (bind_series_binary.cpp, bind_series_unary.cpp) ----

py::object unop_dag(py::object self, py::object np_op, py::object op_name, py::object op_code);
py::object apply_tracked_unary(py::object self, py::object result_values, py::object result_index,
                               py::object op_name, py::object op_code);
py::object series_fillna(py::object self, py::args args, py::kwargs kwargs);
py::object series_replace(py::object self, py::args args, py::kwargs kwargs);
py::object series_clip(py::object self, py::args args, py::kwargs kwargs);
py::object series_map(py::object self, py::args args, py::kwargs kwargs);

}  // namespace corvane::dag_binding::series
