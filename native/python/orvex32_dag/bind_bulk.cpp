// The deduplicated bulk writes: flush's once-per-run write of the DAG
// (`_persist_dag_to_storage`), `persist_to_storage` to a caller's storage and
// the result rows of `persist_results`. One walk of the node table gives the
// first node of each fingerprint and each distinct edge.
#include "persistence.hpp"

#include "corvane/dag_dedupe.hpp"

#include <array>
#include <unordered_map>
#include <unordered_set>

namespace corvane::dag_binding::persist {

// ---- the dedup walk shared by the bulk writes ----------------------------------

struct KeptNode {
    py::object fingerprint, node_type, operation, table, column, pair_id, is_protected, metadata;
};
// The result of one dedup walk: each kept node's fields as Python objects, plus each distinct edge
// as (operand fingerprint, node fingerprint, operand position), both in the order first met.
struct DagWalk {
    std::vector<KeptNode> nodes;
    std::vector<std::array<py::object, 3>> edges;  // operand fp, node fp, position
};

/// Walks the node table in creation order: the first node of each
/// fingerprint, and each distinct (operand fp, node fp, position) whose
/// operand is still held. Our own node table is walked natively; any other
/// mapping through its Python interface.
DagWalk walk_dag(py::handle tracker) {
    // Filled in creation order, so the first node of a fingerprint is the one kept and later
    // duplicates only add edges.
    DagWalk out;
    py::object table = tracker.attr("_nodes");
    // A table that is not the native NodeTable is walked through its mapping interface: iteration
    // gives ids, indexing gives node objects, and Python sets do the deduplication.
    if (!py::isinstance<NodeTable>(table)) {
        py::set seen_fp, seen_edge;
        for (py::handle id : table) {
            py::object node = table[id];
            py::object fp = node.attr("provenance");
            if (!seen_fp.contains(fp)) {
                seen_fp.add(fp);
                out.nodes.push_back({fp, node.attr("node_type").attr("name"), node.attr("operation"),
                                     node.attr("table"), node.attr("column"), node.attr("pair_id"),
                                     node.attr("is_protected"), node.attr("metadata")});
            }
            // The position counts every input, held or not, so an edge keeps its operand's index
            // in `inputs`; with inputs [7, 9] and 7 no longer in the table, the edge from 9 still
            // has position 1.
            py::ssize_t i = 0;
            for (py::handle operand_id : node.attr("inputs")) {
                if (table.contains(operand_id)) {
                    py::object pfp = table[operand_id].attr("provenance");
                    py::tuple key = py::make_tuple(pfp, fp, py::int_(i));
                    if (!seen_edge.contains(key)) {
                        seen_edge.add(key);
                        out.edges.push_back({pfp, fp, py::int_(i)});
                    }
                }
                ++i;
            }
        }
        return out;
    }
    // The native path reads the node log directly and builds Python objects only for kept nodes
    // and new edges.
    DagState& st = *table.cast<NodeTable&>().st;
    ModuleState& s = state();
    // Fingerprints by id: node objects handed out are authoritative.
    auto object_of = [&](std::int64_t id) -> PyObject* {
        // With no node objects handed out, this skips building an int key for every lookup.
        if (PyDict_Size(st.objects.ptr()) == 0) return nullptr;
        py::int_ key(id);
        return PyDict_GetItem(st.objects.ptr(), key.ptr());
    };
    // Operand fingerprints by id: >= 0 a plain fingerprint, -1 not held,
    // -2 an edited node object whose provenance is read through Python.
    std::unordered_map<std::int64_t, std::int64_t> fp_cache;
    // Cached per walk, because an operand id is usually looked up once for every node that uses
    // it.
    auto fp_code = [&](std::int64_t id) -> std::int64_t {
        auto it = fp_cache.find(id);
        if (it != fp_cache.end()) return it->second;
        std::int64_t code = -1;
        // A handed-out object is checked before the log record, because its provenance may have
        // been edited and must win over the logged fingerprint.
        if (object_of(id) != nullptr) {
            code = -2;
        } else if (auto rec = st.log.get(id)) {
            code = rec->fp;
        }
        fp_cache.emplace(id, code);
        return code;
    };
    auto fp_of = [&](std::int64_t id) -> py::object {
        const std::int64_t code = fp_code(id);
        if (code >= 0) return py::int_(code);
        if (code == -1) return py::none();
        return py::reinterpret_borrow<py::object>(object_of(id)).attr("provenance");
    };
    // Fingerprints and edges that fit in uint32 are deduplicated natively; anything else goes into
    // the two Python sets below. A single node can therefore use both, depending on each operand's
    // fingerprint.
    core::RecordDedupe seen;  // plain fingerprints: what storage keeps once
    py::set seen_fp_foreign;  // fingerprints an edited node object holds that are not uint32
    py::set seen_edge_foreign;
    // Accepts only an exact int from 0 through 0xFFFFFFFF. A bool, a subclass of int, or
    // 4294967296 returns false and is routed to the Python sets.
    auto as_u32 = [](py::handle fp, std::uint32_t* out32) {
        if (!PyLong_CheckExact(fp.ptr())) return false;
        int overflow = 0;
        long long v = PyLong_AsLongLongAndOverflow(fp.ptr(), &overflow);
        if (overflow != 0 || v < 0 || v > 0xFFFFFFFFLL) return false;
        *out32 = static_cast<std::uint32_t>(v);
        return true;
    };
    for (std::int64_t id : st.log.ids()) {
        PyObject* obj = object_of(id);
        std::optional<core::NodeRecord> rec;
        py::object fp;
        std::vector<std::int64_t> inputs;
        // A handed-out node object supplies both its fingerprint and its inputs, replacing
        // whatever the log holds for the same id.
        if (obj != nullptr) {
            py::object node = py::reinterpret_borrow<py::object>(obj);
            fp = node.attr("provenance");
            for (py::handle h : node.attr("inputs")) inputs.push_back(as_i64(h));
        } else {
            rec = st.log.get(id);
            // An id that has neither an object nor a log record contributes nothing.
            if (!rec) continue;
            inputs = rec->inputs;
        }
        // A log record's fingerprint is always plain; an object's fingerprint is plain only if
        // as_u32 accepts its provenance.
        std::uint32_t fp32 = rec ? rec->fp : 0;
        const bool plain_fp = rec ? true : as_u32(fp, &fp32);
        // This early duplicate check covers log records only. An object whose fingerprint was
        // already seen goes on to the `first` test below, which returns false, and then to the
        // shared edge loop.
        if (rec && seen.has_node(fp32)) {
            // not the first of its fingerprint: only its edges can be new
            fp = py::object();
        } else if (rec) {
            fp = py::int_(fp32);
        }
        // A null `fp` marks a duplicate log record, so its edges are keyed on fp32 and its node
        // fields are never read.
        if (!fp) {
            for (std::size_t i = 0; i < inputs.size(); ++i) {
                const std::int64_t code = fp_code(inputs[i]);
                if (code == -1) continue;
                if (code >= 0) {
                    if (seen.add_edge(static_cast<std::uint32_t>(code), fp32, i)) {
                        out.edges.push_back({py::int_(code), py::int_(fp32), py::int_(i)});
                    }
                    continue;
                }
                py::object pfp = fp_of(inputs[i]);
                std::uint32_t p32 = 0;
                if (as_u32(pfp, &p32)) {
                    if (seen.add_edge(p32, fp32, i)) {
                        out.edges.push_back({pfp, py::int_(fp32), py::int_(i)});
                    }
                    continue;
                }
                py::tuple key = py::make_tuple(pfp, py::int_(fp32), py::int_(i));
                if (!seen_edge_foreign.contains(key)) {
                    seen_edge_foreign.add(key);
                    out.edges.push_back({pfp, py::int_(fp32), py::int_(i)});
                }
            }
            continue;
        }
        bool first = false;
        if (plain_fp) {
            // add_node's result is used as "new fingerprint", and it records the fingerprint at
            // the same time.
            first = seen.add_node(fp32);
        } else if (!seen_fp_foreign.contains(fp)) {
            seen_fp_foreign.add(fp);
            first = true;
        }
        if (first) {
            if (obj != nullptr) {
                py::object node = py::reinterpret_borrow<py::object>(obj);
                out.nodes.push_back({fp, node.attr("node_type").attr("name"), node.attr("operation"),
                                     node.attr("table"), node.attr("column"), node.attr("pair_id"),
                                     node.attr("is_protected"), node.attr("metadata")});
            } else {
                const core::NodeExtra& ex = rec->extra;
                // An explicit is_protected stored in the record's extra wins; otherwise the flag
                // is derived from the fingerprint itself.
                const bool prot =
                    ex.is_protected ? *ex.is_protected : core::protected_by_fingerprint(rec->fp);
                // node_types is indexed by kind minus one, so kinds are numbered from 1. A node
                // rebuilt from the log gets a fresh empty metadata dict.
                out.nodes.push_back({fp, s.node_types[static_cast<std::size_t>(rec->kind) - 1].attr("name"),
                                     st.op_string(rec->op),
                                     ex.table ? py::object(py::str(*ex.table)) : py::object(py::none()),
                                     ex.column ? py::object(py::str(*ex.column)) : py::object(py::none()),
                                     ex.pair_id ? py::object(py::int_(*ex.pair_id)) : py::object(py::none()),
                                     py::bool_(prot), py::dict()});
            }
        }
        for (std::size_t i = 0; i < inputs.size(); ++i) {
            const std::int64_t code = fp_code(inputs[i]);
            if (code == -1) continue;
            // When both ends are plain, deduplication uses only uint32 values, and a Python int is
            // made only for an edge that add_edge reports as new.
            if (plain_fp && code >= 0) {
                // the common case: no Python object unless the edge is new
                if (seen.add_edge(static_cast<std::uint32_t>(code), fp32, i)) {
                    out.edges.push_back({py::int_(code), fp, py::int_(i)});
                }
                continue;
            }
            py::object pfp = fp_of(inputs[i]);
            std::uint32_t p32 = 0;
            // A plain node whose operand's edited provenance still fits uint32 shares the native
            // edge set, so it cannot appear twice alongside a log-based copy of the same edge.
            if (plain_fp && as_u32(pfp, &p32)) {
                if (seen.add_edge(p32, fp32, i)) out.edges.push_back({pfp, fp, py::int_(i)});
            } else {
                py::tuple key = py::make_tuple(pfp, fp, py::int_(i));
                if (!seen_edge_foreign.contains(key)) {
                    seen_edge_foreign.add(key);
                    out.edges.push_back({pfp, fp, py::int_(i)});
                }
            }
        }
    }
    return out;
}

// Keeps None as None and converts any other value with pyb::to_int, as needed for the optional
// pair_id.
py::object to_int_or_none(py::handle v) {
    if (v.is_none()) return py::none();
    return pyb::to_int(v);
}

// The order matters here: nodes are stored first so that the fingerprint-to-node map fetched
// afterwards contains them. Edges are then written against the storage's own node ids.
py::object persist_dag_to_storage(py::object self) {
    py::object node_cls = storage_module().attr("StoredNode");
    DagWalk walk = walk_dag(self);
    py::object pipeline_id = self.attr("_pipeline_id");
    py::list batch;
    for (const KeptNode& n : walk.nodes) {
        // decode_full supplies the entity and chain hashes that are stored next to each
        // fingerprint.
        py::object info = self.attr("decode_full")(n.fingerprint);
        batch.append(node_cls(py::arg("fingerprint") = pyb::to_int(n.fingerprint),
                              py::arg("node_type") = n.node_type, py::arg("operation") = n.operation,
                              py::arg("table_name") = n.table, py::arg("column_name") = n.column,
                              py::arg("pair_id") = to_int_or_none(n.pair_id),
                              py::arg("is_protected") = py::bool_(truthy(n.is_protected)),
                              py::arg("entity_hash") = pyb::to_int(info.attr("entity")),
                              py::arg("chain_hash") = pyb::to_int(info.attr("chain")),
                              py::arg("metadata") = n.metadata, py::arg("pipeline_id") = pipeline_id));
    }
    py::object storage = self.attr("_storage");
    // An empty batch skips the storage call and leaves `_nodes_written` unchanged; otherwise the
    // counter is overwritten with this batch's size, not added to.
    if (py::len(batch) > 0) {
        storage.attr("store_nodes")(batch);
        self.attr("_nodes_written") = py::int_(py::len(batch));
    }
    py::object fp_map = storage.attr("get_fingerprint_node_map")(pipeline_id);
    py::list rows;
    for (const auto& e : walk.edges) {
        // An edge is dropped if either end has no stored node for this pipeline.
        py::object parent = fp_map.attr("get")(pyb::to_int(e[0]));
        py::object child = fp_map.attr("get")(pyb::to_int(e[1]));
        if (!parent.is_none() && !child.is_none()) rows.append(py::make_tuple(parent, child, e[2]));
    }
    if (py::len(rows) > 0) {
        storage.attr("store_edges_resolved")(rows);
        self.attr("_edges_written") = py::int_(py::len(rows));
    }
    return py::none();
}

// The pipeline id is either validated and converted to int, or created when None. Sources are
// registered, the DAG is stored, and the pipeline is marked completed; the resulting id is
// returned.
py::object persist_to_storage(py::object self, py::object storage, py::object pipeline_id) {
    if (!pipeline_id.is_none()) {
        // A str is rejected explicitly, in addition to anything that is not a number.
        if (!PyNumber_Check(pipeline_id.ptr()) || PyUnicode_Check(pipeline_id.ptr())) {
            pyb::raise_arg_type("pipeline_id", &PyLong_Type, pipeline_id.ptr());
        }
        pipeline_id = pyb::to_int(pipeline_id);
    }
    py::object node_cls = storage_module().attr("StoredNode");
    if (pipeline_id.is_none()) {
        py::object r = storage.attr("create_pipeline")(or_default(self.attr("_pipeline_name"), "unnamed"));
        // A None from create_pipeline is kept as the pipeline id. Any other result that is not a
        // number raises TypeError before a node is written.
        if (!r.is_none()) {
            if (!PyNumber_Check(r.ptr()) || PyUnicode_Check(r.ptr())) {
                PyErr_Format(PyExc_TypeError, pyb::kExpectedFormat, "int", Py_TYPE(r.ptr())->tp_name);
                throw py::error_already_set();
            }
            r = pyb::to_int(r);
        }
        pipeline_id = r;
    }
    py::list pairs = py::list(self.attr("_id_to_name").attr("items")());
    // Sources are registered in ascending pair_id order. Each value in `_id_to_name` is indexed as
    // a (table, column) pair.
    pairs.attr("sort")(py::arg("key") = py::module_::import("operator").attr("itemgetter")(0));
    for (py::handle item : pairs) {
        py::object pair_id = item[py::int_(0)];
        py::object name = item[py::int_(1)];
        py::object table = name[py::int_(0)], column = name[py::int_(1)];
        storage.attr("register_source")(pair_id, table, column,
                                        py::arg("is_protected") = self.attr("is_protected")(table, column));
    }
    DagWalk walk = walk_dag(self);
    py::list batch;
    for (const KeptNode& n : walk.nodes) {
        // Unlike the flush, fingerprints and the other fields are passed as the walk holds them,
        // without hashes or metadata.
        batch.append(node_cls(py::arg("fingerprint") = n.fingerprint, py::arg("node_type") = n.node_type,
                              py::arg("operation") = n.operation, py::arg("table_name") = n.table,
                              py::arg("column_name") = n.column, py::arg("pair_id") = n.pair_id,
                              py::arg("is_protected") = n.is_protected,
                              py::arg("pipeline_id") = pipeline_id));
    }
    // store_nodes and store_edges_resolved are called here even when their lists are empty.
    storage.attr("store_nodes")(batch);
    py::object fp_map = storage.attr("get_fingerprint_node_map")(pipeline_id);
    py::list rows;
    for (const auto& e : walk.edges) {
        py::object parent = fp_map.attr("get")(e[0]);
        py::object child = fp_map.attr("get")(e[1]);
        if (!parent.is_none() && !child.is_none()) rows.append(py::make_tuple(parent, child, e[2]));
    }
    storage.attr("store_edges_resolved")(rows);
    storage.attr("complete_pipeline")(pipeline_id, "completed");
    return pipeline_id;
}

// Builds one row for every output and every row key, each as (str key, output name, fingerprint,
// float value, row hash), and stores them all in a single call. With 2 outputs and 3 keys that
// makes 6 rows.
py::object persist_results(py::object storage, py::object pipeline_id, py::object row_keys,
                           py::object outputs, py::object source_df) {
    if (!PyNumber_Check(pipeline_id.ptr()) || PyUnicode_Check(pipeline_id.ptr())) {
        pyb::raise_arg_type("pipeline_id", &PyLong_Type, pipeline_id.ptr());
    }
    pipeline_id = pyb::to_int(pipeline_id);
    pyb::require_dict(outputs, "outputs");
    py::list keys(row_keys);
    const std::size_t n = py::len(keys);
    py::list hashes;
    const bool have_hashes = !source_df.is_none();
    // Row i is hashed as the SHA-256 hex digest of the JSON for the frame row at position i; keys
    // beyond the frame's length get None.
    if (have_hashes) {
        py::object sha256 = py::module_::import("hashlib").attr("sha256");
        const std::size_t frame_rows = py::len(source_df);
        py::object iloc = source_df.attr("iloc");
        for (std::size_t i = 0; i < n; ++i) {
            if (i < frame_rows) {
                py::object text = iloc[py::int_(i)].attr("to_json")();
                hashes.append(sha256(text.attr("encode")("utf-8")).attr("hexdigest")());
            } else {
                hashes.append(py::none());
            }
        }
    }
    // With no row keys, `hashes` is empty and every row's hash is None.
    const bool use_hashes = have_hashes && py::len(hashes) > 0;
    py::list str_keys;
    for (py::handle k : keys) {
        // Exact str keys are reused as they are; every other key is converted with str().
        str_keys.append(PyUnicode_CheckExact(k.ptr()) ? py::reinterpret_borrow<py::object>(k)
                                                      : py::object(py::str(k)));
    }
    py::list rows;
    for (auto item : py::reinterpret_borrow<py::dict>(outputs)) {
        py::object name = py::reinterpret_borrow<py::object>(item.first);
        py::object series = py::reinterpret_borrow<py::object>(item.second);
        py::object prov = series.attr("_prov");
        py::object values = series.attr("values");
        const std::size_t nprov = py::len(prov), nvals = py::len(values);
        for (std::size_t i = 0; i < n; ++i) {
            // Row positions beyond a series' provenance get fingerprint 0; positions beyond its
            // values get None.
            py::object fp = i < nprov ? pyb::to_int(prov[py::int_(i)]) : py::int_(0);
            py::object value = py::none();
            if (i < nvals) {
                // A value that float() cannot convert raises here, before anything is stored.
                PyObject* f = PyNumber_Float(py::object(values[py::int_(i)]).ptr());
                if (f == nullptr) throw py::error_already_set();
                value = py::reinterpret_steal<py::object>(f);
            }
            rows.append(py::make_tuple(str_keys[i], name, fp, value,
                                       use_hashes ? py::object(hashes[i]) : py::object(py::none())));
        }
    }
    storage.attr("store_results")(pipeline_id, rows);
    return py::none();
}

}  // namespace corvane::dag_binding::persist
