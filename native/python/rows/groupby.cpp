#include "rowops.hpp"

namespace corvane::rowmap {

py::object calling_grouper(py::handle obj) {
    py::object base_groupby = py::module_::import("pandas.core.groupby.groupby").attr("BaseGroupBy");
    PyFrameObject* frame = PyEval_GetFrame();  // borrowed
    if (frame != nullptr) Py_INCREF(frame);
    for (int depth = 0; frame != nullptr && depth < 6; ++depth) {
        PyCodeObject* code = PyFrame_GetCode(frame);  // new reference
        py::object code_obj = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(code));
        py::object self_obj;
        // Reading a frame's locals leaves a snapshot of all of them on the
        // frame, which holds every one alive until the frame returns: on a
        // caller's own frame, the frames its pipeline has since replaced. The
        // GroupBy is `self` of a pandas method, so only pandas' frames are read.
        if (pandas_code(code_obj)) {
            PyObject* locals = PyFrame_GetLocals(frame);
            if (locals != nullptr) {
                PyObject* v = PyMapping_Check(locals) ? PyMapping_GetItemString(locals, "self") : nullptr;
                if (v == nullptr) PyErr_Clear();
                else self_obj = py::reinterpret_steal<py::object>(v);
                Py_DECREF(locals);
            } else {
                PyErr_Clear();
            }
        }
        py::object code_name = code_obj.attr("co_name");
        PyFrameObject* back = PyFrame_GetBack(frame);  // new reference
        Py_DECREF(frame);
        frame = back;
        // Only a pandas GroupBy is asked for its grouper: any other caller's
        // `self` (a lazy Dask expression, say) may compute on attribute access.
        if (!self_obj || !isinstance_of(self_obj, base_groupby)) continue;
        py::object grouper = own_attr_or_none(self_obj, "_grouper");
        if (grouper.is_none()) continue;
        py::object gobj = own_attr_or_none(self_obj, "obj");
        if (gobj.ptr() == obj.ptr() || own_attr_or_none(self_obj, "_selected_obj").ptr() == obj.ptr()) {
            Py_XDECREF(frame);
            // The GroupBy selecting its columns is not a groupby result: those
            // rows keep their own provenance.
            if (is_selection_step(code_name)) return py::none();
            return grouper;
        }
    }
    Py_XDECREF(frame);
    return py::none();
}

/// Group id of every row (-1: in no group) and the number of groups.
bool group_ids(py::handle grouper, py::ssize_t rows, py::array_t<std::int64_t>& ids, py::ssize_t& ngroups) {
    py::object raw = attr_or_none(grouper, "ids");
    if (raw.is_none()) {
        py::object info = attr_or_none(grouper, "group_info");
        if (info.is_none()) return false;
        raw = info[py::int_(0)];
    }
    py::object arr = np().attr("ascontiguousarray")(raw, py::arg("dtype") = "int64");
    ids = py::reinterpret_steal<py::array_t<std::int64_t>>(arr.release());
    ngroups = py::cast<py::ssize_t>(grouper.attr("ngroups"));
    return ids.shape(0) == rows;
}

/// combine_groups_batch(native, fps, ids, ngroups, AGG) on our own engine
/// without a Python call, when `fps` is a plain uint32 array of the ids'
/// length; empty otherwise (the Python function then reports what it must).
py::object groups_direct(py::handle native, py::handle fps, const py::array_t<std::int64_t>& ids,
                         py::ssize_t ngroups) {
    orvex32::NativeTracker* engine = pyb::native_engine(native);
    std::size_t n = 0;
    const std::uint32_t* in = engine != nullptr ? pyb::u32_rows(fps, &n) : nullptr;
    if (in == nullptr || ngroups < 0 || n != static_cast<std::size_t>(ids.shape(0))) return py::object();
    const auto count = static_cast<std::size_t>(ngroups);
    py::array_t<std::uint32_t> out = pyb::pooled_array<std::uint32_t>(count);
    std::uint32_t* dst = out.mutable_data();
    std::fill(dst, dst + count, 0u);
    const std::int64_t* groups = ids.data();
    {
        py::gil_scoped_release release;
        engine->combine_groups(in, groups, n, dst, count, 11);
    }
    return std::move(out);
}

