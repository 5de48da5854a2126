// DAGTrackedDataFrame: construction, column access, clip and merge.
#include "common.hpp"
#include "dag_module.hpp"
#include "row_entities.hpp"
#include "rowops.hpp"

#include <cmath>
#include <cstring>
#include <unordered_map>

namespace corvane::dag_binding {

namespace {

py::object np_() { return state().np; }

py::object frame_init(py::object self, py::args args, py::kwargs kwargs) {
    ModuleState& s = state();
    py::dict kw = kwargs;
    py::object tracker = pop_kwarg(kw, "_tracker");
    py::object col_prov = pop_kwarg(kw, "_col_prov");
    py::object col_nodes = pop_kwarg(kw, "_col_nodes");
    super_of(s.frame_cls, self).attr("__init__")(*args, **kw);
    const bool from_pandas = tracker.is_none() && col_prov.is_none() && col_nodes.is_none();
    if (col_prov.is_none()) col_prov = py::dict();
    if (col_nodes.is_none()) col_nodes = py::dict();
    if (PyObject_GenericSetAttr(self.ptr(), py::str("_tracker").ptr(), tracker.ptr()) < 0 ||
        PyObject_GenericSetAttr(self.ptr(), py::str("_col_prov").ptr(), col_prov.ptr()) < 0 ||
        PyObject_GenericSetAttr(self.ptr(), py::str("_col_nodes").ptr(), col_nodes.ptr()) < 0) {
        throw py::error_already_set();
    }
    if (from_pandas) {
        rowmap::inherit_from_hint(dag_flavour(), self);
        py::object data = args.size() > 0 ? py::object(args[0])
                                          : py::object(kw.contains("data") ? py::object(kw["data"])
                                                                           : py::object(py::none()));
        rowmap::inherit_from_dict(dag_flavour(), self, data);
        rowmap::inherit_from_data(dag_flavour(), self, data);
    }
    return py::none();
}

/// `arr` fitted to n rows: unchanged when its length is n, else the fold of
/// it on every row (node id -1): rows it no longer follows stand for the
/// whole column, never for another row.
py::object fit_rows(py::object arr, std::size_t n, char kind, py::handle tracker) {
    if (py::len(arr) == n) return arr;
    const long long fill = kind == 'u' ? static_cast<long long>(rowmap::fold(tracker, arr)) : -1;
    return rowmap::full(static_cast<py::ssize_t>(n), kind, fill);
}

/// One bound of a frame's clip (pandas' `clip` stays pandas' own for its
/// in-place check, and runs this per bound). pandas builds it on the public
/// operators of the frame and the bound (the bound's gaps filled, compared,
/// or-ed with a mask, then `where`): those are its steps and log nothing.
/// The clip's own nodes are one per cell of every clipped column, as a
/// series' clip logs, with the tracked bounds taken in; when the clip has
/// both bounds, they are logged once, by the second pass.
py::object frame_clip_one_bound(py::object self, py::args args, py::kwargs kwargs) {
    ModuleState& s = state();
    py::object base = super_of(s.frame_cls, self).attr("_clip_with_one_bound");
    if (rowmap::inside_operation()) return base(*args, **kwargs);
    py::object result;
    {
        rowmap::Quiet q;
        rowmap::Internal internal;
        result = base(*args, **kwargs);
    }
    auto arg = [&](std::size_t pos, const char* name) -> py::object {
        if (args.size() > pos) return args[pos];
        if (kwargs.contains(name)) return kwargs[name];
        return py::none();
    };
    py::object target = result.is_none() ? self : result;
    if (!py::isinstance(target, s.frame_cls) || rowmap::attr_or_none(target, "_tracker").is_none())
        return result;
    py::object threshold = arg(0, "threshold"), axis = arg(2, "axis");
    std::string how;
    if (py::object m = rowmap::attr_or_none(arg(1, "method"), "__name__"); !m.is_none()) how = py::str(m);
    // The bounds this clip takes in: both of the calling clip's, or this one.
    py::list bounds;
    py::object clip_locals = rowmap::pandas_caller_locals({"clip"}, 1);
    if (!clip_locals.is_none()) {
        py::object lower = rowmap::dict_get(clip_locals, py::str("lower"));
        py::object upper = rowmap::dict_get(clip_locals, py::str("upper"));
        if (!lower.is_none() && !upper.is_none() && how == "ge") return result;  // the upper pass logs
        if (!lower.is_none()) bounds.append(lower);
        if (!upper.is_none()) bounds.append(upper);
    } else {
        bounds.append(threshold);
    }
    py::object columns = target.attr("columns");
    if (!rowmap::truthy(columns.attr("is_unique"))) return result;
    const bool by_column = !axis.is_none() && py::int_(axis).cast<int>() == 1;
    const py::ssize_t n = py::len(target);
    py::object code = s.op_codes.attr("CLIP");
    auto copied = [&](const char* name) {
        py::object d = rowmap::field_or_none(target, name);
        return PyDict_Check(d.ptr()) ? py::dict(d) : py::dict();
    };
    py::dict col_prov = copied("_col_prov"), col_nodes = copied("_col_nodes");
    py::object positions = np_().attr("zeros")(n, py::arg("dtype") = "int64");
    for (py::handle c : columns) {
        py::object col = target.attr("__getitem__")(c);
        py::list operands;
        for (py::handle b : bounds) {
            if (py::isinstance(b, s.frame_cls)) {
                if (rowmap::truthy(b.attr("columns").attr("__contains__")(c)))
                    operands.append(b.attr("__getitem__")(c));
            } else if (py::isinstance(b, s.series_cls)) {
                if (!by_column) {
                    operands.append(b);
                } else if (rowmap::truthy(b.attr("index").attr("__contains__")(c))) {
                    // A bound per column: its cell for this column stands over every row.
                    py::object at = b.attr("index").attr("get_loc")(c);
                    if (py::isinstance<py::int_>(at)) {
                        operands.append(b.attr("take")(positions.attr("__add__")(at))
                                            .attr("set_axis")(col.attr("index")));
                    }
                }
            }
        }
        py::object out =
            col.attr("_apply_tracked_unary")(col.attr("values"), col.attr("index"), "clip", code);
        rowmap::take_in_operands(dag_flavour(), out, col, operands);
        col_prov[c] = out.attr("_prov");
        col_nodes[c] = rowmap::field_or_none(out, "_node_ids");
    }
    rowmap::set_plain(target, "_col_prov", col_prov);
    rowmap::set_plain(target, "_col_nodes", col_nodes);
    return result;
}

/// Notes, per run of node ids (never per row), the column label a tracked
/// column's nodes were assigned to (`strong`) or selected from.
void note_column(py::handle tracker, py::handle key, py::handle nodes, bool strong) {
    if (tracker.is_none() || nodes.is_none()) return;
    py::module_::import("corvane._column_labels").attr("note")(tracker, key, nodes, strong);
}

py::object frame_getitem(py::object self, py::object key) {
    ModuleState& s = state();
    py::object result;
    {
        rowmap::Quiet q;
        result = super_of(s.frame_cls, self).attr("__getitem__")(key);
    }
    if (!py::isinstance(result, s.pd.attr("Series"))) return result;
    py::object np = np_();
    const std::size_t n = py::len(result);
    py::object tracker = self.attr("_tracker");
    py::object prov = rowmap::dict_get(self.attr("_col_prov"), key);
    if (prov.is_none()) prov = np.attr("zeros")(n, py::arg("dtype") = np.attr("uint32"));
    py::object nodes = rowmap::dict_get(rowmap::field_or_none(self, "_col_nodes"), key);
    if (nodes.is_none()) nodes = np.attr("zeros")(n, py::arg("dtype") = np.attr("int64"));
    prov = fit_rows(prov, n, 'u', tracker).attr("copy")();
    // Looked at again after the copy above, which lets other threads run: one
    // of them may have read this run meanwhile (the threaded scheduler hands
    // one partition to several tasks), and from then on its array is what
    // counts. No thread switch can come between this and the branch below.
    nodes = rowmap::resolved(fit_rows(nodes, n, 'i', tracker));
    std::int64_t one_id = 0;
    // Derived values not yet named are named after the column they sit in
    // (one look-up for a column named before, nothing for a source column).
    if (!nodes.is_none()) note_column(tracker, key, nodes, false);
    if (const rowmap::NodeRun* r = rowmap::as_node_run(nodes)) {
        // The column's own run: the same ids, its own array once read.
        nodes = rowmap::copy_run(*r);
    } else if (n > 0 && rowmap::repeated_id(nodes, &one_id)) {
        // A source column's one node: its copy is made only if Python reads it.
        nodes = rowmap::make_constant_run(one_id, static_cast<py::ssize_t>(n));
    } else {
        nodes = nodes.attr("copy")();
    }
    py::object cls = s.series_cls;
    if (py::isinstance(result, cls)) {
        rowmap::set_plain(result, "_prov", prov);
        rowmap::set_plain(result, "_tracker", tracker);
        rowmap::set_plain(result, "_node_ids", nodes);
    } else {
        result = cls(result, py::arg("copy") = false, py::arg("_prov") = prov, py::arg("_tracker") = tracker,
                     py::arg("_node_ids") = nodes);
    }
    rowmap::identity::share(result, self);
    return result;
}

py::object frame_setitem(py::object self, py::object key, py::object value) {
    ModuleState& s = state();
    rowmap::require_one_tracker(rowmap::carried_tracker(self), value, "column assignment");
    super_of(s.frame_cls, self).attr("__setitem__")(key, value);
    if (py::isinstance(value, s.series_cls)) {
        py::object prov = value.attr("_prov"), nodes = rowmap::field_or_none(value, "_node_ids");
        py::object index = self.attr("index"), vindex = value.attr("index");
        const py::ssize_t n = py::len(self);
        if (!(vindex.is(index) && static_cast<py::ssize_t>(py::len(prov)) == n)) {
            // pandas aligned the series on the frame's labels; so do its rows.
            rowmap::RowMap map = rowmap::map_by_labels(vindex, index);
            py::object tracker = value.attr("_tracker");
            prov = rowmap::realigned(prov, py::len(value), map, n, 'u', tracker);
            nodes = rowmap::realigned(nodes, py::len(value), map, n, 'i', tracker);
        }
        self.attr("_col_prov")[key] = prov;
        py::object col_nodes = rowmap::field_or_none(self, "_col_nodes");
        if (PyDict_Check(col_nodes.ptr())) {
            col_nodes[key] = nodes;
        } else {
            self.attr("_col_nodes")[key] = nodes;
        }
        // Lineage exports name these nodes after the column the user put them in.
        note_column(value.attr("_tracker"), key, nodes, true);
    }
    return py::none();
}

py::object merge_col_provenance(py::object self, py::object col_prov, py::object col_nodes,
                                py::object result_columns, py::object n, py::object out_prov,
                                py::object out_nodes) {
    ModuleState& s = state();
    py::object np = np_();
    py::object tracker = self.attr("_tracker");
    const bool has_tracker = truthy(tracker);
    for (py::handle item : col_prov.attr("items")()) {
        py::tuple kv = py::reinterpret_borrow<py::tuple>(item);
        py::object col = kv[0], prov = kv[1];
        if (!result_columns.contains(col) || out_prov.contains(col)) continue;
        py::object base = py::len(prov) > 0 ? py::object(pyb::to_int(prov[py::int_(0)])) : py::int_(0);
        py::object new_prov =
            has_tracker ? tracker.attr("update_chain")(base, s.op_codes.attr("MERGE")) : base;
        out_prov[col] = np.attr("full")(n, new_prov, py::arg("dtype") = np.attr("uint32"));
        if (has_tracker && col_nodes.contains(col)) {
            py::object nodes = col_nodes[col];
            py::object src = py::len(nodes) > 0 ? py::object(pyb::to_int(nodes[py::int_(0)])) : py::int_(-1);
            if ((src >= py::int_(0))) {
                py::object merge_node = tracker.attr("log_unary")("merge", src, new_prov);
                out_nodes[col] = np.attr("full")(n, merge_node, py::arg("dtype") = np.attr("int64"));
            }
        }
    }
    return py::none();
}

py::object frame_merge(py::object self, py::object right, py::args args, py::kwargs kwargs) {
    ModuleState& s = state();
    rowmap::MergeRows rows = rowmap::merge_rows(s.frame_cls, self, right, args, kwargs);
    py::object merged = rows.result;
    const py::ssize_t n = py::len(merged);
    py::object tracker = self.attr("_tracker");
    const bool right_tracked = py::isinstance(right, s.frame_cls);
    py::dict out_prov, out_nodes;
    py::object code = s.op_codes.attr("MERGE");
    py::object np = np_();
    py::object values = np.attr("zeros")(n);
    py::object keep = py::cpp_function([values](py::object, py::object) { return values; });
    auto stand_in = [&](py::object prov, py::object nodes) {
        // pandas copies an array handed to Series() unless told not to: a
        // stand-in's values are never read.
        return s.series_cls(values, py::arg("copy") = false, py::arg("_prov") = prov,
                            py::arg("_tracker") = tracker, py::arg("_node_ids") = nodes);
    };
    // Columns of one side whose ids were one run's share the rows they select.
    rowmap::RunRows left_runs, right_runs;
    auto side = [&](py::handle frame, py::handle label, const rowmap::RowMap& map) -> py::object {
        py::object p = rowmap::dict_get(frame.attr("_col_prov"), label);
        if (p.is_none()) return py::object();
        py::object nd = rowmap::dict_get(rowmap::field_or_none(frame, "_col_nodes"), label);
        if (nd.is_none()) nd = np.attr("zeros")(py::len(p), py::arg("dtype") = "int64");
        rowmap::RunRows* runs = frame.is(self) ? &left_runs : &right_runs;
        return stand_in(rowmap::gather(p, map, n, 'u', 0), rowmap::gather_ids(nd, map, n, runs));
    };
    // The chooser's key for each merged row: its key cells combined, and
    // the node of its first key cell.
    auto key_side = [&](py::handle frame, py::handle keys, const rowmap::RowMap& map) -> py::object {
        py::object prov = rowmap::key_rows(frame, keys, map, n);
        py::object nodes;
        py::object d = rowmap::field_or_none(frame, "_col_nodes");
        py::object labels = py::len(keys) > 0 ? py::reinterpret_borrow<py::object>(keys)
                                              : py::object(py::list(frame.attr("columns")));
        for (py::handle k : labels) {
            py::object nd = rowmap::dict_get(d, k);
            if (!nd.is_none() && py::len(nd) == py::len(frame)) {
                nodes = rowmap::gather_ids(nd, map, n);
                break;
            }
        }
        // No key column with ids of its own: no row has a key node.
        if (!nodes) nodes = rowmap::full(n, 'i', -1);
        return stand_in(prov, nodes);
    };
    // The rows where a side has none (an outer merge's unmatched keys), found
    // once per side rather than once per column.
    py::object missing_left, missing_right;
    auto missing_rows = [&](const rowmap::RowMap& map) -> py::object {
        py::object& found = &map == &rows.left ? missing_left : missing_right;
        if (!found) {
            found = rowmap::has_missing(map) ? np.attr("flatnonzero")(map.indexer.attr("__lt__")(0))
                                             : py::object(py::none());
        }
        return found;
    };
    // Each looked-up cell is one "merge" node over its own source cell and
    // the chooser's key cell; where the chooser has no row, over its own cell.
    auto merge_cells = [&](py::object own, py::object other_key,
                           const rowmap::RowMap& other_map) -> py::object {
        py::object out = binop_dag(own, other_key, keep, py::str("merge"), code);
        py::object rows_missing = missing_rows(other_map);
        if (rows_missing.is_none()) return out;
        py::object own_rows = own.attr("iloc")[rows_missing];
        py::object lone = own_rows.attr("_apply_tracked_unary")(np.attr("zeros")(py::len(rows_missing)),
                                                                own_rows.attr("index"), "merge", code);
        py::object prov = out.attr("_prov").attr("copy")(), nodes = out.attr("_node_ids").attr("copy")();
        prov.attr("__setitem__")(rows_missing, lone.attr("_prov"));
        nodes.attr("__setitem__")(rows_missing, lone.attr("_node_ids"));
        return stand_in(prov, nodes);
    };
    // A looked-up value carries the key that chose it; the rows it was looked
    // up for keep their own fingerprints and nodes (choosing rows derives no
    // value). Looked into: the left side, the right one for how="right",
    // neither for a cross merge (no key chose anything).
    const bool into_left = rows.looked_into == rowmap::MergeRows::Left;
    const bool into_right = rows.looked_into == rowmap::MergeRows::Right;
    py::object chooser = into_left ? self : right;
    const rowmap::RowMap& chooser_map = into_left ? rows.left : rows.right;
    py::list chooser_keys = rowmap::side_key_labels(rows, into_left);
    const bool chooser_tracked =
        (into_left || (into_right && right_tracked)) && rowmap::has_key_provenance(chooser, chooser_keys);
    py::object chosen_by;
    // The cells' values are stand-ins (zeros): a merge moves values, it
    // makes none, so it records no row values.
    NoRowValues no_values;
    for (const auto& col : rows.columns) {
        py::object a = col.left.is_none() ? py::object() : side(self, col.left, rows.left);
        py::object b =
            (col.right.is_none() || !right_tracked) ? py::object() : side(right, col.right, rows.right);
        py::object out;
        if (!a && !b) {
            // A column of an untracked lookup table: which of its values a
            // row shows was decided by the other side's key.
            const bool looked_up = into_left ? !col.right.is_none() : (into_right && !col.left.is_none());
            if (!looked_up || right_tracked || !truthy(tracker) || !chooser_tracked) continue;
            if (!chosen_by) chosen_by = key_side(chooser, chooser_keys, chooser_map);
            out = chosen_by.attr("_apply_tracked_unary")(values, merged.attr("index"), "merge", code);
            if (rowmap::has_missing(chooser_map)) {
                py::object present = chooser_map.indexer.attr("__ge__")(0);
                out = stand_in(np.attr("where")(present, out.attr("_prov"), 0).attr("astype")("uint32"),
                               np.attr("where")(present, out.attr("_node_ids"), -1).attr("astype")("int64"));
            }
        } else if (!truthy(tracker)) {
            out = a ? a : b;
        } else if (a && b) {
            // A key both sides hold: both chose the row.
            out = binop_dag(a, b, keep, py::str("merge"), code);
        } else {
            py::object own = a ? a : b;
            const bool looked_up = a ? into_right : into_left;
            if (!looked_up) {
                out = own;  // a row looked into (or a cross merge's): its own cell and node
            } else if (chooser_tracked) {
                if (!chosen_by) chosen_by = key_side(chooser, chooser_keys, chooser_map);
                out = merge_cells(own, chosen_by, chooser_map);
            } else {
                // Chosen by a key without provenance (an untracked side's).
                out = own.attr("_apply_tracked_unary")(values, merged.attr("index"), "merge", code);
            }
        }
        out_prov[col.label] = out.attr("_prov");
        out_nodes[col.label] = rowmap::field_or_none(out, "_node_ids");
    }
    py::object out = s.frame_cls(merged, py::arg("_tracker") = tracker, py::arg("_col_prov") = out_prov,
                                 py::arg("_col_nodes") = out_nodes);
    rowmap::merge_identity(out, self, right, rows, rowmap::merge_arg(args, kwargs, 0, "how"));
    return out;
}

}  // namespace

void bind_frame(py::module_ m) {
    ModuleState& s = state();
    py::object cls = pyb::make_class("DAGTrackedDataFrame", py::make_tuple(s.pd_frame), m,
                                     "Pandas DataFrame with DAG-tracked provenance.");
    s.frame_cls = cls;
    py::list metadata;
    for (const char* name : {"_tracker", "_col_prov", "_col_nodes"}) metadata.append(name);
    py::setattr(cls, "_metadata", metadata);
    pyb::add_readonly_property(cls, "_constructor", [](py::handle self) {
        rowmap::note_constructor_source(self);
        return state().frame_cls;
    });
    pyb::add_readonly_property(cls, "_constructor_sliced", [](py::handle self) {
        rowmap::note_constructor_source(self);
        return state().series_cls;
    });
    method(cls, "__init__", &frame_init);
    method(cls, "__getitem__", &frame_getitem, py::arg("key"));
    method(cls, "__setitem__", &frame_setitem, py::arg("key"), py::arg("value"));
    method(cls, "_clip_with_one_bound", &frame_clip_one_bound);
    method(cls, "merge", &frame_merge, py::arg("right"), py::doc("Merge with DAG tracking."));
    method(cls, "_merge_col_provenance", &merge_col_provenance, py::arg("col_prov"), py::arg("col_nodes"),
           py::arg("result_columns"), py::arg("n"), py::arg("out_prov"), py::arg("out_nodes"));
    // Its OpenLineage export is Python, bound with the class (see ComputationDAG).
    py::setattr(cls, "to_openlineage",
                py::module_::import("corvane.lineage_events").attr("frame_to_openlineage"));
    m.attr("DAGTrackedDataFrame") = cls;

    bind_wrap_functions(m);
}

}  // namespace corvane::dag_binding
