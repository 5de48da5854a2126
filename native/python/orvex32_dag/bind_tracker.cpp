// DAGTracker: the provenance tracker with a node log. The log itself is
// native (DagState, owned by the `_nodes` view); this file holds node
// creation, sources, eviction and the class's registration. The logging
// entry points, the queries and the log's export live beside it
// (bind_tracker_log.cpp, bind_tracker_queries.cpp, bind_tracker_export.cpp).
#include "common.hpp"
#include "dag_module.hpp"
#include "tracker_support.hpp"

#include <limits>

namespace corvane::dag_binding {

namespace tracker {

// Tells whether `name` on this tracker still resolves to the function recorded in
// tracker_originals at registration. If it does, callers take the native route; otherwise they
// call the Python attribute. A subclass override, or an instance attribute of the same name, makes
// it false. A name that was never recorded also gives false.
bool is_own(py::handle tracker, const char* name) {
    ModuleState& s = state();
    py::str key(name);
    // _PyType_Lookup walks the type's MRO only and returns a borrowed pointer, or null when no
    // class defines the name; the instance dict is checked separately below.
    PyObject* found = _PyType_Lookup(Py_TYPE(tracker.ptr()), key.ptr());
    bool own = false;
    for (const auto& orig : s.tracker_originals) {
        if (orig.first == name) {
            own = found == orig.second.ptr();
            break;
        }
    }
    // Checked before the instance dict so the common case, an overridden method, needs no dict
    // fetch.
    if (!own) return false;
    // PyObject_GenericGetDict returns a new reference, hence the DECREF below. An object whose
    // dict cannot be fetched counts as not own, with the error cleared.
    PyObject* dict = PyObject_GenericGetDict(tracker.ptr(), nullptr);
    if (dict == nullptr) {
        PyErr_Clear();
        return false;
    }
    // PyDict_GetItem returns a borrowed pointer and raises nothing, so any instance entry under
    // the name, even None, counts as shadowing.
    const bool shadowed = PyDict_GetItem(dict, key.ptr()) != nullptr;
    Py_DECREF(dict);
    return !shadowed;
}

// -1 is both a valid result and PyLong_AsLongLong's error value, so only a pending error (an id
// outside the signed 64-bit range) is raised.
std::int64_t id_arg(py::handle o, const char* argname) {
    py::object v = number_arg(o, argname);
    long long x = PyLong_AsLongLong(v.ptr());
    if (x == -1 && PyErr_Occurred()) throw py::error_already_set();
    return x;
}

// Saturates instead of raising: `_max_nodes = 2**70` reads as INT64_MAX, so eviction never
// triggers. A value below the int64 range reads as INT64_MIN, so any non-empty log exceeds it.
std::int64_t max_nodes_of(py::handle tracker) {
    py::int_ v = pyb::to_int(tracker.attr("_max_nodes"));
    int overflow = 0;
    long long r = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
    if (overflow > 0) return std::numeric_limits<std::int64_t>::max();
    if (overflow < 0) return std::numeric_limits<std::int64_t>::min();
    if (r == -1 && PyErr_Occurred()) throw py::error_already_set();
    return r;
}

// Reserves `count` consecutive ids starting at `_next_node_id` and returns the first. A pending
// forced id (set by _merge_node) is handed out once, for a single id only, and leaves
// `_next_node_id` untouched.
std::int64_t take_ids(py::handle tracker, DagState& st, std::int64_t count) {
    if (st.forced_id && count == 1) {
        const std::int64_t forced = *st.forced_id;
        st.forced_id.reset();
        return forced;
    }
    const std::int64_t id = as_i64(tracker.attr("_next_node_id"));
    // Example: if the log's high water is 100 (ids up to 99 assigned) and someone sets
    // `_next_node_id` to 50, this raises ValueError instead of handing out 50.
    if (id < st.log.id_high_water()) {
        // Reusing ids would overwrite nodes that are still referenced.
        PyErr_Format(PyExc_ValueError,
                     "_next_node_id (%lld) is below ids already assigned (next free id %lld)",
                     static_cast<long long>(id), static_cast<long long>(st.log.id_high_water()));
        throw py::error_already_set();
    }
    // Advanced by `count`, so a run of 4 from id 10 leaves the next caller at 14.
    tracker.attr("_next_node_id") = py::int_(id + count);
    return id;
}

bool tainted(py::handle tracker, std::uint32_t fp) {
    // With the original is_tainted, the taint bit of the fingerprint decides; an override is
    // called with the fingerprint as a Python int.
    if (is_own(tracker, "is_tainted")) return (fp & core::kTaintBit) != 0;
    return truthy(tracker.attr("is_tainted")(py::int_(fp)));
}

// Runs after each insertion; nothing is evicted while the log size is at or below the limit.
void evict_if_needed(py::handle tracker, DagState& st) {
    if (static_cast<std::int64_t>(st.log.size()) <= max_nodes_of(tracker)) return;
    if (is_own(tracker, "_evict_oldest_nodes")) {
        ObjectOverrides ov(st);
        std::vector<std::int64_t> evicted;
        // The count is a tenth of the current size, rounded down: 500001 nodes evict 50000, and a
        // log of fewer than ten nodes passes 0. Evicted ids are then dropped from the Python node
        // objects.
        st.log.evict_oldest(st.log.size() / 10, &ov, &evicted);
        st.forget_objects(evicted);
    } else {
        // An overridden eviction is called with no arguments and decides its own count.
        tracker.attr("_evict_oldest_nodes")();
    }
}

// Only exact str (no subclass) that has a UTF-8 form; a string with lone surrogates fails here,
// with its encoding error cleared.
bool internable(py::handle op) {
    if (!PyUnicode_CheckExact(op.ptr())) return false;
    if (PyUnicode_AsUTF8AndSize(op.ptr(), nullptr) == nullptr) {
        PyErr_Clear();
        return false;
    }
    return true;
}

// Matches by identity against the module's node type members; the position plus one becomes the
// NodeKind below, and a type not found maps to Custom.
std::optional<std::size_t> member_index(py::handle node_type) {
    const auto& members = state().node_types;
    for (std::size_t i = 0; i < members.size(); ++i) {
        if (members[i].ptr() == node_type.ptr()) return i;
    }
    return std::nullopt;
}

// Expects `_dag_lock` held by the caller (create_node, _merge_node, create_source_node). Stores
// the node either as compact native fields ("deferred") or as a full Python DAGNode object
// alongside a native entry.
std::int64_t create_locked(py::handle tracker, DagState& st, NodeCall& c) {
    ModuleState& s = state();
    // Read before take_ids, which clears forced_id while consuming it.
    const bool foreign = st.forced_id.has_value();
    const std::int64_t id = take_ids(tracker, st, 1);
    py::object node_cls = s.ns.get("DAGNode");
    std::optional<std::size_t> member = member_index(c.node_type);
    const auto kind = member ? static_cast<core::NodeKind>(*member + 1) : core::NodeKind::Custom;

    // Deferral also needs the namespace's DAGNode to be the module's own class, so a replaced
    // DAGNode always gets real objects.
    bool defer = c.may_defer && node_cls.ptr() == s.dag_node_cls.ptr() && member && internable(c.operation);
    core::NodeExtra extra;
    bool has_extra = false;
    bool explicit_protected = false;
    if (defer) {
        for (auto item : c.kwargs) {
            const std::string key = py::str(item.first).cast<std::string>();
            PyObject* v = item.second.ptr();
            // Only an empty exact dict of metadata can be deferred, since the native fields have
            // no room for metadata.
            if (key == "metadata") {
                defer = PyDict_CheckExact(v) && PyDict_Size(v) == 0;
            } else if (key == "table" || key == "column") {
                // A None table, column or pair_id is skipped, as if absent.
                if (v == Py_None) continue;
                if (!internable(item.second)) {
                    defer = false;
                } else {
                    (key == "table" ? extra.table : extra.column) =
                        py::reinterpret_borrow<py::str>(item.second).cast<std::string>();
                    has_extra = true;
                }
            } else if (key == "pair_id") {
                if (v == Py_None) continue;
                int overflow = 0;
                // The overflow flag is set instead of raising, so a pair_id beyond int64 simply
                // disables deferral.
                long long p = PyLong_CheckExact(v) ? PyLong_AsLongLongAndOverflow(v, &overflow) : 0;
                if (!PyLong_CheckExact(v) || overflow != 0) {
                    defer = false;
                } else {
                    extra.pair_id = p;
                    has_extra = true;
                }
            } else if (key == "is_protected") {
                // A non-bool is_protected disables deferral; explicit_protected is then never
                // read, because this branch is the only one that uses it.
                if (!PyBool_Check(v)) defer = false;
                explicit_protected = v == Py_True;
            } else {
                // Any other keyword needs the Python object, and the loop stops at the first
                // disqualifying key.
                defer = false;
            }
            if (!defer) break;
        }
    }

    // Inputs become int64 ids. A non-int or out-of-range entry stops the conversion and disables
    // deferral; bools pass PyLong_Check and convert to 0 or 1.
    std::vector<std::int64_t> inputs;
    bool inputs_ok = true;
    for (py::handle h : c.inputs) {
        if (!PyLong_Check(h.ptr())) {
            inputs_ok = false;
            break;
        }
        long long v = PyLong_AsLongLong(h.ptr());
        if (v == -1 && PyErr_Occurred()) {
            PyErr_Clear();
            inputs_ok = false;
            break;
        }
        inputs.push_back(v);
    }
    defer = defer && inputs_ok;

    if (defer) {
        bool prot = explicit_protected;
        // A zero fingerprint is never checked for taint.
        if (!prot && c.fp != 0 && tainted(tracker, c.fp)) prot = true;
        // Extra fields are stored only when needed: table, column or pair_id was given, or the
        // protection differs from what the fingerprint alone implies.
        if (has_extra || prot != core::protected_by_fingerprint(c.fp)) {
            extra.is_protected = prot;
            has_extra = true;
        }
        if (foreign) {
            // A foreign node keeps its given id in the log instead of being appended in allocation
            // order.
            st.log.insert_foreign(id, kind, st.intern(c.operation), inputs, c.fp,
                                  has_extra ? &extra : nullptr, false);
        } else {
            st.log.append_node(id, kind, st.intern(c.operation), inputs, c.fp, has_extra ? &extra : nullptr,
                               false);
        }
    } else {
        // The object path passes the caller's kwargs through to DAGNode; taint can only turn
        // protection on, never off.
        py::object node = node_cls(id, c.node_type, c.operation, c.inputs, c.provenance, **c.kwargs);
        if (!truthy(node.attr("is_protected")) && c.fp != 0 && tainted(tracker, c.fp)) {
            node.attr("is_protected") = true;
        }
        // A non-internable operation is interned as an empty string in the native entry; the
        // DAGNode object keeps the original.
        const std::uint32_t op = internable(c.operation) ? st.intern(c.operation) : st.intern(py::str(""));
        if (foreign) {
            // When the inputs could not all be converted, the native entry holds no inputs, while
            // the object keeps the list as given.
            st.log.insert_foreign(id, kind, op, inputs_ok ? inputs : std::vector<std::int64_t>{}, c.fp,
                                  nullptr, true);
        } else {
            st.log.append_node(id, kind, op, inputs_ok ? inputs : std::vector<std::int64_t>{}, c.fp, nullptr,
                               true);
        }
        // Keyed by a Python int id; forget_objects drops these on eviction.
        st.objects[py::int_(id)] = node;
    }
    if (truthy(tracker.attr("_writer"))) {
        // Only with a writer attached; the persisted form comes from node_object for the new id.
        tracker.attr("_persist_node")(node_object(st, id));
    }
    // Evicting after the insert counts the new node toward `_max_nodes`, still under the caller's
    // lock.
    evict_if_needed(tracker, st);
    return id;
}

// The lock-taking entry point for callers that do not already hold `_dag_lock`.
std::int64_t create_node(py::handle tracker, DagState& st, NodeCall& c) {
    LockGuard guard(tracker.attr("_dag_lock"));
    return create_locked(tracker, st, c);
}

// ---- Python-visible methods ----------------------------------------------------------

py::object tracker_init(py::object self, py::object api_key, py::object tenant_id, py::object service_url,
                        py::object pipeline_name) {
    // Arguments are checked before any attribute is set, so a bad argument leaves no half-built
    // tracker state.
    pyb::require_exact_or_none(api_key, &PyUnicode_Type, "api_key");
    pyb::require_exact_or_none(tenant_id, &PyUnicode_Type, "tenant_id");
    pyb::require_str(service_url, "service_url");
    pyb::require_exact_or_none(pipeline_name, &PyUnicode_Type, "pipeline_name");
    ModuleState& s = state();
    s.base_tracker_cls.attr("__init__")(self);
    // One DagState is shared by the `_nodes`, `_value_buffer` and `_prov_to_nodes` views created
    // below.
    auto st = std::make_shared<DagState>();
    self.attr("_dag_lock") = s.ns.get("threading").attr("Lock")();
    self.attr("_nodes") = py::cast(NodeTable{st});
    self.attr("_next_node_id") = py::int_(0);
    self.attr("_value_buffer") = py::cast(ValueBuffer{st});
    self.attr("_value_buffer_lock") = s.ns.get("threading").attr("Lock")();
    self.attr("_value_flush_threshold") = py::int_(5000);
    self.attr("_nodes_persisted") = false;
    self.attr("_max_nodes") = py::int_(500000);
    self.attr("_prov_to_nodes") = py::cast(FingerprintIndex{st});
    self.attr("_source_nodes") = py::dict();
    self.attr("_writer") = py::none();
    self.attr("_storage") = py::none();
    self.attr("_pipeline_id") = py::none();
    self.attr("_pipeline_name") = pipeline_name;
    self.attr("_api_key") = api_key;
    self.attr("_tenant_id") = tenant_id;
    self.attr("_service_url") = service_url;
    self.attr("_dashboard_synced") = false;
    track_for_fork(self);
    // Persistence starts only for a non-empty api_key, and only after every attribute above
    // exists.
    if (!api_key.is_none() && py::len(api_key) > 0) {
        self.attr("enable_persistence")();
    }
    return py::none();
}

py::object record_row_value(py::object self, py::object row_index, py::object fingerprint,
                            py::object operation, py::object value, py::object column_name) {
    // row_index must be an exact int, with no bool or subclass; the fingerprint is normalised to
    // an int.
    pyb::require_exact(row_index, &PyLong_Type, "row_index");
    py::int_ fp = pyb::to_int(fingerprint);
    pyb::require_str(operation, "operation");
    pyb::require_exact_or_none(column_name, &PyUnicode_Type, "column_name");
    py::object record_cls =
        py::module_::import("corvane.utilities.persistence.storage").attr("StoredRowValue");
    py::object number, text;
    // The value is split into a numeric and a text part, stored as `value` and `text_value`.
    split_cell(value, number, text);
    py::object pid = self.attr("_pipeline_id");
    // A falsy pipeline id (None, or 0 itself) is recorded as 0.
    if (!truthy(pid)) pid = py::int_(0);
    py::object record =
        record_cls(py::arg("pipeline_id") = pid, py::arg("row_index") = row_index,
                   py::arg("fingerprint") = fp, py::arg("node_operation") = operation,
                   py::arg("value") = number, py::arg("column_name") = column_name,
                   py::arg("tenant_id") = self.attr("_tenant_id"), py::arg("text_value") = text);
    LockGuard guard(self.attr("_value_buffer_lock"));
    py::object buffer = self.attr("_value_buffer");
    buffer.attr("append")(record);
    // With the default threshold of 5000, the 5000th buffered record triggers a write. Without a
    // writer the buffer keeps growing past the threshold.
    if (py::len(buffer) >= static_cast<std::size_t>(as_i64(self.attr("_value_flush_threshold"))) &&
        truthy(self.attr("_writer"))) {
        // The records are copied to a plain list before the write, so that clearing the buffer
        // afterwards cannot affect the list the writer received. The clear runs only after
        // write_row_values returns, so a failing write leaves the records buffered.
        py::list copy;
        for (py::handle r : buffer) copy.append(r);
        self.attr("_writer").attr("write_row_values")(copy);
        buffer.attr("clear")();
    }
    return py::none();
}

py::object create_node_method(py::object self, py::object node_type, py::object operation, py::object inputs,
                              py::object provenance, py::kwargs kwargs) {
    pyb::require_str(operation, "operation");
    pyb::require_list(inputs, "inputs");
    const std::uint32_t fp = as_fingerprint(provenance, "provenance");
    DagState& st = dag_state_of(self);
    // The last field (may_defer) is false here: a node made through `_create_node` always gets a
    // Python DAGNode object.
    NodeCall c{node_type, operation, inputs, py::int_(fp), fp, py::dict(kwargs), false};
    return py::int_(create_node(self, st, c));
}

/// Logs a node made elsewhere under its own id, without touching
/// `_next_node_id` (other threads keep allocating from it meanwhile). False
/// when the log already holds that id.
py::object merge_node_method(py::object self, py::object node_id, py::object node_type, py::object operation,
                             py::object inputs, py::object provenance, py::kwargs kwargs) {
    pyb::require_str(operation, "operation");
    pyb::require_list(inputs, "inputs");
    const std::int64_t id = id_arg(node_id, "node_id");
    if (id < 0) throw py::value_error("node_id must not be negative");
    const std::uint32_t fp = as_fingerprint(provenance, "provenance");
    DagState& st = dag_state_of(self);
    NodeCall c{node_type, operation, inputs, py::int_(fp), fp, py::dict(kwargs), false};
    // The membership test and the forced id share one lock hold, so no other thread can take the
    // id between them.
    LockGuard guard(self.attr("_dag_lock"));
    if (st.log.contains(id)) return py::bool_(false);
    // take_ids hands this id to the single node created below and skips the high-water check for
    // it.
    st.forced_id = id;
    try {
        create_locked(self, st, c);
    } catch (...) {
        // Cleared on failure too, so a leftover forced id cannot be given to the next node
        // created.
        st.forced_id.reset();
        throw;
    }
    st.forced_id.reset();
    return py::bool_(true);
}

// Takes no lock itself; the caller must hold `_dag_lock`, as the docstring says. Same
// tenth-of-the-log count as evict_if_needed's native branch.
py::object evict_oldest_nodes(py::object self) {
    DagState& st = dag_state_of(self);
    ObjectOverrides ov(st);
    std::vector<std::int64_t> evicted;
    st.log.evict_oldest(st.log.size() / 10, &ov, &evicted);
    st.forget_objects(evicted);
    return py::none();
}

py::object create_source_node(py::object self, py::object table, py::object column, py::object provenance) {
    pyb::require_str(table, "table");
    pyb::require_str(column, "column");
    const std::uint32_t fp = as_fingerprint(provenance, "provenance");
    // Empty table or column names are rejected after the type checks.
    if (py::len(table) == 0 || py::len(column) == 0) {
        throw py::value_error("table and column must be non-empty strings");
    }
    // Once the dashboard is synced, a new source starts a new pipeline before any node is made.
    if (truthy(self.attr("_dashboard_synced"))) {
        self.attr("_start_new_pipeline")();
    }
    ModuleState& s = state();
    py::tuple key = py::make_tuple(table, column);
    // The source's operation is "table.column", for example "orders.amount".
    py::object operation = table + py::str(".") + column;
    py::object pair_id, is_prot, id;
    if (is_own(self, "_create_node")) {
        // The lookup and the insertion share the lock with node creation, so
        // two threads wrapping the same column get one source node.
        DagState& st = dag_state_of(self);
        LockGuard guard(self.attr("_dag_lock"));
        py::object sources = self.attr("_source_nodes");
        // An already-wrapped column returns its existing id; the new provenance is ignored, and
        // the writer is not called again.
        if (sources.contains(key)) return sources[key];
        pair_id = self.attr("get_id")(table, column);
        is_prot = self.attr("is_protected")(table, column);
        py::dict kw;
        kw["table"] = table;
        kw["column"] = column;
        kw["pair_id"] = pair_id;
        kw["is_protected"] = is_prot;
        // may_defer is true, so a source with a str table and column, an int pair_id and a bool
        // protection flag is stored without a Python object.
        NodeCall c{s.ns.get("NodeType").attr("SOURCE"), operation, py::list(), py::int_(fp), fp, kw, true};
        id = py::int_(create_locked(self, st, c));
        sources[key] = id;
    } else {
        py::object sources = self.attr("_source_nodes");
        if (sources.contains(key)) return sources[key];
        pair_id = self.attr("get_id")(table, column);
        is_prot = self.attr("is_protected")(table, column);
        id = self.attr("_create_node")(
            py::arg("node_type") = s.ns.get("NodeType").attr("SOURCE"), py::arg("operation") = operation,
            py::arg("inputs") = py::list(), py::arg("provenance") = py::int_(fp), py::arg("table") = table,
            py::arg("column") = column, py::arg("pair_id") = pair_id, py::arg("is_protected") = is_prot);
        self.attr("_source_nodes")[key] = id;
    }
    // A source wrapped after persistence started reaches the service's
    // sources too (enable_persistence registers only those known then).
    py::object writer = self.attr("_writer");
    // Only for a source created by this call, and only when own_writer accepts the writer.
    if (own_writer(writer)) writer.attr("register_source")(pair_id, table, column, is_prot);
    return id;
}

}  // namespace tracker

using namespace tracker;

/// Short and cheap: counts and the persistence state, no walk of the log.
py::object tracker_repr(py::object self) {
    // An attribute that is missing or None counts as 0, so repr works on a partly initialised
    // tracker.
    auto size = [&](const char* name) {
        py::object value = py::getattr(self, name, py::none());
        return value.is_none() ? std::size_t{0} : py::len(value);
    };
    std::string persistence = "off";
    if (truthy(py::getattr(self, "_writer", py::none()))) {
        persistence = py::str("on, pipeline {}")
                          .format(py::getattr(self, "_pipeline_id", py::none()))
                          .cast<std::string>();
    }
    // Example: <DAGTracker pipeline='etl' nodes=3 pairs=2 protected=0 persistence=off>; the
    // pipeline name is shown through repr, with quotes.
    return py::str("<{} pipeline={} nodes={} pairs={} protected={} persistence={}>")
        .format(py::type::of(self).attr("__name__"),
                py::repr(py::getattr(self, "_pipeline_name", py::none())), size("_nodes"),
                size("_id_to_name"), size("_protected_columns"), persistence);
}

void bind_tracker(py::module_ m) {
    ModuleState& s = state();
    m.def("_restore_dag_tracker", &restore_tracker, py::arg("cls"), py::arg("state"),
          py::doc("Rebuild a detached, memory-only DAGTracker from its pickled registry."));
    m.def("_member_lists", &member_lists_of, py::arg("codes"), py::arg("ngroups"), py::arg("ids"),
          py::doc("One partition's members by group from each row's group code and node id (int64 ids, or\n"
                  "(first, n) for consecutive ones): (coded bytes, offsets, counts, complete)."));
    m.def("_coded_ids", &coded_ids, py::arg("coded"), py::arg("count"),
          py::doc("The ids of a coded member list (an export's input form 4); ValueError when it is torn or\n"
                  "does not hold `count` ids."));
    py::object cls =
        pyb::make_class("DAGTracker", py::make_tuple(s.base_tracker_cls), m,
                        "ORVEX-32 tracker with full computation DAG logging.\n\n"
                        "Every tracked operation is logged, per row, as a node of a computation DAG, so\n"
                        "that the complete lineage of any result value can be reconstructed.");
    // Stored on the module state before the methods are attached.
    s.tracker_cls = cls;
    method(cls, "__init__", &tracker_init, py::arg("api_key") = py::none(), py::arg("tenant_id") = py::none(),
           py::arg("service_url") = "", py::arg("pipeline_name") = py::none());
    method(
        cls, "__reduce__", &tracker_reduce,
        py::doc("Pickle as a detached, memory-only copy that carries the registry and the node log\n"
                "(never the API key, the writer or the locks); the copy counts on from this tracker's ids."));
    method(cls, "record_row_value", &record_row_value, py::arg("row_index"), py::arg("fingerprint"),
           py::arg("operation"), py::arg("value") = py::none(), py::arg("column_name") = py::none(),
           py::doc("Buffer a per-row value for later persistence."));
    method(cls, "_create_node", &create_node_method, py::arg("node_type"), py::arg("operation"),
           py::arg("inputs"), py::arg("provenance"),
           py::doc("Create a node and add it to the DAG (thread-safe)."));
    method(cls, "_merge_node", &merge_node_method, py::arg("node_id"), py::arg("node_type"),
           py::arg("operation"), py::arg("inputs"), py::arg("provenance"),
           py::doc("Log a node made elsewhere under its own id; False when the id is taken."));
    method(cls, "_export_runs", &export_runs_method, py::arg("lo"), py::arg("hi"),
           py::doc("The nodes with ids in [lo, hi) as columnar runs, for another tracker's _import_runs."));
    method(cls, "_import_runs", &import_runs_method, py::arg("payload"),
           py::doc("Log nodes exported by another tracker under their own ids; the number added."));
    method(cls, "_evict_oldest_nodes", &evict_oldest_nodes,
           py::doc("Evict the oldest 10% of non-source nodes. Call with _dag_lock held."));
    method(cls, "create_source_node", &create_source_node, py::arg("table"), py::arg("column"),
           py::arg("provenance"), py::doc("Create or get a source node for a table/column."));
    method(cls, "log_unary", &log_unary, py::arg("op_name"), py::arg("input_node"), py::arg("result_prov"),
           py::arg("metadata") = py::none(), py::doc("Log a unary operation."));
    method(cls, "log_binary", &log_binary, py::arg("op_name"), py::arg("left_node"), py::arg("right_node"),
           py::arg("result_prov"), py::arg("metadata") = py::none(), py::doc("Log a binary operation."));
    method(cls, "log_merge", &log_merge, py::arg("left_nodes"), py::arg("right_nodes"),
           py::arg("result_prov"), py::arg("merge_type") = "inner", py::arg("metadata") = py::none(),
           py::doc("Log a merge operation."));
    method(cls, "log_aggregate", &log_aggregate, py::arg("op_name"), py::arg("input_nodes"),
           py::arg("result_prov"), py::arg("metadata") = py::none(),
           py::doc("Log an aggregation operation."));
    method(cls, "_log_group_aggregates", &log_group_aggregates, py::arg("op_name"), py::arg("node_ids"),
           py::arg("groups"), py::arg("ngroups"), py::arg("fingerprints"),
           py::doc("Log one aggregate node per group over its members' nodes; the new ids (-1: none)."));
    method(cls, "_log_group_lists", &log_group_lists, py::arg("op_name"), py::arg("parts"),
           py::arg("ngroups"), py::arg("fingerprints"),
           py::doc("The same from partitions' member lists (_member_lists), each with its groups' targets."));
    method(cls, "_log_rows", &log_rows, py::arg("op_name"), py::arg("node_columns"), py::arg("fingerprints"),
           py::doc("Log one aggregate node per row over that row's id in each node column, as one run; "
                   "the new ids, or None when the tracker must log row by row."));
    method(cls, "get_node", &get_node, py::arg("node_id"), py::doc("Get a node by ID."));
    method(cls, "get_nodes_for_provenance", &get_nodes_for_provenance, py::arg("provenance"),
           py::doc("Get all nodes with a given provenance value."));
    method(cls, "get_dag", &get_dag, py::arg("root_node_id"),
           py::doc("Reconstruct the computation DAG for a result node.\n\n"
                   "ValueError naming a node when the lineage holds a cycle (an inconsistent log)."));
    method(cls, "get_dag_for_provenance", &get_dag_for_provenance, py::arg("provenance"),
           py::doc("Get the DAG for the most recent node with the given provenance."));
    method(cls, "dag_stats", &dag_stats, py::doc("Get statistics about the DAG."));
    method(cls, "__repr__", &tracker_repr);
    pyb::add_readonly_property(
        cls, "pipeline_id",
        [](py::handle self) -> py::object {
            py::object pid = self.attr("_pipeline_id");
            // Any non-None id is normalised through to_int.
            return pid.is_none() ? pid : py::object(pyb::to_int(pid));
        },
        "The id of the pipeline run the tracker writes to; None without persistence.");
    m.attr("DAGTracker") = cls;

    py::dict cls_dict = cls.attr("__dict__");
    // Runs after every method above is attached, recording each overridable name's class attribute
    // as the original that is_own compares against. A name the class lacks stops module
    // initialisation.
    for (const char* name : kOverridable) {
        PyObject* found = _PyType_Lookup(reinterpret_cast<PyTypeObject*>(cls.ptr()), py::str(name).ptr());
        if (found == nullptr) {
            throw std::runtime_error(std::string("the tracker has no method ") + name);
        }
        s.tracker_originals.emplace_back(name, py::reinterpret_borrow<py::object>(found));
    }
}

}  // namespace corvane::dag_binding