/// Per group: its members' fingerprints combined (AGG), and in DAG mode one
/// aggregate node over its members' nodes. `nodes` may be None.
std::pair<py::array, py::array> group_fold(py::handle tracker, py::handle fps, py::handle nodes,
                                           const py::array_t<std::int64_t>& ids, py::ssize_t ngroups,
                                           py::handle folded) {
    py::array out = full(ngroups, 'u', 0);
    py::array out_nodes = full(ngroups, 'i', -1);
    if (!truthy(tracker)) return {out, out_nodes};
    const py::ssize_t n = ids.shape(0);
    // Each group is a left fold of its members in row order (one native pass),
    // unless the caller folded several columns at once.
    if (folded) {
        out = py::reinterpret_borrow<py::array>(folded);
    } else if (py::object direct = groups_direct(tracker.attr("_native"), fps, ids, ngroups)) {
        out = py::reinterpret_steal<py::array>(direct.release());
    } else {
        out = py::reinterpret_steal<py::array>(
            py::module_::import("corvane._orvex32")
                .attr("combine_groups_batch")(tracker.attr("_native"), fps, ids, py::int_(ngroups), 11)
                .release());
    }
    if (!nodes.is_none() && length(nodes) == n) {
        out_nodes = py::reinterpret_steal<py::array>(
            tracker
                .attr("_log_group_aggregates")("groupby", contiguous(id_array(nodes), 'i'), ids,
                                               py::int_(ngroups), out)
                .release());
    }
    return {out, out_nodes};
}

