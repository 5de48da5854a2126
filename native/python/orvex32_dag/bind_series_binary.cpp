// DAGTrackedSeries' binary operations: positional over the values when the
// rows pair up (on a native thread beside numpy for large plain arrays),
// along pandas' outer join of the labels otherwise.
#include "rowops.hpp"
#include "series_support.hpp"

namespace corvane::dag_binding {

using namespace series;

namespace {

/// The overlapped batch path of `a (op) b` where every collaborator is ours
/// and all four per-row arrays are plain n-row arrays: the fingerprints are
/// combined and the operand ids inspected on a native thread while numpy
/// computes the values. Returns null when a step that the plain batch path
/// would report as an error came up (the caller then takes that path, which
/// raises it in the usual order); `result` is set whenever np_op ran.
py::object binop_overlapped(py::object self, py::object other, py::object np_op, py::object self_values,
                            py::object other_values, py::object op_name, py::int_ code, py::object tracker,
                            py::object index, py::object& result) {
    py::object self_prov = self.attr("_prov"), other_prov = other.attr("_prov");
    py::object self_nodes = stored_ids(self), other_nodes = stored_ids(other);
    const std::size_t n = static_cast<std::size_t>(py::len(self_prov));
    const std::uint32_t* pa = exact_rows<std::uint32_t>(self_prov, n);
    const std::uint32_t* pb = exact_rows<std::uint32_t>(other_prov, n);
    IdsView va = ids_view(self_nodes, n), vb = ids_view(other_nodes, n);
    if (!pa || !pb || va.kind == IdsView::None || vb.kind == IdsView::None || n == 0) return py::object();
    auto& native = tracker.attr("_native").cast<corvane::orvex32::NativeTracker&>();
    const auto key = static_cast<std::uint32_t>(PyLong_AsUnsignedLongMask(code.ptr()) & 0xFFFFFFFFul);
    if (PyErr_Occurred()) throw py::error_already_set();
    U32Array prov = pyb::pooled_array<std::uint32_t>(n);
    std::uint32_t* pv = prov.mutable_data();
    IdShape sa, sb;
    GilWorker worker;
    worker.start([&] {
        native.combine_serial(pa, pb, pv, n, key);
        sa = shape_of(va, n);
        sb = shape_of(vb, n);
    });
    try {
        result = np_op(self_values, other_values);
    } catch (...) {
        worker.join();
        throw;  // a values error wins
    }
    worker.join();
    if (worker.error()) return py::object();  // the plain path reports it
    if (!numeric_vector(result) || static_cast<std::size_t>(py::len(result)) != n || !sa.nonneg ||
        !sb.nonneg) {
        return py::object();
    }
    DagState& st = dag_state_of(tracker);
    std::vector<core::InputColumn> cols;
    cols.push_back(column_of(sa, va.rows, n));
    cols.push_back(column_of(sb, vb.rows, n));
    const std::int64_t first = log_run(tracker, st, core::NodeKind::Binary, op_name, std::move(cols), pv, n);
    // The scan for NaN rows (which get no row value) runs beside the series
    // construction; the new nodes are consecutive, kept as their run.
    const double* scan = float64_rows(result, n);
    int known_all = -1;
    GilWorker scanner;
    scanner.start([n, scan, &known_all] {
        if (scan != nullptr) known_all = nan_free(scan, n) ? 1 : 0;
    });
    py::object series;
    try {
        series =
            new_series(result, index, prov, tracker, rowmap::make_run(first, static_cast<py::ssize_t>(n)));
    } catch (...) {
        scanner.join();
        throw;
    }
    scanner.join();
    capture_run(tracker, st, result, prov, op_name, n, known_all);
    return series;
}

py::object binop_positional(py::object self, py::object other, py::object np_op, py::object op_name,
                            py::object op_code) {
    pyb::require_str(op_name, "op_name");
    py::int_ code = pyb::number_to_int(op_code, "op_code");
    ModuleState& s = state();
    py::object other_values = py::hasattr(other, "values") ? py::object(other.attr("values")) : other;
    py::object self_values = self.attr("values");
    py::object result;
    {
        // Everything the overlapped path reads is read again below, after
        // the values, exactly as the plain paths do; only a plain numeric
        // operation of ours with a plain tracker on both sides runs beside it.
        py::object tracker = self.attr("_tracker");
        py::object series_cls = s.series_cls;
        if (values_only_op(np_op) && plain_numeric_array(self_values) && plain_numeric_array(other_values) &&
            py::isinstance(other, series_cls) && truthy(tracker) && tracker_is_plain(tracker) &&
            fast_arrays(self) && fast_arrays(other) &&
            PyUnicode_AsUTF8AndSize(op_name.ptr(), nullptr) != nullptr &&
            static_cast<std::size_t>(py::len(self_values)) >= kOverlapRows) {
            py::object done = binop_overlapped(self, other, np_op, self_values, other_values, op_name, code,
                                               tracker, self.attr("index"), result);
            if (done) return done;
        } else if (PyErr_Occurred()) {
            PyErr_Clear();  // an op_name without UTF-8 form: the paths below handle it
        }
    }
    if (!result) result = np_op(self_values, other_values);
    py::object tracker = self.attr("_tracker");
    py::object series_cls = s.series_cls;
    py::object index = self.attr("index");
    if (!py::isinstance(other, series_cls) || !truthy(tracker)) {
        return new_series(result, index, self.attr("_prov").attr("copy")(), tracker, copied_ids(self));
    }
    const std::size_t n = py::len(result);
    if (tracker_is_plain(tracker) && fast_arrays(self) && fast_arrays(other) && numeric_vector(result) &&
        PyUnicode_AsUTF8AndSize(op_name.ptr(), nullptr) != nullptr) {
        DagState& st = dag_state_of(tracker);
        std::vector<std::uint32_t> sa, sb;
        std::vector<std::int64_t> sna, snb;
        py::object ka, kb, kna, knb;
        // Either the operand's own array (kept in ka/kb) or a padded copy in sa/sb.
        const std::uint32_t* pa = rows_of<std::uint32_t>(self.attr("_prov"), n, 0, sa, ka);
        const std::uint32_t* pb = rows_of<std::uint32_t>(other.attr("_prov"), n, 0, sb, kb);
        U32Array prov = combined_rows(tracker, pa, pb, n, code);
        const std::uint32_t* pv = prov.data();
        // An operand whose ids need no reading (one node, or consecutive
        // nodes) is neither copied out nor scanned: a merged column's cells
        // read both sides' ids this way, once per column.
        rows::OperandIds ia, ib;
        ia.known = known_ids(self, n);
        ib.known = known_ids(other, n);
        if (ia.known.kind == KnownIds::Unknown) ia.ids = id_rows(self, n, sna, kna);
        if (ib.known.kind == KnownIds::Unknown) ib.ids = id_rows(other, n, snb, knb);
        std::vector<core::InputColumn> cols = rows::full_run_inputs(ia, ib, n);
        if (!cols.empty()) {
            const std::int64_t first =
                log_run(tracker, st, core::NodeKind::Binary, op_name, std::move(cols), pv, n);
            capture_run(tracker, st, result, prov, op_name, n);
            return new_series(result, index, prov, tracker,
                              rowmap::make_run(first, static_cast<py::ssize_t>(n)));
        }
        const std::int64_t* na = ia.rows(n, sna);
        const std::int64_t* nb = ib.rows(n, snb);
        I64Array nodes = pyb::pooled_array<std::int64_t>(n);
        std::int64_t* out = nodes.mutable_data();
        {
            std::fill(out, out + n, 0);
            const rows::LiveRows live = rows::live_rows(na, nb, pv, n);
            if (!live.rows.empty()) {
                const std::int64_t first = log_run(tracker, st, core::NodeKind::Binary, op_name,
                                                   rows::live_inputs(live), live.fps.data(), live.fps.size());
                rows::scatter_run(live.rows, first, out);
            }
        }
        capture_run(tracker, st, result, prov, op_name, n);
        return new_series(result, index, prov, tracker, nodes);
    }
    // The per-row protocol, call by call.
    py::object self_prov = self.attr("_prov"), other_prov = other.attr("_prov");
    py::object self_nodes = self.attr("_node_ids"), other_nodes = other.attr("_node_ids");
    const std::size_t la = py::len(self_prov), lb = py::len(other_prov);
    const std::size_t lna = py::len(self_nodes), lnb = py::len(other_nodes);
    std::vector<std::uint32_t> new_prov(n, 0);
    std::vector<std::int64_t> new_nodes(n, 0);
    for (std::size_t i = 0; i < n; ++i) {
        py::object pa = element_or(self_prov, i, la, 0);
        py::object pb = element_or(other_prov, i, lb, 0);
        py::object new_p = tracker.attr("combine")(pa, pb, code);
        new_prov[i] = fingerprint_result(new_p);
        py::object a = element_or(self_nodes, i, lna, -1);
        py::object b = element_or(other_nodes, i, lnb, -1);
        if ((a >= py::int_(0)) && (b >= py::int_(0))) {
            new_nodes[i] = as_i64(tracker.attr("log_binary")(op_name, a, b, new_p));
        }
        literal_capture(tracker, result, i, new_prov[i], op_name);
    }
    return new_series(result, index, to_array(new_prov), tracker, to_array(new_nodes));
}

/// A stand-in operand: the rows of `src` as pandas aligned them.
py::object aligned_operand(py::handle src, const rowmap::RowMap& map, py::ssize_t n) {
    py::object np = state().np;
    py::object tracker = src.attr("_tracker");
    py::object prov = rowmap::gather(src.attr("_prov"), map, n, 'u', 0);
    py::object nodes = rowmap::gather_ids(stored_ids(src), map, n);
    return state().series_cls(np.attr("zeros")(n), py::arg("copy") = false, py::arg("_prov") = prov,
                              py::arg("_tracker") = tracker, py::arg("_node_ids") = nodes);
}

}  // namespace

py::object binop_dag(py::object self, py::object other, py::object np_op, py::object op_name,
                     py::object op_code) {
    rowmap::require_one_tracker(rowmap::carried_tracker(self), other, "a binary operation");
    const char* dunder = pandas_dunder(np_op);
    if (dunder == nullptr) return binop_positional(self, other, np_op, op_name, op_code);
    if (pyb::numpy_equivalent(self, other, dunder)) {
        // int64/float64 on the same rows: numpy gives pandas' values; only
        // the name is pandas' to give.
        py::object out;
        {
            pyb::QuietFloatingPoint quiet;
            out = binop_positional(self, other, np_op, op_name, op_code);
        }
        pyb::set_series_name(out, pyb::op_result_name(self, other));
        return out;
    }
    pyb::require_str(op_name, "op_name");
    ModuleState& s = state();
    py::object pd = s.pd;
    py::object pandas_op = pd.attr("Series").attr(dunder);
    const bool other_series = py::isinstance(other, pd.attr("Series"));
    py::object self_index = self.attr("index");
    const bool same_rows =
        !other_series || self_index.is(other.attr("index")) ||
        (py::len(self) == py::len(other) && truthy(self_index.attr("equals")(other.attr("index"))));
    if (same_rows) {
        // pandas computes the values where numpy would have (beside the
        // fingerprints on the overlapped path); the provenance lands on its result.
        auto slot = std::make_shared<py::object>();
        py::object values_op = py::cpp_function([slot, pandas_op, self, other](py::object, py::object) {
            rowmap::Quiet q;
            rowmap::Internal internal;
            py::object r = pandas_op(self, other);
            *slot = r;
            pending_result() = slot->ptr();
            if (r.is(py::reinterpret_borrow<py::object>(Py_NotImplemented)) ||
                !py::isinstance(r, state().pd_series)) {
                throw py::stop_iteration();  // not a Series: nothing of ours to add
            }
            return py::object(r.attr("values"));
        });
        struct Flag {
            bool saved;
            Flag() : saved(pandas_values_op()) { pandas_values_op() = true; }
            ~Flag() { pandas_values_op() = saved; }
        };
        try {
            Flag f;
            PendingResult scope{py::none()};  // restores the outer slot; the op fills it
            pending_result() = nullptr;
            return binop_positional(self, other, values_op, op_name, op_code);
        } catch (py::stop_iteration&) {
            return *slot;
        }
    }
    py::object result;
    {
        rowmap::Quiet q;
        rowmap::Internal internal;
        result = pandas_op(self, other);
    }
    if (result.is(py::reinterpret_borrow<py::object>(Py_NotImplemented)) ||
        !py::isinstance(result, pd.attr("Series"))) {
        return result;
    }
    const py::ssize_t n = py::len(result);
    auto [lmap, rmap] = rowmap::outer_join_maps(self_index, other.attr("index"), n);
    py::object a = aligned_operand(self, lmap, n);
    if (!py::isinstance(other, s.series_cls)) {
        PendingResult pending(result);
        return new_series(py::none(), py::none(), a.attr("_prov").attr("copy")(), self.attr("_tracker"),
                          copied_ids(a));
    }
    py::object b = aligned_operand(other, rmap, n);
    py::object values = result.attr("values");
    py::object values_op = py::cpp_function([values](py::object, py::object) { return values; });
    py::object out;
    {
        PendingResult pending(result);
        out = binop_positional(a, b, values_op, op_name, op_code);
    }
    // A row present on one side only keeps that side's fingerprint and node.
    auto prov = py::reinterpret_borrow<py::array>(out.attr("_prov"));
    auto nodes = py::reinterpret_borrow<py::array>(out.attr("_node_ids"));
    auto ap = py::reinterpret_borrow<py::array>(a.attr("_prov")),
         bp = py::reinterpret_borrow<py::array>(b.attr("_prov"));
    auto an = py::reinterpret_borrow<py::array>(a.attr("_node_ids")),
         bn = py::reinterpret_borrow<py::array>(b.attr("_node_ids"));
    const std::int64_t* li = lmap.kind == rowmap::RowMap::Indexer ? lmap.indexer.data() : nullptr;
    const std::int64_t* ri = rmap.kind == rowmap::RowMap::Indexer ? rmap.indexer.data() : nullptr;
    rows::fill_one_sided(
        li, ri, static_cast<const std::uint32_t*>(ap.data()), static_cast<const std::int64_t*>(an.data()),
        static_cast<const std::uint32_t*>(bp.data()), static_cast<const std::int64_t*>(bn.data()),
        static_cast<std::uint32_t*>(prov.mutable_data()), static_cast<std::int64_t*>(nodes.mutable_data()),
        static_cast<std::size_t>(n));
    return out;
}

}  // namespace corvane::dag_binding
