// DAGTracker's queries: nodes by id or fingerprint, a result's lineage DAG,
// the log's statistics.
#include "common.hpp"
#include "dag_module.hpp"
#include "tracker_support.hpp"

namespace corvane::dag_binding::tracker {

// Answers a tracker's read-only queries against its native DagState: one node by id, every node
// sharing a 32-bit fingerprint, the lineage DAG rooted at a node, and counts over the whole log.
// Lookups go through node_object, which yields None for ids it does not hold, so unknown keys give
// None or an empty list rather than an exception. get_dag_for_provenance reaches the other queries
// through the instance's attributes, so subclass overrides of get_nodes_for_provenance and get_dag
// take effect.
py::object get_node(py::object self, py::object node_id) {
    PyObject* v = number_arg(node_id, "node_id").release().ptr();
    py::object key = py::reinterpret_steal<py::object>(v);
    int overflow = 0;
    long long id = PyLong_AsLongLongAndOverflow(key.ptr(), &overflow);
    // An id past the int64 range cannot be in the log, so it reads as not found instead of raising
    // OverflowError.
    if (overflow != 0) return py::none();
    return node_object(dag_state_of(self), id);
}

py::object get_nodes_for_provenance(py::object self, py::object provenance) {
    PyObject* v = number_arg(provenance, "provenance").release().ptr();
    py::object key = py::reinterpret_steal<py::object>(v);
    py::list out;
    int overflow = 0;
    long long fp = PyLong_AsLongLongAndOverflow(key.ptr(), &overflow);
    // Fingerprints are unsigned 32-bit, so -1 or 2**32 matches nothing and gives an empty list.
    if (overflow != 0 || fp < 0 || fp > 0xFFFFFFFFLL) return std::move(out);
    DagState& st = dag_state_of(self);
    for (std::int64_t id : st.log.ids_for_fingerprint(static_cast<std::uint32_t>(fp))) {
        py::object node = node_object(st, id);
        // Ids the fingerprint index still lists but whose node is not held are left out.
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
        // Keeps the largest node_id by Python's >, so the DAG is rooted at the highest-numbered
        // matching node.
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
        py::object key = kv.first >= 0 ? st.op_string(static_cast<std::uint32_t>(kv.first))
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

}  // namespace corvane::dag_binding::tracker
