// wrap_dataframe_dag (a frame's columns as source nodes, their values as
// row values), get_dag_for_series, combine_provenances and dag_audit.
#include "common.hpp"
#include "dag_module.hpp"
#include "row_entities.hpp"
#include "rowops.hpp"

#include <cmath>
#include <cstring>
#include <unordered_map>

namespace corvane::dag_binding {

namespace {

/// Whether pandas hands out views of a frame's data that an in-place change
/// of the frame reaches (pandas 2 without copy-on-write).
bool pandas_shares_data() {
    // Turns a pandas DataFrame into a DAG-tracked frame and answers lineage questions about single
    // values of the result. wrap_dataframe_dag registers each column as a source pair, gives every
    // row a fingerprint, makes one source node per column and records each row's value. A plain
    // tracker gets the whole column encoded and captured natively; any other tracker is driven
    // through its Python methods row by row. Each column's fingerprint and node arrays are stored
    // in the result's _col_prov and _col_nodes. get_dag_for_series and dag_audit read a series'
    // _node_ids and _prov to build one row's DAG and audit report.
    py::object pd = py::module_::import("pandas");
    const std::string version = py::str(pd.attr("__version__"));
    // Only a version starting with '1' or '2' goes on to the option check; '3.0.0', for example,
    // returns false at once.
    if (!version.empty() && version[0] != '2' && version[0] != '1') return false;
    py::object mode = pd.attr("options").attr("mode");
    // Only the exact True object turns sharing off; any other option value, such as "warn", counts
    // as sharing.
    return mode.attr("copy_on_write").ptr() != Py_True;
}

/// Row values of one column: the column's cells as `to_numpy(dtype=object)`
/// gives them; None and float NaN are skipped. Our own tracker captures the
/// column as one run; cells of other types, and any other tracker, are
/// recorded one by one.
void capture_column(py::object tracker, bool plain, DagState* st, py::object column_series,
                    py::object prov_arr, py::object operation, py::object col_text) {
    // Only the plain path has a DagState and may take the one-run capture; when capture_column_run
    // declines, the cells fall through to the per-cell loop below.
    if (plain) {
        // The run refers to the column's data. Without copy-on-write (pandas 2
        // by default) that data is the caller's own frame, which may be
        // changed in place after the wrap: the run then keeps a copy.
        py::object captured =
            pandas_shares_data() ? column_series.attr("copy")(py::arg("deep") = true) : column_series;
        if (capture_column_run(tracker, *st, captured, prov_arr, operation, col_text)) return;
    }
    const std::size_t n = py::len(column_series);
    py::object cells =
        column_series.attr("to_numpy")(py::arg("dtype") = py::module_::import("builtins").attr("object"));
    // Row i is recorded with prov_arr[i], so prov_arr must hold at least n fingerprints.
    for (std::size_t i = 0; i < n; ++i) {
        // A cell whose recording raises an Exception is skipped and the loop goes on; errors
        // outside that family, such as KeyboardInterrupt, still propagate.
        swallow_exceptions([&] {
            py::object val = cells[py::int_(i)];
            if (!capture_skips(val)) {
                tracker.attr("record_row_value")(py::int_(i), pyb::to_int(prov_arr[py::int_(i)]), operation,
                                                 val, py::arg("column_name") = col_text);
            }
        });
    }
}

// protected_ is either one flag applied to every column or a list, tuple or set of column names.
py::object wrap_dataframe_dag(py::object df, py::object tracker, py::object table, py::object protected_,
                              py::object include_entity) {
    pyb::require_dataframe(df, "df");
    pyb::require_str(table, "table");
    pyb::check_protected(df, protected_);
    ModuleState& s = state();
    py::object np = state().np;
    py::object result = s.frame_cls(df, py::arg("_tracker") = tracker);
    const std::size_t n = py::len(df);
    py::object builtins = py::module_::import("builtins");
    py::object prot_set;
    // Names are stored as str, so columns are matched by their text, not their label objects.
    if (PyList_Check(protected_.ptr()) || PyTuple_Check(protected_.ptr()) ||
        PyAnySet_Check(protected_.ptr())) {
        prot_set = py::set();
        for (py::handle c : protected_) prot_set.attr("add")(py::str(c));
    }
    const bool include = truthy(include_entity);
    py::object bits_obj = s.ns.get("MODE_01_ENTITY_BITS");
    // The native path needs a plain tracker and entity bits that are an exact int in 0..32, the
    // range the mask below handles.
    const bool plain = tracker_is_plain(tracker) && PyLong_CheckExact(bits_obj.ptr()) &&
                       as_i64(bits_obj) >= 0 && as_i64(bits_obj) < 33;
    // st stays null off the plain path; capture_column dereferences it only when plain is true.
    DagState* st = plain ? &dag_state_of(tracker) : nullptr;
    py::object entity_arr;
    py::object encode_column;
    if (plain) {
        // The entity bits of every row, once per frame, as the fingerprint wrap computes them.
        const auto bits = as_i64(bits_obj);
        // Shifting a 32-bit 1 by 32 is undefined, hence the special case: bits 8 gives 0xFF, bits
        // 0 gives 0.
        const std::uint32_t mask = bits >= 32 ? 0xFFFFFFFFu : ((std::uint32_t{1} << bits) - 1u);
        entity_arr = include ? py::object(pyb::entities_of_index(df.attr("index"), mask))
                             : np.attr("zeros")(py::int_(n), py::arg("dtype") = np.attr("uint32"));
        encode_column = py::module_::import("corvane._orvex32").attr("encode_source_column");
    }
    py::object columns = df.attr("columns");
    py::object index = df.attr("index");
    py::object iloc = df.attr("iloc");
    const std::size_t ncols = py::len(columns);
    for (std::size_t j = 0; j < ncols; ++j) {
        py::object col = columns[py::int_(j)];
        py::str col_text(col);
        py::object flag = prot_set ? py::object(py::bool_(prot_set.contains(col_text))) : protected_;
        py::object pair_id = tracker.attr("register")(table, col_text, flag);
        // The taint is whatever is_protected reports after registration, not flag itself.
        py::object is_prot = tracker.attr("is_protected")(table, col_text);
        py::array_t<std::uint32_t> prov_arr(static_cast<py::ssize_t>(n));
        // The plain path replaces per-row node ids with a broadcast, so node_arr is allocated
        // empty there.
        py::array_t<std::int64_t> node_arr(plain ? 0 : static_cast<py::ssize_t>(n));
        py::object nodes_out = node_arr;
        std::uint32_t* pa = prov_arr.mutable_data();
        std::int64_t* na = node_arr.mutable_data();
        py::object operation = table + py::str(".") + col_text;
        if (plain) {
            // Our own encode of one source pair: the whole column in one native pass.
            prov_arr = py::reinterpret_steal<py::array_t<std::uint32_t>>(
                encode_column(tracker.attr("_native"), pair_id, entity_arr, py::bool_(truthy(is_prot)))
                    .release());
            pa = prov_arr.mutable_data();
            // An empty frame gets no source node and no capture; its empty arrays are still stored
            // below.
            if (n > 0) {
                py::object src = tracker.attr("create_source_node")(table, col_text, py::int_(pa[0]));
                // Every row's node is the column's source node: one read-only
                // broadcast value, not n copies of it.
                nodes_out = np.attr("broadcast_to")(np.attr("int64")(py::int_(as_i64(src))), py::int_(n));
                capture_column(
                    tracker, true, st,
                    iloc[py::make_tuple(py::slice(py::none(), py::none(), py::none()), py::int_(j))],
                    prov_arr, operation, col_text);
            }
        } else {
            py::object bits = s.ns.get("MODE_01_ENTITY_BITS");
            // modulus is 2**bits (bits 8 gives 256), reducing entities as the mask does on the
            // native path.
            py::object modulus = py::int_(1).attr("__lshift__")(bits);
            py::object source_node = py::int_(0);
            py::object cells;
            if (n > 0) {
                cells = iloc[py::make_tuple(py::slice(py::none(), py::none(), py::none()), py::int_(j))].attr(
                    "to_numpy")(py::arg("dtype") = builtins.attr("object"));
            }
            for (std::size_t i = 0; i < n; ++i) {
                py::object e = include ? tracker.attr("entity_from_row")(index[py::int_(i)]) : py::int_(0);
                e = e.attr("__mod__")(modulus);
                py::set pairs;
                pairs.add(pair_id);
                // Each row's fingerprint comes from its one pair with chain 0 and depth 0; only
                // the entity varies between rows.
                py::object prov = tracker.attr("encode")(pairs, py::arg("entity") = e, py::arg("chain") = 0,
                                                         py::arg("taint") = is_prot, py::arg("depth") = 0);
                pa[i] = as_fingerprint(prov, "fingerprint");
                // As on the native path, the source node is made from row 0's fingerprint and
                // every row carries its id.
                if (i == 0) source_node = tracker.attr("create_source_node")(table, col_text, prov);
                na[i] = as_i64(source_node);
                // By the time a recording error is swallowed, the row's fingerprint and node id
                // are already written.
                swallow_exceptions([&] {
                    py::object val = cells[py::int_(i)];
                    if (!capture_skips(val)) {
                        tracker.attr("record_row_value")(py::int_(i), pyb::to_int(prov), operation, val,
                                                         py::arg("column_name") = col_text);
                    }
                });
            }
        }
        result.attr("_col_prov")[col] = prov_arr;
        result.attr("_col_nodes")[col] = nodes_out;
    }
    rowmap::identity::call("_wrapped", result, df, tracker, table);
    return result;
}

py::object get_dag_for_series(py::object series, py::object row_index) {
    py::object tracker = getattr_or_null(series, "_tracker");
    if (!tracker || !truthy(tracker) || !py::hasattr(series, "_node_ids")) return py::none();
    py::int_ row = number_arg(row_index, "row_index");
    py::object node_ids = series.attr("_node_ids");
    // A row at or past the end gives None instead of IndexError.
    if ((row >= py::int_(py::len(node_ids)))) return py::none();
    py::int_ node_id = pyb::to_int(node_ids[row]);
    // A negative entry means the row has no node.
    if ((node_id < py::int_(0))) return py::none();
    py::object dag = tracker.attr("get_dag")(node_id);
    // The value's row: which source rows it comes from, by their labels.
    if (!dag.is_none()) rowmap::identity::call("_name_rows", dag, series, row);
    return dag;
}

py::object combine_provenances(py::object tracker, py::object node_ids, py::object op_code) {
    if (op_code.is_none()) op_code = state().op_codes.attr("CUSTOM");
    py::object combined = py::int_(0);
    for (py::handle id : node_ids) {
        py::object node = tracker.attr("get_node")(id);
        if (node.is_none()) continue;
        py::object prov = node.attr("provenance");
        // The first found node's provenance seeds the fold and later ones combine left to right:
        // ids [a, b, c] give combine(combine(pa, pb), pc). Ids without a node are skipped, and if
        // none is found the result is 0.
        if (combined.equal(py::int_(0))) {
            combined = prov;
        } else {
            combined = tracker.attr("combine")(combined, prov, op_code);
        }
    }
    return combined;
}

py::object dag_audit(py::object series, py::object row_index) {
    py::object row = number_arg(row_index, "row_index");
    py::object tracker = series.attr("_tracker");
    // A falsy tracker or an empty series returns an error dict instead of raising.
    if (!truthy(tracker) || py::len(series) == 0) {
        py::dict err;
        err["error"] = "No tracker or empty series";
        return std::move(err);
    }
    py::object prov = pyb::to_int(series.attr("_prov")[row]);
    py::object info = tracker.attr("decode_full")(prov);
    // Looked up in the module namespace at call time, so a rebound get_dag_for_series is the one
    // used.
    py::object dag = state().ns.get("get_dag_for_series")(series, row);
    py::object builtins = py::module_::import("builtins");
    py::dict out;
    // Eight zero-padded uppercase hex digits: 48879 becomes "0x0000BEEF".
    PyObject* hex = PyObject_Format(prov.ptr(), py::str("08X").ptr());
    if (hex == nullptr) throw py::error_already_set();
    out["provenance"] = py::str("0x") + py::reinterpret_steal<py::str>(hex);
    out["mode"] = tracker.attr("get_mode")(prov);
    out["pair_count"] = py::int_(py::len(info.attr("pairs")));
    out["pair_ids"] = builtins.attr("sorted")(info.attr("pairs"));
    out["columns"] = tracker.attr("explain")(prov);
    out["tables"] = tracker.attr("explain_tables")(prov);
    out["entity"] = info.attr("entity");
    out["chain"] = info.attr("chain");
    out["taint"] = info.attr("taint");
    out["depth"] = info.attr("depth");
    out["risk"] = tracker.attr("risk_score")(prov);
    out["has_protected"] = tracker.attr("has_protected")(prov);
    // The "dag" key is present only when a DAG was found.
    if (truthy(dag)) {
        py::dict d;
        d["depth"] = dag.attr("depth");
        d["node_count"] = py::int_(py::len(dag.attr("nodes")));
        d["operation_counts"] = dag.attr("operation_counts");
        py::list sources, prot;
        for (py::handle n : dag.attr("source_nodes"))
            sources.append(py::make_tuple(n.attr("table"), n.attr("column")));
        for (py::handle n : dag.attr("protected_sources"))
            prot.append(py::make_tuple(n.attr("table"), n.attr("column")));
        d["sources"] = sources;
        d["protected_sources"] = prot;
        out["dag"] = d;
    }
    return std::move(out);
}

}  // namespace

void bind_wrap_functions(py::module_ m) {
    // By default no column is protected and entities come from the index.
    m.def("wrap_dataframe_dag", &wrap_dataframe_dag, py::arg("df"), py::arg("tracker"), py::arg("table"),
          py::arg("protected") = false, py::arg("include_entity") = true,
          "Wrap a DataFrame with DAG-tracked provenance.\n\n"
          "Creates source nodes for each column in the DAG and records source values\n"
          "per row for value-level lineage.");
    m.def("get_dag_for_series", &get_dag_for_series, py::arg("series"), py::arg("row_index") = 0,
          "Get the computation DAG for a specific row in a series; its `source_rows`\n"
          "names the source rows of that row per wrapped table.");
    m.def("combine_provenances", &combine_provenances, py::arg("tracker"), py::arg("node_ids"),
          py::arg("op_code") = py::none(), "Combine provenance from multiple node IDs into a single value.");
    m.def("dag_audit", &dag_audit, py::arg("series"), py::arg("row_index") = 0,
          "Full audit of a series value including DAG reconstruction.");
}

}  // namespace corvane::dag_binding
