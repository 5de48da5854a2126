// The hand-off of one tracked run to our own AsyncWriter: its node records
// and edges as one columnar batch, its row values as references.
#include "handoff_batches.hpp"
#include "persistence.hpp"

#include <cstring>
#include <unordered_map>
#include <unordered_set>

namespace corvane::dag_binding {

using namespace persist;

namespace {

// Gives the part of an input column for rows [from, from + n): a constant column is returned as
// is, an affine one has its base shifted by `from` (base 10, from 3 gives base 13), and any other
// kind copies that range of its explicit ids.
core::InputColumn slice_column(const core::InputColumn& c, std::size_t from, std::size_t n) {
    switch (c.kind) {
        case core::InputColumn::Kind::Constant: return c;
        case core::InputColumn::Kind::Affine:
            return core::InputColumn::affine(c.base + static_cast<std::int64_t>(from));
        default:
            return core::InputColumn::explicit_ids(
                std::vector<std::int64_t>(c.ids.begin() + static_cast<std::ptrdiff_t>(from),
                                          c.ids.begin() + static_cast<std::ptrdiff_t>(from + n)));
    }
}

}  // namespace

// Appends a run of `count` nodes to the log chunk by chunk, recording each node's deduplicated
// record and edges in one NodeRunBatch. It then decodes entity and chain hashes once per distinct
// fingerprint and hands the batch to the writer only if it holds any records. The run's first id
// is returned unchanged.
std::int64_t log_run_persisted(py::handle tracker, DagState& st, core::NodeKind kind, py::handle op_name,
                               std::vector<core::InputColumn> inputs, const std::uint32_t* fps,
                               std::size_t count, std::int64_t first_id, std::int64_t max_nodes) {
    const std::uint32_t op = st.intern(op_name);
    auto batch = std::make_shared<NodeRunBatch>();
    py::object mod = persistence_module();
    batch->node_cls = mod.attr("StoredNode");
    batch->edge_cls = mod.attr("StoredEdge");
    batch->node_type = state().node_types[static_cast<std::size_t>(kind) - 1].attr("name");
    batch->operation = py::reinterpret_borrow<py::object>(op_name);
    batch->pipeline_id = tracker.attr("_pipeline_id");
    batch->node_count = count;

    core::RecordDedupe& dedupe = batch->dedupe;
    std::vector<std::int64_t> evicted;
    ObjectOverrides ov(st);
    std::size_t row = 0;
    while (row < count) {
        // Up to and including the next node whose insertion makes the log
        // evict: operands stay put within such a chunk, and each node's
        // operands are looked up before the eviction its insertion causes.
        const auto size = static_cast<std::int64_t>(st.log.size());
        // Chunk sizing, e.g. max_nodes 100, log size 97, 10 nodes left: chunk is 3 + 1 = 4, so the
        // fourth node is the first whose insertion evicts. Once the log is full (size >=
        // max_nodes), every insertion evicts, so nodes go one at a time.
        std::size_t chunk = count - row;
        if (size >= max_nodes) {
            chunk = 1;
        } else if (static_cast<std::uint64_t>(max_nodes - size) < chunk) {
            chunk = static_cast<std::size_t>(max_nodes - size) + 1;
            chunk = std::min(chunk, count - row);
        }
        // operand fingerprints of this chunk (absent operands give no edge)
        std::unordered_map<std::int64_t, std::int64_t> operand_fp;  // -1: not held
        auto fp_of = [&](std::int64_t id) -> std::int64_t {
            auto it = operand_fp.find(id);
            if (it != operand_fp.end()) return it->second;
            std::int64_t fp = -1;
            py::int_ key(id);
            if (PyObject* obj = PyDict_GetItem(st.objects.ptr(), key.ptr())) {
                fp = as_fingerprint(py::reinterpret_borrow<py::object>(obj).attr("provenance"), "provenance");
            } else if (auto rec = st.log.get(id)) {
                fp = rec->fp;
            }
            operand_fp.emplace(id, fp);
            return fp;
        };
        // When every input is constant, each operand's fingerprint is looked up once for the whole
        // chunk. At the first non-constant input the loop stops and the per-row path below
        // recomputes all positions.
        bool all_constant = true;
        std::vector<std::int64_t> operand_fps(inputs.size(), -1);
        for (std::size_t p = 0; p < inputs.size(); ++p) {
            if (inputs[p].kind != core::InputColumn::Kind::Constant) {
                all_constant = false;
                break;
            }
            operand_fps[p] = fp_of(inputs[p].base);
        }
        if (all_constant) {
            // The usual run (operands are wrapped columns' source nodes).
            batch->edge_count += dedupe.add_constant_run(fps + row, chunk, operand_fps.data(), inputs.size());
        } else {
            for (std::size_t r = row; r < row + chunk; ++r) {
                for (std::size_t p = 0; p < inputs.size(); ++p) operand_fps[p] = fp_of(inputs[p].at(r));
                // add_row returns how many of this row's edges are new to the batch, so edge_count
                // counts distinct (parent, child, position) edges.
                batch->edge_count += dedupe.add_row(fps[r], operand_fps.data(), inputs.size());
            }
        }
        std::vector<core::InputColumn> part;
        part.reserve(inputs.size());
        for (const auto& c : inputs) part.push_back(slice_column(c, row, chunk));
        // Appended only after the chunk's operands were resolved, so a node's own insertion cannot
        // evict an operand before it is looked up; evicted ids are gathered and forgotten once
        // after the loop.
        st.log.append_run(first_id + static_cast<std::int64_t>(row), kind, op, std::move(part), fps + row,
                          chunk, max_nodes, &ov, &evicted);
        row += chunk;
    }
    st.forget_objects(evicted);
    // entity[i] and chain[i] are pushed in fps() order, so they pair by index with the distinct
    // fingerprints.
    for (std::uint32_t fp : batch->fps()) {
        py::object info = tracker.attr("decode_full")(py::int_(fp));
        batch->entity.push_back(info.attr("entity"));
        batch->chain.push_back(info.attr("chain"));
    }
    // node_count is every node of the run, not the distinct ones, so the writer's account matches
    // the per-row protocol.
    batch->records = batch->node_count + batch->edge_count;
    if (batch->records) tracker.attr("_writer").attr("write_columnar")(py::cast(batch));
    return first_id;
}

// Returns false, touching nothing, unless the writer is columnar and the tracker's buffer is a
// ValueBuffer over this same state.
bool capture_values_columnar(py::handle tracker, DagState& st, py::handle values, py::handle fps,
                             py::handle op_name, py::handle column, std::vector<std::int64_t> rows,
                             std::int64_t row0, std::size_t count, py::handle owner) {
    if (!columnar_writer(tracker)) return false;
    py::object buffer = tracker.attr("_value_buffer");
    if (!py::isinstance<ValueBuffer>(buffer) || buffer.cast<ValueBuffer&>().st.get() != &st) return false;
    py::object source = run_source(tracker, values, fps, op_name, column, owner);
    // Measured before the lock: reading nbytes may run Python code.
    const std::size_t bytes = pinned_bytes(values, fps);
    LockGuard guard(tracker.attr("_value_buffer_lock"));
    const std::int64_t threshold = as_i64(tracker.attr("_value_flush_threshold"));
    const auto before = static_cast<std::int64_t>(st.values.size());
    const auto added = static_cast<std::int64_t>(count);
    // What appending one record at a time would hand over: the whole buffer
    // whenever it reaches the threshold after an append.
    std::int64_t handed = 0;
    // Emulates one-at-a-time appends. With threshold 5, 3 buffered and 8 added: 10 are handed over
    // and 7 come from the run. With 4 buffered, the first append flushes 5, then whole multiples
    // of 5 follow. A threshold of 1 or less flushes everything.
    if (threshold <= 1) {
        handed = before + added;
    } else if (before + 1 >= threshold) {
        handed = before + 1 + ((added - 1) / threshold) * threshold;
    } else {
        handed = ((before + added) / threshold) * threshold;
    }
    const std::size_t from_run = handed > 0 ? static_cast<std::size_t>(handed - before) : 0;
    if (handed > 0) {
        // Buffered references go first, then the run's leading rows, keeping the order of the
        // per-record protocol.
        auto batch = std::make_shared<RowValueBatch>();
        batch->value_cls = storage_module().attr("StoredRowValue");
        add_refs(st, *batch, st.values.snapshot());
        st.release_values(st.values.clear());
        add_run_rows(*batch, source, rows, row0, 0, from_run);
        tracker.attr("_writer").attr("write_columnar")(value_batch_object(batch));
    }
    // Rows left over are kept under a fresh handle. An explicit row list keeps its tail with row0
    // 0; otherwise the rows continue contiguously after the handed-over part.
    if (from_run < count) {
        const std::uint64_t h = st.next_handle++;
        st.value_sources[py::int_(h)] = source;
        std::vector<std::int64_t> rest_rows;
        std::int64_t rest_row0 = row0 + static_cast<std::int64_t>(from_run);
        if (!rows.empty()) {
            rest_rows.assign(rows.begin() + static_cast<std::ptrdiff_t>(from_run), rows.end());
            rest_row0 = 0;
        }
        st.release_values(st.values.append(h, rest_row0, std::move(rest_rows), count - from_run, bytes));
    }
    return true;
}

}  // namespace corvane::dag_binding
