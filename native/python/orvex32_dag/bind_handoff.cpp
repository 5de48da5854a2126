// Hand-off of tracked work to the writer, never doing I/O on the caller's
// thread: the literal write-through of one node (`_persist_node`), and with
// our own AsyncWriter the columnar batches of whole operations.
//
// With our own AsyncWriter the per-row work of one tracked operation is handed
// to the writer as one columnar batch: the node records of a run are
// collapsed to one per fingerprint (storage keeps only the first record of a
// fingerprint per pipeline, and every node of a run with that fingerprint
// would give the same record) and its edges to one per distinct (parent,
// child, position) (storage keeps each once). Row values are handed over as
// references to the result arrays and become records on the writer thread.
// The writer's account still counts every record the per-row protocol would
// have handed over; in the writer's bounds a batch is one hand-off and the
// bytes it keeps alive (result arrays included).
#include "handoff_batches.hpp"
#include "persistence.hpp"

#include "corvane/dag_dedupe.hpp"

#include <cstring>
#include <unordered_map>
#include <unordered_set>

namespace corvane::dag_binding {

namespace persist {

namespace {
const char* const kUnavailable =
    "Persistence module unavailable \xe2\x80\x94 provenance data is NOT being saved to storage. "
    "Install corvane with persistence extras or check your installation.";
}  // namespace

// ---- the literal per-node protocol ------------------------------------------

py::object persist_node(py::object self, py::object node) {
    // `from ... import StoredNode, StoredEdge`: a module without the record
    // classes is as unavailable as a missing one.
    py::object stored_node_cls, stored_edge_cls;
    try {
        py::object mod = persistence_module();
        stored_node_cls = mod.attr("StoredNode");
        stored_edge_cls = mod.attr("StoredEdge");
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ImportError) && !e.matches(PyExc_AttributeError)) throw;
        module_logger().attr("error")(kUnavailable);
        return py::none();
    }
    py::object provenance = node.attr("provenance");
    py::object info = self.attr("decode_full")(provenance);
    py::object stored = stored_node_cls(
        py::arg("fingerprint") = provenance, py::arg("node_type") = node.attr("node_type").attr("name"),
        py::arg("operation") = node.attr("operation"), py::arg("table_name") = node.attr("table"),
        py::arg("column_name") = node.attr("column"), py::arg("pair_id") = node.attr("pair_id"),
        py::arg("is_protected") = node.attr("is_protected"), py::arg("entity_hash") = info.attr("entity"),
        py::arg("chain_hash") = info.attr("chain"), py::arg("metadata") = node.attr("metadata"),
        py::arg("pipeline_id") = self.attr("_pipeline_id"));
    try {
        self.attr("_writer").attr("write_node")(stored);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        module_logger().attr("warning")("Failed to persist DAG node %d: %s", node.attr("node_id"),
                                        log_arg(self, e));
        return py::none();
    }
    py::list edges;
    py::object table = self.attr("_nodes");
    py::ssize_t i = 0;
    for (py::handle operand_id : node.attr("inputs")) {
        py::object operand = table.attr("get")(operand_id);
        if (!operand.is_none()) {
            edges.append(stored_edge_cls(py::arg("parent_fingerprint") = operand.attr("provenance"),
                                         py::arg("child_fingerprint") = provenance,
                                         py::arg("input_position") = py::int_(i)));
        }
        ++i;
    }
    if (py::len(edges) == 0) return py::none();
    try {
        self.attr("_writer").attr("write_edges")(edges);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        module_logger().attr("warning")("Failed to persist DAG edges for node %d: %s", node.attr("node_id"),
                                        log_arg(self, e));
    }
    return py::none();
}

// ---- columnar batches handed to our writer -----------------------------------

struct ChunkIter {
    std::shared_ptr<NodeRunBatch> nodes;
    std::shared_ptr<RowValueBatch> values;
    bool as_columns = false;  // values: arrays per field instead of records
    std::size_t size = 100;
    std::size_t stage = 0;  // nodes: 0 nodes, 1 edges; values: segment index
    std::size_t pos = 0;
    std::size_t settled = 0;        // records of the current stage already settled
    std::optional<RunCells> cells;  // values: the cells of the current segment's run
    PyObject* cells_of = nullptr;   // the values `cells` reads
};

