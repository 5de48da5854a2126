// Internal declarations shared by the binding files of
// corvane.utilities.orvex32_dag.
#pragma once

#include "common.hpp"

#include "corvane/dag_log.hpp"
#include "corvane/dag_values.hpp"
#include "corvane/cells.hpp"
#include "corvane/rows.hpp"

#include <algorithm>
#include <optional>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace corvane::dag_binding {

namespace py = pybind11;
namespace pyb = corvane::pyb;
namespace core = corvane::dag;

/// Objects the module keeps between calls: our own originals, so that a
/// subclass override or a rebound module attribute can be told apart from the
/// untouched collaborator, and a few host helpers. Module-level collaborators
/// are still read from `ns` at call time.
struct ModuleState {
    py::object module;
    pyb::ModuleNamespace ns;
    py::object node_type_cls;            // NodeType
    std::vector<py::object> node_types;  // members by value - 1
    py::object dag_node_cls, dag_edge_cls, dag_cls;
    py::object tracker_cls, series_cls, frame_cls;
    py::object base_tracker_cls;  // ProvenanceTracker
    py::object pd_series, pd_frame;
    py::object np, pd, op_codes;     // the module's numpy, pandas and OpCode, fixed at import
    py::object native_tracker_type;  // corvane._orvex32.NativeProvenanceTracker
    py::object combine_batch, update_chain_batch;
    py::object orvex32_ns_dict;  // for _hash_entity
    py::object own_hash_entity;
    py::object lock_type;  // threading.Lock
    py::object object_new;
    /// tracker methods whose override sends an operation to the literal path
    std::vector<std::pair<std::string, py::object>> tracker_originals;
};

ModuleState& state();
void init_state(py::module_ m);

void bind_imports(py::module_ m);
void bind_records(py::module_ m);
void bind_log(py::module_ m);
void bind_tracker(py::module_ m);
void bind_persistence(py::module_ m);  // persistence, pipeline runs, dashboard
void bind_series(py::module_ m);
void bind_frame(py::module_ m);
void bind_fork(py::module_ m);  // locks held across fork(), fresh in the child
/// Registers a tracker (weakly) for the fork handlers.
void track_for_fork(py::handle tracker);
void bind_rows(py::module_ m);  // row provenance through pandas' row operations
/// wrap_dataframe_dag and the lookups of one value's lineage; bind_frame calls it last.
void bind_wrap_functions(py::module_ m);
/// The flavour description the row machinery works with (bind_rows.cpp).
const rowmap::Flavour& dag_flavour();
/// `_binop_dag` of DAGTrackedSeries (bind_series.cpp).
py::object binop_dag(py::object self, py::object other, py::object np_op, py::object op_name,
                     py::object op_code);

// ---- the per-tracker native state ------------------------------------------

/// What a tracker keeps natively: the node log, the row-value store, the
/// node objects already handed to Python (authoritative from then on) and the
/// arrays the row-value runs refer to.
struct DagState {
    core::NodeLog log;
    core::RowValueStore values;
    py::dict objects;        // node id -> DAGNode handed out
    py::dict value_sources;  // handle -> tuple describing a row-value run
    std::uint64_t next_handle = 1;
    std::vector<py::object> op_strings;  // interned op index -> str
    bool eviction_reported = false;      // the first eviction is logged once
    /// Set by `_merge_node` (under `_dag_lock`) for the one node it creates:
    /// that node takes this id, and `_next_node_id` is left alone.
    std::optional<std::int64_t> forced_id;

    std::uint32_t intern(py::handle op);  // op must be a str
    py::object op_string(std::uint32_t op);
    /// Drops the node objects of evicted ids.
    void forget_objects(const std::vector<std::int64_t>& ids);
    /// Drops the sources of released row-value runs, then cuts the front
    /// run's arrays down to the rows it still reads once most of its records
    /// are gone and nobody else holds those arrays (see `cut_sparse_values`).
    void release_values(const std::vector<std::uint64_t>& handles);
    void cut_sparse_values();
};

/// The array position of stored row `row` of a row-value run's source
/// tuple: a run whose arrays were cut keeps its rows and records the cut's
/// first row as an eighth member. -1 where the cut no longer holds the row.
std::int64_t source_position(const py::tuple& source, std::int64_t row);

/// The first stored row a run's arrays start at (0 for an uncut run): loops
/// over a run's rows read it once, then subtract.
std::int64_t source_first_row(const py::tuple& source);

/// The `_nodes` view of a tracker; owns the DagState.
struct NodeTable {
    std::shared_ptr<DagState> st;
};
/// The `_prov_to_nodes` view.
struct FingerprintIndex {
    std::shared_ptr<DagState> st;
};
/// The `_value_buffer` view.
struct ValueBuffer {
    std::shared_ptr<DagState> st;
};

