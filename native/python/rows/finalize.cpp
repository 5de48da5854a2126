#include "rowops.hpp"

namespace corvane::rowmap {

/// `~` reached from pandas' `notna`: pandas' step, computed as pandas' own
/// (`s.notna()` logs nothing either). Series.update stays pandas' own (its
/// chained-call check reads the receiver's reference count, which a wrapper
/// raises); it masks its other operand, already reindexed like the receiver,
/// with `notna(other)` right before it puts that operand's values in: there
/// the receiver's rows where the mask holds take the operand's rows (its
/// fingerprints and, in DAG mode, its node ids), as its values are taken.
py::object notna_step(const Flavour& fl, py::object self, py::handle pandas_invert) {
    py::object mask = pandas_invert(self);
    py::object loc = pandas_caller_locals({"update"}, 2);
    if (loc.is_none()) return mask;
    py::object recv = dict_get(loc, py::str("self")), other = dict_get(loc, py::str("other"));
    if (!is_series(fl, recv) || !is_series(fl, other) || recv.is(other)) return mask;
    py::object tracker = carried_tracker(recv);
    require_one_tracker(tracker, other, "Series.update");
    const py::ssize_t n = length(recv);
    if (length(other) != n || length(mask) != n || attr_or_none(other, "_tracker").is_none()) return mask;
    py::object where = np().attr("asarray")(mask, py::arg("dtype") = "bool");
    std::vector<std::pair<const char*, py::object>> updated;
    for (const auto& [name, kind] : fl.fields.series) {
        (void)kind;
        py::object mine = field_or_none(recv, name), theirs = field_or_none(other, name);
        if (mine.is_none() || theirs.is_none() || length(mine) != n || length(theirs) != n) return mask;
        py::object dtype = np().attr("asarray")(mine).attr("dtype");
        updated.emplace_back(name, np().attr("where")(where, theirs, mine).attr("astype")(dtype));
    }
    for (const auto& [name, arr] : updated) set_plain(recv, name, arr);
    return mask;
}

// ---- DataFrame.combine ----------------------------------------------------------------------

/// pandas' DataFrame.combine and combine_first (built on it, then
/// finalised again from the receiver) hand their result only the receiver; every cell is computed from both frames' cells
/// of its row and column, so the other operand (pandas' aligned copy, found
/// in the calling frame) is combined in. Node ids stay the receiver's; a
/// column only the other frame has takes its rows and nodes.
void take_in_combined_operand(const Flavour& fl, py::handle self) {
    py::object loc = pandas_caller_locals({"combine", "combine_first"}, 1);
    if (loc.is_none()) return;
    py::object second = dict_get(loc, py::str("other"));
    if (!is_frame(fl, second)) return;
    py::object tracker = attr_or_none(second, "_tracker");
    require_one_tracker(carried_tracker(self), second, "DataFrame.combine");
    const py::ssize_t n = length(self), rows = length(second);
    const RowMap map = map_by_labels(second.attr("index"), self.attr("index"));
    for (std::size_t f = 0; f < fl.fields.frame.size(); ++f) {
        const auto& [dict_name, kind] = fl.fields.frame[f];
        py::object theirs = field_or_none(second, dict_name), mine = field_or_none(self, dict_name);
        if (!PyDict_Check(theirs.ptr()) || !PyDict_Check(mine.ptr())) continue;
        for (py::handle c : self.attr("columns")) {
            py::object arr = dict_get(theirs, c);
            if (arr.is_none() || length(arr) != rows) continue;
            py::object current = dict_get(mine, c);
            if (f > 0 && !current.is_none()) continue;
            py::object incoming = realigned(resolved(arr), rows, map, n, kind, tracker);
            mine[c] = current.is_none() ? incoming : combined_u32(tracker, current, incoming);
        }
    }
    if (attr_or_none(self, "_tracker").is_none() && !tracker.is_none()) set_plain(self, "_tracker", tracker);
}

// ---- transpose ---------------------------------------------------------------------------

/// pandas' transpose of the frame `src` into `dst`: cell (i, j) of the result
/// is cell (j, i) of the source, so result column j is source row j read
/// across the source's columns. A source column without provenance gives
/// zeros (node -1) in its cells, as it had. Duplicate row labels cannot be
/// told apart in the per-column dicts: those columns stand for every cell of
/// the source rows that share the label (pairs united, taint OR).
void finalize_transpose(const Flavour& fl, py::handle dst, py::handle src) {
    py::object src_cols = src.attr("columns"), labels = dst.attr("columns");
    const py::ssize_t k = length(src_cols), m = length(src);
    if (length(dst) != k || length(labels) != m) throw py::value_error("transpose: unexpected shape");
    py::object tracker = attr_or_none(src, "_tracker");
    const bool unique = truthy(labels.attr("is_unique"));
    for (const auto& [dict_name, kind] : fl.fields.frame) {
        py::object d = field_or_none(src, dict_name);
        py::list rows;  // one array of m per source column
        for (py::handle c : src_cols) {
            py::object arr = dict_get(d, c);
            rows.append(arr.is_none() || length(arr) != m ? py::object(full(m, kind, kind == 'u' ? 0 : -1))
                                                          : py::object(contiguous(resolved(arr), kind)));
        }
        py::object grid =
            k == 0 ? py::object(np().attr("zeros")(py::make_tuple(0, m), py::arg("dtype") = dtype_name(kind)))
                   : np().attr("stack")(rows);
        py::dict out;
        py::ssize_t j = 0;
        for (py::handle label : labels) {
            py::object column = np().attr("ascontiguousarray")(
                grid[py::make_tuple(py::slice(py::none(), py::none(), py::none()), j)]);
            if (!unique && out.contains(label)) {
                column =
                    kind == 'u' ? combined_u32(tracker, out[label], column) : py::object(full(k, kind, -1));
            }
            out[label] = column;
            ++j;
        }
        set_plain(dst, dict_name, out);
    }
    set_plain(dst, "_tracker", tracker);
}

// ---- __finalize__ ------------------------------------------------------------------------

/// Marks `dst` as having taken its rows from a source, so that a second source
/// handed to the same result (pandas' binary operations) is combined in.
/// The mark holds the first source's id: pandas may hand the same source
/// twice (a copy, then the method), which is not a second operand.
void mark_sourced(py::handle dst, py::handle src) {
    set_plain(dst, "_rows_sourced", py::int_(reinterpret_cast<std::uintptr_t>(src.ptr())));
}

bool is_sourced_by_other(py::handle dst, py::handle src) {
    PyObject** dictptr = _PyObject_GetDictPtr(dst.ptr());
    if (dictptr == nullptr || *dictptr == nullptr) return false;
    PyObject* mark = PyDict_GetItemString(*dictptr, "_rows_sourced");
    if (mark == nullptr) return false;
    return PyLong_AsUnsignedLongLongMask(mark) != reinterpret_cast<std::uintptr_t>(src.ptr());
}

void finalize_rows(const Flavour& fl, py::handle self, py::handle other, py::handle method) {
    const bool self_series = is_series(fl, self);
    if (!self_series && !is_frame(fl, self)) return;
    if (method_is(method, {"concat"})) {
        py::object objs = attr_or_none(other, "objs");
        if (!objs.is_none()) finalize_concat(fl, self, objs);
        return;
    }
    if (!isinstance_of(other, pd().attr("core").attr("generic").attr("NDFrame"))) {
        py::object left = attr_or_none(other, "left"), right = attr_or_none(other, "right");
        if (!self_series && !left.is_none() && !right.is_none()) {
            finalize_merge_conservative(fl, self, left, right);
            identity::call("_merged_by_operation", self, other);
        }
        return;
    }
    const bool other_series = is_series(fl, other), other_frame = is_frame(fl, other);
    if (!other_series && !other_frame) return;
    if (method_is(method, {"groupby"})) {
        // One group's rows, cut out of the sorted data as a slice (pandas'
        // group iteration, under apply, transform and filter by a callable):
        // those rows themselves, not their group.
        py::object chop = pandas_caller_locals({"_chop"}, 1);
        py::object cut = chop.is_none() ? py::object() : dict_get(chop, py::str("slice_obj"));
        if (cut && PySlice_Check(cut.ptr()) && dict_get(chop, py::str("sdata")).is(other)) {
            const RowMap rows = map_by_positions(length(other), cut);
            if (self_series) {
                realign_series(self, other, rows, fl.fields);
            } else {
                realign_frame(self, other, rows, fl.fields);
            }
            set_plain(self, "_tracker", attr_or_none(other, "_tracker"));
            return;
        }
        if (finalize_groupby(fl, self, other)) return;
    }
    const py::ssize_t n = length(self);
    py::object tracker = attr_or_none(other, "_tracker");

    if (self_series && other_series) {
        if (summarises_rows(method)) {
            conservative_series(self, other, fl.fields);
            return;
        }
        RowMap map = (relabels_rows(method) && length(other) == n)
                         ? identity_map()
                         : map_by_labels(other.attr("index"), self.attr("index"));
        if (is_sourced_by_other(self, other)) {
            // A second operand: the fingerprints take it in; node ids stay.
            const auto& [name, kind] = fl.fields.series[0];
            py::object incoming = realigned(attr_or_none(other, name), length(other), map, n, kind, tracker);
            py::object current = attr_or_none(self, name);
            if (!current.is_none()) set_plain(self, name, combined_u32(tracker, current, incoming));
            return;
        }
        realign_series(self, other, map, fl.fields);
        mark_sourced(self, other);
        return;
    }
    if (self_series && other_frame) {
        // A column taken out, a row-wise reduction, or a per-column summary.
        const auto& [dict_name, kind0] = fl.fields.frame[0];
        (void)kind0;
        py::object name = attr_or_none(self, "name");
        py::object col = dict_get(attr_or_none(other, dict_name), name);
        const bool same_rows =
            self.attr("index").is(other.attr("index")) ||
            (length(other) == n && truthy(other.attr("index").attr("equals")(self.attr("index"))));
        if (same_rows) {
            identity::share(self, other);
        } else {
            identity::lose(self, other, "a summary of its rows");
        }
        if (!col.is_none() && same_rows && length(col) == n) {
            for (std::size_t f = 0; f < fl.fields.series.size(); ++f) {
                set_plain(self, fl.fields.series[f].first,
                          dict_get(attr_or_none(other, fl.fields.frame[f].first), name));
            }
        } else if (same_rows) {
            set_plain(self, fl.fields.series[0].first, rowwise_fold(other, dict_name, n));
            for (std::size_t f = 1; f < fl.fields.series.size(); ++f) {
                set_plain(self, fl.fields.series[f].first, full(n, fl.fields.series[f].second, -1));
            }
        } else {
            py::array fps = full(n, 'u', 0);
            auto* d = static_cast<std::uint32_t*>(fps.mutable_data());
            py::ssize_t i = 0;
            for (py::handle label : self.attr("index")) {
                if (i >= n) break;
                d[i++] = column_fold(other, dict_name, label);
            }
            set_plain(self, fl.fields.series[0].first, fps);
            for (std::size_t f = 1; f < fl.fields.series.size(); ++f) {
                set_plain(self, fl.fields.series[f].first, full(n, fl.fields.series[f].second, -1));
            }
        }
        set_plain(self, "_tracker", tracker);
        return;
    }
    if (!self_series && other_frame) {
        if (method_is(method, {"transpose"})) {
            finalize_transpose(fl, self, other);
            identity::lose(self, other, "transpose");
            return;
        }
        if (method_is(method, {"apply"}) && length(self) == length(other) &&
            truthy(self.attr("index").attr("equals")(other.attr("index")))) {
            // A row-wise apply answering a row (expanded, broadcast or a
            // series per row): the function saw the whole row, and the cells
            // it read come to it as plain scalars, so each result cell stands
            // for every cell of its source row.
            py::object loc = pandas_caller_locals({"apply"}, 1);
            py::object axis = loc.is_none() ? py::object(py::none()) : dict_get(loc, py::str("axis"));
            if (!axis.is_none() && !row_axis(axis)) {
                const py::ssize_t n = length(self);
                py::object row = rowwise_fold(other, fl.fields.frame[0].first, n);
                for (std::size_t f = 0; f < fl.fields.frame.size(); ++f) {
                    const auto& [dict_name, kind] = fl.fields.frame[f];
                    py::dict out;
                    for (py::handle c : self.attr("columns"))
                        out[c] = f == 0 ? row : py::object(full(n, kind, -1));
                    set_plain(self, dict_name, out);
                }
                set_plain(self, "_tracker", attr_or_none(other, "_tracker"));
                identity::share(self, other);
                return;
            }
        }
        if (summarises_rows(method)) {
            for (const auto& [dict_name, kind] : fl.fields.frame) {
                py::dict out;
                for (py::handle c : self.attr("columns")) {
                    out[c] = full(
                        n, kind, kind == 'u' ? static_cast<long long>(column_fold(other, dict_name, c)) : -1);
                }
                set_plain(self, dict_name, out);
            }
            identity::lose(self, other, "a summary of its rows");
            return;
        }
        RowMap map = (relabels_rows(method) && length(other) == n)
                         ? identity_map()
                         : map_by_labels(other.attr("index"), self.attr("index"));
        realign_frame(self, other, map, fl.fields);
        if (method_is(method, {"combine", "combine_first"})) take_in_combined_operand(fl, self);
        if (relabels_rows(method)) {
            // rename / set_axis / add_prefix of the columns: the dicts follow by position
            py::object before = other.attr("columns"), after = self.attr("columns");
            if (!before.is(after) && length(before) == length(after) &&
                !truthy(before.attr("equals")(after))) {
                relabel_columns(fl, self, before, after);
            }
        }
        return;
    }
    // A frame made from a series (to_frame, unstack, a groupby of a series).
    const bool same_rows = self.attr("index").is(other.attr("index")) || relabels_rows(method);
    if (same_rows && length(other) == n) {
        identity::share(self, other);
    } else {
        identity::lose(self, other, "a reshaping of its rows");
    }
    for (std::size_t f = 0; f < fl.fields.frame.size(); ++f) {
        const auto& [dict_name, kind] = fl.fields.frame[f];
        py::object arr = attr_or_none(other, fl.fields.series[f].first);
        py::dict out;
        for (py::handle c : self.attr("columns")) {
            if (same_rows && !arr.is_none() && length(arr) == n) {
                out[c] = arr;
            } else {
                out[c] = full(n, kind, kind == 'u' ? static_cast<long long>(fold(tracker, arr)) : -1);
            }
        }
        set_plain(self, dict_name, out);
    }
}

/// `__finalize__` of both tracked classes: pandas' own metadata copy, then
/// the rows. Never raises for the rows: a user's operation must not fail
/// because its provenance could not be followed (the fold stands in).
py::object finalize(const Flavour& fl, py::handle own_cls, py::object self, py::object other,
                    py::object method, py::kwargs kwargs) {
    if (method.is_none() && is_series(fl, self) && is_sourced_by_other(self, other)) {
        // pandas hands a binary result its second operand (flex methods such
        // as add(..., fill_value=) come this way); pandas' copy below would
        // overwrite the tracker the first one gave.
        require_one_tracker(carried_tracker(self), other, "a binary operation");
    } else if (method_is(method, {"concat"})) {
        py::object objs = attr_or_none(other, "objs");
        if (!objs.is_none()) require_one_tracker_among(py::list(objs), "concat");
    } else if (method_is(method, {"merge"}) &&
               !isinstance_of(other, pd().attr("core").attr("generic").attr("NDFrame"))) {
        py::object left = attr_or_none(other, "left"), right = attr_or_none(other, "right");
        if (!left.is_none() && !right.is_none()) require_one_tracker(carried_tracker(left), right, "merge");
    }
    py::object out;
    {
        // pandas copies the metadata attributes as they are: node-id runs stay runs.
        RawFields raw;
        out = super_of(own_cls, self).attr("__finalize__")(other, py::arg("method") = method, **kwargs);
    }
    if (quiet_depth() > 0) {
        // Our own operation sets the rows (and, where they move, their
        // identity); a copy pandas makes on the way (an all-true mask) keeps
        // the source's rows.
        if (identity::stored(other) != nullptr && length(self) == length(other)) identity::share(self, other);
        // A frame still gets its own dicts.
        if (is_frame(fl, self)) {
            for (const auto& [dict_name, kind] : fl.fields.frame) {
                (void)kind;
                py::object d = field_or_none(self, dict_name);
                if (PyDict_CheckExact(d.ptr()))
                    set_plain(self, dict_name, py::reinterpret_steal<py::object>(PyDict_Copy(d.ptr())));
            }
        }
        return out;
    }
    try {
        finalize_rows(fl, self, other, method);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        // Keep the result usable and never less tainted: every row stands
        // for the whole source.
        try {
            if (is_series(fl, self) && (is_series(fl, other))) conservative_series(self, other, fl.fields);
        } catch (py::error_already_set&) {}
    }
    return out;
}

}  // namespace corvane::rowmap