/// The cells reader of a run's values, kept while consecutive segments read them.
RunCells& cells_for(ChunkIter& it, const py::object& values) {
    if (!it.cells || it.cells_of != values.ptr()) {
        it.cells.emplace(values);
        it.cells_of = values.ptr();
    }
    return *it.cells;
}

py::object next_node_chunk(ChunkIter& it) {
    NodeRunBatch& b = *it.nodes;
    while (it.stage < 2) {
        if (it.stage == 0 && it.pos < b.fps().size()) {
            const std::size_t end = std::min(b.fps().size(), it.pos + it.size);
            py::list out;
            for (std::size_t i = it.pos; i < end; ++i) {
                const std::uint32_t fp = b.fps()[i];
                out.append(
                    b.node_cls(py::arg("fingerprint") = py::int_(fp), py::arg("node_type") = b.node_type,
                               py::arg("operation") = b.operation, py::arg("table_name") = py::none(),
                               py::arg("column_name") = py::none(), py::arg("pair_id") = py::none(),
                               py::arg("is_protected") = py::bool_(core::protected_by_fingerprint(fp)),
                               py::arg("entity_hash") = b.entity[i], py::arg("chain_hash") = b.chain[i],
                               py::arg("metadata") = py::dict(), py::arg("pipeline_id") = b.pipeline_id));
            }
            it.pos = end;
            std::size_t count = py::len(out);
            if (end == b.fps().size()) count = b.node_count - it.settled;
            it.settled += count;
            return py::make_tuple("nodes", out, count);
        }
        if (it.stage == 1 && it.pos < b.edges().size()) {
            const std::size_t end = std::min(b.edges().size(), it.pos + it.size);
            py::list out;
            for (std::size_t i = it.pos; i < end; ++i) {
                const auto& e = b.edges()[i];
                out.append(b.edge_cls(py::arg("parent_fingerprint") = py::int_(e.parent),
                                      py::arg("child_fingerprint") = py::int_(e.child),
                                      py::arg("input_position") = py::int_(e.position)));
            }
            it.pos = end;
            std::size_t count = py::len(out);
            if (end == b.edges().size()) count = b.edge_count - it.settled;
            it.settled += count;
            return py::make_tuple("edges", out, count);
        }
        ++it.stage;
        it.pos = 0;
        it.settled = 0;
    }
    throw py::stop_iteration();
}

namespace {

/// A 1-D array of `kind` and `size`-byte items in native byte order.
bool plain_1d(const py::array& arr, char kind, py::ssize_t size) {
    if (arr.ndim() != 1 || arr.itemsize() != size) return false;
    const py::dtype dt = arr.dtype();
    return dt.kind() == kind && dt.byteorder() != '>';
}

}  // namespace

/// Appends records of the current segment (a captured run) to `out`, up to
/// `it.size` in all, moving the iterator on.
void append_run_records(ChunkIter& it, RowValueBatch& b, ValueSegment& seg, const py::tuple& src,
                        py::list& out) {
    // ("run", values, fingerprints, operation, column, pipeline_id, tenant_id[, first row[, owner]])
    py::object values = src[1], fps = src[2];
    RunCells& cells = cells_for(it, values);
    const bool direct_fps = py::isinstance<py::array>(fps);
    py::array farr = direct_fps ? py::reinterpret_borrow<py::array>(fps) : py::array();
    const std::int64_t cut = source_first_row(src);
    while (py::len(out) < it.size && it.pos < seg.count) {
        const std::int64_t row = seg.row0 + static_cast<std::int64_t>(it.pos);
        const std::int64_t at = row - cut;
        if (at < 0) throw py::index_error("row value no longer held");
        py::object number, text;
        cells.split(at, number, text);
        double fpv = 0;
        py::object fp = (direct_fps && farr.dtype().kind() == 'u' && read_number(farr, at, &fpv))
                            ? py::object(py::int_(static_cast<std::uint64_t>(fpv)))
                            : py::object(py::int_(fps[py::int_(at)]));
        out.append(b.value_cls(py::arg("pipeline_id") = src[5], py::arg("row_index") = py::int_(row),
                               py::arg("fingerprint") = fp, py::arg("node_operation") = src[3],
                               py::arg("value") = number, py::arg("column_name") = src[4],
                               py::arg("tenant_id") = src[6], py::arg("text_value") = text));
        ++it.pos;
    }
    if (it.pos >= seg.count) {
        ++it.stage;
        it.pos = 0;
    }
}

