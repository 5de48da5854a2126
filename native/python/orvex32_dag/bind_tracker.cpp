// DAGTracker: the provenance tracker with a node log. The log itself is
// native (DagState, owned by the `_nodes` view); this file holds node
// creation, the logging entry points, eviction, row-value capture and the
// queries.
#include "common.hpp"
#include "dag_module.hpp"

#include <algorithm>
#include <limits>
#include <unordered_map>
#include <unordered_set>

namespace corvane::dag_binding {

namespace {

const char* const kOverridable[] = {
    "combine", "update_chain", "log_binary", "log_unary", "record_row_value", "_create_node",
    "_evict_oldest_nodes", "is_tainted", "encode", "entity_from_row", "create_source_node",
    "log_aggregate",
};

/// Whether `name` on the tracker is still the method of our own class (not
/// overridden by a subclass, not shadowed on the instance).
bool is_own(py::handle tracker, const char* name) {
    ModuleState& s = state();
    py::str key(name);
    PyObject* found = _PyType_Lookup(Py_TYPE(tracker.ptr()), key.ptr());
    bool own = false;
    for (const auto& orig : s.tracker_originals) {
        if (orig.first == name) {
            own = found == orig.second.ptr();
            break;
        }
    }
    if (!own) return false;
    PyObject* dict = PyObject_GenericGetDict(tracker.ptr(), nullptr);
    if (dict == nullptr) {
        PyErr_Clear();
        return false;
    }
    const bool shadowed = PyDict_GetItem(dict, key.ptr()) != nullptr;
    Py_DECREF(dict);
    return !shadowed;
}

std::int64_t id_arg(py::handle o, const char* argname) {
    py::object v = number_arg(o, argname);
    long long x = PyLong_AsLongLong(v.ptr());
    if (x == -1 && PyErr_Occurred()) throw py::error_already_set();
    return x;
}

std::int64_t max_nodes_of(py::handle tracker) {
    py::int_ v = pyb::to_int(tracker.attr("_max_nodes"));
    int overflow = 0;
    long long r = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
    if (overflow > 0) return std::numeric_limits<std::int64_t>::max();
    if (overflow < 0) return std::numeric_limits<std::int64_t>::min();
    if (r == -1 && PyErr_Occurred()) throw py::error_already_set();
    return r;
}

/// Reads `_next_node_id`, advances it by `count` and returns the old value.
std::int64_t take_ids(py::handle tracker, DagState& st, std::int64_t count) {
    if (st.forced_id && count == 1) {
        const std::int64_t forced = *st.forced_id;
        st.forced_id.reset();
        return forced;
    }
    const std::int64_t id = as_i64(tracker.attr("_next_node_id"));
    if (id < st.log.id_high_water()) {
        // Reusing ids would overwrite nodes that are still referenced.
        PyErr_Format(PyExc_ValueError,
                     "_next_node_id (%lld) is below ids already assigned (next free id %lld)",
                     static_cast<long long>(id), static_cast<long long>(st.log.id_high_water()));
        throw py::error_already_set();
    }
    tracker.attr("_next_node_id") = py::int_(id + count);
    return id;
}

bool tainted(py::handle tracker, std::uint32_t fp) {
    if (is_own(tracker, "is_tainted")) return (fp & core::kTaintBit) != 0;
    return truthy(tracker.attr("is_tainted")(py::int_(fp)));
}

void evict_if_needed(py::handle tracker, DagState& st) {
    if (static_cast<std::int64_t>(st.log.size()) <= max_nodes_of(tracker)) return;
    if (is_own(tracker, "_evict_oldest_nodes")) {
        ObjectOverrides ov(st);
        std::vector<std::int64_t> evicted;
        st.log.evict_oldest(st.log.size() / 10, &ov, &evicted);
        st.forget_objects(evicted);
    } else {
        tracker.attr("_evict_oldest_nodes")();
    }
}

bool internable(py::handle op) {
    if (!PyUnicode_CheckExact(op.ptr())) return false;
    if (PyUnicode_AsUTF8AndSize(op.ptr(), nullptr) == nullptr) {
        PyErr_Clear();
        return false;
    }
    return true;
}

std::optional<std::size_t> member_index(py::handle node_type) {
    const auto& members = state().node_types;
    for (std::size_t i = 0; i < members.size(); ++i) {
        if (members[i].ptr() == node_type.ptr()) return i;
    }
    return std::nullopt;
}

/// One node to create.
struct NodeCall {
    py::object node_type;
    py::object operation;
    py::object inputs;      // list
    py::object provenance;  // int
    std::uint32_t fp = 0;
    py::dict kwargs;        // passed on to DAGNode
    /// The inputs list and a metadata dict in kwargs are ours (fresh), so the
    /// node may be kept natively and its object built later.
    bool may_defer = false;
};

/// Node creation with `_dag_lock` held: id, node, taint marking, insertion,
/// write-through, eviction.
std::int64_t create_locked(py::handle tracker, DagState& st, NodeCall& c) {
    ModuleState& s = state();
    const bool foreign = st.forced_id.has_value();
    const std::int64_t id = take_ids(tracker, st, 1);
    py::object node_cls = s.ns.get("DAGNode");
    std::optional<std::size_t> member = member_index(c.node_type);
    const auto kind = member ? static_cast<core::NodeKind>(*member + 1) : core::NodeKind::Custom;

    bool defer = c.may_defer && node_cls.ptr() == s.dag_node_cls.ptr() && member &&
                 internable(c.operation);
    core::NodeExtra extra;
    bool has_extra = false;
    bool explicit_protected = false;
    if (defer) {
        for (auto item : c.kwargs) {
            const std::string key = py::str(item.first).cast<std::string>();
            PyObject* v = item.second.ptr();
            if (key == "metadata") {
                defer = PyDict_CheckExact(v) && PyDict_Size(v) == 0;
            } else if (key == "table" || key == "column") {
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
                long long p = PyLong_CheckExact(v) ? PyLong_AsLongLongAndOverflow(v, &overflow) : 0;
                if (!PyLong_CheckExact(v) || overflow != 0) {
                    defer = false;
                } else {
                    extra.pair_id = p;
                    has_extra = true;
                }
            } else if (key == "is_protected") {
                if (!PyBool_Check(v)) defer = false;
                explicit_protected = v == Py_True;
            } else {
                defer = false;
            }
            if (!defer) break;
        }
    }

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
        if (!prot && c.fp != 0 && tainted(tracker, c.fp)) prot = true;
        if (has_extra || prot != core::protected_by_fingerprint(c.fp)) {
            extra.is_protected = prot;
            has_extra = true;
        }
        if (foreign) {
            st.log.insert_foreign(id, kind, st.intern(c.operation), inputs, c.fp, has_extra ? &extra : nullptr,
                                  false);
        } else {
            st.log.append_node(id, kind, st.intern(c.operation), inputs, c.fp,
                               has_extra ? &extra : nullptr, false);
        }
    } else {
        py::object node = node_cls(id, c.node_type, c.operation, c.inputs, c.provenance,
                                   **c.kwargs);
        if (!truthy(node.attr("is_protected")) && c.fp != 0 && tainted(tracker, c.fp)) {
            node.attr("is_protected") = true;
        }
        const std::uint32_t op = internable(c.operation) ? st.intern(c.operation)
                                                        : st.intern(py::str(""));
        if (foreign) {
            st.log.insert_foreign(id, kind, op, inputs_ok ? inputs : std::vector<std::int64_t>{}, c.fp, nullptr,
                                  true);
        } else {
            st.log.append_node(id, kind, op, inputs_ok ? inputs : std::vector<std::int64_t>{}, c.fp,
                               nullptr, true);
        }
        st.objects[py::int_(id)] = node;
    }
    if (truthy(tracker.attr("_writer"))) {
        tracker.attr("_persist_node")(node_object(st, id));
    }
    evict_if_needed(tracker, st);
    return id;
}

std::int64_t create_node(py::handle tracker, DagState& st, NodeCall& c) {
    LockGuard guard(tracker.attr("_dag_lock"));
    return create_locked(tracker, st, c);
}

// ---- Python-visible methods ----------------------------------------------------------

py::object tracker_init(py::object self, py::object api_key, py::object tenant_id,
                        py::object service_url, py::object pipeline_name) {
    pyb::require_exact_or_none(api_key, &PyUnicode_Type, "api_key");
    pyb::require_exact_or_none(tenant_id, &PyUnicode_Type, "tenant_id");
    pyb::require_str(service_url, "service_url");
    pyb::require_exact_or_none(pipeline_name, &PyUnicode_Type, "pipeline_name");
    ModuleState& s = state();
    s.base_tracker_cls.attr("__init__")(self);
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
    if (!api_key.is_none() && py::len(api_key) > 0) {
        self.attr("enable_persistence")();
    }
    return py::none();
}

py::object record_row_value(py::object self, py::object row_index, py::object fingerprint,
                            py::object operation, py::object value, py::object column_name) {
    pyb::require_exact(row_index, &PyLong_Type, "row_index");
    py::int_ fp = pyb::to_int(fingerprint);
    pyb::require_str(operation, "operation");
    pyb::require_exact_or_none(column_name, &PyUnicode_Type, "column_name");
    py::object record_cls =
        py::module_::import("corvane.utilities.persistence.storage").attr("StoredRowValue");
    py::object number, text;
    split_cell(value, number, text);
    py::object pid = self.attr("_pipeline_id");
    if (!truthy(pid)) pid = py::int_(0);
    py::object record = record_cls(
        py::arg("pipeline_id") = pid, py::arg("row_index") = row_index, py::arg("fingerprint") = fp,
        py::arg("node_operation") = operation, py::arg("value") = number,
        py::arg("column_name") = column_name, py::arg("tenant_id") = self.attr("_tenant_id"),
        py::arg("text_value") = text);
    LockGuard guard(self.attr("_value_buffer_lock"));
    py::object buffer = self.attr("_value_buffer");
    buffer.attr("append")(record);
    if (py::len(buffer) >= static_cast<std::size_t>(as_i64(self.attr("_value_flush_threshold"))) &&
        truthy(self.attr("_writer"))) {
        py::list copy;
        for (py::handle r : buffer) copy.append(r);
        self.attr("_writer").attr("write_row_values")(copy);
        buffer.attr("clear")();
    }
    return py::none();
}

py::object create_node_method(py::object self, py::object node_type, py::object operation,
                              py::object inputs, py::object provenance, py::kwargs kwargs) {
    pyb::require_str(operation, "operation");
    pyb::require_list(inputs, "inputs");
    const std::uint32_t fp = as_fingerprint(provenance, "provenance");
    DagState& st = dag_state_of(self);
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
    LockGuard guard(self.attr("_dag_lock"));
    if (st.log.contains(id)) return py::bool_(false);
    st.forced_id = id;
    try {
        create_locked(self, st, c);
    } catch (...) {
        st.forced_id.reset();
        throw;
    }
    st.forced_id.reset();
    return py::bool_(true);
}

/// The nodes with ids in [lo, hi) as columnar runs, for another tracker's
/// `_import_runs`: (operation names, runs, extras, nodes). A run is
/// (first id, count, kind, operation index, fingerprints, inputs), an input
/// (0, id) for one node on every row, (1, id of row 0) for consecutive ids,
/// (2, ids) for one id a row, (3, ids) for the many inputs of a one-node
/// run. Nodes whose Python object is authoritative come whole, as the
/// arguments of `_merge_node` (they are few: handed out or with metadata).
py::object export_runs_method(py::object self, py::object lo_obj, py::object hi_obj) {
    const std::int64_t lo = id_arg(lo_obj, "lo");
    const std::int64_t hi = id_arg(hi_obj, "hi");
    DagState& st = dag_state_of(self);
    std::unordered_set<std::int64_t> skip;
    py::list objects;
    for (auto item : st.objects) {
        const std::int64_t id = py::cast<std::int64_t>(item.first);
        if (id < lo || id >= hi) continue;
        skip.insert(id);
        py::handle n = item.second;
        py::dict md = py::dict(n.attr("metadata"));
        objects.append(py::make_tuple(id, n.attr("node_type"), n.attr("operation"), py::list(n.attr("inputs")),
                                      n.attr("provenance"), n.attr("table"), n.attr("column"), n.attr("pair_id"),
                                      n.attr("is_protected"), md));
    }
    std::vector<core::Run> runs;
    {
        LockGuard guard(self.attr("_dag_lock"));
        runs = st.log.export_range(lo, hi, skip);
    }
    py::list ops, out_runs, extras;
    std::unordered_map<std::uint32_t, std::size_t> op_pos;
    for (const core::Run& run : runs) {
        auto found = op_pos.find(run.op);
        if (found == op_pos.end()) {
            found = op_pos.emplace(run.op, py::len(ops)).first;
            ops.append(st.op_string(run.op));
        }
        py::array_t<std::uint32_t> fps(static_cast<py::ssize_t>(run.count));
        std::copy(run.fps.begin(), run.fps.end(), fps.mutable_data());
        py::list inputs;
        auto id_array = [](const std::vector<std::int64_t>& ids) {
            py::array_t<std::int64_t> a(static_cast<py::ssize_t>(ids.size()));
            std::copy(ids.begin(), ids.end(), a.mutable_data());
            return a;
        };
        if (!run.wide.empty()) {
            std::vector<std::int64_t> ids;
            run.wide.decode(ids);
            inputs.append(py::make_tuple(3, 0, id_array(ids)));
        } else {
            for (const core::InputColumn& c : run.inputs) {
                switch (c.kind) {
                    case core::InputColumn::Kind::Constant: inputs.append(py::make_tuple(0, c.base, py::none())); break;
                    case core::InputColumn::Kind::Affine: inputs.append(py::make_tuple(1, c.base, py::none())); break;
                    default: inputs.append(py::make_tuple(2, 0, id_array(c.ids))); break;
                }
            }
        }
        out_runs.append(py::make_tuple(run.first_id, run.count, static_cast<int>(run.kind), found->second,
                                       std::move(fps), std::move(inputs)));
        // Extras belong to nodes logged one by one (sources mostly), and such
        // a node always starts a run of its own: only a run's first row can
        // have them.
        {
            const std::int64_t id = run.first_id;
            auto e = st.log.extra_of(id);
            if (!e) continue;
            auto opt = [](const auto& v) -> py::object { return v ? py::cast(*v) : py::none(); };
            extras.append(py::make_tuple(id, opt(e->table), opt(e->column), opt(e->pair_id), opt(e->is_protected)));
        }
    }
    return py::make_tuple(std::move(ops), std::move(out_runs), std::move(extras), std::move(objects));
}

/// Logs what `_export_runs` of another tracker gave, under the nodes' own
/// ids; ids held here already are kept. Nodes made elsewhere do not move
/// `_next_node_id`. Returns the number of nodes added.
py::object import_runs_method(py::object self, py::tuple payload) {
    if (py::len(payload) != 4) throw py::value_error("_import_runs takes what _export_runs returns");
    if (truthy(self.attr("_writer"))) {
        throw py::value_error("_import_runs needs a tracker without persistence: merge such nodes one by one");
    }
    DagState& st = dag_state_of(self);
    py::list ops = payload[0];
    std::vector<std::uint32_t> op_index;
    for (py::handle op : ops) {
        pyb::require_str(py::reinterpret_borrow<py::object>(op), "operation");
        op_index.push_back(st.intern(op));
    }
    std::vector<core::Run> runs;
    for (py::handle item : py::list(payload[1])) {
        py::tuple t = py::reinterpret_borrow<py::tuple>(item);
        core::Run run;
        run.first_id = py::cast<std::int64_t>(t[0]);
        run.count = py::cast<std::size_t>(t[1]);
        const int kind = py::cast<int>(t[2]);
        const std::size_t op = py::cast<std::size_t>(t[3]);
        if (kind < 1 || kind > 8 || op >= op_index.size() || run.first_id < 0) {
            throw py::value_error("_import_runs: a run with an unknown kind, operation or a negative id");
        }
        run.kind = static_cast<core::NodeKind>(kind);
        run.op = op_index[op];
        auto fps = py::array_t<std::uint32_t, py::array::c_style | py::array::forcecast>::ensure(t[4]);
        if (!fps || static_cast<std::size_t>(fps.size()) != run.count) {
            throw py::value_error("_import_runs: a run needs one fingerprint per node");
        }
        run.fps.assign(fps.data(), fps.data() + run.count);
        for (py::handle in : py::list(t[5])) {
            py::tuple d = py::reinterpret_borrow<py::tuple>(in);
            const int code = py::cast<int>(d[0]);
            if (code == 0 || code == 1) {
                const std::int64_t base = py::cast<std::int64_t>(d[1]);
                run.inputs.push_back(code == 0 ? core::InputColumn::constant(base) : core::InputColumn::affine(base));
                continue;
            }
            auto ids = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>::ensure(d[2]);
            if (!ids || code < 2 || code > 3) throw py::value_error("_import_runs: an unknown input form");
            if (code == 3) {
                for (py::ssize_t i = 0; i < ids.size(); ++i) run.wide.push(ids.data()[i]);
                run.wide.shrink();
            } else {
                if (static_cast<std::size_t>(ids.size()) != run.count) {
                    throw py::value_error("_import_runs: an input needs one id per node");
                }
                run.inputs.push_back(core::InputColumn::explicit_ids(
                    std::vector<std::int64_t>(ids.data(), ids.data() + ids.size())));
            }
        }
        runs.push_back(std::move(run));
    }
    std::unordered_map<std::int64_t, core::NodeExtra> extras;
    for (py::handle item : py::list(payload[2])) {
        py::tuple t = py::reinterpret_borrow<py::tuple>(item);
        core::NodeExtra e;
        if (!t[1].is_none()) e.table = py::cast<std::string>(t[1]);
        if (!t[2].is_none()) e.column = py::cast<std::string>(t[2]);
        if (!t[3].is_none()) e.pair_id = py::cast<std::int64_t>(t[3]);
        if (!t[4].is_none()) e.is_protected = py::cast<bool>(t[4]);
        extras[py::cast<std::int64_t>(t[0])] = std::move(e);
    }
    std::size_t added = 0;
    // Nodes whose objects came whole first, so that the bound below weighs
    // them with the rest.
    py::object merge = self.attr("_merge_node");
    for (py::handle item : py::list(payload[3])) {
        py::tuple t = py::reinterpret_borrow<py::tuple>(item);
        if (truthy(merge(t[0], t[1], t[2], t[3], t[4], py::arg("table") = t[5], py::arg("column") = t[6],
                         py::arg("pair_id") = t[7], py::arg("is_protected") = t[8], py::arg("metadata") = t[9]))) {
            ++added;
        }
    }
    std::vector<std::int64_t> evicted;
    {
        LockGuard guard(self.attr("_dag_lock"));
        added += st.log.import_runs(std::move(runs), extras);
        const std::int64_t max_nodes = max_nodes_of(self);
        ObjectOverrides ov(st);
        while (static_cast<std::int64_t>(st.log.size()) > max_nodes) {
            if (st.log.evict_oldest(st.log.size() / 10, &ov, &evicted) == 0) break;
        }
    }
    st.forget_objects(evicted);
    return py::int_(added);
}

py::object evict_oldest_nodes(py::object self) {
    DagState& st = dag_state_of(self);
    ObjectOverrides ov(st);
    std::vector<std::int64_t> evicted;
    st.log.evict_oldest(st.log.size() / 10, &ov, &evicted);
    st.forget_objects(evicted);
    return py::none();
}

py::object create_source_node(py::object self, py::object table, py::object column,
                              py::object provenance) {
    pyb::require_str(table, "table");
    pyb::require_str(column, "column");
    const std::uint32_t fp = as_fingerprint(provenance, "provenance");
    if (py::len(table) == 0 || py::len(column) == 0) {
        throw py::value_error("table and column must be non-empty strings");
    }
    if (truthy(self.attr("_dashboard_synced"))) {
        self.attr("_start_new_pipeline")();
    }
    ModuleState& s = state();
    py::tuple key = py::make_tuple(table, column);
    py::object operation = table + py::str(".") + column;
    py::object pair_id, is_prot, id;
    if (is_own(self, "_create_node")) {
        // The lookup and the insertion share the lock with node creation, so
        // two threads wrapping the same column get one source node.
        DagState& st = dag_state_of(self);
        LockGuard guard(self.attr("_dag_lock"));
        py::object sources = self.attr("_source_nodes");
        if (sources.contains(key)) return sources[key];
        pair_id = self.attr("get_id")(table, column);
        is_prot = self.attr("is_protected")(table, column);
        py::dict kw;
        kw["table"] = table;
        kw["column"] = column;
        kw["pair_id"] = pair_id;
        kw["is_protected"] = is_prot;
        NodeCall c{s.ns.get("NodeType").attr("SOURCE"), operation, py::list(), py::int_(fp), fp, kw,
                   true};
        id = py::int_(create_locked(self, st, c));
        sources[key] = id;
    } else {
        py::object sources = self.attr("_source_nodes");
        if (sources.contains(key)) return sources[key];
        pair_id = self.attr("get_id")(table, column);
        is_prot = self.attr("is_protected")(table, column);
        id = self.attr("_create_node")(
            py::arg("node_type") = s.ns.get("NodeType").attr("SOURCE"), py::arg("operation") = operation,
            py::arg("inputs") = py::list(), py::arg("provenance") = py::int_(fp),
            py::arg("table") = table, py::arg("column") = column, py::arg("pair_id") = pair_id,
            py::arg("is_protected") = is_prot);
        self.attr("_source_nodes")[key] = id;
    }
    // A source wrapped after persistence started reaches the service's
    // sources too (enable_persistence registers only those known then).
    py::object writer = self.attr("_writer");
    if (own_writer(writer)) writer.attr("register_source")(pair_id, table, column, is_prot);
    return id;
}

py::object log_simple(py::object self, const char* member, py::object op_name, py::list inputs,
                      py::object result_prov, py::object metadata) {
    const std::uint32_t fp = as_fingerprint(result_prov, "result_prov");
    pyb::require_exact_or_none(metadata, &PyDict_Type, "metadata");
    const bool caller_md = !metadata.is_none() && py::len(metadata) > 0;
    py::dict md = caller_md ? py::reinterpret_borrow<py::dict>(metadata) : py::dict();
    py::object node_type = state().ns.get("NodeType").attr(member);
    if (is_own(self, "_create_node")) {
        DagState& st = dag_state_of(self);
        py::dict kw;
        kw["metadata"] = md;
        NodeCall c{node_type, op_name, inputs, py::int_(fp), fp, kw, !caller_md};
        return py::int_(create_node(self, st, c));
    }
    return self.attr("_create_node")(py::arg("node_type") = node_type,
                                     py::arg("operation") = op_name, py::arg("inputs") = inputs,
                                     py::arg("provenance") = py::int_(fp),
                                     py::arg("metadata") = md);
}

py::object log_unary(py::object self, py::object op_name, py::object input_node,
                     py::object result_prov, py::object metadata) {
    pyb::require_str(op_name, "op_name");
    py::list inputs;
    inputs.append(py::int_(id_arg(input_node, "input_node")));
    return log_simple(self, "UNARY", op_name, inputs, result_prov, metadata);
}

py::object log_binary(py::object self, py::object op_name, py::object left_node,
                      py::object right_node, py::object result_prov, py::object metadata) {
    pyb::require_str(op_name, "op_name");
    py::list inputs;
    inputs.append(py::int_(id_arg(left_node, "left_node")));
    inputs.append(py::int_(id_arg(right_node, "right_node")));
    return log_simple(self, "BINARY", op_name, inputs, result_prov, metadata);
}

py::object log_merge(py::object self, py::object left_nodes, py::object right_nodes,
                     py::object result_prov, py::object merge_type, py::object metadata) {
    pyb::require_list(left_nodes, "left_nodes");
    pyb::require_list(right_nodes, "right_nodes");
    const std::uint32_t fp = as_fingerprint(result_prov, "result_prov");
    pyb::require_str(merge_type, "merge_type");
    pyb::require_exact_or_none(metadata, &PyDict_Type, "metadata");
    py::object inputs = left_nodes + right_nodes;
    py::dict md;
    md["merge_type"] = merge_type;
    if (!metadata.is_none()) md.attr("update")(metadata);
    return self.attr("_create_node")(
        py::arg("node_type") = state().ns.get("NodeType").attr("MERGE"),
        py::arg("operation") = py::str("merge_") + merge_type, py::arg("inputs") = inputs,
        py::arg("provenance") = py::int_(fp), py::arg("metadata") = md);
}

py::object log_aggregate(py::object self, py::object op_name, py::object input_nodes,
                         py::object result_prov, py::object metadata) {
    pyb::require_str(op_name, "op_name");
    pyb::require_list(input_nodes, "input_nodes");
    const std::uint32_t fp = as_fingerprint(result_prov, "result_prov");
    pyb::require_exact_or_none(metadata, &PyDict_Type, "metadata");
    py::object md = (!metadata.is_none() && py::len(metadata) > 0) ? metadata : py::dict();
    return self.attr("_create_node")(
        py::arg("node_type") = state().ns.get("NodeType").attr("AGGREGATE"),
        py::arg("operation") = op_name, py::arg("inputs") = input_nodes,
        py::arg("provenance") = py::int_(fp), py::arg("metadata") = md);
}

/// One aggregate node per group over its members' nodes (row order), with the
/// group's fingerprint; -1 for an empty group or one with a member that has
/// no node. A tracker whose logging is its own appends straight to the log;
/// an overridden `log_aggregate` or `_create_node` is called per group.
py::object log_group_aggregates(py::object self, py::object op_name, py::object node_ids, py::object groups,
                                py::object ngroups, py::object fingerprints) {
    pyb::require_str(op_name, "op_name");
    using I64 = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>;
    I64 nodes = I64::ensure(node_ids), ids = I64::ensure(groups);
    auto fps = py::array_t<std::uint32_t, py::array::c_style | py::array::forcecast>::ensure(fingerprints);
    if (!nodes || !ids || !fps || nodes.ndim() != 1 || ids.ndim() != 1 || fps.ndim() != 1) {
        throw py::type_error("node_ids, groups and fingerprints must be one-dimensional integer arrays");
    }
    const py::ssize_t count = py::cast<py::ssize_t>(pyb::to_int(ngroups));
    if (nodes.shape(0) != ids.shape(0) || fps.shape(0) != count || count < 0) {
        throw py::value_error("node_ids and groups must have one entry per row, fingerprints one per group");
    }
    // Each group's members as a coded list (about a byte a member), filled in
    // one pass over the rows: no list of 8-byte ids per group first.
    std::vector<core::IdList> members(static_cast<std::size_t>(count));
    std::vector<char> complete(static_cast<std::size_t>(count), 1);
    const std::int64_t* nd = nodes.data();
    const std::int64_t* g = ids.data();
    {
        // Sized for a byte a member up front: growing by doubling would copy
        // each list about once more.
        std::vector<std::size_t> sizes(static_cast<std::size_t>(count), 0);
        for (py::ssize_t i = 0; i < nodes.shape(0); ++i) {
            if (g[i] >= 0 && g[i] < count) ++sizes[static_cast<std::size_t>(g[i])];
        }
        for (std::size_t k = 0; k < sizes.size(); ++k) members[k].reserve(sizes[k] + 16);
    }
    for (py::ssize_t i = 0; i < nodes.shape(0); ++i) {
        if (g[i] < 0 || g[i] >= count) continue;
        const auto k = static_cast<std::size_t>(g[i]);
        if (nd[i] < 0) complete[k] = 0;
        else members[k].push(nd[i]);
    }
    py::array_t<std::int64_t> out(count);
    std::int64_t* on = out.mutable_data();
    std::fill(on, on + count, std::int64_t{-1});
    const std::uint32_t* fp = fps.data();
    if (!is_own(self, "log_aggregate") || !is_own(self, "_create_node")) {
        py::object log = self.attr("log_aggregate");
        std::vector<std::int64_t> m;
        for (py::ssize_t k = 0; k < count; ++k) {
            if (members[static_cast<std::size_t>(k)].empty() || !complete[static_cast<std::size_t>(k)]) continue;
            m.clear();
            members[static_cast<std::size_t>(k)].decode(m);
            py::list inputs;
            for (std::int64_t id : m) inputs.append(py::int_(id));
            on[k] = py::cast<std::int64_t>(log(op_name, inputs, py::int_(fp[k])));
        }
        return std::move(out);
    }
    DagState& st = dag_state_of(self);
    const auto kind =
        static_cast<core::NodeKind>(*member_index(state().ns.get("NodeType").attr("AGGREGATE")) + 1);
    LockGuard guard(self.attr("_dag_lock"));
    const std::uint32_t op = st.intern(op_name);
    for (py::ssize_t k = 0; k < count; ++k) {
        core::IdList& m = members[static_cast<std::size_t>(k)];
        if (m.empty() || !complete[static_cast<std::size_t>(k)]) continue;
        const std::int64_t id = take_ids(self, st, 1);
        core::NodeExtra extra;
        const bool prot = fp[k] != 0 && tainted(self, fp[k]);
        const bool has_extra = prot != core::protected_by_fingerprint(fp[k]);
        if (has_extra) extra.is_protected = prot;
        st.log.append_wide_node(id, kind, op, std::move(m), fp[k], has_extra ? &extra : nullptr, false);
        if (truthy(self.attr("_writer"))) self.attr("_persist_node")(node_object(st, id));
        evict_if_needed(self, st);
        on[k] = id;
    }
    return std::move(out);
}

/// One node per row, its inputs that row's id in each of `node_columns` (in
/// order), logged as one run: a column naming one node on every row, or
/// consecutive ones, is stored as such, so a wrapped column costs nothing a
/// row. None when it cannot be logged that way (a tracker whose logging is
/// not its own, a row some column has no node for): the caller then logs
/// row by row.
py::object log_rows(py::object self, py::object op_name, py::object node_columns, py::object fingerprints) {
    pyb::require_str(op_name, "op_name");
    pyb::require_list(node_columns, "node_columns");
    using I64 = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>;
    auto fps = py::array_t<std::uint32_t, py::array::c_style | py::array::forcecast>::ensure(fingerprints);
    if (!fps || fps.ndim() != 1) throw py::type_error("fingerprints must be a one-dimensional integer array");
    const auto n = static_cast<std::size_t>(fps.shape(0));
    std::vector<I64> cols;
    for (py::handle c : node_columns) {
        I64 a = I64::ensure(c);
        if (!a || a.ndim() != 1 || static_cast<std::size_t>(a.shape(0)) != n) {
            throw py::value_error("every node column must hold one id per fingerprint");
        }
        cols.push_back(std::move(a));
    }
    if (cols.empty() || n == 0 || !tracker_is_plain(self)) return py::none();
    std::vector<core::InputColumn> inputs;
    inputs.reserve(cols.size());
    for (const I64& a : cols) {
        const std::int64_t* p = a.data();
        if (std::any_of(p, p + n, [](std::int64_t id) { return id < 0; })) return py::none();
        inputs.push_back(core::InputColumn::compact(p, n));
    }
    DagState& st = dag_state_of(self);
    const auto kind =
        static_cast<core::NodeKind>(*member_index(state().ns.get("NodeType").attr("AGGREGATE")) + 1);
    const std::int64_t first = log_run(self, st, kind, op_name, std::move(inputs), fps.data(), n);
    py::array_t<std::int64_t> out(static_cast<py::ssize_t>(n));
    std::int64_t* o = out.mutable_data();
    for (std::size_t i = 0; i < n; ++i) o[i] = first + static_cast<std::int64_t>(i);
    return std::move(out);
}

py::object get_node(py::object self, py::object node_id) {
    PyObject* v = number_arg(node_id, "node_id").release().ptr();
    py::object key = py::reinterpret_steal<py::object>(v);
    int overflow = 0;
    long long id = PyLong_AsLongLongAndOverflow(key.ptr(), &overflow);
    if (overflow != 0) return py::none();
    return node_object(dag_state_of(self), id);
}

py::object get_nodes_for_provenance(py::object self, py::object provenance) {
    PyObject* v = number_arg(provenance, "provenance").release().ptr();
    py::object key = py::reinterpret_steal<py::object>(v);
    py::list out;
    int overflow = 0;
    long long fp = PyLong_AsLongLongAndOverflow(key.ptr(), &overflow);
    if (overflow != 0 || fp < 0 || fp > 0xFFFFFFFFLL) return std::move(out);
    DagState& st = dag_state_of(self);
    for (std::int64_t id : st.log.ids_for_fingerprint(static_cast<std::uint32_t>(fp))) {
        py::object node = node_object(st, id);
        if (!node.is_none()) out.append(node);
    }
    return std::move(out);
}

py::object get_dag(py::object self, py::object root_node_id) {
    PyObject* v = number_arg(root_node_id, "root_node_id").release().ptr();
    py::object dag = lineage_dag(self, dag_state_of(self), py::reinterpret_steal<py::object>(v));
    if (!dag.is_none()) {
        // The column names of its nodes, for lineage exports; the nodes themselves stay as logged.
        dag.attr("_column_labels") =
            py::module_::import("corvane._column_labels").attr("labels_of")(self, dag.attr("nodes"));
    }
    return dag;
}

py::object get_dag_for_provenance(py::object self, py::object provenance) {
    py::object nodes = self.attr("get_nodes_for_provenance")(provenance);
    if (py::len(nodes) == 0) return py::none();
    py::object best;
    for (py::handle n : nodes) {
        py::object id = n.attr("node_id");
        if (!best || (id > best)) best = id;
    }
    return self.attr("get_dag")(best);
}

py::object dag_stats(py::object self) {
    DagState& st = dag_state_of(self);
    ObjectOverrides ov(st);
    ov.prepare_ops();
    core::LogStats s = st.log.stats(&ov);
    py::dict counts;
    for (const auto& kv : s.op_counts) {
        py::object key = kv.first >= 0
                             ? st.op_string(static_cast<std::uint32_t>(kv.first))
                             : ov.foreign_ops[static_cast<std::size_t>(-kv.first - 1)];
        counts[key] = py::int_(kv.second);
    }
    py::dict d;
    d["total_nodes"] = py::int_(s.total);
    d["source_nodes"] = py::int_(s.sources);
    d["protected_sources"] = py::int_(s.protected_nodes);
    d["operation_nodes"] = py::int_(s.total - s.sources);
    d["operation_counts"] = counts;
    d["unique_provenances"] = py::int_(s.unique_fingerprints);
    return std::move(d);
}

}  // namespace