/// A groupby result whose rows are the groups (or, for a transform, the
/// source rows): each row combines its group's members. False when the shape
/// is not one of those two.
bool fold_groups_into(const Flavour& fl, py::handle self, py::handle other, py::handle grouper) {
    py::array_t<std::int64_t> ids;
    py::ssize_t ngroups = 0;
    const py::ssize_t src_rows = length(other);
    if (!group_ids(grouper, src_rows, ids, ngroups)) return false;
    const py::ssize_t n = length(self);
    bool per_group = false, per_row = false;
    py::object result_index = attr_or_none(grouper, "result_index");
    // An aggregation by a callable, or one pandas reduces block by block
    // without finalising (count): pandas builds the result, one value per
    // group, on a default index (a callable's frame columns by position) and
    // puts the group labels on it afterwards.
    py::object by_callable =
        n == ngroups && truthy(self.attr("index").attr("equals")(pd().attr("RangeIndex")(py::int_(ngroups))))
            ? pandas_caller_locals({"_python_agg_general", "_wrap_agged_manager"}, 2)
            : py::object(py::none());
    py::object positional;
    if (!by_callable.is_none()) {
        py::object obj = dict_get(by_callable, py::str("obj"));
        if (!obj.is_none() && isinstance_of(obj, pd().attr("DataFrame"))) positional = obj.attr("columns");
    }
    if (n == ngroups &&
        ((!result_index.is_none() && truthy(self.attr("index").attr("equals")(result_index))) ||
         !by_callable.is_none())) {
        per_group = true;
    } else if (n == src_rows && truthy(self.attr("index").attr("equals")(other.attr("index")))) {
        per_row = true;
    }
    if (!per_group && !per_row) return false;
    if (per_group) {
        identity::call("_grouped", self, other, ids, py::int_(ngroups));
    } else {
        identity::share(self, other);
    }
    py::object tracker = attr_or_none(other, "_tracker");
    const bool dag = fl.fields.series.size() > 1;
    // The group keys decide which rows meet: a key taken from tracked data
    // (grouping by a protected column) is part of every group's provenance.
    py::object keys;
    py::object groupings = attr_or_none(grouper, "groupings");
    if (!groupings.is_none()) {
        for (py::handle gr : groupings) {
            py::object orig = attr_or_none(gr, "_orig_grouper");
            py::object kp = attr_or_none(orig, "_prov");
            if (kp.is_none() || !isinstance_of(orig, pd().attr("Series")) || length(kp) != src_rows) continue;
            keys = keys ? combined_u32(tracker, keys, kp) : kp;
        }
    }
    // Rows whose key is missing belong to no group (pandas gives them NaN in a
    // transform): they stand for their own row, never for the first group.
    const bool ungrouped = per_row && truthy(ids.attr("__lt__")(0).attr("any")());
    auto own_where_ungrouped = [&](py::object spread_rows, py::handle own) -> py::object {
        if (!ungrouped || own.is_none() || length(own) != length(spread_rows)) return spread_rows;
        py::object mine = id_array(own);
        return np()
            .attr("where")(ids.attr("__ge__")(0), spread_rows, mine)
            .attr("astype")(spread_rows.attr("dtype"));
    };
    // Folds made ahead for several columns at once, by source array.
    std::vector<std::pair<py::object, py::object>> folded;
    // The group folds of one source array (and its nodes), spread to the result rows.
    auto spread = [&](py::handle fps_in, py::handle nodes) -> std::pair<py::object, py::object> {
        py::object fps = py::reinterpret_borrow<py::object>(fps_in);
        py::object ahead;
        for (const auto& [src, gf] : folded) {
            if (src.is(fps)) ahead = gf;
        }
        if (!ahead && keys && !fps.is(keys)) fps = combined_u32(tracker, fps, keys);
        auto [gf, gn] = group_fold(tracker, fps, dag ? nodes : py::handle(py::none()), ids, ngroups, ahead);
        if (per_group) return {gf, gn};
        py::object idx = np().attr("where")(ids.attr("__ge__")(0), ids, 0);
        return {own_where_ungrouped(gf.attr("take")(idx), fps),
                dag ? own_where_ungrouped(gn.attr("take")(idx), nodes) : gn.attr("take")(idx)};
    };
    // A series transform by an aggregation (`transform("mean")`) is pandas'
    // aggregation, whose result already folded the groups (and logged one
    // node per group), spread back to the source rows: its rows take that
    // result's folds and nodes rather than folding (and logging) again.
    if (per_row && dag && is_series(fl, self) && is_series(fl, other)) {
        py::object loc = pandas_caller_locals({"_wrap_transform_fast_result"}, 6);
        py::object agg = loc.is_none() ? py::object() : dict_get(loc, py::str("result"));
        if (agg && !agg.is_none() && is_series(fl, agg) && length(agg) == ngroups &&
            attr_or_none(agg, "_tracker").is(tracker)) {
            py::object ap = attr_or_none(agg, fl.fields.series[0].first);
            py::object an = field_or_none(agg, fl.fields.series[1].first);
            if (!ap.is_none() && !an.is_none() && length(ap) == ngroups && length(an) == ngroups) {
                py::object idx = np().attr("where")(ids.attr("__ge__")(0), ids, 0);
                py::object own = attr_or_none(other, fl.fields.series[0].first);
                if (keys && !own.is_none() && !own.is(keys)) own = combined_u32(tracker, own, keys);
                set_plain(self, fl.fields.series[0].first, own_where_ungrouped(ap.attr("take")(idx), own));
                set_plain(self, fl.fields.series[1].first,
                          own_where_ungrouped(an.attr("take")(idx),
                                              field_or_none(other, fl.fields.series[1].first)));
                set_plain(self, "_tracker", tracker);
                return true;
            }
        }
    }
    const bool self_series = is_series(fl, self);
    // A frame result: each column's fingerprints (and nodes) from `of(column)`.
    auto set_columns = [&](auto&& of) {
        py::dict dp, dn;
        for (py::handle c : self.attr("columns")) {
            auto [p, nd] = of(c);
            dp[c] = p;
            dn[c] = nd;
        }
        set_plain(self, fl.fields.frame[0].first, dp);
        if (dag) set_plain(self, fl.fields.frame[1].first, dn);
    };
    const auto& [sprov, sk] = fl.fields.series[0];
    (void)sk;
    if (is_series(fl, other)) {
        auto [p, nd] = spread(attr_or_none(other, sprov),
                              dag ? field_or_none(other, fl.fields.series[1].first) : py::object(py::none()));
        if (self_series) {
            set_plain(self, sprov, p);
            if (dag) set_plain(self, fl.fields.series[1].first, nd);
        } else {
            set_columns([&](py::handle) { return std::make_pair(p, nd); });
        }
        set_plain(self, "_tracker", tracker);
        return true;
    }
    // The grouped object is a frame: each result column from its source column.
    py::object cp = attr_or_none(other, fl.fields.frame[0].first);
    py::object cn = dag ? field_or_none(other, fl.fields.frame[1].first) : py::object(py::none());
    auto source_of = [&](py::handle label) -> std::pair<py::object, py::object> {
        py::object arr = dict_get(cp, label);
        py::object key = py::reinterpret_borrow<py::object>(label);
        if (positional && PyLong_Check(label.ptr())) {
            const long long at = PyLong_AsLongLong(label.ptr());
            if (at == -1 && PyErr_Occurred()) PyErr_Clear();
            if (at >= 0 && at < static_cast<long long>(length(positional))) {
                key = positional[py::int_(at)];
                arr = dict_get(cp, key);
            }
        }
        if (arr.is_none() && PyTuple_Check(label.ptr()) && PyTuple_GET_SIZE(label.ptr()) > 0) {
            key = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(label.ptr(), 0));
            arr = dict_get(cp, key);
        }
        if (arr.is_none() || length(arr) != src_rows) return {py::object(), py::object()};
        return {arr, dag ? dict_get(cn, key) : py::object(py::none())};
    };
    auto all_columns = [&]() -> std::pair<py::object, py::object> {
        py::object acc;
        if (PyDict_Check(cp.ptr())) {
            for (auto item : py::reinterpret_borrow<py::dict>(cp)) {
                if (length(item.second) != src_rows) continue;
                acc = acc ? combined_u32(tracker, acc, item.second)
                          : py::reinterpret_borrow<py::object>(item.second);
            }
        }
        if (!acc) acc = full(src_rows, 'u', 0);
        return spread(acc, full(src_rows, 'i', -1));
    };
    if (self_series) {
        auto [arr, nodes] = source_of(attr_or_none(self, "name"));
        auto [p, nd] = arr ? spread(arr, nodes) : all_columns();
        set_plain(self, sprov, p);
        if (dag) set_plain(self, fl.fields.series[1].first, nd);
    } else {
        // The columns' folds in one native call, which spreads them over the
        // cores (each fold is sequential in its rows).
        if (truthy(tracker)) {
            py::list sources;
            for (py::handle c : self.attr("columns")) {
                py::object arr = source_of(c).first;
                if (!arr || (keys && arr.is(keys))) continue;
                bool again = false;
                for (py::handle s : sources) again |= s.is(arr);
                if (!again) sources.append(arr);
            }
            if (py::len(sources) > 1) {
                py::object fn = py::module_::import("corvane._orvex32").attr("combine_groups_columns");
                py::list outs = fn(tracker.attr("_native"), sources, keys ? keys : py::object(py::none()),
                                   ids, py::int_(ngroups), 11);
                for (std::size_t j = 0; j < outs.size(); ++j) {
                    folded.emplace_back(py::reinterpret_borrow<py::object>(sources[j]), outs[j]);
                }
            }
        }
        set_columns([&](py::handle c) {
            auto [arr, nodes] = source_of(c);
            return arr ? spread(arr, nodes) : all_columns();
        });
    }
    set_plain(self, "_tracker", tracker);
    return true;
}