/// Overrides for nodes whose Python object is authoritative.
class ObjectOverrides : public core::NodeOverrides {
public:
    explicit ObjectOverrides(DagState& st);
    void inputs(std::int64_t id, std::vector<std::int64_t>& out) override;
    bool is_source(std::int64_t id) override;
    bool is_protected(std::int64_t id) override;
    std::int64_t op_key(std::int64_t id) override;
    /// Prepares op_key: interns the str operations of all node objects.
    void prepare_ops();
    std::vector<py::object> foreign_ops;  // key -(k+1)
    bool failed = false;

private:
    PyObject* object(std::int64_t id);
    DagState& st_;
    py::dict op_keys_;
};

DagState& dag_state_of(py::handle tracker);
/// The DAGNode of `id` (built on first request), or None when not held.
py::object node_object(DagState& st, std::int64_t id);
/// A DAGNode/DAGEdge/ComputationDAG built without running __init__ (our own
/// dataclasses only): the instance dict gets the fields in field order.
py::object fast_instance(py::handle cls, std::initializer_list<std::pair<const char*, py::object>> fields);
py::object lineage_dag(py::handle tracker, DagState& st, py::object root_obj);

// ---- tracker internals used by the pandas classes --------------------------

/// Whether every collaborator the native batch path stands in for is our own
/// (class methods not overridden, nothing shadowed on the instance, our
/// native core, no writer).
bool tracker_is_plain(py::handle tracker);

/// Appends a run of nodes for rows that get one. `inputs` are per-row input
/// ids for each operand (already restricted to those rows). Returns the first
/// id. Takes `_dag_lock`.
std::int64_t log_run(py::handle tracker, DagState& st, core::NodeKind kind, py::handle op_name,
                     std::vector<core::InputColumn> inputs, const std::uint32_t* fps, std::size_t count);

/// Set while an operation builds provenance around stand-in values (a
/// merge's cells): those values are not the result's, so no row value is
/// recorded for them.
bool& row_values_suppressed();
struct NoRowValues {
    bool before;
    NoRowValues() : before(row_values_suppressed()) { row_values_suppressed() = true; }
    ~NoRowValues() { row_values_suppressed() = before; }
    NoRowValues(const NoRowValues&) = delete;
    NoRowValues& operator=(const NoRowValues&) = delete;
};

/// True when no element of v[0, n) is NaN. Branch-free blocks: a NaN anywhere
/// is rare, and this reads the whole result once at memory speed. Touches no
/// Python object, so it may run on a worker thread.
using rows::nan_free;

/// A captured value that records nothing: None and float NaN.
inline bool capture_skips(py::handle val) {
    if (val.is_none()) return true;
    if (PyFloat_Check(val.ptr())) {
        const double d = PyFloat_AS_DOUBLE(val.ptr());
        return d != d;
    }
    return false;
}

/// Adds a run of captured row values of n results (rows 0 .. n - 1, those
/// `rows` says hold a record). Takes `_value_buffer_lock`.
/// Bytes a captured run keeps alive: its value and fingerprint arrays.
std::size_t pinned_bytes(py::handle values, py::handle fps);
using rows::CapturedRows;
/// `owner`, when given, is the pandas object the values were read from: held
/// with the run, it makes pandas copy before any later in-place change of
/// the data the run reads.
void capture_values(py::handle tracker, DagState& st, py::handle values, py::handle fps, py::handle op_name,
                    py::handle column, CapturedRows rows, std::size_t n, py::handle owner = py::handle());
/// The source tuple of a row-value run:
/// ("run", values, fingerprints, operation, column, pipeline_id, tenant_id[, first row[, owner]]).
py::tuple run_source(py::handle tracker, py::handle values, py::handle fps, py::handle op_name,
                     py::handle column, py::handle owner);

// ---- row values of any column (bind_cells.cpp) -----------------------------

/// Splits a captured cell as `record_row_value` does: float(cell) as the
/// number, else (ValueError, TypeError, OverflowError) its text, a str as it
/// is; None gives neither.
void split_cell(py::handle cell, py::object& number, py::object& text);
/// float(cell) of element `row` of a 1-D numeric array, read directly.
bool read_number(const py::array& arr, std::int64_t row, double* out);

/// The cells of a row-value run's values by array position: a numeric array
/// read directly, an object array's cells as they are, and any other column
/// array (text, categories, dates, nullable numbers) made into cells by its
/// `to_numpy(dtype=object)`, `block` positions at a time.
class RunCells {
public:
    explicit RunCells(py::object values, std::size_t block = 4096);
    /// Number and text of position `at`, as `split_cell` gives them.
    void split(std::int64_t at, py::object& number, py::object& text);
    /// Whether the values are a numeric array (always a number, never text).
    bool numeric() const { return kind_ == Kind::Number; }

private:
    enum class Kind { Number, Objects, Column, Other };
    py::object values_;
    py::array arr_;
    Kind kind_ = Kind::Other;
    std::size_t block_;
    py::array cells_;  // Column: the cells of positions [lo_, hi_)
    std::int64_t lo_ = 0, hi_ = 0;
};