// ---- used by the pandas classes ---------------------------------------------------------

bool tracker_is_plain(py::handle tracker) {
    ModuleState& s = state();
    if (!PyObject_TypeCheck(tracker.ptr(), reinterpret_cast<PyTypeObject*>(s.tracker_cls.ptr()))) {
        return false;
    }
    for (const char* name : kOverridable) {
        if (!is_own(tracker, name)) return false;
    }
    if (s.orvex32_ns_dict.attr("get")("_hash_entity").ptr() != s.own_hash_entity.ptr()) return false;
    py::object native = getattr_or_null(tracker, "_native");
    if (!native || Py_TYPE(native.ptr()) != reinterpret_cast<PyTypeObject*>(s.native_tracker_type.ptr())) {
        return false;
    }
    if (truthy(tracker.attr("_writer")) && !columnar_writer(tracker)) return false;
    py::object nodes = getattr_or_null(tracker, "_nodes");
    py::object buffer = getattr_or_null(tracker, "_value_buffer");
    if (!nodes || !buffer || !py::isinstance<NodeTable>(nodes) || !py::isinstance<ValueBuffer>(buffer)) {
        return false;
    }
    return nodes.cast<NodeTable&>().st == buffer.cast<ValueBuffer&>().st;
}

std::int64_t log_run(py::handle tracker, DagState& st, core::NodeKind kind, py::handle op_name,
                     std::vector<core::InputColumn> inputs, const std::uint32_t* fps,
                     std::size_t count) {
    const std::uint32_t op = st.intern(op_name);
    std::vector<std::int64_t> evicted;
    std::int64_t first = 0;
    {
        LockGuard guard(tracker.attr("_dag_lock"));
        first = take_ids(tracker, st, static_cast<std::int64_t>(count));
        if (truthy(tracker.attr("_writer"))) {
            // tracker_is_plain let a writer through only when it takes columnar batches
            return log_run_persisted(tracker, st, kind, op_name, std::move(inputs), fps, count, first,
                                     max_nodes_of(tracker));
        }
        ObjectOverrides ov(st);
        st.log.append_run(first, kind, op, std::move(inputs), fps, count, max_nodes_of(tracker), &ov,
                          &evicted);
    }
    st.forget_objects(evicted);
    return first;
}

