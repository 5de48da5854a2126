// DAGTrackedSeries' unary operations and the pandas methods tracked as one
// unary step per row (fillna, replace, clip, map).
#include "rowops.hpp"
#include "series_support.hpp"

namespace corvane::dag_binding::series {

namespace {

/// The unary core shared by `_unop_dag` and `_apply_tracked_unary`.
py::object tracked_unary(py::object self, py::object result, py::object index, py::object op_name,
                         py::int_ code) {
    py::object tracker = self.attr("_tracker");
    const std::size_t n = py::len(result);
    if (tracker_is_plain(tracker) && fast_arrays(self) && numeric_vector(result) &&
        PyUnicode_AsUTF8AndSize(op_name.ptr(), nullptr) != nullptr) {
        DagState& st = dag_state_of(tracker);
        std::vector<std::uint32_t> sp;
        std::vector<std::int64_t> sn;
        py::object kp, kn;
        const std::uint32_t* pin = rows_of<std::uint32_t>(self.attr("_prov"), n, 0, sp, kp);
        U32Array prov = chained_rows(tracker, pin, n, code);
        const std::uint32_t* pv = prov.data();
        // A broadcast operand (a wrapped column, or rows taken from one) is
        // one node on every row, and a run of consecutive nodes is its first:
        // no per-row copy or scan of either.
        rows::OperandIds operand;
        operand.known = known_ids(self, n);
        if (operand.known.kind == KnownIds::Unknown) operand.ids = id_rows(self, n, sn, kn);
        std::vector<core::InputColumn> cols = rows::full_run_inputs(operand, n);
        if (!cols.empty()) {
            const std::int64_t first =
                log_run(tracker, st, core::NodeKind::Unary, op_name, std::move(cols), pv, n);
            capture_run(tracker, st, result, prov, op_name, n);
            return new_series(result, index, prov, tracker,
                              rowmap::make_run(first, static_cast<py::ssize_t>(n)));
        }
        const std::int64_t* ids = operand.rows(n, sn);  // one id, and no node: no row is logged
        I64Array nodes = pyb::pooled_array<std::int64_t>(n);
        std::int64_t* out = nodes.mutable_data();
        {
            std::fill(out, out + n, 0);
            const rows::LiveRows live = rows::live_rows(ids, pv, n);
            if (!live.rows.empty()) {
                const std::int64_t first = log_run(tracker, st, core::NodeKind::Unary, op_name,
                                                   rows::live_inputs(live), live.fps.data(), live.fps.size());
                rows::scatter_run(live.rows, first, out);
            }
        }
        capture_run(tracker, st, result, prov, op_name, n);
        return new_series(result, index, prov, tracker, nodes);
    }
    py::object prov_arr = self.attr("_prov"), node_arr = self.attr("_node_ids");
    const std::size_t prov_len = py::len(prov_arr), node_len = py::len(node_arr);
    std::vector<std::uint32_t> new_prov(n, 0);
    std::vector<std::int64_t> new_nodes(n, 0);
    for (std::size_t i = 0; i < n; ++i) {
        py::object p = element_or(prov_arr, i, prov_len, 0);
        new_prov[i] = fingerprint_result(tracker.attr("update_chain")(p, code));
        py::object nid = element_or(node_arr, i, node_len, -1);
        if ((nid >= py::int_(0))) {
            new_nodes[i] = as_i64(tracker.attr("log_unary")(op_name, nid, py::int_(new_prov[i])));
        }
        literal_capture(tracker, result, i, new_prov[i], op_name);
    }
    return new_series(result, index, to_array(new_prov), tracker, to_array(new_nodes));
}

}  // namespace

py::object unop_dag(py::object self, py::object np_op, py::object op_name, py::object op_code) {
    pyb::require_str(op_name, "op_name");
    py::int_ code = pyb::number_to_int(op_code, "op_code");
    // Our own negation and inversion are pandas' (bool columns invert).
    const char* dunder = nullptr;
    for (const auto& [fn, d] : own_ops()) {
        if (np_op.is(fn) && std::strncmp(d, "__neg", 5) == 0) dunder = "__neg__";
        if (np_op.is(fn) && std::strncmp(d, "__inv", 5) == 0) dunder = "__invert__";
        if (np_op.is(fn) && std::strncmp(d, "__abs", 5) == 0) dunder = "__abs__";
    }
    py::object pandas_result, result;
    if (dunder != nullptr) {
        rowmap::Quiet q;
        rowmap::Internal internal;
        pandas_result = state().pd_series.attr(dunder)(self);
        result = pandas_result.attr("values");
    } else {
        result = np_op(self.attr("values"));
    }
    PendingResult pending{pandas_result ? py::handle(pandas_result) : py::handle()};
    if (!pandas_result) pending_result() = nullptr;
    py::object tracker = self.attr("_tracker");
    if (!truthy(tracker)) {
        return new_series(result, self.attr("index"), self.attr("_prov").attr("copy")(), tracker,
                          copied_ids(self));
    }
    return tracked_unary(self, result, self.attr("index"), op_name, code);
}

py::object apply_tracked_unary(py::object self, py::object result_values, py::object result_index,
                               py::object op_name, py::object op_code) {
    pyb::require_str(op_name, "op_name");
    py::int_ code = pyb::number_to_int(op_code, "op_code");
    py::object tracker = self.attr("_tracker");
    if (!truthy(tracker)) {
        return new_series(result_values, result_index, self.attr("_prov").attr("copy")(), tracker,
                          copied_ids(self));
    }
    return tracked_unary(self, result_values, result_index, op_name, code);
}

bool inplace_result(py::handle self, py::handle result, const py::kwargs& kwargs) {
    if (result.ptr() == self.ptr()) return true;
    return kwargs.contains("inplace") && truthy(kwargs["inplace"]);
}

/// pandas' `name` on the receiver, then one tracked unary step per row whose
/// provenance lands on pandas' result (name, index and dtype kept).
py::object tracked_method(py::object self, const char* name, const char* op_name, const char* code,
                          py::args args, py::kwargs kwargs) {
    ModuleState& s = state();
    // One of pandas' steps inside another of our operations: pandas' alone.
    if (rowmap::inside_operation()) return super_of(s.series_cls, self).attr(name)(*args, **kwargs);
    rowmap::require_operands_tracker(self, args, kwargs, name);
    py::object result;
    {
        rowmap::Quiet q;
        result = rowmap::pandas_internals(s.series_cls, name, self, args, kwargs);
    }
    // pandas 3 returns the series itself from an in-place call: nothing new to log.
    if (inplace_result(self, result, kwargs) || !py::isinstance(result, s.pd.attr("Series"))) {
        return result;
    }
    if (py::len(result) != py::len(self)) {
        rowmap::conservative_series(result, self, dag_flavour().fields);
        rowmap::set_plain(result, "_tracker", self.attr("_tracker"));
        return result;
    }
    PendingResult pending{result};
    py::object out = self.attr("_apply_tracked_unary")(result.attr("values"), result.attr("index"), op_name,
                                                       s.op_codes.attr(code));
    rowmap::take_in_operands(dag_flavour(), out, self, rowmap::operands_of(args, kwargs));
    return out;
}

py::object series_fillna(py::object self, py::args args, py::kwargs kwargs) {
    // pandas' own step inside another operation: pandas' fillna as called.
    // A frame's clip (left pandas' own for its in-place check) fills a
    // tracked bound's gaps with an infinity to compare against: that fill is
    // pandas' step, not the caller's.
    if (rowmap::inside_operation() || rowmap::called_by_pandas({"_clip_with_one_bound"}, 1)) {
        return super_of(state().series_cls, self).attr("fillna")(*args, **kwargs);
    }
    if (args.size() == 0 && !kwargs.contains("value") && !kwargs.contains("method")) kwargs["value"] = 0;
    return tracked_method(self, "fillna", "fillna", "FILL", args, kwargs);
}

py::object series_replace(py::object self, py::args args, py::kwargs kwargs) {
    return tracked_method(self, "replace", "replace", "MAP", args, kwargs);
}

py::object series_clip(py::object self, py::args args, py::kwargs kwargs) {
    return tracked_method(self, "clip", "clip", "CLIP", args, kwargs);
}

py::object series_map(py::object self, py::args args, py::kwargs kwargs) {
    return tracked_method(self, "map", "map", "MAP", args, kwargs);
}

}  // namespace corvane::dag_binding::series
