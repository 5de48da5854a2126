// DAGTracker's binding files (bind_tracker*.cpp) share these: node
// creation under the tracker's lock, the checks of what a subclass
// overrides, and the Python-visible methods bind_tracker() registers.
#pragma once

#include "common.hpp"
#include "dag_module.hpp"

#include <cstdint>
#include <optional>

namespace corvane::dag_binding::tracker {

/// The tracker methods a subclass may override; any override takes the
/// operations off the native path.
inline constexpr const char* kOverridable[] = {
    "combine",          "update_chain",    "log_binary",          "log_unary",
    "record_row_value", "_create_node",    "_evict_oldest_nodes", "is_tainted",
    "encode",           "entity_from_row", "create_source_node",  "log_aggregate",
};

/// Whether `name` on the tracker is still the method of our own class (not
/// overridden by a subclass, not shadowed on the instance).
bool is_own(py::handle tracker, const char* name);
std::int64_t id_arg(py::handle o, const char* argname);
std::int64_t max_nodes_of(py::handle tracker);
/// Reads `_next_node_id`, advances it by `count` and returns the old value.
std::int64_t take_ids(py::handle tracker, DagState& st, std::int64_t count);
bool tainted(py::handle tracker, std::uint32_t fp);
void evict_if_needed(py::handle tracker, DagState& st);
bool internable(py::handle op);
std::optional<std::size_t> member_index(py::handle node_type);

/// One node to create.
struct NodeCall {
    py::object node_type;
    py::object operation;
    py::object inputs;      // list
    py::object provenance;  // int
    std::uint32_t fp = 0;
    py::dict kwargs;  // passed on to DAGNode
    /// The inputs list and a metadata dict in kwargs are ours (fresh), so the
    /// node may be kept natively and its object built later.
    bool may_defer = false;
};

/// Node creation with `_dag_lock` held: id, node, taint marking, insertion,
/// write-through, eviction.
std::int64_t create_locked(py::handle tracker, DagState& st, NodeCall& c);
std::int64_t create_node(py::handle tracker, DagState& st, NodeCall& c);

// ---- the Python-visible methods ----
// bind_tracker.cpp: construction, nodes, sources.
py::object tracker_init(py::object self, py::object api_key, py::object tenant_id, py::object service_url,
                        py::object pipeline_name);
py::object record_row_value(py::object self, py::object row_index, py::object fingerprint,
                            py::object operation, py::object value, py::object column_name);
py::object create_node_method(py::object self, py::object node_type, py::object operation, py::object inputs,
                              py::object provenance, py::kwargs kwargs);
py::object merge_node_method(py::object self, py::object node_id, py::object node_type, py::object operation,
                             py::object inputs, py::object provenance, py::kwargs kwargs);
py::object evict_oldest_nodes(py::object self);
py::object create_source_node(py::object self, py::object table, py::object column, py::object provenance);
// bind_tracker_log.cpp: the logging entry points.
py::object log_unary(py::object self, py::object op_name, py::object input_node, py::object result_prov,
                     py::object metadata);
py::object log_binary(py::object self, py::object op_name, py::object left_node, py::object right_node,
                      py::object result_prov, py::object metadata);
py::object log_merge(py::object self, py::object left_nodes, py::object right_nodes, py::object result_prov,
                     py::object merge_type, py::object metadata);
py::object log_aggregate(py::object self, py::object op_name, py::object input_nodes, py::object result_prov,
                         py::object metadata);
py::object log_group_aggregates(py::object self, py::object op_name, py::object node_ids, py::object groups,
                                py::object ngroups, py::object fingerprints);
py::object log_group_lists(py::object self, py::object op_name, py::object parts, py::object ngroups,
                           py::object fingerprints);
py::object member_lists_of(py::object codes, py::object ngroups, py::object ids);
py::object coded_ids(py::object coded, py::object count);
py::object log_rows(py::object self, py::object op_name, py::object node_columns, py::object fingerprints);
// bind_tracker_queries.cpp: reading the log.
py::object get_node(py::object self, py::object node_id);
py::object get_nodes_for_provenance(py::object self, py::object provenance);
py::object get_dag(py::object self, py::object root_node_id);
py::object get_dag_for_provenance(py::object self, py::object provenance);
py::object dag_stats(py::object self);
// bind_tracker_export.cpp: the log between trackers and processes.
py::object export_runs_method(py::object self, py::object lo_obj, py::object hi_obj);
py::object import_runs_method(py::object self, py::tuple payload);
py::object tracker_reduce(py::object self);
py::object restore_tracker(py::object cls, py::dict st);

}  // namespace corvane::dag_binding::tracker