std::size_t pinned_bytes(py::handle values, py::handle fps) {
    std::size_t total = 0;
    for (py::handle arr : {values, fps}) {
        PyObject* nb = PyObject_GetAttrString(arr.ptr(), "nbytes");
        if (nb == nullptr) {
            PyErr_Clear();
            continue;
        }
        const long long v = PyLong_Check(nb) ? PyLong_AsLongLong(nb) : 0;
        Py_DECREF(nb);
        if (v == -1 && PyErr_Occurred()) PyErr_Clear();
        else if (v > 0) total += static_cast<std::size_t>(v);
    }
    return total;
}

bool& row_values_suppressed() {
    thread_local bool flag = false;
    return flag;
}

py::tuple run_source(py::handle tracker, py::handle values, py::handle fps, py::handle op_name,
                     py::handle column, py::handle owner) {
    py::object pid = tracker.attr("_pipeline_id");
    if (!truthy(pid)) pid = py::int_(0);
    if (owner) {
        return py::make_tuple("run", values, fps, op_name, column, pid, tracker.attr("_tenant_id"), 0, owner);
    }
    return py::make_tuple("run", values, fps, op_name, column, pid, tracker.attr("_tenant_id"));
}

void capture_values(py::handle tracker, DagState& st, py::handle values, py::handle fps,
                    py::handle op_name, py::handle column, CapturedRows rows, std::size_t n,
                    py::handle owner) {
    const std::size_t count = rows.count;
    if (count == 0) return;
    if (truthy(tracker.attr("_writer"))) {
        // The hand-off to a writer reads listed rows.
        rows.list_rows(n);
        if (capture_values_columnar(tracker, st, values, fps, op_name, column, rows.rows, 0, count, owner)) return;
    }
    const std::uint64_t h = st.next_handle++;
    st.value_sources[py::int_(h)] = run_source(tracker, values, fps, op_name, column, owner);
    // Measured before the lock: reading nbytes may run Python code.
    const std::size_t bytes = pinned_bytes(values, fps);
    std::vector<std::uint64_t> released;
    {
        LockGuard guard(tracker.attr("_value_buffer_lock"));
        released = rows.skips.empty() ? st.values.append(h, 0, std::move(rows.rows), count, bytes)
                                      : st.values.append_skipping(h, 0, std::move(rows.skips), count, bytes);
    }
    st.release_values(released);
}

