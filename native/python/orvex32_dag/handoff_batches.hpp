// The columnar batches our own AsyncWriter takes (bind_handoff.cpp builds
// and binds them; bind_handoff_runs.cpp fills them from a tracked run).
#pragma once

#include "persistence.hpp"

#include "corvane/dag_dedupe.hpp"

#include <memory>
#include <vector>

namespace corvane::dag_binding::persist {

/// The node records and edges of one tracked operation, collapsed as storage
/// would collapse them; StoredNode/StoredEdge records are built on the
/// writer thread.
struct NodeRunBatch {
    std::size_t records = 0;
    std::size_t node_count = 0;  // nodes the run stands for
    std::size_t edge_count = 0;  // edges the per-node protocol would hand over
    py::object node_cls, edge_cls;
    py::object node_type, operation, pipeline_id;
    core::RecordDedupe dedupe;              // distinct nodes and edges, first occurrence first
    std::vector<py::object> entity, chain;  // per distinct fingerprint
    const std::vector<std::uint32_t>& fps() const { return dedupe.nodes(); }
    const std::vector<core::FingerprintEdge>& edges() const { return dedupe.edges(); }
};

/// Row values as references: (source tuple, first row, count) segments;
/// a source tuple is either (record,) or the row-value run of the capture.
struct ValueSegment {
    py::object source;
    std::int64_t row0 = 0;
    std::size_t count = 0;
};
struct RowValueBatch {
    std::size_t records = 0;
    std::vector<ValueSegment> segments;
    py::object value_cls;
};

/// Adds the value references `refs` (oldest first) to a batch as segments.
void add_refs(DagState& st, RowValueBatch& b, const std::vector<core::ValueRef>& refs);
void add_run_rows(RowValueBatch& b, const py::object& source, const std::vector<std::int64_t>& rows,
                  std::int64_t row0, std::size_t from, std::size_t to);
py::object value_batch_object(std::shared_ptr<RowValueBatch> b);

}  // namespace corvane::dag_binding::persist