py::object next_value_chunk(ChunkIter& it) {
    RowValueBatch& b = *it.values;
    py::list out;
    while (py::len(out) < it.size && it.stage < b.segments.size()) {
        ValueSegment& seg = b.segments[it.stage];
        py::tuple src = py::reinterpret_borrow<py::tuple>(seg.source);
        if (src.size() == 1) {
            out.append(src[0]);
            ++it.stage;
            continue;
        }
        append_run_records(it, b, seg, src, out);
    }
    if (py::len(out) == 0) throw py::stop_iteration();
    return py::make_tuple("values", out, py::len(out));
}

/// The next chunk of row values as columns: ("values", {field: array or value}, count)
/// for up to `size` rows of one captured run (its operation, column, pipeline and
/// tenant given once), or ("values", [records], count) for records buffered one
/// by one and for a run of cells that may be text. No Python object is made per
/// row of a run of numbers.
py::object next_value_columns(ChunkIter& it) {
    RowValueBatch& b = *it.values;
    if (it.stage >= b.segments.size()) throw py::stop_iteration();
    ValueSegment& first = b.segments[it.stage];
    if (py::len(first.source) == 1) {
        py::list out;
        while (py::len(out) < it.size && it.stage < b.segments.size() &&
               py::len(b.segments[it.stage].source) == 1) {
            out.append(py::reinterpret_borrow<py::tuple>(b.segments[it.stage].source)[0]);
            ++it.stage;
        }
        return py::make_tuple("values", out, py::len(out));
    }
    // ("run", values, fingerprints, operation, column, pipeline_id, tenant_id[, first row[, owner]])
    py::tuple src = py::reinterpret_borrow<py::tuple>(first.source);
    py::object values = src[1], fps = src[2];
    if (!cells_for(it, values).numeric()) {
        // Cells that may be text (a wrapped column of text, categories or
        // dates) go as records, as they would have been buffered one by one.
        py::list out;
        append_run_records(it, b, first, src, out);
        return py::make_tuple("values", out, py::len(out));
    }
    const bool direct_values = py::isinstance<py::array>(values);
    const bool direct_fps = py::isinstance<py::array>(fps);
    py::array varr = direct_values ? py::reinterpret_borrow<py::array>(values) : py::array();
    py::array farr = direct_fps ? py::reinterpret_borrow<py::array>(fps) : py::array();
    const std::size_t n = std::min(it.size, first.count - it.pos);
    py::array_t<std::int64_t> rows(static_cast<py::ssize_t>(n));
    py::array_t<std::int64_t> prints(static_cast<py::ssize_t>(n));
    py::array_t<double> numbers(static_cast<py::ssize_t>(n));
    std::int64_t* rp = rows.mutable_data();
    std::int64_t* fp = prints.mutable_data();
    double* vp = numbers.mutable_data();
    const std::int64_t cut = source_first_row(src);
    const std::int64_t row0 = first.row0 + static_cast<std::int64_t>(it.pos);
    const auto last = row0 - cut + static_cast<std::int64_t>(n);
    const bool straight = n > 0 && row0 >= cut && direct_values && direct_fps && plain_1d(varr, 'f', 8) &&
                          plain_1d(farr, 'u', 4) && last <= varr.shape(0) && last <= farr.shape(0);
    if (straight) {
        // The usual run (float64 results, uint32 fingerprints): read straight
        // from the arrays, with no per-row look at their dtypes.
        const char* vbase = static_cast<const char*>(varr.data()) + (row0 - cut) * varr.strides(0);
        const char* fbase = static_cast<const char*>(farr.data()) + (row0 - cut) * farr.strides(0);
        const py::ssize_t vstep = varr.strides(0), fstep = farr.strides(0);
        for (std::size_t k = 0; k < n; ++k) {
            rp[k] = row0 + static_cast<std::int64_t>(k);
            std::memcpy(&vp[k], vbase + static_cast<py::ssize_t>(k) * vstep, 8);
            std::uint32_t f;
            std::memcpy(&f, fbase + static_cast<py::ssize_t>(k) * fstep, 4);
            fp[k] = f;
        }
    }
    for (std::size_t k = straight ? n : 0; k < n; ++k) {
        const std::int64_t row = first.row0 + static_cast<std::int64_t>(it.pos + k);
        const std::int64_t at = row - cut;
        if (at < 0) throw py::index_error("row value no longer held");
        rp[k] = row;
        double number = 0;
        if (!(direct_values && read_number(varr, at, &number))) {
            PyObject* f = PyNumber_Float(py::object(values[py::int_(at)]).ptr());
            if (f == nullptr) throw py::error_already_set();
            number = PyFloat_AS_DOUBLE(f);
            Py_DECREF(f);
        }
        vp[k] = number;
        double fpv = 0;
        if (direct_fps && farr.dtype().kind() == 'u' && read_number(farr, at, &fpv)) {
            fp[k] = static_cast<std::int64_t>(fpv);
        } else {
            py::object boxed = py::int_(fps[py::int_(at)]);
            const long long v = PyLong_AsLongLong(boxed.ptr());
            if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
            fp[k] = v;
        }
    }
    it.pos += n;
    if (it.pos >= first.count) {
        ++it.stage;
        it.pos = 0;
    }
    py::dict columns;
    columns["pipeline_id"] = src[5];
    columns["row_index"] = rows;
    columns["fingerprint"] = prints;
    columns["node_operation"] = src[3];
    columns["column_name"] = src[4];
    columns["value"] = numbers;
    columns["text_value"] = py::none();
    columns["tenant_id"] = src[6];
    return py::make_tuple("values", columns, n);
}