bool finalize_groupby(const Flavour& fl, py::handle self, py::handle other) {
    py::object grouper = calling_grouper(other);
    if (grouper.is_none()) return false;
    // pandas may finalise one groupby result twice from the same source (its
    // constructor, then __finalize__, which first copies the source's own
    // arrays over): the groups are folded once and the folds put back. A call
    // from another source is authoritative and folds again.
    const auto& fields = is_series(fl, self) ? fl.fields.series : fl.fields.frame;
    py::tuple key = py::make_tuple(reinterpret_cast<std::uintptr_t>(grouper.ptr()),
                                   reinterpret_cast<std::uintptr_t>(other.ptr()));
    if (PyObject** dp = _PyObject_GetDictPtr(self.ptr()); dp != nullptr && *dp != nullptr) {
        PyObject* mark = PyDict_GetItemString(*dp, "_rows_grouped");
        if (mark != nullptr && PyTuple_Check(mark) && PyTuple_GET_SIZE(mark) == 2 &&
            PyObject_RichCompareBool(PyTuple_GET_ITEM(mark, 0), key.ptr(), Py_EQ) == 1) {
            py::tuple saved = py::reinterpret_borrow<py::tuple>(PyTuple_GET_ITEM(mark, 1));
            for (std::size_t i = 0; i < fields.size() && i < saved.size(); ++i) {
                set_plain(self, fields[i].first, saved[i]);
            }
            set_plain(self, "_tracker", attr_or_none(other, "_tracker"));
            return true;
        }
    }
    if (!fold_groups_into(fl, self, other, grouper)) return false;
    py::tuple saved(fields.size());
    for (std::size_t i = 0; i < fields.size(); ++i) saved[i] = attr_or_none(self, fields[i].first);
    set_plain(self, "_rows_grouped", py::make_tuple(key, saved));
    return true;
}

/// value_counts: pandas returns a plain Series of counts; each count stands
/// for the whole column it counted.
py::object value_counts(const Flavour& fl, py::handle own_cls, py::object self, py::args args,
                        py::kwargs kwargs) {
    py::object result = super_of(own_cls, self).attr("value_counts")(*args, **kwargs);
    if (is_series(fl, result) && !attr_or_none(result, "_tracker").is_none()) return result;
    py::dict kw;
    kw["copy"] = false;
    py::object out = fl.series_cls(result, **kw);
    conservative_series(out, self, fl.fields);
    set_plain(out, "_tracker", attr_or_none(self, "_tracker"));
    return out;
}

}  // namespace corvane::rowmap
