// DAGTrackedSeries: a pandas Series with a fingerprint and a DAG node id per
// row. Every tracked operation logs one node per row. When every collaborator
// is our own, the rows are logged as one native run (one combine over the
// whole array, one append to the node log, one row-value run); otherwise the
// per-row protocol runs call by call.
#include "array_pool.hpp"
#include "common.hpp"
#include "dag_module.hpp"
#include "rowops.hpp"

#include "corvane/orvex32.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>
#include <thread>

namespace corvane::dag_binding {

namespace {

using U32Array = py::array_t<std::uint32_t>;
using I64Array = py::array_t<std::int64_t>;

bool is_vector_of(py::handle a, char kind, int itemsize) {
    if (!py::isinstance<py::array>(a)) return false;
    auto arr = py::reinterpret_borrow<py::array>(a);
    return arr.ndim() == 1 && arr.dtype().kind() == kind && arr.itemsize() == itemsize;
}

bool numeric_vector(py::handle a) {
    if (!py::isinstance<py::array>(a)) return false;
    auto arr = py::reinterpret_borrow<py::array>(a);
    const char k = arr.dtype().kind();
    return arr.ndim() == 1 && (k == 'b' || k == 'i' || k == 'u' || k == 'f');
}

/// Below this many rows a thread costs more than it saves.
constexpr std::size_t kOverlapRows = 65536;

inline bool PyArray_Check_like(py::handle a) { return py::isinstance<py::array>(a); }

bool is_float64(py::handle a) {
    auto arr = py::reinterpret_borrow<py::array>(a);
    return arr.dtype().kind() == 'f' && arr.itemsize() == 8;
}

/// `src` read by position into `n` slots, `fill` past its end.
template <typename T>
std::vector<T> padded(py::handle src, std::size_t n, T fill) {
    auto arr = py::reinterpret_borrow<py::array_t<T>>(src);
    auto view = arr.template unchecked<1>();
    std::vector<T> out(n, fill);
    const auto len = static_cast<std::size_t>(view.shape(0));
    for (std::size_t i = 0; i < n && i < len; ++i) out[i] = view(static_cast<py::ssize_t>(i));
    return out;
}

/// Per-row values of `src` over n rows: the array itself when it already is
/// a contiguous array of n elements, else a padded copy kept in `storage`.
template <typename T>
const T* rows_of(py::handle src, std::size_t n, T fill, std::vector<T>& storage, py::object& keep) {
    auto arr = py::reinterpret_borrow<py::array>(src);
    if (static_cast<std::size_t>(arr.shape(0)) == n &&
        (arr.flags() & py::array::c_style) != 0) {
        keep = py::reinterpret_borrow<py::object>(src);
        return static_cast<const T*>(arr.data());
    }
    storage = padded<T>(src, n, fill);
    return storage.data();
}

template <typename T>
py::array_t<T> to_array(const std::vector<T>& v) {
    py::array_t<T> out(static_cast<py::ssize_t>(v.size()));
    if (!v.empty()) std::memcpy(out.mutable_data(), v.data(), v.size() * sizeof(T));
    return out;
}

std::uint32_t fingerprint_result(py::handle r) {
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
PyObject*& pending_result() {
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

py::object new_series(py::handle values, py::handle index, py::handle prov, py::handle tracker,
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
        return state().ns.get("DAGTrackedSeries")(out, py::arg("copy") = false, py::arg("_prov") = prov,
                                                  py::arg("_tracker") = tracker, py::arg("_node_ids") = nodes);
    }
    py::object cls = state().ns.get("DAGTrackedSeries");
    bool adopt = false;
    if (py::isinstance<py::array>(values)) {
        auto arr = py::reinterpret_borrow<py::array>(values);
        adopt = arr.owndata() && arr.writeable() && arr.ndim() == 1;
    }
    if (adopt) {
        return cls(values, py::arg("index") = index, py::arg("copy") = false, py::arg("_prov") = prov,
                   py::arg("_tracker") = tracker, py::arg("_node_ids") = nodes);
    }
    return cls(values, py::arg("index") = index, py::arg("_prov") = prov,
               py::arg("_tracker") = tracker, py::arg("_node_ids") = nodes);
}

bool capture_skips(py::handle val) {
    if (val.is_none()) return true;
    if (PyFloat_Check(val.ptr())) {
        const double d = PyFloat_AS_DOUBLE(val.ptr());
        return d != d;
    }
    return false;
}

/// The first n elements of a C-contiguous float64 result, or null.
const double* float64_rows(py::handle result, std::size_t n) {
    if (!is_float64(result)) return nullptr;
    auto arr = py::reinterpret_borrow<py::array>(result);
    if ((arr.flags() & py::array::c_style) == 0 || static_cast<std::size_t>(arr.shape(0)) < n) return nullptr;
    return static_cast<const double*>(arr.data());
}

/// Rows whose value is captured (all but NaN of a float64 result). `known_all`
/// is a NaN scan already made elsewhere (1: none, 0: some, -1: not made).
CapturedRows captured_rows(py::handle result, std::size_t n, int known_all = -1) {
    CapturedRows all;
    all.count = n;
    if (!is_float64(result) || known_all == 1) return all;
    if (const double* v = float64_rows(result, n)) {
        if (known_all < 0 && nan_free(v, n)) return all;
        return CapturedRows::but_nan(n, [v](std::size_t i) { return std::isnan(v[i]); });
    }
    auto view = py::reinterpret_borrow<py::array_t<double>>(result).unchecked<1>();
    return CapturedRows::but_nan(n, [&view](std::size_t i) { return std::isnan(view(static_cast<py::ssize_t>(i))); });
}

void capture_run(py::handle tracker, DagState& st, py::handle result, py::handle prov,
                 py::handle op_name, std::size_t n, int known_all = -1) {
    if (row_values_suppressed()) return;
    capture_values(tracker, st, result, prov, op_name, py::none(), captured_rows(result, n, known_all), n);
}

/// A series' node ids as stored: a run stays a run.
py::object stored_ids(py::handle series) { return rowmap::field_or_none(series, "_node_ids"); }

/// A copy of a series' node ids for a result that keeps them (an operation
/// that logs no node): a run, or one node on every row, stays a run of its
/// own that is written out only if Python reads it; any other array is copied.
py::object copied_ids(py::handle series) {
    py::object stored = stored_ids(series);
    if (const rowmap::NodeRun* r = rowmap::as_node_run(stored)) return rowmap::copy_run(*r);
    std::int64_t one = 0;
    if (rowmap::repeated_id(stored, &one)) return rowmap::make_constant_run(one, static_cast<py::ssize_t>(py::len(stored)));
    return series.attr("_node_ids").attr("copy")();
}

bool fast_arrays(py::handle series) {
    py::object ids = stored_ids(series);
    return is_vector_of(series.attr("_prov"), 'u', 4) &&
           (rowmap::as_node_run(ids) != nullptr || is_vector_of(ids, 'i', 8));
}

/// n node ids as the native paths read them: a run's ids materialised (kept
/// alive by `keep`), an array read in place, padded with -1 past its end.
const std::int64_t* id_rows(py::handle series, std::size_t n, std::vector<std::int64_t>& storage, py::object& keep) {
    keep = rowmap::id_array(stored_ids(series));
    return rows_of<std::int64_t>(keep, n, -1, storage, keep);
}

void literal_capture(py::handle tracker, py::handle result, std::size_t i, std::uint32_t fp,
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
py::object element_or(py::handle arr, std::size_t i, std::size_t len, long long fill) {
    if (i >= len) return py::int_(fill);
    return pyb::to_int(arr[py::int_(i)]);
}

/// What one pass over a node-id array tells: whether every id is a node
/// (>= 0), and whether the ids are one id repeated or first + row. Arrays made
/// by our own operations are one of the two, but a caller may have written
/// into them, so nothing is assumed without reading every element.
struct IdShape {
    bool nonneg = true;
    bool constant = true;
    bool affine = true;
    std::int64_t first = 0;
};

IdShape id_shape(const std::int64_t* __restrict ids, std::size_t n) {
    IdShape out;
    if (n == 0) return out;
    const auto first = static_cast<std::uint64_t>(ids[0]);
    out.first = ids[0];
    constexpr std::size_t kBlock = 4096;
    std::uint64_t sign = 0, not_constant = 0, not_affine = 0;
    std::size_t i = 0;
    while (i < n && (not_constant == 0 || not_affine == 0)) {
        const std::size_t stop = std::min(n, i + kBlock);
        for (std::size_t j = i; j < stop; ++j) {
            const auto v = static_cast<std::uint64_t>(ids[j]);
            sign |= v;
            not_constant |= v ^ first;
            not_affine |= (v - j) ^ first;
        }
        i = stop;
    }
    for (; i < n; ++i) sign |= static_cast<std::uint64_t>(ids[i]);
    out.nonneg = (sign >> 63) == 0;
    out.constant = not_constant == 0;
    out.affine = not_affine == 0;
    return out;
}

/// The input column for n ids of known shape (compact's choice, without
/// reading them again unless they must be stored).
core::InputColumn column_of(const IdShape& shape, const std::int64_t* ids, std::size_t n) {
    if (n == 0 || shape.constant) return core::InputColumn::constant(n == 0 ? 0 : shape.first);
    if (shape.affine) return core::InputColumn::affine(shape.first);
    return core::InputColumn::explicit_ids(std::vector<std::int64_t>(ids, ids + n));
}


/// A contiguous 1-d array of exactly n elements of T, or null.
template <typename T>
const T* exact_rows(py::handle a, std::size_t n) {
    if (!py::isinstance<py::array>(a)) return nullptr;
    auto arr = py::reinterpret_borrow<py::array>(a);
    if (arr.ndim() != 1 || static_cast<std::size_t>(arr.shape(0)) != n ||
        (arr.flags() & py::array::c_style) == 0 || arr.itemsize() != static_cast<py::ssize_t>(sizeof(T))) {
        return nullptr;
    }
    return static_cast<const T*>(arr.data());
}

/// A 1-d int64 array of n elements that repeats one element by a zero stride
/// (a wrapped column's node ids: every row's node is the source node).
bool broadcast_constant(py::handle a, std::size_t n, std::int64_t* value) {
    std::int64_t id = 0;
    if (!rowmap::repeated_id(a, &id) || static_cast<std::size_t>(py::len(a)) != n) return false;
    *value = id;
    return true;
}

/// The ids of a series of n rows when they need no reading: one node on
/// every row (a broadcast, or a constant run) or a run of consecutive nodes.
/// A run handed to Python (which may have written into it) is read instead.
struct KnownIds {
    enum Kind { Unknown, One, Consecutive } kind = Unknown;
    std::int64_t first = 0;  ///< One: the id; Consecutive: the first

    /// The input column the ids make, as `compact` would find it.
    core::InputColumn column() const {
        return kind == One ? core::InputColumn::constant(first) : core::InputColumn::affine(first);
    }
    /// Every row has a node.
    bool every_row() const { return kind == Consecutive || (kind == One && first >= 0); }
    /// The n ids written out, for the per-row path.
    const std::int64_t* fill(std::size_t n, std::vector<std::int64_t>& storage) const {
        storage.resize(n);
        for (std::size_t i = 0; i < n; ++i) {
            storage[i] = kind == One ? first : first + static_cast<std::int64_t>(i);
        }
        return storage.data();
    }
};

KnownIds known_ids(py::handle series, std::size_t n) {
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

IdsView ids_view(py::handle stored, std::size_t n) {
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

IdShape shape_of(const IdsView& v, std::size_t n) {
    if (v.kind == IdsView::Rows) return id_shape(v.rows, n);
    IdShape out;
    out.first = v.value;
    out.nonneg = v.value >= 0;
    out.affine = v.kind == IdsView::Consecutive || n == 1;
    out.constant = v.kind == IdsView::Constant || n == 1;
    return out;
}

/// numpy arrays of booleans or numbers: an element-wise numpy operation on
/// them runs no Python code, so it cannot touch the fingerprint arrays.
bool plain_numeric_array(py::handle a) {
    if (!PyArray_Check_like(a)) return false;
    auto arr = py::reinterpret_borrow<py::array>(a);
    const char k = arr.dtype().kind();
    return k == 'b' || k == 'i' || k == 'u' || k == 'f';
}

std::vector<PyObject*>& own_comparisons() {
    static std::vector<PyObject*> ops;
    return ops;
}

/// Whether `op` is numpy's own element-wise machinery (a ufunc, or one of our
/// comparison operators, which hand over to numpy's).
bool& pandas_values_op() {
    thread_local bool flag = false;
    return flag;
}

bool values_only_op(py::handle op) {
    if (pandas_values_op()) return true;
    static PyObject* ufunc_type = py::object(py::module_::import("numpy").attr("ufunc")).release().ptr();
    if (Py_TYPE(op.ptr()) == reinterpret_cast<PyTypeObject*>(ufunc_type)) return true;
    const auto& cmps = own_comparisons();
    return std::find(cmps.begin(), cmps.end(), op.ptr()) != cmps.end();
}

/// Joins a worker thread on every way out, without the GIL.
struct Worker {
    std::thread thread;
    std::exception_ptr error;
    template <typename Fn>
    void start(Fn&& fn) {
        thread = std::thread([this, fn = std::forward<Fn>(fn)]() mutable {
            try {
                fn();
            } catch (...) {
                error = std::current_exception();
            }
        });
    }
    void join() {
        if (thread.joinable()) {
            py::gil_scoped_release release;
            thread.join();
        }
    }
    ~Worker() {
        if (thread.joinable()) {
            if (PyGILState_Check()) {
                py::gil_scoped_release release;
                thread.join();
            } else {
                thread.join();
            }
        }
    }
};

/// The overlapped batch path of `a (op) b` where every collaborator is ours
/// and all four per-row arrays are plain n-row arrays: the fingerprints are
/// combined and the operand ids inspected on a native thread while numpy
/// computes the values. Returns null when a step that the plain batch path
/// would report as an error came up (the caller then takes that path, which
/// raises it in the usual order); `result` is set whenever np_op ran.
py::object binop_overlapped(py::object self, py::object other, py::object np_op,
                            py::object self_values, py::object other_values, py::object op_name,
                            py::int_ code, py::object tracker, py::object index,
                            py::object& result) {
    py::object self_prov = self.attr("_prov"), other_prov = other.attr("_prov");
    py::object self_nodes = stored_ids(self), other_nodes = stored_ids(other);
    const std::size_t n = static_cast<std::size_t>(py::len(self_prov));
    const std::uint32_t* pa = exact_rows<std::uint32_t>(self_prov, n);
    const std::uint32_t* pb = exact_rows<std::uint32_t>(other_prov, n);
    IdsView va = ids_view(self_nodes, n), vb = ids_view(other_nodes, n);
    if (!pa || !pb || va.kind == IdsView::None || vb.kind == IdsView::None || n == 0) return py::object();
    auto& native = tracker.attr("_native").cast<corvane::orvex32::NativeTracker&>();
    const auto key = static_cast<std::uint32_t>(PyLong_AsUnsignedLongMask(code.ptr()) & 0xFFFFFFFFul);
    if (PyErr_Occurred()) throw py::error_already_set();
    U32Array prov = pyb::pooled_array<std::uint32_t>(n);
    std::uint32_t* pv = prov.mutable_data();
    IdShape sa, sb;
    Worker worker;
    worker.start([&] {
        native.combine_serial(pa, pb, pv, n, key);
        sa = shape_of(va, n);
        sb = shape_of(vb, n);
    });
    try {
        result = np_op(self_values, other_values);
    } catch (...) {
        worker.join();
        throw;  // a values error wins
    }
    worker.join();
    if (worker.error) return py::object();  // the plain path reports it
    if (!numeric_vector(result) || static_cast<std::size_t>(py::len(result)) != n ||
        !sa.nonneg || !sb.nonneg) {
        return py::object();
    }
    DagState& st = dag_state_of(tracker);
    std::vector<core::InputColumn> cols;
    cols.push_back(column_of(sa, va.rows, n));
    cols.push_back(column_of(sb, vb.rows, n));
    const std::int64_t first = log_run(tracker, st, core::NodeKind::Binary, op_name, std::move(cols), pv, n);
    // The scan for NaN rows (which get no row value) runs beside the series
    // construction; the new nodes are consecutive, kept as their run.
    const double* scan = float64_rows(result, n);
    int known_all = -1;
    Worker scanner;
    scanner.start([n, scan, &known_all] {
        if (scan != nullptr) known_all = nan_free(scan, n) ? 1 : 0;
    });
    py::object series;
    try {
        series = new_series(result, index, prov, tracker, rowmap::make_run(first, static_cast<py::ssize_t>(n)));
    } catch (...) {
        scanner.join();
        throw;
    }
    scanner.join();
    capture_run(tracker, st, result, prov, op_name, n, known_all);
    return series;
}

}  // namespace

namespace {
py::object binop_positional(py::object self, py::object other, py::object np_op, py::object op_name,
                            py::object op_code) {
    pyb::require_str(op_name, "op_name");
    py::int_ code = pyb::number_to_int(op_code, "op_code");
    ModuleState& s = state();
    py::object other_values = py::hasattr(other, "values") ? py::object(other.attr("values")) : other;
    py::object self_values = self.attr("values");
    py::object result;
    {
        // Everything the overlapped path reads is read again below, after
        // the values, exactly as the plain paths do; only a plain numeric
        // operation of ours with a plain tracker on both sides runs beside it.
        py::object tracker = self.attr("_tracker");
        py::object series_cls = s.ns.get("DAGTrackedSeries");
        if (values_only_op(np_op) && plain_numeric_array(self_values) &&
            plain_numeric_array(other_values) && py::isinstance(other, series_cls) && truthy(tracker) &&
            tracker_is_plain(tracker) && fast_arrays(self) && fast_arrays(other) &&
            PyUnicode_AsUTF8AndSize(op_name.ptr(), nullptr) != nullptr &&
            static_cast<std::size_t>(py::len(self_values)) >= kOverlapRows) {
            py::object done = binop_overlapped(self, other, np_op, self_values, other_values, op_name,
                                               code, tracker, self.attr("index"), result);
            if (done) return done;
        } else if (PyErr_Occurred()) {
            PyErr_Clear();  // an op_name without UTF-8 form: the paths below handle it
        }
    }
    if (!result) result = np_op(self_values, other_values);
    py::object tracker = self.attr("_tracker");
    py::object series_cls = s.ns.get("DAGTrackedSeries");
    py::object index = self.attr("index");
    if (!py::isinstance(other, series_cls) || !truthy(tracker)) {
        return new_series(result, index, self.attr("_prov").attr("copy")(), tracker,
                          copied_ids(self));
    }
    const std::size_t n = py::len(result);
    if (tracker_is_plain(tracker) && fast_arrays(self) && fast_arrays(other) &&
        numeric_vector(result) && PyUnicode_AsUTF8AndSize(op_name.ptr(), nullptr) != nullptr) {
        DagState& st = dag_state_of(tracker);
        std::vector<std::uint32_t> sa, sb;
        std::vector<std::int64_t> sna, snb;
        py::object ka, kb, kna, knb;
        // Either the operand's own array (kept in ka/kb) or a padded copy in sa/sb.
        rows_of<std::uint32_t>(self.attr("_prov"), n, 0, sa, ka);
        rows_of<std::uint32_t>(other.attr("_prov"), n, 0, sb, kb);
        py::object prov;
        {
            // combine_batch reads arrays; hand it the rows as arrays of n
            py::object aa = ka ? ka : py::object(to_array(sa));
            py::object bb = kb ? kb : py::object(to_array(sb));
            prov = s.combine_batch(tracker.attr("_native"), aa, bb, code);
        }
        const auto* pv = static_cast<const std::uint32_t*>(py::reinterpret_borrow<py::array>(prov).data());
        // An operand whose ids need no reading (one node, or consecutive
        // nodes) is neither copied out nor scanned: a merged column's cells
        // read both sides' ids this way, once per column.
        const KnownIds known_a = known_ids(self, n), known_b = known_ids(other, n);
        const std::int64_t* na = known_a.kind == KnownIds::Unknown ? id_rows(self, n, sna, kna) : nullptr;
        const std::int64_t* nb = known_b.kind == KnownIds::Unknown ? id_rows(other, n, snb, knb) : nullptr;
        bool every_row = (na != nullptr || known_a.every_row()) && (nb != nullptr || known_b.every_row());
        for (std::size_t i = 0; na != nullptr && i < n; ++i) every_row = every_row && na[i] >= 0;
        for (std::size_t i = 0; nb != nullptr && i < n; ++i) every_row = every_row && nb[i] >= 0;
        if (every_row && n > 0) {
            std::vector<core::InputColumn> cols;
            cols.push_back(na != nullptr ? core::InputColumn::compact(na, n) : known_a.column());
            cols.push_back(nb != nullptr ? core::InputColumn::compact(nb, n) : known_b.column());
            const std::int64_t first =
                log_run(tracker, st, core::NodeKind::Binary, op_name, std::move(cols), pv, n);
            capture_run(tracker, st, result, prov, op_name, n);
            return new_series(result, index, prov, tracker, rowmap::make_run(first, static_cast<py::ssize_t>(n)));
        }
        if (na == nullptr) na = known_a.fill(n, sna);
        if (nb == nullptr) nb = known_b.fill(n, snb);
        I64Array nodes = pyb::pooled_array<std::int64_t>(n);
        std::int64_t* out = nodes.mutable_data();
        {
            std::fill(out, out + n, 0);
            std::vector<std::int64_t> rows, in_a, in_b;
            std::vector<std::uint32_t> fps;
            for (std::size_t i = 0; i < n; ++i) {
                if (na[i] >= 0 && nb[i] >= 0) {
                    rows.push_back(static_cast<std::int64_t>(i));
                    in_a.push_back(na[i]);
                    in_b.push_back(nb[i]);
                    fps.push_back(pv[i]);
                }
            }
            if (!rows.empty()) {
                std::vector<core::InputColumn> cols;
                cols.push_back(core::InputColumn::compact(in_a.data(), in_a.size()));
                cols.push_back(core::InputColumn::compact(in_b.data(), in_b.size()));
                const std::int64_t first = log_run(tracker, st, core::NodeKind::Binary, op_name,
                                                   std::move(cols), fps.data(), fps.size());
                for (std::size_t k = 0; k < rows.size(); ++k) {
                    out[rows[k]] = first + static_cast<std::int64_t>(k);
                }
            }
        }
        capture_run(tracker, st, result, prov, op_name, n);
        return new_series(result, index, prov, tracker, nodes);
    }
    // The per-row protocol, call by call.
    py::object self_prov = self.attr("_prov"), other_prov = other.attr("_prov");
    py::object self_nodes = self.attr("_node_ids"), other_nodes = other.attr("_node_ids");
    const std::size_t la = py::len(self_prov), lb = py::len(other_prov);
    const std::size_t lna = py::len(self_nodes), lnb = py::len(other_nodes);
    std::vector<std::uint32_t> new_prov(n, 0);
    std::vector<std::int64_t> new_nodes(n, 0);
    for (std::size_t i = 0; i < n; ++i) {
        py::object pa = element_or(self_prov, i, la, 0);
        py::object pb = element_or(other_prov, i, lb, 0);
        py::object new_p = tracker.attr("combine")(pa, pb, code);
        new_prov[i] = fingerprint_result(new_p);
        py::object a = element_or(self_nodes, i, lna, -1);
        py::object b = element_or(other_nodes, i, lnb, -1);
        if ((a >= py::int_(0)) && (b >= py::int_(0))) {
            new_nodes[i] = as_i64(tracker.attr("log_binary")(op_name, a, b, new_p));
        }
        literal_capture(tracker, result, i, new_prov[i], op_name);
    }
    return new_series(result, index, to_array(new_prov), tracker, to_array(new_nodes));
}


/// Our comparison, reflected and unary callables, and the pandas operator
/// each stands for.
std::vector<std::pair<py::object, const char*>>& own_ops() {
    static auto* ops = new std::vector<std::pair<py::object, const char*>>();
    return *ops;
}

const char* pandas_dunder(py::handle op) {
    for (const auto& [fn, dunder] : own_ops()) {
        if (op.is(fn)) return dunder;
    }
    return pyb::pandas_dunder_of_ufunc(state().ns.get("np"), op);
}

/// A stand-in operand: the rows of `src` as pandas aligned them.
py::object aligned_operand(py::handle src, const rowmap::RowMap& map, py::ssize_t n) {
    py::object np = state().ns.get("np");
    py::object tracker = src.attr("_tracker");
    py::object prov = rowmap::gather(src.attr("_prov"), map, n, 'u', 0);
    py::object nodes = rowmap::gather_ids(stored_ids(src), map, n);
    return state().series_cls(np.attr("zeros")(n), py::arg("copy") = false, py::arg("_prov") = prov,
                              py::arg("_tracker") = tracker, py::arg("_node_ids") = nodes);
}

}  // namespace

py::object binop_dag(py::object self, py::object other, py::object np_op, py::object op_name,
                     py::object op_code) {
    rowmap::require_one_tracker(rowmap::carried_tracker(self), other, "a binary operation");
    const char* dunder = pandas_dunder(np_op);
    if (dunder == nullptr) return binop_positional(self, other, np_op, op_name, op_code);
    if (pyb::numpy_equivalent(self, other, dunder)) {
        // int64/float64 on the same rows: numpy gives pandas' values; only
        // the name is pandas' to give.
        py::object out;
        {
            pyb::QuietFloatingPoint quiet;
            out = binop_positional(self, other, np_op, op_name, op_code);
        }
        pyb::set_series_name(out, pyb::op_result_name(self, other));
        return out;
    }
    pyb::require_str(op_name, "op_name");
    ModuleState& s = state();
    py::object pd = s.ns.get("pd");
    py::object pandas_op = pd.attr("Series").attr(dunder);
    const bool other_series = py::isinstance(other, pd.attr("Series"));
    py::object self_index = self.attr("index");
    const bool same_rows = !other_series || self_index.is(other.attr("index")) ||
                           (py::len(self) == py::len(other) && truthy(self_index.attr("equals")(other.attr("index"))));
    if (same_rows) {
        // pandas computes the values where numpy would have (beside the
        // fingerprints on the overlapped path); the provenance lands on its result.
        auto slot = std::make_shared<py::object>();
        py::object values_op = py::cpp_function([slot, pandas_op, self, other](py::object, py::object) {
            rowmap::Quiet q;
            rowmap::Internal internal;
            py::object r = pandas_op(self, other);
            *slot = r;
            pending_result() = slot->ptr();
            if (r.is(py::reinterpret_borrow<py::object>(Py_NotImplemented)) || !py::isinstance(r, state().pd_series)) {
                throw py::stop_iteration();  // not a Series: nothing of ours to add
            }
            return py::object(r.attr("values"));
        });
        struct Flag {
            bool saved;
            Flag() : saved(pandas_values_op()) { pandas_values_op() = true; }
            ~Flag() { pandas_values_op() = saved; }
        };
        try {
            Flag f;
            PendingResult scope{py::none()};  // restores the outer slot; the op fills it
            pending_result() = nullptr;
            return binop_positional(self, other, values_op, op_name, op_code);
        } catch (py::stop_iteration&) {
            return *slot;
        }
    }
    py::object result;
    {
        rowmap::Quiet q;
        rowmap::Internal internal;
        result = pandas_op(self, other);
    }
    if (result.is(py::reinterpret_borrow<py::object>(Py_NotImplemented)) || !py::isinstance(result, pd.attr("Series"))) {
        return result;
    }
    const py::ssize_t n = py::len(result);
    auto [lmap, rmap] = rowmap::outer_join_maps(self_index, other.attr("index"), n);
    py::object a = aligned_operand(self, lmap, n);
    if (!py::isinstance(other, s.series_cls)) {
        PendingResult pending(result);
        return new_series(py::none(), py::none(), a.attr("_prov").attr("copy")(), self.attr("_tracker"),
                          copied_ids(a));
    }
    py::object b = aligned_operand(other, rmap, n);
    py::object values = result.attr("values");
    py::object values_op = py::cpp_function([values](py::object, py::object) { return values; });
    py::object out;
    {
        PendingResult pending(result);
        out = binop_positional(a, b, values_op, op_name, op_code);
    }
    // A row present on one side only keeps that side's fingerprint and node.
    auto prov = py::reinterpret_borrow<py::array>(out.attr("_prov"));
    auto nodes = py::reinterpret_borrow<py::array>(out.attr("_node_ids"));
    auto ap = py::reinterpret_borrow<py::array>(a.attr("_prov")), bp = py::reinterpret_borrow<py::array>(b.attr("_prov"));
    auto an = py::reinterpret_borrow<py::array>(a.attr("_node_ids")), bn = py::reinterpret_borrow<py::array>(b.attr("_node_ids"));
    auto* pd_ = static_cast<std::uint32_t*>(prov.mutable_data());
    auto* nd = static_cast<std::int64_t*>(nodes.mutable_data());
    const std::int64_t* li = lmap.kind == rowmap::RowMap::Indexer ? lmap.indexer.data() : nullptr;
    const std::int64_t* ri = rmap.kind == rowmap::RowMap::Indexer ? rmap.indexer.data() : nullptr;
    for (py::ssize_t i = 0; i < n; ++i) {
        if (li != nullptr && li[i] < 0) {
            pd_[i] = static_cast<const std::uint32_t*>(bp.data())[i];
            nd[i] = static_cast<const std::int64_t*>(bn.data())[i];
        } else if (ri != nullptr && ri[i] < 0) {
            pd_[i] = static_cast<const std::uint32_t*>(ap.data())[i];
            nd[i] = static_cast<const std::int64_t*>(an.data())[i];
        }
    }
    return out;
}

namespace {

/// The unary core shared by `_unop_dag` and `_apply_tracked_unary`.
py::object tracked_unary(py::object self, py::object result, py::object index, py::object op_name,
                         py::int_ code) {
    ModuleState& s = state();
    py::object tracker = self.attr("_tracker");
    const std::size_t n = py::len(result);
    if (tracker_is_plain(tracker) && fast_arrays(self) && numeric_vector(result) &&
        PyUnicode_AsUTF8AndSize(op_name.ptr(), nullptr) != nullptr) {
        DagState& st = dag_state_of(tracker);
        std::vector<std::uint32_t> sp;
        std::vector<std::int64_t> sn;
        py::object kp, kn;
        rows_of<std::uint32_t>(self.attr("_prov"), n, 0, sp, kp);
        py::object prov = s.update_chain_batch(tracker.attr("_native"),
                                               kp ? kp : py::object(to_array(sp)), code);
        const auto* pv = static_cast<const std::uint32_t*>(py::reinterpret_borrow<py::array>(prov).data());
        // A broadcast operand (a wrapped column, or rows taken from one) is
        // one node on every row, and a run of consecutive nodes is its first:
        // no per-row copy or scan of either.
        const KnownIds known = known_ids(self, n);
        const std::int64_t* ids = known.kind == KnownIds::Unknown ? id_rows(self, n, sn, kn) : nullptr;
        bool every_row = ids != nullptr || known.every_row();
        for (std::size_t i = 0; ids != nullptr && i < n; ++i) every_row = every_row && ids[i] >= 0;
        if (every_row && n > 0) {
            std::vector<core::InputColumn> cols;
            cols.push_back(ids != nullptr ? core::InputColumn::compact(ids, n) : known.column());
            const std::int64_t first =
                log_run(tracker, st, core::NodeKind::Unary, op_name, std::move(cols), pv, n);
            capture_run(tracker, st, result, prov, op_name, n);
            return new_series(result, index, prov, tracker, rowmap::make_run(first, static_cast<py::ssize_t>(n)));
        }
        if (ids == nullptr) ids = known.fill(n, sn);  // one id, and no node: no row is logged
        I64Array nodes = pyb::pooled_array<std::int64_t>(n);
        std::int64_t* out = nodes.mutable_data();
        {
            std::fill(out, out + n, 0);
            std::vector<std::int64_t> rows, in;
            std::vector<std::uint32_t> fps;
            for (std::size_t i = 0; i < n; ++i) {
                if (ids[i] >= 0) {
                    rows.push_back(static_cast<std::int64_t>(i));
                    in.push_back(ids[i]);
                    fps.push_back(pv[i]);
                }
            }
            if (!rows.empty()) {
                std::vector<core::InputColumn> cols;
                cols.push_back(core::InputColumn::compact(in.data(), in.size()));
                const std::int64_t first = log_run(tracker, st, core::NodeKind::Unary, op_name,
                                                   std::move(cols), fps.data(), fps.size());
                for (std::size_t k = 0; k < rows.size(); ++k) {
                    out[rows[k]] = first + static_cast<std::int64_t>(k);
                }
            }
        }
        capture_run(tracker, st, result, prov, op_name, n);
        return new_series(result, index, prov, tracker, nodes);
    }
    py::object prov_arr = self.attr("_prov"), node_arr = self.attr("_node_ids");
    const std::size_t prov_len = py::len(prov_arr), node_len = py::len(node_arr);
    std::vector<std::uint32_t> new_prov(n, 0);
    std::vector<std::int64_t> new_nodes(n, 0);
    for (std::size_t i = 0; i < n; ++i) {
        py::object p = element_or(prov_arr, i, prov_len, 0);
        new_prov[i] = fingerprint_result(tracker.attr("update_chain")(p, code));
        py::object nid = element_or(node_arr, i, node_len, -1);
        if ((nid >= py::int_(0))) {
            new_nodes[i] = as_i64(tracker.attr("log_unary")(op_name, nid, py::int_(new_prov[i])));
        }
        literal_capture(tracker, result, i, new_prov[i], op_name);
    }
    return new_series(result, index, to_array(new_prov), tracker, to_array(new_nodes));
}

py::object unop_dag(py::object self, py::object np_op, py::object op_name, py::object op_code) {
    pyb::require_str(op_name, "op_name");
    py::int_ code = pyb::number_to_int(op_code, "op_code");
    // Our own negation and inversion are pandas' (bool columns invert).
    const char* dunder = nullptr;
    for (const auto& [fn, d] : own_ops()) {
        if (np_op.is(fn) && std::strncmp(d, "__neg", 5) == 0) dunder = "__neg__";
        if (np_op.is(fn) && std::strncmp(d, "__inv", 5) == 0) dunder = "__invert__";
        if (np_op.is(fn) && std::strncmp(d, "__abs", 5) == 0) dunder = "__abs__";
    }
    py::object pandas_result, result;
    if (dunder != nullptr) {
        rowmap::Quiet q;
        rowmap::Internal internal;
        pandas_result = state().pd_series.attr(dunder)(self);
        result = pandas_result.attr("values");
    } else {
        result = np_op(self.attr("values"));
    }
    PendingResult pending{pandas_result ? py::handle(pandas_result) : py::handle()};
    if (!pandas_result) pending_result() = nullptr;
    py::object tracker = self.attr("_tracker");
    if (!truthy(tracker)) {
        return new_series(result, self.attr("index"), self.attr("_prov").attr("copy")(), tracker,
                          copied_ids(self));
    }
    return tracked_unary(self, result, self.attr("index"), op_name, code);
}

py::object apply_tracked_unary(py::object self, py::object result_values, py::object result_index,
                               py::object op_name, py::object op_code) {
    pyb::require_str(op_name, "op_name");
    py::int_ code = pyb::number_to_int(op_code, "op_code");
    py::object tracker = self.attr("_tracker");
    if (!truthy(tracker)) {
        return new_series(result_values, result_index, self.attr("_prov").attr("copy")(), tracker,
                          copied_ids(self));
    }
    return tracked_unary(self, result_values, result_index, op_name, code);
}

py::object series_init(py::object self, py::args args, py::kwargs kwargs) {
    ModuleState& s = state();
    py::dict kw = kwargs;
    py::object prov = pop_kwarg(kw, "_prov");
    py::object tracker = pop_kwarg(kw, "_tracker");
    py::object nodes = pop_kwarg(kw, "_node_ids");
    super_of(s.series_cls, self).attr("__init__")(*args, **kw);
    const bool from_pandas = prov.is_none() && tracker.is_none() && nodes.is_none();
    if (from_pandas) {
        // pandas building a result: the rows of the object it came from, when
        // known, without zeroing arrays that would be replaced at once.
        if (PyObject_GenericSetAttr(self.ptr(), py::str("_tracker").ptr(), Py_None) < 0) {
            throw py::error_already_set();
        }
        rowmap::inherit_from_hint(dag_flavour(), self);
        PyObject** dictptr = _PyObject_GetDictPtr(self.ptr());
        if (dictptr == nullptr || *dictptr == nullptr || PyDict_GetItemString(*dictptr, "_prov") == nullptr) {
            rowmap::inherit_from_data(dag_flavour(), self, rowmap::constructor_data(args, kw));
            dictptr = _PyObject_GetDictPtr(self.ptr());
        }
        if (dictptr != nullptr && *dictptr != nullptr && PyDict_GetItemString(*dictptr, "_prov") != nullptr &&
            PyDict_GetItemString(*dictptr, "_node_ids") != nullptr) {
            return py::none();
        }
    }
    py::object np = s.ns.get("np");
    if (prov.is_none()) prov = np.attr("zeros")(py::len(self), py::arg("dtype") = np.attr("uint32"));
    if (nodes.is_none()) {
        // pandas' own construction (a frame's column, an intermediate result)
        // is mostly given its ids by the operation that asked for it: a run
        // of node 0 reads as zeros but writes nothing until Python reads it
        // (8 bytes a row that the heap would otherwise zero every time).
        nodes = from_pandas ? rowmap::make_constant_run(0, static_cast<py::ssize_t>(py::len(self)))
                            : py::object(np.attr("zeros")(py::len(self), py::arg("dtype") = np.attr("int64")));
    }
    // pandas keeps _metadata names as plain attributes; skip NDFrame.__setattr__.
    if (PyObject_GenericSetAttr(self.ptr(), py::str("_prov").ptr(), prov.ptr()) < 0 ||
        PyObject_GenericSetAttr(self.ptr(), py::str("_tracker").ptr(), tracker.ptr()) < 0 ||
        PyObject_GenericSetAttr(self.ptr(), py::str("_node_ids").ptr(), nodes.ptr()) < 0) {
        throw py::error_already_set();
    }
    return py::none();
}

bool inplace_result(py::handle self, py::handle result, const py::kwargs& kwargs) {
    if (result.ptr() == self.ptr()) return true;
    return kwargs.contains("inplace") && truthy(kwargs["inplace"]);
}

/// pandas' `name` on the receiver, then one tracked unary step per row whose
/// provenance lands on pandas' result (name, index and dtype kept).
py::object tracked_method(py::object self, const char* name, const char* op_name, const char* code,
                          py::args args, py::kwargs kwargs) {
    ModuleState& s = state();
    // One of pandas' steps inside another of our operations: pandas' alone.
    if (rowmap::inside_operation()) return super_of(s.series_cls, self).attr(name)(*args, **kwargs);
    py::object result;
    {
        rowmap::Quiet q;
        result = rowmap::pandas_internals(s.series_cls, name, self, args, kwargs);
    }
    // pandas 3 returns the series itself from an in-place call: nothing new to log.
    if (inplace_result(self, result, kwargs) || !py::isinstance(result, s.ns.get("pd").attr("Series"))) {
        return result;
    }
    if (py::len(result) != py::len(self)) {
        rowmap::conservative_series(result, self, dag_flavour().fields);
        rowmap::set_plain(result, "_tracker", self.attr("_tracker"));
        return result;
    }
    PendingResult pending{result};
    py::object out = self.attr("_apply_tracked_unary")(result.attr("values"), result.attr("index"), op_name,
                                                       s.ns.get("OpCode").attr(code));
    rowmap::take_in_operands(dag_flavour(), out, self, rowmap::operands_of(args, kwargs));
    return out;
}

py::object series_fillna(py::object self, py::args args, py::kwargs kwargs) {
    // pandas' own step inside another operation: pandas' fillna as called.
    // A frame's clip (left pandas' own for its in-place check) fills a
    // tracked bound's gaps with an infinity to compare against: that fill is
    // pandas' step, not the caller's.
    if (rowmap::inside_operation() || rowmap::called_by_pandas({"_clip_with_one_bound"}, 1)) {
        return super_of(state().series_cls, self).attr("fillna")(*args, **kwargs);
    }
    if (args.size() == 0 && !kwargs.contains("value") && !kwargs.contains("method")) kwargs["value"] = 0;
    return tracked_method(self, "fillna", "fillna", "FILL", args, kwargs);
}

py::object series_replace(py::object self, py::args args, py::kwargs kwargs) {
    return tracked_method(self, "replace", "replace", "MAP", args, kwargs);
}

py::object series_clip(py::object self, py::args args, py::kwargs kwargs) {
    return tracked_method(self, "clip", "clip", "CLIP", args, kwargs);
}

py::object series_map(py::object self, py::args args, py::kwargs kwargs) {
    return tracked_method(self, "map", "map", "MAP", args, kwargs);
}

}  // namespace

void bind_series(py::module_ m) {
    ModuleState& s = state();
    py::object cls = pyb::make_class("DAGTrackedSeries", py::make_tuple(s.pd_series), m,
                                     "Pandas Series with DAG-tracked provenance.");
    s.series_cls = cls;
    py::list metadata;
    // pandas carries a Series' name to derived series through _metadata too.
    for (const char* name : {"_name", "_prov", "_tracker", "_node_ids"}) metadata.append(name);
    py::setattr(cls, "_metadata", metadata);
    pyb::add_readonly_property(cls, "_constructor", [](py::handle self) {
        rowmap::note_constructor_source(self);
        return state().series_cls;
    });
    // Frames made from a series (to_frame, concat side by side) stay tracked.
    pyb::add_readonly_property(cls, "_constructor_expanddim", [](py::handle) { return state().frame_cls; });
    method(cls, "__init__", &series_init);
    method(cls, "_binop_dag", &binop_dag, py::arg("other"), py::arg("np_op"),
                    py::arg("op_name"), py::arg("op_code"),
                    py::doc("Binary operation with per-row DAG logging."));
    method(cls, "_unop_dag", &unop_dag, py::arg("np_op"), py::arg("op_name"),
                    py::arg("op_code"), py::doc("Unary operation with per-row DAG logging."));
    method(cls, "_apply_tracked_unary", &apply_tracked_unary, py::arg("result_values"),
                    py::arg("result_index"), py::arg("op_name"), py::arg("op_code"),
                    py::doc("Derive provenance for the result of an element-wise pandas transform."));

    struct Arith {
        const char* method;
        const char* np_name;
        const char* op_name;
        const char* code;
    };
    static const Arith arith[] = {
        {"__add__", "add", "add", "ADD"},
        {"__sub__", "subtract", "sub", "SUB"},
        {"__mul__", "multiply", "mul", "MUL"},
        {"__truediv__", "true_divide", "div", "DIV"},
        {"__floordiv__", "floor_divide", "floordiv", "DIV"},
        {"__pow__", "power", "pow", "MUL"},
        {"__mod__", "remainder", "mod", "DIV"},
        {"__and__", "bitwise_and", "and", "CUSTOM"},
        {"__or__", "bitwise_or", "or", "CUSTOM"},
        {"__xor__", "bitwise_xor", "xor", "CUSTOM"},
        {"__eq__", "equal", "eq", "CMP"},
        {"__ne__", "not_equal", "ne", "CMP"},
    };
    for (const Arith& a : arith) {
        method(cls, a.method, [a](py::object self, py::object other) {
            ModuleState& st = state();
            if (rowmap::inside_operation()) return st.pd_series.attr(a.method)(self, other);
            return self.attr("_binop_dag")(other, st.ns.get("np").attr(a.np_name), a.op_name,
                                           st.ns.get("OpCode").attr(a.code));
        });
    }
    static const Arith reflected[] = {
        {"__radd__", "add", "add", "ADD"},
        {"__rsub__", "subtract", "sub", "SUB"},
        {"__rmul__", "multiply", "mul", "MUL"},
        {"__rtruediv__", "true_divide", "div", "DIV"},
        {"__rfloordiv__", "floor_divide", "floordiv", "DIV"},
        {"__rpow__", "power", "pow", "MUL"},
        {"__rmod__", "remainder", "mod", "DIV"},
        {"__rand__", "bitwise_and", "and", "CUSTOM"},
        {"__ror__", "bitwise_or", "or", "CUSTOM"},
        {"__rxor__", "bitwise_xor", "xor", "CUSTOM"},
    };
    for (const Arith& a : reflected) {
        const char* name = a.np_name;
        py::object np_op = py::cpp_function([name](py::object x, py::object y) {
            return state().ns.get("np").attr(name)(y, x);
        });
        own_ops().emplace_back(np_op, a.method);
        method(cls, a.method, [a, np_op](py::object self, py::object other) {
            if (rowmap::inside_operation()) return state().pd_series.attr(a.method)(self, other);
            return self.attr("_binop_dag")(other, np_op, a.op_name, state().ns.get("OpCode").attr(a.code));
        });
    }
    struct Cmp {
        const char* method;
        const char* op_name;
        int op;
    };
    static const Cmp cmps[] = {
        {"__gt__", "gt", Py_GT}, {"__lt__", "lt", Py_LT}, {"__ge__", "ge", Py_GE}, {"__le__", "le", Py_LE}};
    for (const Cmp& c : cmps) {
        const int op = c.op;
        py::object np_op = py::cpp_function([op](py::object x, py::object y) {
            PyObject* r = PyObject_RichCompare(x.ptr(), y.ptr(), op);
            if (r == nullptr) throw py::error_already_set();
            return py::reinterpret_steal<py::object>(r);
        });
        own_comparisons().push_back(np_op.ptr());
        own_ops().emplace_back(np_op, c.method);
        const char* name = c.op_name;
        const char* dunder = c.method;
        method(cls, c.method, [np_op, name, dunder](py::object self, py::object other) {
            if (rowmap::inside_operation()) return state().pd_series.attr(dunder)(self, other);
            return self.attr("_binop_dag")(other, np_op, name, state().ns.get("OpCode").attr("CMP"));
        });
    }
    struct Unary {
        const char* method;
        const char* op_name;
        const char* code;
        PyObject* (*fn)(PyObject*);
    };
    static const Unary unary[] = {
        {"__neg__", "neg", "NEG", PyNumber_Negative},
        {"__invert__", "invert", "NEG", PyNumber_Invert},
        {"__abs__", "abs", "CUSTOM", PyNumber_Absolute},
    };
    for (const Unary& u : unary) {
        auto fn = u.fn;
        py::object np_op = py::cpp_function([fn](py::object x) {
            PyObject* r = fn(x.ptr());
            if (r == nullptr) throw py::error_already_set();
            return py::reinterpret_steal<py::object>(r);
        });
        own_ops().emplace_back(np_op, u.method);
        method(cls, u.method, [u, np_op](py::object self) {
            if (rowmap::inside_operation()) return state().pd_series.attr(u.method)(self);
            // pandas' step inside its own `notna` (see rowops' notna_step).
            if (std::strcmp(u.method, "__invert__") == 0 && rowmap::called_by_pandas({"notna", "notnull"}, 1)) {
                return rowmap::notna_step(dag_flavour(), self, state().pd_series.attr(u.method));
            }
            return self.attr("_unop_dag")(np_op, u.op_name, state().ns.get("OpCode").attr(u.code));
        });
    }
    method(cls, "clip", &series_clip);
    method(cls, "fillna", &series_fillna);
    method(cls, "replace", &series_replace);
    method(cls, "map", &series_map);
    // Its OpenLineage export is Python, bound with the class (see ComputationDAG).
    py::setattr(cls, "to_openlineage",
                py::module_::import("corvane.lineage_events").attr("frame_to_openlineage"));
    m.attr("DAGTrackedSeries") = cls;
}

}  // namespace corvane::dag_binding
