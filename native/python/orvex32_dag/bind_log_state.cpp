// The native node log's state behind a DAGTracker (DagState): operation
// names, node objects handed out, captured row values and their release;
// and the overrides the log reads from node objects a caller edited.
#include "common.hpp"
#include "dag_module.hpp"

#include <limits>
#include <optional>
#include <unordered_map>
#include <unordered_set>

namespace corvane::dag_binding {

// ---- DagState ----------------------------------------------------------------

std::uint32_t DagState::intern(py::handle op) {
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(op.ptr(), &size);
    if (utf8 == nullptr) throw py::error_already_set();
    const std::uint32_t index = log.intern(std::string_view(utf8, static_cast<std::size_t>(size)));
    while (op_strings.size() <= index) op_strings.emplace_back();
    if (!op_strings[index]) op_strings[index] = py::reinterpret_borrow<py::object>(op);
    return index;
}

py::object DagState::op_string(std::uint32_t op) {
    if (op < op_strings.size() && op_strings[op]) return op_strings[op];
    return py::str(log.op_text(op));
}

void DagState::forget_objects(const std::vector<std::int64_t>& ids) {
    if (!eviction_reported && log.evicted_total() > 0) {
        // Lineage through evicted nodes is gone: say so once, with the remedy.
        eviction_reported = true;
        py::module_::import("logging")
            .attr("getLogger")("corvane.utilities.orvex32_dag")
            .attr("warning")(
                "the DAG node log reached its bound and evicted its %d oldest non-source nodes; lineage "
                "through evicted nodes is no longer available. Raise tracker._max_nodes to keep it (a "
                "tracked operation over n rows logs n nodes).",
                py::int_(log.evicted_total()));
    }
    for (std::int64_t id : ids) {
        py::int_ key(id);
        if (PyDict_DelItem(objects.ptr(), key.ptr()) < 0) PyErr_Clear();
    }
}

void DagState::release_values(const std::vector<std::uint64_t>& handles) {
    for (std::uint64_t h : handles) {
        py::int_ key(h);
        if (PyDict_DelItem(value_sources.ptr(), key.ptr()) < 0) PyErr_Clear();
    }
    cut_sparse_values();
}

std::int64_t source_first_row(const py::tuple& source) {
    return source.size() < 8 ? 0 : source[7].cast<std::int64_t>();
}

std::int64_t source_position(const py::tuple& source, std::int64_t row) {
    const std::int64_t pos = row - source_first_row(source);
    return pos < 0 ? -1 : pos;
}

namespace {

/// Whether dropping `obj` frees its memory: nothing else refers to it, nor to
/// any array it is a view of.
bool sole_owner(PyObject* obj) {
    while (obj != nullptr) {
        if (Py_REFCNT(obj) != 1) return false;
        if (!py::isinstance<py::array>(obj)) return true;
        obj = py::detail::array_proxy(obj)->base;
    }
    return true;
}

/// Below this, what a partly dropped run pins is left alone: a copy costs
/// more than it frees.
constexpr std::size_t kCutMinBytes = std::size_t{1} << 20;

}  // namespace

void DagState::cut_sparse_values() {
    // A run whose oldest records were dropped still pins its whole result
    // arrays. Once the user no longer holds them, keeping only the rows the
    // live records read frees the rest; the records read the same values.
    core::RowValueStore::Span span{};
    if (!values.sparse_front(kCutMinBytes, &span)) return;
    py::int_ key(span.handle);
    PyObject* raw = PyDict_GetItemWithError(value_sources.ptr(), key.ptr());
    if (raw == nullptr) {
        PyErr_Clear();
        return;
    }
    // ("run", values, fingerprints, operation, column, pipeline_id, tenant_id[, first row[, owner]])
    if (!PyTuple_Check(raw) || PyTuple_GET_SIZE(raw) < 7) return;
    // Checked before any handle of ours adds a reference: the tuple is the
    // arrays' only holder.
    for (Py_ssize_t k : {1, 2}) {
        PyObject* arr = PyTuple_GET_ITEM(raw, k);
        if (!py::isinstance<py::array>(arr) || py::detail::array_proxy(arr)->nd != 1 || !sole_owner(arr))
            return;
    }
    py::tuple src = py::reinterpret_borrow<py::tuple>(raw);
    py::object vals = src[1], fps = src[2];
    const std::int64_t lo = source_position(src, span.lo), hi = source_position(src, span.hi);
    const auto n = static_cast<std::int64_t>(py::len(vals));
    if (lo < 0 || hi < lo || hi >= n || static_cast<std::int64_t>(py::len(fps)) != n) return;
    py::slice rows(py::int_(lo), py::int_(hi + 1), py::none());
    py::object cut_vals = vals.attr("__getitem__")(rows).attr("copy")();
    py::object cut_fps = fps.attr("__getitem__")(rows).attr("copy")();
    const std::size_t bytes = pinned_bytes(cut_vals, cut_fps);
    // The copies may have let other threads run: the run may be gone, or be
    // reading fewer rows; never more.
    if (!values.repin(span.handle, span.lo, span.hi, bytes)) return;
    py::list members(src);
    members[1] = cut_vals;
    members[2] = cut_fps;
    if (members.size() < 8) members.append(py::int_(span.lo));
    else members[7] = py::int_(span.lo);
    value_sources[key] = py::tuple(members);
}

// ---- overrides from node objects ------------------------------------------------

ObjectOverrides::ObjectOverrides(DagState& st) : st_(st) {}

PyObject* ObjectOverrides::object(std::int64_t id) {
    PyObject* key = PyLong_FromLongLong(id);
    if (key == nullptr) {
        PyErr_Clear();
        return nullptr;
    }
    PyObject* obj = PyDict_GetItem(st_.objects.ptr(), key);  // borrowed
    Py_DECREF(key);
    return obj;
}

void ObjectOverrides::inputs(std::int64_t id, std::vector<std::int64_t>& out) {
    PyObject* obj = object(id);
    if (obj == nullptr) return;
    PyObject* inputs = PyObject_GetAttrString(obj, "inputs");
    if (inputs == nullptr) {
        PyErr_Clear();
        failed = true;
        return;
    }
    if (PyList_Check(inputs) || PyTuple_Check(inputs)) {
        const Py_ssize_t n = PySequence_Fast_GET_SIZE(inputs);
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyObject* item = PySequence_Fast_GET_ITEM(inputs, i);
            if (!PyLong_Check(item)) {
                failed = true;
                continue;
            }
            long long v = PyLong_AsLongLong(item);
            if (v == -1 && PyErr_Occurred()) {
                PyErr_Clear();
                failed = true;
                continue;
            }
            out.push_back(v);
        }
    } else {
        failed = true;
    }
    Py_DECREF(inputs);
}