/// Captures the row values of a wrapped column as one run referring to the
/// column's array, the rows that hold a record found without a Python object
/// per cell; false (nothing done) for a column whose cells must be recorded
/// one by one.
bool capture_column_run(py::handle tracker, DagState& st, py::object series, py::handle fps,
                        py::handle operation, py::handle column);

// ---- the persistence side of the batch path (bind_persistence.cpp) ----------

/// Whether the tracker's writer is our own AsyncWriter taking columnar batches.
bool columnar_writer(py::handle tracker);
/// Whether `writer` is our own AsyncWriter (exact type): only then are run
/// boundaries, completions and late sources handed to it as calls; any
/// other writer sees the literal protocol.
bool own_writer(py::handle writer);
/// append_run plus the hand-off of the run's node and edge records to the
/// writer; called with `_dag_lock` held and the ids already taken.
std::int64_t log_run_persisted(py::handle tracker, DagState& st, core::NodeKind kind, py::handle op_name,
                               std::vector<core::InputColumn> inputs, const std::uint32_t* fps,
                               std::size_t count, std::int64_t first_id, std::int64_t max_nodes);
/// Row-value capture with the threshold hand-off to the writer; false when
/// the writer is not a columnar one (nothing done then).
bool capture_values_columnar(py::handle tracker, DagState& st, py::handle values, py::handle fps,
                             py::handle op_name, py::handle column, std::vector<std::int64_t> rows,
                             std::int64_t row0, std::size_t count, py::handle owner = py::handle());

// ---- small helpers ---------------------------------------------------------

/// Holds a threading.Lock for a scope (acquire/release through the lock's
/// own methods, so a replaced lock object is honoured).
class LockGuard {
public:
    explicit LockGuard(py::object lock) : lock_(std::move(lock)) { lock_.attr("acquire")(); }
    ~LockGuard() {
        PyObject *t, *v, *tb;
        PyErr_Fetch(&t, &v, &tb);
        PyObject* r = PyObject_CallMethod(lock_.ptr(), "release", nullptr);
        if (r == nullptr) PyErr_Clear();
        else Py_DECREF(r);
        PyErr_Restore(t, v, tb);
    }
    LockGuard(const LockGuard&) = delete;
    LockGuard& operator=(const LockGuard&) = delete;

private:
    py::object lock_;
};

/// Places a C++ function on a type()-built class as a method. Unlike an
/// overload chain, it replaces whatever the base class (pandas) defines under
/// that name; a cpp_function named __init__ is mistaken for a pybind11
/// constructor, so special names get an internal function name.
template <typename Func, typename... Extra>
void method(py::object cls, const char* attr_name, Func&& f, const Extra&... extra) {
    std::string internal_name = attr_name;
    if (internal_name == "__init__") internal_name = "_dag__init__";
    py::cpp_function fn(std::forward<Func>(f), py::name(internal_name.c_str()), py::is_method(cls), extra...);
    py::setattr(cls, attr_name, fn);
}

inline bool truthy(py::handle o) {
    int r = PyObject_IsTrue(o.ptr());
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

inline py::object getattr_or_null(py::handle o, const char* name) {
    PyObject* r = PyObject_GetAttrString(o.ptr(), name);
    if (r == nullptr) {
        if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
            PyErr_Clear();
            return py::object();
        }
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::object>(r);
}

inline py::object pop_kwarg(py::dict& kw, const char* name) {
    py::str key(name);
    if (kw.contains(key)) {
        py::object v = kw[key];
        PyDict_DelItem(kw.ptr(), key.ptr());
        return v;
    }
    return py::none();
}

/// super(cls, self)
inline py::object super_of(py::handle cls, py::handle self) {
    static py::object builtin_super = py::module_::import("builtins").attr("super");
    return builtin_super(cls, self);
}

/// int(o) for an argument declared as an int: any number, not text;
/// TypeError naming the argument otherwise.
py::int_ number_arg(py::handle o, const char* argname);
/// int(o) as int64; OverflowError past the range.
std::int64_t as_i64(py::handle o);
/// A 32-bit fingerprint from any number (0 .. 2**32 - 1).
std::uint32_t as_fingerprint(py::handle o, const char* argname);

/// Runs `fn`, discarding exceptions of the Exception family.
template <typename Fn>
void swallow_exceptions(Fn&& fn) {
    try {
        fn();
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
}

}  // namespace corvane::dag_binding