void add_refs(DagState& st, RowValueBatch& b, const std::vector<core::ValueRef>& refs) {
    std::uint64_t handle = 0;
    for (const core::ValueRef& r : refs) {
        if (!b.segments.empty() && r.handle == handle &&
            b.segments.back().row0 + static_cast<std::int64_t>(b.segments.back().count) == r.row &&
            py::len(b.segments.back().source) != 1) {
            ++b.segments.back().count;
        } else {
            handle = r.handle;
            b.segments.push_back({st.value_sources[py::int_(r.handle)], r.row, 1});
        }
        ++b.records;
    }
}

void add_run_rows(RowValueBatch& b, const py::object& source, const std::vector<std::int64_t>& rows,
                  std::int64_t row0, std::size_t from, std::size_t to) {
    if (rows.empty()) {
        if (to > from) b.segments.push_back({source, row0 + static_cast<std::int64_t>(from), to - from});
    } else {
        for (std::size_t k = from; k < to; ++k) {
            if (!b.segments.empty() && b.segments.back().source.ptr() == source.ptr() &&
                b.segments.back().row0 + static_cast<std::int64_t>(b.segments.back().count) == rows[k]) {
                ++b.segments.back().count;
            } else {
                b.segments.push_back({source, rows[k], 1});
            }
        }
    }
    b.records += to - from;
}

py::object value_batch_object(std::shared_ptr<RowValueBatch> b) { return py::cast(b); }

/// Bytes a value batch keeps alive: the result and fingerprint arrays its
/// segments refer to (each counted once), or a record's worth per listed record.
std::size_t value_batch_bytes(const RowValueBatch& b) {
    std::unordered_set<PyObject*> seen;
    std::size_t total = 0;
    for (const ValueSegment& seg : b.segments) {
        py::tuple src = py::reinterpret_borrow<py::tuple>(seg.source);
        if (src.size() == 1) {
            total += 256;
            continue;
        }
        for (std::size_t k : {std::size_t{1}, std::size_t{2}}) {
            PyObject* arr = src[k].ptr();
            if (!seen.insert(arr).second) continue;
            py::object nbytes = getattr_or_null(src[k], "nbytes");
            if (nbytes && PyLong_Check(nbytes.ptr())) {
                total += static_cast<std::size_t>(PyLong_AsSize_t(nbytes.ptr()));
                if (PyErr_Occurred()) PyErr_Clear();
            } else {
                total += 8 * seg.count;
            }
        }
    }
    return total;
}