namespace {

/// The registry part of a tracker: what a copy in another process needs to
/// encode, decode and combine exactly like the original.
constexpr const char* kRegistryState[] = {"_dense", "_id_to_name", "_name_to_id", "_native",
                                          "_next_id", "_protected_columns", "_protected_tables"};

/// How an exported run names one operand position: as the log does (one id
/// for every row, base + row, explicit ids) or, for a single node with many
/// operands (a group aggregate), as a list of ids.
constexpr std::int64_t kColConstant = 0, kColAffine = 1, kColExplicit = 2, kColList = 3;

/// Whether a handed-out node still says what the log says of it (nobody
/// edited it, no metadata): then it travels in the columns like the rest.
bool as_logged(py::handle node, const core::NodeRecord& rec, DagState& st) {
    const core::NodeExtra& ex = rec.extra;
    auto same = [](py::handle a, py::object b) {
        const int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
        if (r < 0) throw py::error_already_set();
        return r == 1;
    };
    py::object metadata = node.attr("metadata");
    if (!PyDict_CheckExact(metadata.ptr()) || PyDict_Size(metadata.ptr()) != 0) return false;
    py::list inputs(rec.inputs.size());
    for (std::size_t i = 0; i < rec.inputs.size(); ++i) inputs[i] = py::int_(rec.inputs[i]);
    const bool prot = ex.is_protected ? *ex.is_protected : core::protected_by_fingerprint(rec.fp);
    py::object type = node.attr("node_type"), flag = node.attr("is_protected");
    return type.is(state().node_types[static_cast<std::size_t>(rec.kind) - 1]) &&
           same(node.attr("operation"), st.op_string(rec.op)) && same(node.attr("inputs"), inputs) &&
           same(node.attr("provenance"), py::int_(rec.fp)) &&
           same(node.attr("table"), ex.table ? py::object(py::str(*ex.table)) : py::object(py::none())) &&
           same(node.attr("column"), ex.column ? py::object(py::str(*ex.column)) : py::object(py::none())) &&
           same(node.attr("pair_id"), ex.pair_id ? py::object(py::int_(*ex.pair_id)) : py::object(py::none())) &&
           flag.ptr() == (prot ? Py_True : Py_False);
}

/// The node log as a pickle carries it: columns, never a Python object per
/// node. Consecutive nodes of one kind, operation and arity form a run whose
/// operands are compacted as the log stores them, so a pickled log costs
/// about the fingerprints (4 bytes a node) plus the ids of operands that do
/// not follow the rows. Nodes whose Python object was handed out travel as
/// that object's fields (it is authoritative, and may carry metadata).
py::tuple export_log(py::handle tracker, DagState& st) {
    LockGuard guard(tracker.attr("_dag_lock"));
    std::vector<std::int64_t> runs;     // first_id, count, kind, op, arity (5 per run)
    std::vector<std::int64_t> cols;     // kind, base, offset (3 per operand of a run)
    std::vector<std::uint32_t> fps;
    std::vector<std::int64_t> ids;      // explicit operand ids, wide inputs
    py::list extras, objects, ops;
    std::unordered_map<std::uint32_t, std::int64_t> op_local;
    auto local_op = [&](std::uint32_t op) {
        auto it = op_local.find(op);
        if (it != op_local.end()) return it->second;
        const auto k = static_cast<std::int64_t>(py::len(ops));
        ops.append(st.op_string(op));
        op_local.emplace(op, k);
        return k;
    };
    // The run being built: its records, flushed as one run.
    std::vector<core::NodeRecord> pending;
    auto flush = [&]() {
        if (pending.empty()) return;
        const core::NodeRecord& head = pending.front();
        const std::size_t n = pending.size();
        const std::size_t arity = head.inputs.size();
        const bool wide = n == 1 && arity > 4;
        runs.insert(runs.end(), {head.id, static_cast<std::int64_t>(n), static_cast<std::int64_t>(head.kind),
                                 local_op(head.op), wide ? -1 : static_cast<std::int64_t>(arity)});
        if (wide) {
            cols.insert(cols.end(), {kColList, static_cast<std::int64_t>(arity), static_cast<std::int64_t>(ids.size())});
            ids.insert(ids.end(), head.inputs.begin(), head.inputs.end());
        } else {
            std::vector<std::int64_t> per_row(n);
            for (std::size_t p = 0; p < arity; ++p) {
                for (std::size_t r = 0; r < n; ++r) per_row[r] = pending[r].inputs[p];
                core::InputColumn c = core::InputColumn::compact(per_row.data(), n);
                if (c.kind == core::InputColumn::Kind::Explicit) {
                    cols.insert(cols.end(), {kColExplicit, 0, static_cast<std::int64_t>(ids.size())});
                    ids.insert(ids.end(), c.ids.begin(), c.ids.end());
                } else {
                    cols.insert(cols.end(), {c.kind == core::InputColumn::Kind::Constant ? kColConstant : kColAffine,
                                             c.base, 0});
                }
            }
        }
        for (const core::NodeRecord& r : pending) fps.push_back(r.fp);
        pending.clear();
    };
    for (std::int64_t id : st.log.ids()) {
        std::optional<core::NodeRecord> rec = st.log.get(id);
        if (!rec) continue;
        if (rec->materialized) {
            py::object node = py::reinterpret_borrow<py::object>(PyDict_GetItem(st.objects.ptr(), py::int_(id).ptr()));
            if (node && !as_logged(node, *rec, st)) {
                flush();
                objects.append(py::make_tuple(
                    py::int_(id), node.attr("node_type"), node.attr("operation"), py::list(node.attr("inputs")),
                    node.attr("provenance"), node.attr("table"), node.attr("column"), node.attr("pair_id"),
                    node.attr("is_protected"), py::dict(node.attr("metadata"))));
                continue;
            }
        }
        const core::NodeExtra& ex = rec->extra;
        const bool has_extra = ex.table || ex.column || ex.pair_id || ex.is_protected;
        if (has_extra) {
            flush();
            extras.append(py::make_tuple(
                py::int_(id), ex.table ? py::object(py::str(*ex.table)) : py::object(py::none()),
                ex.column ? py::object(py::str(*ex.column)) : py::object(py::none()),
                ex.pair_id ? py::object(py::int_(*ex.pair_id)) : py::object(py::none()),
                ex.is_protected ? py::object(py::bool_(*ex.is_protected)) : py::object(py::none())));
        }
        const bool continues = !pending.empty() && !has_extra && rec->kind != core::NodeKind::Source &&
                               pending.back().id + 1 == id && pending.front().kind == rec->kind &&
                               pending.front().op == rec->op && pending.front().inputs.size() == rec->inputs.size() &&
                               rec->inputs.size() <= 4;
        if (!continues) flush();
        pending.push_back(std::move(*rec));
        if (has_extra || pending.back().kind == core::NodeKind::Source) flush();
    }
    flush();
    auto i64 = [](const std::vector<std::int64_t>& v) {
        py::array_t<std::int64_t> a(static_cast<py::ssize_t>(v.size()));
        std::copy(v.begin(), v.end(), a.mutable_data());
        return a;
    };
    py::array_t<std::uint32_t> fp_arr(static_cast<py::ssize_t>(fps.size()));
    std::copy(fps.begin(), fps.end(), fp_arr.mutable_data());
    return py::make_tuple(py::int_(1), ops, i64(runs), i64(cols), fp_arr, i64(ids), extras, objects);
}

/// Takes an exported log into `tracker` (a fresh copy): runs are appended as
/// runs; a node the log already holds is kept; nodes at or above `limit`
/// (made in another namespace) are kept beside the runs, so the copy's own
/// counter goes on from `limit`.
void import_log(py::handle tracker, DagState& st, py::tuple payload, std::int64_t limit) {
    if (payload.size() != 8 || pyb::to_int(payload[0]).cast<long long>() != 1) {
        throw py::value_error("unsupported pickled node log (made by another version of corvane)");
    }
    using I64 = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>;
    py::list ops = payload[1];
    I64 runs = I64::ensure(payload[2]), cols = I64::ensure(payload[3]), ids = I64::ensure(payload[5]);
    auto fps = py::array_t<std::uint32_t, py::array::c_style | py::array::forcecast>::ensure(payload[4]);
    if (!runs || !cols || !ids || !fps || runs.size() % 5 != 0 || cols.size() % 3 != 0) {
        throw py::value_error("corrupt pickled node log");
    }
    std::vector<std::uint32_t> op_ids;
    for (py::handle op : ops) op_ids.push_back(st.intern(op));
    std::unordered_map<std::int64_t, core::NodeExtra> extra_of;
    for (py::handle e : py::list(payload[6])) {
        py::tuple t = py::reinterpret_borrow<py::tuple>(e);
        core::NodeExtra ex;
        if (!t[1].is_none()) ex.table = t[1].cast<std::string>();
        if (!t[2].is_none()) ex.column = t[2].cast<std::string>();
        if (!t[3].is_none()) ex.pair_id = t[3].cast<std::int64_t>();
        if (!t[4].is_none()) ex.is_protected = t[4].cast<bool>();
        extra_of[t[0].cast<std::int64_t>()] = ex;
    }
    const std::int64_t* rd = runs.data();
    const std::int64_t* cd = cols.data();
    const std::int64_t* idd = ids.data();
    const std::uint32_t* fd = fps.data();
    const auto n_runs = static_cast<std::size_t>(runs.size() / 5);
    const auto n_cols = static_cast<std::size_t>(cols.size() / 3);
    const auto n_ids = static_cast<std::size_t>(ids.size());
    const auto n_fps = static_cast<std::size_t>(fps.size());
    const std::size_t n_kinds = state().node_types.size();
    std::size_t col = 0, fp_at = 0;
    LockGuard guard(tracker.attr("_dag_lock"));
    for (std::size_t r = 0; r < n_runs; ++r) {
        const std::int64_t first = rd[5 * r], kind_v = rd[5 * r + 2], op_v = rd[5 * r + 3], arity = rd[5 * r + 4];
        const auto count = static_cast<std::size_t>(rd[5 * r + 1]);
        const std::size_t ncol = arity < 0 ? 1 : static_cast<std::size_t>(arity);
        if (rd[5 * r + 1] <= 0 || kind_v < 1 || static_cast<std::size_t>(kind_v) > n_kinds || op_v < 0 ||
            static_cast<std::size_t>(op_v) >= op_ids.size() || col + ncol > n_cols || fp_at + count > n_fps ||
            (arity < 0 && count != 1)) {
            throw py::value_error("corrupt pickled node log");
        }
        const auto kind = static_cast<core::NodeKind>(kind_v);
        const std::uint32_t op = op_ids[static_cast<std::size_t>(op_v)];
        std::vector<core::InputColumn> inputs;
        for (std::size_t p = 0; p < ncol; ++p, ++col) {
            const std::int64_t ck = cd[3 * col], base = cd[3 * col + 1], off = cd[3 * col + 2];
            const std::size_t want = ck == kColList ? static_cast<std::size_t>(base) : count;
            if ((ck == kColExplicit || ck == kColList) &&
                (off < 0 || base < 0 || static_cast<std::size_t>(off) + want > n_ids)) {
                throw py::value_error("corrupt pickled node log");
            }
            if (ck == kColConstant) inputs.push_back(core::InputColumn::constant(base));
            else if (ck == kColAffine) inputs.push_back(core::InputColumn::affine(base));
            else if (ck == kColExplicit || ck == kColList)
                inputs.push_back(core::InputColumn::explicit_ids(std::vector<std::int64_t>(idd + off, idd + off + want)));
            else throw py::value_error("corrupt pickled node log");
        }
        const std::uint32_t* run_fps = fd + fp_at;
        fp_at += count;
        const bool whole = count > 1 && kind != core::NodeKind::Source && first >= st.log.id_high_water() &&
                           first + static_cast<std::int64_t>(count) <= limit;
        if (whole) {
            st.log.append_run(first, kind, op, std::move(inputs), run_fps, count,
                              std::numeric_limits<std::int64_t>::max(), nullptr, nullptr);
            continue;
        }
        for (std::size_t row = 0; row < count; ++row) {
            const std::int64_t id = first + static_cast<std::int64_t>(row);
            if (st.log.contains(id)) continue;
            std::vector<std::int64_t> in;
            if (arity < 0) in = inputs[0].ids;
            else for (const core::InputColumn& c : inputs) in.push_back(c.at(row));
            auto ex = extra_of.find(id);
            const core::NodeExtra* extra = ex == extra_of.end() ? nullptr : &ex->second;
            if (id >= st.log.id_high_water() && id < limit) {
                st.log.append_node(id, kind, op, in, run_fps[row], extra, false);
            } else {
                st.log.insert_foreign(id, kind, op, in, run_fps[row], extra, false);
            }
        }
    }
    if (fp_at != n_fps || col != n_cols) throw py::value_error("corrupt pickled node log");
}

/// A DAGTracker pickles as a detached, memory-only copy (no persistence,
/// never the API key, fresh locks) that carries its registry and its node
/// log, so that objects pickled with it keep their lineage. The copy's
/// counter goes on from the original's: every id an object of the pickle
/// carries is below it, so the copy never hands one out again. A tracker
/// enrolled for Dask travels as a token instead, and its copies carry only
/// what they logged themselves (corvane.dask), so it is pickled without its
/// log here.
py::object tracker_reduce(py::object self) {
    py::dict st;
    for (const char* name : kRegistryState) st[name] = self.attr(name);
    st["_max_nodes"] = self.attr("_max_nodes");
    st["_pipeline_name"] = self.attr("_pipeline_name");
    py::object travel_id = getattr_or_null(self, "_travel_id");
    if (!travel_id || travel_id.is_none()) {
        DagState& ds = dag_state_of(self);
        st["_next_node_id"] = self.attr("_next_node_id");
        st["_source_nodes"] = py::dict(self.attr("_source_nodes"));
        st["_node_log"] = export_log(self, ds);
    }
    return py::make_tuple(state().ns.get("_restore_dag_tracker"),
                          py::make_tuple(py::type::of(self), st));
}

py::object restore_tracker(py::object cls, py::dict st) {
    py::object t = cls();
    py::object log = py::none();
    for (auto item : st) {
        if (py::str(item.first).cast<std::string>() == "_node_log") log = py::reinterpret_borrow<py::object>(item.second);
        else py::setattr(t, item.first, item.second);
    }
    if (!log.is_none()) {
        DagState& ds = dag_state_of(t);
        const std::int64_t limit = as_i64(t.attr("_next_node_id"));
        import_log(t, ds, py::reinterpret_borrow<py::tuple>(log), limit);
        if (ds.log.id_high_water() > limit) t.attr("_next_node_id") = py::int_(ds.log.id_high_water());
        for (py::handle o : py::list(log[py::int_(7)])) {
            py::tuple n = py::reinterpret_borrow<py::tuple>(o);
            if (ds.log.contains(n[0].cast<std::int64_t>())) continue;
            py::dict kw;
            kw["table"] = n[5];
            kw["column"] = n[6];
            kw["pair_id"] = n[7];
            kw["is_protected"] = n[8];
            kw["metadata"] = n[9];
            merge_node_method(t, n[0], n[1], n[2], n[3], n[4], py::kwargs(kw));
        }
    }
    return t;
}

}  // namespace

