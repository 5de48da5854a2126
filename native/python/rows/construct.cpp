#include "rowops.hpp"

namespace corvane::rowmap {

/// A construction pandas made without handing over arrays: take the rows of
/// the object whose `_constructor` was just asked for, when the new object
/// has exactly its index (the same rows, in the same order).
void inherit_from_hint(const Flavour& fl, py::handle self) {
    py::object src = take_constructor_source();
    if (src.is_none()) return;
    try {
        if (!self.attr("index").is(src.attr("index"))) {
            // A groupby result pandas builds without __finalize__ (count, size...).
            finalize_groupby(fl, self, src);
            return;
        }
        const py::ssize_t n = length(self);
        if (is_series(fl, self) && is_series(fl, src)) {
            for (const auto& [name, kind] : fl.fields.series) {
                (void)kind;
                py::object arr = attr_or_none(src, name);
                if (arr.is_none() || length(arr) != n) return;
            }
            for (const auto& [name, kind] : fl.fields.series) {
                (void)kind;
                set_plain(self, name, attr_or_none(src, name));
            }
        } else if (is_frame(fl, self) && is_frame(fl, src)) {
            for (const auto& [dict_name, kind] : fl.fields.frame) {
                (void)kind;
                py::object d = attr_or_none(src, dict_name);
                py::dict out;
                for (py::handle c : self.attr("columns")) {
                    py::object arr = dict_get(d, c);
                    if (!arr.is_none() && length(arr) == n) out[c] = arr;
                }
                set_plain(self, dict_name, out);
            }
        } else {
            return;
        }
        set_plain(self, "_tracker", attr_or_none(src, "_tracker"));
        // A groupby transform builds its result on the source's own rows: each
        // row then stands for its group.
        finalize_groupby(fl, self, src);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
}

/// A frame built from a dict of tracked series (pandas' own frames of
/// aggregates, or a user's): each column takes its series' rows, aligned on
/// the frame's labels as pandas aligned the values.
void inherit_from_dict(const Flavour& fl, py::handle self, py::handle data) {
    if (!PyDict_Check(data.ptr())) return;
    require_one_tracker_among(py::reinterpret_borrow<py::dict>(data).attr("values")(),
                              "a frame built from series");
    try {
        const py::ssize_t n = length(self);
        py::object columns = self.attr("columns");
        py::object tracker = py::none();
        std::vector<py::dict> outs(fl.fields.frame.size());
        for (std::size_t f = 0; f < outs.size(); ++f)
            outs[f] = py::reinterpret_borrow<py::dict>(attr_or_none(self, fl.fields.frame[f].first));
        for (auto item : py::reinterpret_borrow<py::dict>(data)) {
            if (!is_series(fl, item.second) || !truthy(columns.attr("__contains__")(item.first))) continue;
            py::handle v = item.second;
            RowMap map = map_by_labels(v.attr("index"), self.attr("index"));
            py::object t = attr_or_none(v, "_tracker");
            if (tracker.is_none()) tracker = t;
            for (std::size_t f = 0; f < outs.size(); ++f) {
                const auto& [name, kind] = fl.fields.series[f];
                outs[f][item.first] = realigned(attr_or_none(v, name), length(v), map, n, kind, t);
            }
        }
        if (!tracker.is_none() && attr_or_none(self, "_tracker").is_none())
            set_plain(self, "_tracker", tracker);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
}

/// A tracked object handed to our constructor as its data (`Series(s,
/// index=...)`, `DataFrame(f)`, `DataFrame(s)`; pandas' groupby transform by
/// a callable builds each group's piece so): the new object's rows are the
/// data's rows it took, by label, and rows the data did not have are new.
void inherit_from_data(const Flavour& fl, py::handle self, py::handle data) {
    if (!(is_series(fl, data) || is_frame(fl, data))) {
        // pandas' groupby transform by a callable that answers one value per
        // group (`transform(np.mean)`, `lambda s: s.max()`) spreads it over
        // the group's rows: each of them stands for its group.
        if (data.is_none() || !is_series(fl, self) || py::hasattr(data, "__len__")) return;
        py::object loc = pandas_caller_locals({"_transform_general"}, 2);
        if (loc.is_none()) return;
        py::object group = dict_get(loc, py::str("group"));
        py::object tracker = attr_or_none(group, "_tracker");
        const py::ssize_t n = length(self);
        if (!is_series(fl, group) || tracker.is_none() || length(group) != n) return;
        try {
            py::array_t<std::int64_t> ids(n);
            std::fill(ids.mutable_data(), ids.mutable_data() + n, 0);
            const bool dag = fl.fields.series.size() > 1;
            py::object fps = attr_or_none(group, fl.fields.series[0].first);
            py::object nodes = dag ? field_or_none(group, fl.fields.series[1].first) : py::object(py::none());
            if (fps.is_none() || length(fps) != n) return;
            auto [gf, gn] = group_fold(tracker, fps, nodes, ids, 1);
            set_plain(self, fl.fields.series[0].first, gf.attr("take")(ids));
            if (dag) set_plain(self, fl.fields.series[1].first, gn.attr("take")(ids));
            set_plain(self, "_tracker", tracker);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
        }
        return;
    }
    py::object tracker = attr_or_none(data, "_tracker");
    if (tracker.is_none()) return;
    if (is_frame(fl, self)) {
        // Columns pandas' own construction already gave rows keep them.
        py::object mine = attr_or_none(self, fl.fields.frame[0].first);
        if (PyDict_Check(mine.ptr()) && PyDict_Size(mine.ptr()) > 0) return;
    }
    try {
        const py::ssize_t n = length(self), m = length(data);
        RowMap map = map_by_labels(data.attr("index"), self.attr("index"));
        if (is_series(fl, self) && is_series(fl, data)) {
            for (const auto& [name, kind] : fl.fields.series) {
                py::object arr = attr_or_none(data, name);
                if (arr.is_none() || length(arr) != m) return;
                set_plain(self, name, realigned(arr, m, map, n, kind, tracker));
            }
        } else if (is_frame(fl, self)) {
            for (std::size_t f = 0; f < fl.fields.frame.size(); ++f) {
                const char* dict_name = fl.fields.frame[f].first;
                const auto& [name, kind] = fl.fields.series[f];
                py::object mine = attr_or_none(self, dict_name);
                py::dict out = PyDict_Check(mine.ptr()) ? py::reinterpret_borrow<py::dict>(mine) : py::dict();
                for (py::handle c : self.attr("columns")) {
                    py::object arr;
                    if (is_frame(fl, data)) {
                        arr = dict_get(attr_or_none(data, dict_name), c);
                    } else if (length(self.attr("columns")) == 1) {
                        arr = attr_or_none(data, name);  // the one column a series makes
                    }
                    if (arr && !arr.is_none() && length(arr) == m)
                        out[c] = realigned(arr, m, map, n, kind, tracker);
                }
                set_plain(self, dict_name, out);
            }
        } else {
            return;
        }
        set_plain(self, "_tracker", tracker);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
}

/// The data argument of a pandas constructor call.
py::object constructor_data(const py::args& args, const py::dict& kw) {
    if (args.size() > 0) return args[0];
    if (kw.contains("data")) return kw["data"];
    return py::none();
}

}  // namespace corvane::rowmap