/// Hands the whole buffer to the writer as one batch and empties it.
/// Called with `_value_buffer_lock` held.
void hand_over_buffer(py::handle tracker, DagState& st) {
    auto batch = std::make_shared<RowValueBatch>();
    batch->value_cls = storage_module().attr("StoredRowValue");
    add_refs(st, *batch, st.values.snapshot());
    st.release_values(st.values.clear());
    if (batch->records) tracker.attr("_writer").attr("write_columnar")(value_batch_object(batch));
}

void bind_batches(py::module_ m) {
    py::class_<NodeRunBatch, std::shared_ptr<NodeRunBatch>>(
        m, "_NodeRunBatch", py::module_local(),
        "The node records and edges of one tracked operation, handed to the writer at once.")
        .def_property_readonly("kind", [](NodeRunBatch&) { return "nodes"; })
        .def_property_readonly("records", [](NodeRunBatch& b) { return b.records; })
        // room in the writer's bounds: one hand-off against queue_size; what it
        // keeps alive against queue_bytes (a million-row operation must not be
        // refused by a record count when its memory fits)
        .def_property_readonly("weight", [](NodeRunBatch&) { return 1; })
        .def_property_readonly("nbytes",
                               [](NodeRunBatch& b) {
                                   // a fingerprint with its two boxed hashes, an edge key
                                   return b.fps().size() * (4 + 2 * 32) +
                                          b.edges().size() * sizeof(core::FingerprintEdge);
                               })
        .def(
            "chunks",
            [](std::shared_ptr<NodeRunBatch> b, std::size_t size) {
                ChunkIter it;
                it.nodes = std::move(b);
                it.size = std::max<std::size_t>(size, 1);
                return it;
            },
            py::arg("size"))
        .def("__repr__", [](NodeRunBatch& b) {
            return "<node run batch: " + std::to_string(b.node_count) + " nodes, " +
                   std::to_string(b.fps().size()) + " distinct>";
        });
    py::class_<RowValueBatch, std::shared_ptr<RowValueBatch>>(
        m, "_RowValueBatch", py::module_local(),
        "Row values handed to the writer as references to the result arrays.")
        .def_property_readonly("kind", [](RowValueBatch&) { return "values"; })
        .def_property_readonly("records", [](RowValueBatch& b) { return b.records; })
        .def_property_readonly("weight", [](RowValueBatch&) { return 1; })
        .def_property_readonly("nbytes", [](RowValueBatch& b) { return value_batch_bytes(b); })
        .def(
            "chunks",
            [](std::shared_ptr<RowValueBatch> b, std::size_t size) {
                ChunkIter it;
                it.values = std::move(b);
                it.size = std::max<std::size_t>(size, 1);
                return it;
            },
            py::arg("size"))
        .def(
            "columns",
            [](std::shared_ptr<RowValueBatch> b, std::size_t size) {
                ChunkIter it;
                it.values = std::move(b);
                it.as_columns = true;
                it.size = std::max<std::size_t>(size, 1);
                return it;
            },
            py::arg("size"), "Like chunks(size), but a captured run's rows come as arrays per field.")
        .def("__repr__",
             [](RowValueBatch& b) { return "<row value batch: " + std::to_string(b.records) + " records>"; });
    py::class_<ChunkIter>(m, "_BatchChunks", py::module_local())
        .def("__iter__", [](py::object self) { return self; })
        .def("__next__", [](ChunkIter& it) {
            if (it.nodes) return next_node_chunk(it);
            return it.as_columns ? next_value_columns(it) : next_value_chunk(it);
        });
}

}  // namespace persist

}  // namespace corvane::dag_binding