bool ObjectOverrides::is_source(std::int64_t id) {
    PyObject* obj = object(id);
    if (obj == nullptr) return false;
    PyObject* t = PyObject_GetAttrString(obj, "node_type");
    if (t == nullptr) {
        PyErr_Clear();
        return false;
    }
    const bool r = t == state().node_types[0].ptr();
    Py_DECREF(t);
    return r;
}

bool ObjectOverrides::is_protected(std::int64_t id) {
    PyObject* obj = object(id);
    if (obj == nullptr) return false;
    PyObject* v = PyObject_GetAttrString(obj, "is_protected");
    if (v == nullptr) {
        PyErr_Clear();
        return false;
    }
    // Plain bools and ints only: anything else could run Python code here.
    const bool r = (v == Py_True) || (PyLong_CheckExact(v) && PyObject_IsTrue(v) == 1);
    Py_DECREF(v);
    return r;
}

void ObjectOverrides::prepare_ops() {
    for (auto item : st_.objects) {
        py::object op = getattr_or_null(item.second, "operation");
        if (op && PyUnicode_CheckExact(op.ptr()) && !op_keys_.contains(op)) {
            try {
                op_keys_[op] = py::int_(st_.intern(op));
            } catch (py::error_already_set&) {
                // not encodable: counted under its own key
            }
        }
    }
}

std::int64_t ObjectOverrides::op_key(std::int64_t id) {
    PyObject* obj = object(id);
    PyObject* op = obj ? PyObject_GetAttrString(obj, "operation") : nullptr;
    if (op == nullptr) {
        PyErr_Clear();
        op = Py_None;
        Py_INCREF(op);
    }
    py::object holder = py::reinterpret_steal<py::object>(op);
    if (PyUnicode_CheckExact(op)) {
        PyObject* k = PyDict_GetItem(op_keys_.ptr(), op);
        if (k != nullptr) return PyLong_AsLongLong(k);
    }
    for (std::size_t i = 0; i < foreign_ops.size(); ++i) {
        if (foreign_ops[i].ptr() == op) return -static_cast<std::int64_t>(i) - 1;
    }
    foreign_ops.push_back(holder);
    return -static_cast<std::int64_t>(foreign_ops.size());
}

}  // namespace corvane::dag_binding
