// The Python face of the native node log: the mapping views a tracker keeps
// as `_nodes`, `_prov_to_nodes` and `_value_buffer`, node objects built on
// request, and the lineage walk turned into a ComputationDAG. The state
// behind them is in bind_log_state.cpp.
#include "common.hpp"
#include "dag_module.hpp"

#include <limits>
#include <optional>
#include <unordered_map>
#include <unordered_set>

namespace corvane::dag_binding {

// ---- node objects -------------------------------------------------------------------

DagState& dag_state_of(py::handle tracker) {
    // Reads the instance `__dict__` directly, so a class attribute or `__getattr__` cannot stand
    // in for `_nodes`. Anything but the native node table raises TypeError.
    PyObject* dict = PyObject_GenericGetDict(tracker.ptr(), nullptr);
    if (dict == nullptr) throw py::error_already_set();
    // `d` owns the dict reference until return or throw. `nodes` is only borrowed from it.
    py::object d = py::reinterpret_steal<py::object>(dict);
    PyObject* nodes = PyDict_GetItemString(dict, "_nodes");
    if (nodes == nullptr || !py::isinstance<NodeTable>(nodes)) {
        throw py::type_error("the tracker's _nodes is not its native node table");
    }
    return *py::reinterpret_borrow<py::object>(nodes).cast<NodeTable&>().st;
}

// Returns one shared DAGNode per id. It is built lazily from the log record and cached in
// `st.objects`. An id the log no longer holds gives None. Node kinds are 1-based here, since kind
// 1 maps to `node_types[0]`. An explicit protection flag wins over the one derived from the
// fingerprint.
py::object node_object(DagState& st, std::int64_t id) {
    py::int_ key(id);
    PyObject* have = PyDict_GetItem(st.objects.ptr(), key.ptr());
    if (have != nullptr) return py::reinterpret_borrow<py::object>(have);
    std::optional<core::NodeRecord> rec = st.log.get(id);
    if (!rec) return py::none();
    ModuleState& s = state();
    py::list inputs(rec->inputs.size());
    for (std::size_t i = 0; i < rec->inputs.size(); ++i) {
        inputs[i] = py::int_(rec->inputs[i]);
    }
    const core::NodeExtra& ex = rec->extra;
    const bool prot = ex.is_protected ? *ex.is_protected : core::protected_by_fingerprint(rec->fp);
    py::object obj = fast_instance(
        s.dag_node_cls, {{"node_id", key},
                         {"node_type", s.node_types[static_cast<std::size_t>(rec->kind) - 1]},
                         {"operation", st.op_string(rec->op)},
                         {"inputs", inputs},
                         {"provenance", py::int_(rec->fp)},
                         {"metadata", py::dict()},
                         {"table", ex.table ? py::object(py::str(*ex.table)) : py::object(py::none())},
                         {"column", ex.column ? py::object(py::str(*ex.column)) : py::object(py::none())},
                         {"pair_id", ex.pair_id ? py::object(py::int_(*ex.pair_id)) : py::object(py::none())},
                         {"is_protected", py::bool_(prot)}});
    // If another thread cached an object for this id while `fast_instance` ran Python code, that
    // object is kept and returned, so callers never see two objects for one node.
    PyObject* stored = PyDict_SetDefault(st.objects.ptr(), key.ptr(), obj.ptr());
    if (stored == nullptr) throw py::error_already_set();
    py::object result = py::reinterpret_borrow<py::object>(stored);
    if (!st.log.set_materialized(id)) {
        // evicted meanwhile: the log no longer holds it, so neither do we
        if (PyDict_DelItem(st.objects.ptr(), key.ptr()) < 0) PyErr_Clear();
        return py::none();
    }
    return result;
}

namespace {

// Accepts any object with `__index__` (int, bool, numpy integers) and rejects floats, strings and
// values outside int64. It returns false with the error cleared instead of raising, so such keys
// behave like missing keys (KeyError or the default).
bool key_to_id(py::handle key, std::int64_t* out) {
    if (!PyIndex_Check(key.ptr())) return false;
    PyObject* v = PyNumber_Index(key.ptr());
    if (v == nullptr) {
        PyErr_Clear();
        return false;
    }
    int overflow = 0;
    long long r = PyLong_AsLongLongAndOverflow(v, &overflow);
    Py_DECREF(v);
    if (overflow != 0 || (r == -1 && PyErr_Occurred())) {
        PyErr_Clear();
        return false;
    }
    *out = r;
    return true;
}

// Narrows to the 32-bit fingerprint range, so -1 or 2**32 count as missing keys.
bool key_to_fp(py::handle key, std::uint32_t* out) {
    std::int64_t v = 0;
    if (!key_to_id(key, &v) || v < 0 || v > 0xFFFFFFFFLL) return false;
    *out = static_cast<std::uint32_t>(v);
    return true;
}

// Walks the log with `next_id`. `started` separates the first call (no cursor, start of the log)
// from later ones, and `done` keeps it exhausted. It holds the state by shared_ptr, so it stays
// usable after the table object is gone.
struct NodeIter {
    std::shared_ptr<DagState> st;
    std::optional<std::int64_t> cur;
    bool started = false;
    bool done = false;
};

// Iterates a list built when iteration began, so later changes to the view are not seen.
struct ListIter {
    py::list items;
    std::size_t pos = 0;
};

/// The record of stored row `row` of a source: (record,) or a captured run,
/// whose cells `cells` reads (made for that run's values).
py::object value_record(const py::tuple& t, std::int64_t row, RunCells* cells) {
    // A one-element tuple is a record stored whole by `append` and is returned as is.
    if (t.size() == 1) return t[0];
    // ("run", values, fingerprints, operation, column, pipeline_id, tenant_id[, first row[, owner]])
    py::object fps = t[2];
    // A negative position means the row was cut from the run since the source was taken.
    const std::int64_t at = source_position(t, row);
    if (at < 0) throw py::index_error("row value no longer held");
    py::object number, text;
    // The run's cell at `at` is split into the numeric and text forms that fill the record's
    // `value` and `text_value`.
    cells->split(at, number, text);
    py::object storage = py::module_::import("corvane.utilities.persistence.storage");
    return storage.attr("StoredRowValue")(py::arg("pipeline_id") = t[5], py::arg("row_index") = py::int_(row),
                                          py::arg("fingerprint") = py::int_(fps[py::int_(at)]),
                                          py::arg("node_operation") = t[3], py::arg("value") = number,
                                          py::arg("column_name") = t[4], py::arg("tenant_id") = t[6],
                                          py::arg("text_value") = text);
}

// Builds cells just for this one read. Batches go through `value_records`, which shares cells
// across a run.
py::object value_record(const py::tuple& t, std::int64_t row) {
    if (t.size() == 1) return t[0];
    RunCells cells(t[1], 1);
    return value_record(t, row, &cells);
}

/// The records of (source, row) pairs, in order; a run's cells are made a
/// block at a time while consecutive pairs read the same run.
py::list value_records(const std::vector<std::pair<py::tuple, std::int64_t>>& refs) {
    // Cells are rebuilt only when the run's values object changes between consecutive refs. For
    // example, refs A0, A1, B0, A2 build cells three times. `cells_of` starts null, so the first
    // run ref always builds them.
    py::list out;
    std::optional<RunCells> cells;
    PyObject* cells_of = nullptr;
    for (const auto& [src, row] : refs) {
        if (src.size() != 1 && src[1].ptr() != cells_of) {
            cells.emplace(src[1]);
            cells_of = src[1].ptr();
        }
        out.append(src.size() == 1 ? py::object(src[0]) : value_record(src, row, &*cells));
    }
    return out;
}

/// The run a record belongs to, looked up at once: a source stays valid for
/// the rows it was taken with, even if the run is cut or dropped later.
py::tuple value_source(DagState& st, const core::ValueRef& ref) {
    // Indexing the dict raises KeyError if the handle has no source.
    return py::reinterpret_borrow<py::tuple>(st.value_sources[py::int_(ref.handle)]);
}

py::object value_record(DagState& st, const core::ValueRef& ref) {
    return value_record(value_source(st, ref), ref.row);
}

}  // namespace

namespace {

/// A node on a cycle of a walked lineage, if it has one. The log only ever
/// makes a node from older ones, but a counter that handed out an id twice
/// (a tracker restored with a stale counter, a foreign node merged under a
/// taken id) can make a node reach itself; queries must then fail clearly
/// instead of looping. Nodes no remaining node consumes are peeled first;
/// whatever remains is on or feeds a cycle, and following remaining
/// consumers from it must come back to a node already seen.
std::optional<std::int64_t> node_on_cycle(const core::Lineage& lin) {
    // Kahn-style peeling over the lineage, counting only edges whose two ends are both in it.
    // Example: edges 1→2, 2→3, 3→2 give every node one consumer, so nothing peels. The walk from
    // node 1 then goes 1, 2, 3, 2 and returns 2, which is on the cycle.
    std::unordered_map<std::int64_t, std::size_t> consumers;
    std::unordered_map<std::int64_t, std::vector<std::int64_t>> inputs_of, consumers_of;
    for (std::int64_t id : lin.nodes) consumers.emplace(id, 0);
    for (const core::Edge& e : lin.edges) {
        if (consumers.count(e.source) == 0 || consumers.count(e.target) == 0) continue;
        inputs_of[e.target].push_back(e.source);
        consumers_of[e.source].push_back(e.target);
        ++consumers[e.source];
    }
    std::vector<std::int64_t> ready;
    for (const auto& kv : consumers) {
        if (kv.second == 0) ready.push_back(kv.first);
    }
    std::size_t peeled = 0;
    // Peeling a node lowers the consumer count of each of its inputs. An input whose last consumer
    // was peeled becomes ready in turn.
    while (!ready.empty()) {
        const std::int64_t id = ready.back();
        ready.pop_back();
        ++peeled;
        auto it = inputs_of.find(id);
        if (it == inputs_of.end()) continue;
        for (std::int64_t src : it->second) {
            if (--consumers[src] == 0) ready.push_back(src);
        }
    }
    // Every node peeled means the lineage is acyclic.
    if (peeled == consumers.size()) return std::nullopt;
    std::int64_t cur = 0;
    // Starts from the first remaining node in walk order.
    for (std::int64_t id : lin.nodes) {
        if (consumers[id] > 0) {
            cur = id;
            break;
        }
    }
    std::unordered_set<std::int64_t> seen;
    // A remaining node always has a remaining consumer, so each step moves. Because the set is
    // finite, the first node visited twice lies on a cycle.
    while (seen.insert(cur).second) {
        for (std::int64_t c : consumers_of[cur]) {
            if (consumers[c] > 0) {
                cur = c;
                break;
            }
        }
    }
    return cur;
}

}  // namespace

// A root that is not an int64 key gives an empty ComputationDAG whose `root_id` is the object as
// passed. Cycles are checked before any node object is built, so a bad log fails before
// materializing anything.
py::object lineage_dag(py::handle tracker, DagState& st, py::object root_obj) {
    ModuleState& s = state();
    py::object edge_cls = s.ns.get("DAGEdge");
    py::object dag_cls = s.ns.get("ComputationDAG");
    py::dict nodes;
    py::list edges;
    std::int64_t root = 0;
    if (key_to_id(root_obj, &root)) {
        ObjectOverrides ov(st);
        core::Lineage lin = st.log.walk(root, &ov);
        if (std::optional<std::int64_t> bad = node_on_cycle(lin)) {
            PyErr_Format(PyExc_ValueError,
                         "cycle in the computation DAG at node %lld (lineage of node %lld): the node log is "
                         "inconsistent, a node reaches itself through its inputs",
                         static_cast<long long>(*bad), static_cast<long long>(root));
            throw py::error_already_set();
        }
        // Ids whose node can no longer be built (evicted) are left out of `nodes`.
        for (std::int64_t id : lin.nodes) {
            py::object node = node_object(st, id);
            if (!node.is_none()) nodes[py::int_(id)] = node;
        }
        // When the namespace's DAGEdge is still the native class, edges are built through
        // `fast_instance`. A replaced class gets an ordinary keyword call.
        const bool own_edge = edge_cls.ptr() == s.dag_edge_cls.ptr();
        for (const core::Edge& e : lin.edges) {
            // An operand evicted from the log is not in the DAG, and neither is
            // its edge: every exported edge names two nodes of the DAG.
            if (!nodes.contains(py::int_(e.source)) || !nodes.contains(py::int_(e.target))) continue;
            if (own_edge) {
                edges.append(fast_instance(edge_cls, {{"source_id", py::int_(e.source)},
                                                      {"target_id", py::int_(e.target)},
                                                      {"input_index", py::int_(e.index)}}));
            } else {
                edges.append(edge_cls(py::arg("source_id") = e.source, py::arg("target_id") = e.target,
                                      py::arg("input_index") = e.index));
            }
        }
        // `ov.failed` is set during the walk, and it is reported only after the DAG parts are
        // built.
        if (ov.failed) {
            throw py::type_error("a node's inputs hold something other than node ids");
        }
    }
    (void)tracker;
    return dag_cls(py::arg("root_id") = root_obj, py::arg("nodes") = nodes, py::arg("edges") = edges);
}

// ---- views --------------------------------------------------------------------------

/// Equal to any mapping with the same keys and values, as a dict is.
py::object mapping_equals(py::object self, py::object other) {
    // Returning NotImplemented for non-mappings lets Python try the other operand and then fall
    // back to identity. The length test returns early before any node object is built for the item
    // comparison.
    py::object mapping = py::module_::import("collections.abc").attr("Mapping");
    const int is_mapping = PyObject_IsInstance(other.ptr(), mapping.ptr());
    if (is_mapping < 0) throw py::error_already_set();
    if (is_mapping == 0) return py::reinterpret_borrow<py::object>(Py_NotImplemented);
    if (py::len(self) != py::len(other)) return py::bool_(false);
    py::dict mine;
    for (py::handle kv : self.attr("items")()) mine[kv[py::int_(0)]] = kv[py::int_(1)];
    return py::bool_(mine.equal(py::dict(other.attr("items")())));
}

// NotImplemented is passed through unchanged so Python can still try the reflected comparison.
py::object mapping_differs(py::object self, py::object other) {
    py::object eq = mapping_equals(self, other);
    return eq.is(py::reinterpret_borrow<py::object>(Py_NotImplemented)) ? eq : py::bool_(!truthy(eq));
}

void bind_log(py::module_ m) {
    py::class_<NodeIter>(m, "_NodeTableIterator", py::module_local())
        .def("__iter__", [](py::object self) { return self; })
        .def("__next__", [](NodeIter& it) -> py::object {
            if (it.done) throw py::stop_iteration();
            // `next_id` with no cursor gives the first id. With a cursor it gives the id after it.
            std::optional<std::int64_t> nxt = it.st->log.next_id(it.started ? it.cur : std::nullopt);
            it.started = true;
            if (!nxt) {
                it.done = true;
                throw py::stop_iteration();
            }
            it.cur = nxt;
            return py::int_(*nxt);
        });
    py::class_<ListIter>(m, "_ListIterator", py::module_local())
        .def("__iter__", [](py::object self) { return self; })
        .def("__next__", [](ListIter& it) -> py::object {
            if (it.pos >= it.items.size()) throw py::stop_iteration();
            return it.items[it.pos++];
        });

    // A null object means "missing". That covers keys that are not int64 ids, ids not in the log,
    // and nodes evicted before they were built.
    auto node_get = [](NodeTable& t, py::handle key) -> py::object {
        std::int64_t id = 0;
        if (!key_to_id(key, &id)) return py::object();
        py::object obj = node_object(*t.st, id);
        return obj.is_none() ? py::object() : obj;
    };
    py::class_<NodeTable>(m, "_NodeTable", py::module_local(),
                          "The tracker's nodes (id to DAGNode, creation order), held natively.")
        .def("__len__", [](NodeTable& t) { return t.st->log.size(); })
        .def("__bool__", [](NodeTable& t) { return t.st->log.size() != 0; })
        .def("__contains__",
             [](NodeTable& t, py::handle key) {
                 std::int64_t id = 0;
                 return key_to_id(key, &id) && t.st->log.contains(id);
             })
        .def("__iter__", [](NodeTable& t) { return NodeIter{t.st, std::nullopt, false, false}; })
        .def("__getitem__",
             [node_get](NodeTable& t, py::handle key) {
                 py::object obj = node_get(t, key);
                 if (!obj) throw py::key_error(py::repr(key).cast<std::string>());
                 return obj;
             })
        .def(
            "get",
            [node_get](NodeTable& t, py::handle key, py::object dflt) {
                py::object obj = node_get(t, key);
                return obj ? obj : dflt;
            },
            py::arg("key"), py::arg("default") = py::none())
        .def("keys",
             [](NodeTable& t) {
                 py::list out;
                 // `keys` lists every id in the log. `values` and `items` skip ids whose node can
                 // no longer be built, so they can be shorter.
                 for (std::int64_t id : t.st->log.ids()) out.append(py::int_(id));
                 return out;
             })
        .def("values",
             [](NodeTable& t) {
                 py::list out;
                 for (std::int64_t id : t.st->log.ids()) {
                     py::object o = node_object(*t.st, id);
                     if (!o.is_none()) out.append(o);
                 }
                 return out;
             })
        .def("items",
             [](NodeTable& t) {
                 py::list out;
                 for (std::int64_t id : t.st->log.ids()) {
                     py::object o = node_object(*t.st, id);
                     if (!o.is_none()) out.append(py::make_tuple(py::int_(id), o));
                 }
                 return out;
             })
        .def("__eq__", &mapping_equals, py::is_operator())
        .def("__ne__", &mapping_differs, py::is_operator())
        .def(
            "memory_bytes", [](NodeTable& t) { return t.st->log.memory_bytes(); },
            "Bytes of native memory the node log holds (runs, side tables, index).")
        .def("__repr__",
             [](NodeTable& t) { return "<DAG node table: " + std::to_string(t.st->log.size()) + " nodes>"; });

    // Each hit returns a new list of node ids, oldest first. A fingerprint with no ids counts as
    // missing.
    auto fp_get = [](FingerprintIndex& x, py::handle key) -> py::object {
        std::uint32_t fp = 0;
        if (!key_to_fp(key, &fp)) return py::object();
        std::vector<std::int64_t> ids = x.st->log.ids_for_fingerprint(fp);
        if (ids.empty()) return py::object();
        py::list out(ids.size());
        for (std::size_t i = 0; i < ids.size(); ++i) out[i] = py::int_(ids[i]);
        return std::move(out);
    };
    auto fp_keys = [](FingerprintIndex& x) {
        py::list out;
        for (std::uint32_t fp : x.st->log.fingerprints()) out.append(py::int_(fp));
        return out;
    };
    py::class_<FingerprintIndex>(m, "_FingerprintIndex", py::module_local(),
                                 "Fingerprint to the ids of the nodes carrying it (oldest first); "
                                 "each lookup returns a new list.")
        .def("__len__", [](FingerprintIndex& x) { return x.st->log.fingerprint_count(); })
        .def("__bool__", [](FingerprintIndex& x) { return x.st->log.fingerprint_count() != 0; })
        .def("__contains__",
             [](FingerprintIndex& x, py::handle key) {
                 std::uint32_t fp = 0;
                 return key_to_fp(key, &fp) && x.st->log.has_fingerprint(fp);
             })
        .def("__iter__", [fp_keys](FingerprintIndex& x) { return ListIter{fp_keys(x), 0}; })
        .def("keys", fp_keys)
        .def("__getitem__",
             [fp_get](FingerprintIndex& x, py::handle key) {
                 py::object r = fp_get(x, key);
                 if (!r) throw py::key_error(py::repr(key).cast<std::string>());
                 return r;
             })
        .def(
            "get",
            [fp_get](FingerprintIndex& x, py::handle key, py::object dflt) {
                py::object r = fp_get(x, key);
                return r ? r : dflt;
            },
            py::arg("key"), py::arg("default") = py::none())
        .def("values",
             [fp_keys, fp_get](FingerprintIndex& x) {
                 py::list out;
                 for (py::handle k : fp_keys(x)) out.append(fp_get(x, k));
                 return out;
             })
        .def("items",
             [fp_keys, fp_get](FingerprintIndex& x) {
                 py::list out;
                 for (py::handle k : fp_keys(x)) out.append(py::make_tuple(k, fp_get(x, k)));
                 return out;
             })
        .def("__eq__", &mapping_equals, py::is_operator())
        .def("__ne__", &mapping_differs, py::is_operator())
        .def("__repr__", [](FingerprintIndex& x) {
            return "<DAG fingerprint index: " + std::to_string(x.st->log.fingerprint_count()) +
                   " fingerprints>";
        });

    // Records come out oldest first, in the order of the buffer's snapshot.
    auto records = [](ValueBuffer& b) {
        // Every source is taken before any record is built: building runs
        // Python code, and another thread may then drop or cut a run.
        std::vector<std::pair<py::tuple, std::int64_t>> refs;
        for (const core::ValueRef& r : b.st->values.snapshot())
            refs.emplace_back(value_source(*b.st, r), r.row);
        return value_records(refs);
    };
    py::class_<ValueBuffer>(m, "_RowValueBuffer", py::module_local(),
                            "Captured row values (StoredRowValue records, oldest first), held as "
                            "references to result arrays and built into records when read. "
                            "Bounded by `capacity` records and by `capacity_bytes` of the arrays "
                            "its runs keep alive; the oldest records beyond either bound are "
                            "dropped and counted in `dropped`.")
        .def("__len__", [](ValueBuffer& b) { return b.st->values.size(); })
        .def("__bool__", [](ValueBuffer& b) { return b.st->values.size() != 0; })
        .def("__iter__", [records](ValueBuffer& b) { return ListIter{records(b), 0}; })
        .def("__getitem__",
             [](ValueBuffer& b, std::int64_t index) {
                 // Negative indices count from the end as for a list. For example, -1 on 5 records
                 // reads index 4. Anything past either end raises IndexError.
                 const auto n = static_cast<std::int64_t>(b.st->values.size());
                 if (index < 0) index += n;
                 core::ValueRef ref{};
                 if (index < 0 || !b.st->values.at(static_cast<std::size_t>(index), &ref)) {
                     throw py::index_error("row-value buffer index out of range");
                 }
                 return value_record(*b.st, ref);
             })
        .def("__getitem__",
             [](ValueBuffer& b, py::slice slice) {
                 // For `[::-1]` on 5 records, `compute` gives start 4 and count 5, and `i` runs 4,
                 // 3, 2, 1, 0. Positions the buffer no longer holds are skipped.
                 std::size_t start = 0, stop = 0, step = 0, count = 0;
                 if (!slice.compute(b.st->values.size(), &start, &stop, &step, &count))
                     throw py::error_already_set();
                 core::ValueRef ref{};
                 std::vector<std::pair<py::tuple, std::int64_t>> refs;
                 for (std::size_t k = 0; k < count; ++k) {
                     const std::size_t i = start + k * step;  // wraps for a negative step, as intended
                     if (b.st->values.at(i, &ref)) refs.emplace_back(value_source(*b.st, ref), ref.row);
                 }
                 return value_records(refs);
             })
        .def("__reversed__",
             [records](ValueBuffer& b) {
                 // Builds every record and then reverses the list, so a reversed read costs as
                 // much as a full read.
                 py::list all = records(b);
                 all.attr("reverse")();
                 return ListIter{all, 0};
             })
        .def("__contains__", [records](ValueBuffer& b, py::handle x) { return records(b).contains(x); })
        .def("index", [records](ValueBuffer& b, py::handle x) { return records(b).attr("index")(x); })
        .def("count", [records](ValueBuffer& b, py::handle x) { return records(b).attr("count")(x); })
        .def(
            "__eq__",
            [records](ValueBuffer& b, py::object other) -> py::object {
                // Equal to a list (or another buffer) holding the same records in order.
                if (!PyList_Check(other.ptr()) && !py::isinstance<ValueBuffer>(other)) {
                    return py::reinterpret_borrow<py::object>(Py_NotImplemented);
                }
                return py::bool_(records(b).equal(py::list(other)));
            },
            py::is_operator())
        .def(
            "__ne__",
            [records](ValueBuffer& b, py::object other) -> py::object {
                if (!PyList_Check(other.ptr()) && !py::isinstance<ValueBuffer>(other)) {
                    return py::reinterpret_borrow<py::object>(Py_NotImplemented);
                }
                return py::bool_(!records(b).equal(py::list(other)));
            },
            py::is_operator())
        .def("copy", records, "A list of the buffered records.")
        .def("append",
             [](ValueBuffer& b, py::object record) {
                 // Each appended record gets a fresh handle whose source is a one-element tuple.
                 // `value_record` then returns the object itself.
                 const std::uint64_t h = b.st->next_handle++;
                 b.st->value_sources[py::int_(h)] = py::make_tuple(record);
                 // A record object of its own: about what its fields take.
                 b.st->release_values(b.st->values.append(h, 0, {}, 1, 256));
             })
        .def("clear", [](ValueBuffer& b) { b.st->release_values(b.st->values.clear()); })
        .def_property(
            "capacity", [](ValueBuffer& b) { return b.st->values.capacity(); },
            [](ValueBuffer& b, std::size_t cap) { b.st->release_values(b.st->values.set_capacity(cap)); })
        .def_property(
            "capacity_bytes", [](ValueBuffer& b) { return b.st->values.byte_capacity(); },
            [](ValueBuffer& b, std::size_t bytes) {
                b.st->release_values(b.st->values.set_byte_capacity(bytes));
            })
        .def_property_readonly("held_bytes", [](ValueBuffer& b) { return b.st->values.held_bytes(); })
        .def_property_readonly("dropped", [](ValueBuffer& b) { return b.st->values.dropped(); })
        .def("__repr__", [](ValueBuffer& b) {
            return "<row-value buffer: " + std::to_string(b.st->values.size()) + " records>";
        });
    // The views stand for a dict and a list: code that checks for those
    // abstractions (isinstance, pattern matching) treats them as such.
    py::object abc = py::module_::import("collections.abc");
    // The registration is virtual only. isinstance checks pass, but no Mapping or Sequence mixin
    // methods are inherited, which is why `get`, `keys`, `items` and the rest are defined above.
    abc.attr("Mapping").attr("register")(m.attr("_NodeTable"));
    abc.attr("Mapping").attr("register")(m.attr("_FingerprintIndex"));
    abc.attr("Sequence").attr("register")(m.attr("_RowValueBuffer"));
}

}  // namespace corvane::dag_binding