/// Short and cheap: counts and the persistence state, no walk of the log.
py::object tracker_repr(py::object self) {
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
    return py::str("<{} pipeline={} nodes={} pairs={} protected={} persistence={}>")
        .format(py::type::of(self).attr("__name__"), py::repr(py::getattr(self, "_pipeline_name", py::none())),
                size("_nodes"), size("_id_to_name"), size("_protected_columns"), persistence);
}

void bind_tracker(py::module_ m) {
    ModuleState& s = state();
    m.def("_restore_dag_tracker", &restore_tracker, py::arg("cls"), py::arg("state"),
          py::doc("Rebuild a detached, memory-only DAGTracker from its pickled registry."));
    py::object cls = pyb::make_class(
        "DAGTracker", py::make_tuple(s.base_tracker_cls), m,
        "ORVEX-32 tracker with full computation DAG logging.\n\n"
        "Every tracked operation is logged, per row, as a node of a computation DAG, so\n"
        "that the complete lineage of any result value can be reconstructed.");
    s.tracker_cls = cls;
    method(cls, "__init__", &tracker_init, py::arg("api_key") = py::none(),
                    py::arg("tenant_id") = py::none(), py::arg("service_url") = "",
                    py::arg("pipeline_name") = py::none());
    method(cls, "__reduce__", &tracker_reduce,
           py::doc("Pickle as a detached, memory-only copy that carries the registry and the node log\n"
                   "(never the API key, the writer or the locks); the copy counts on from this tracker's ids."));
    method(cls, "record_row_value", &record_row_value, py::arg("row_index"),
                    py::arg("fingerprint"), py::arg("operation"), py::arg("value") = py::none(),
                    py::arg("column_name") = py::none(),
                    py::doc("Buffer a per-row value for later persistence."));
    method(cls, "_create_node", &create_node_method, py::arg("node_type"),
                    py::arg("operation"), py::arg("inputs"), py::arg("provenance"),
                    py::doc("Create a node and add it to the DAG (thread-safe)."));
    method(cls, "_merge_node", &merge_node_method, py::arg("node_id"), py::arg("node_type"), py::arg("operation"),
           py::arg("inputs"), py::arg("provenance"),
           py::doc("Log a node made elsewhere under its own id; False when the id is taken."));
    method(cls, "_export_runs", &export_runs_method, py::arg("lo"), py::arg("hi"),
           py::doc("The nodes with ids in [lo, hi) as columnar runs, for another tracker's _import_runs."));
    method(cls, "_import_runs", &import_runs_method, py::arg("payload"),
           py::doc("Log nodes exported by another tracker under their own ids; the number added."));
    method(cls, "_evict_oldest_nodes", &evict_oldest_nodes,
                    py::doc("Evict the oldest 10% of non-source nodes. Call with _dag_lock held."));
    method(cls, "create_source_node", &create_source_node, py::arg("table"),
                    py::arg("column"), py::arg("provenance"),
                    py::doc("Create or get a source node for a table/column."));
    method(cls, "log_unary", &log_unary, py::arg("op_name"), py::arg("input_node"),
                    py::arg("result_prov"), py::arg("metadata") = py::none(),
                    py::doc("Log a unary operation."));
    method(cls, "log_binary", &log_binary, py::arg("op_name"), py::arg("left_node"),
                    py::arg("right_node"), py::arg("result_prov"), py::arg("metadata") = py::none(),
                    py::doc("Log a binary operation."));
    method(cls, "log_merge", &log_merge, py::arg("left_nodes"), py::arg("right_nodes"),
                    py::arg("result_prov"), py::arg("merge_type") = "inner",
                    py::arg("metadata") = py::none(), py::doc("Log a merge operation."));
    method(cls, "log_aggregate", &log_aggregate, py::arg("op_name"),
                    py::arg("input_nodes"), py::arg("result_prov"),
                    py::arg("metadata") = py::none(), py::doc("Log an aggregation operation."));
    method(cls, "_log_group_aggregates", &log_group_aggregates, py::arg("op_name"), py::arg("node_ids"),
           py::arg("groups"), py::arg("ngroups"), py::arg("fingerprints"),
           py::doc("Log one aggregate node per group over its members' nodes; the new ids (-1: none)."));
    method(cls, "_log_rows", &log_rows, py::arg("op_name"), py::arg("node_columns"), py::arg("fingerprints"),
           py::doc("Log one aggregate node per row over that row's id in each node column, as one run; "
                   "the new ids, or None when the tracker must log row by row."));
    method(cls, "get_node", &get_node, py::arg("node_id"), py::doc("Get a node by ID."));
    method(cls, "get_nodes_for_provenance", &get_nodes_for_provenance,
                    py::arg("provenance"), py::doc("Get all nodes with a given provenance value."));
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
            return pid.is_none() ? pid : py::object(pyb::to_int(pid));
        },
        "The id of the pipeline run the tracker writes to; None without persistence.");
    m.attr("DAGTracker") = cls;

    py::dict cls_dict = cls.attr("__dict__");
    for (const char* name : kOverridable) {
        PyObject* found = _PyType_Lookup(reinterpret_cast<PyTypeObject*>(cls.ptr()), py::str(name).ptr());
        if (found == nullptr) {
            throw std::runtime_error(std::string("the tracker has no method ") + name);
        }
        s.tracker_originals.emplace_back(name, py::reinterpret_borrow<py::object>(found));
    }
}

}  // namespace corvane::dag_binding
