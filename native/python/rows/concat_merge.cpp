#include "rowops.hpp"

namespace corvane::rowmap {

// ---- concat -----------------------------------------------------------------------------

/// The per-row arrays of one concatenated part for `rows` rows of column
/// `label` (None for a Series part): its own when it is tracked, the fold of
/// them when its rows no longer match, zeros (node -1) for untracked parts.
py::object part_array(const Flavour& fl, py::handle part, py::handle label, const char* series_name,
                      const char* dict_name, char kind, py::ssize_t rows, bool* tracked) {
    py::object arr;
    {
        // Node ids read as stored: a part's run is stacked from its
        // description (see stack_ids), not made into an array of its own.
        std::optional<RawFields> raw;
        if (kind == 'i') raw.emplace();
        if (is_series(fl, part)) {
            arr = attr_or_none(part, series_name);
        } else if (is_frame(fl, part)) {
            arr = dict_get(attr_or_none(part, dict_name), label);
        }
    }
    if (arr.is_none()) return full(rows, kind, kind == 'u' ? 0 : -1);
    if (as_node_run(arr) != nullptr) {
        *tracked = true;
        if (length(arr) == rows) return arr;
        return full(rows, kind, -1);
    }
    arr = resolved(arr);
    if (!arr) return full(rows, kind, kind == 'u' ? 0 : -1);
    *tracked = true;
    std::int64_t one = 0;
    // One node on every row stays one value: stack_ids keeps it so.
    if (kind == 'i' && length(arr) == rows && repeated_id(arr, &one)) return arr;
    if (length(arr) == rows) return contiguous(arr, kind);
    return full(rows, kind,
                kind == 'u' ? static_cast<long long>(fold(attr_or_none(part, "_tracker"), arr)) : -1);
}

/// pandas' concat of `objs` into `dst`: rows stacked (axis 0) or parts set
/// side by side (axis 1, each part's rows aligned on the result's index).
void finalize_concat(const Flavour& fl, py::handle dst, py::handle objs_any) {
    py::list objs = py::list(py::reinterpret_borrow<py::object>(objs_any));
    const py::ssize_t n = length(dst);
    py::object tracker = py::none();
    py::ssize_t total_rows = 0, total_cols = 0;
    for (py::handle o : objs) {
        if (tracker.is_none()) {
            py::object t = attr_or_none(o, "_tracker");
            if (!t.is_none() && (is_series(fl, o) || is_frame(fl, o))) tracker = t;
        }
        total_rows += length(o);
        total_cols += isinstance_of(o, pd().attr("DataFrame")) ? length(o.attr("columns")) : 1;
    }
    set_plain(dst, "_tracker", tracker);
    identity::call("_stacked", dst, objs);
    const bool dst_is_frame = isinstance_of(dst, pd().attr("DataFrame"));
    if (!dst_is_frame) {
        if (total_rows != n) {
            conservative_series(dst, objs[0], fl.fields);
            return;
        }
        for (const auto& [name, kind] : fl.fields.series) {
            std::vector<py::object> parts;
            bool any = false;
            const char* dict_name = fl.fields.frame.empty() ? "_col_prov" : fl.fields.frame[0].first;
            for (py::handle o : objs)
                parts.push_back(part_array(fl, o, py::none(), name, dict_name, kind, length(o), &any));
            set_plain(dst, name, kind == 'i' ? stack_ids(parts) : concat_arrays(parts, kind));
        }
        return;
    }
    py::object columns = dst.attr("columns");
    const py::ssize_t ncols = length(columns);
    // One part: its columns are the result's, in order, whichever the axis.
    const bool side_by_side = total_cols == ncols && (py::len(objs) == 1 || total_rows != n);
    for (std::size_t f = 0; f < fl.fields.frame.size(); ++f) {
        const auto& [dict_name, kind] = fl.fields.frame[f];
        const char* series_name = fl.fields.series[f].first;
        py::dict out;
        if (side_by_side) {
            py::ssize_t j = 0;
            for (py::handle o : objs) {
                RowMap map = map_by_labels(o.attr("index"), dst.attr("index"));
                const py::ssize_t src_rows = length(o);
                py::object t = attr_or_none(o, "_tracker");
                if (isinstance_of(o, pd().attr("DataFrame"))) {
                    for (py::handle c : o.attr("columns")) {
                        py::object arr = is_frame(fl, o) ? dict_get(attr_or_none(o, dict_name), c)
                                                         : py::object(py::none());
                        if (!arr.is_none())
                            out[columns[py::int_(j)]] = realigned(arr, src_rows, map, n, kind, t);
                        ++j;
                    }
                } else {
                    py::object arr = is_series(fl, o) ? attr_or_none(o, series_name) : py::object(py::none());
                    if (!arr.is_none()) out[columns[py::int_(j)]] = realigned(arr, src_rows, map, n, kind, t);
                    ++j;
                }
            }
        } else if (total_rows == n) {
            for (py::handle c : columns) {
                std::vector<py::object> parts;
                bool any = false;
                for (py::handle o : objs) {
                    py::object label = py::reinterpret_borrow<py::object>(c);
                    if (isinstance_of(o, pd().attr("Series"))) {
                        // A Series part stands in the column named like it (or the only one).
                        parts.push_back(
                            part_array(fl, o, label, series_name, dict_name, kind, length(o), &any));
                    } else {
                        parts.push_back(
                            part_array(fl, o, label, series_name, dict_name, kind, length(o), &any));
                    }
                }
                if (any) out[c] = kind == 'i' ? stack_ids(parts) : concat_arrays(parts, kind);
            }
        } else {
            // A shape we cannot follow: every column stands for all parts.
            py::list all;
            for (py::handle o : objs) {
                if (is_frame(fl, o)) {
                    py::object d = attr_or_none(o, "_col_prov");
                    if (PyDict_Check(d.ptr())) {
                        for (auto item : py::reinterpret_borrow<py::dict>(d))
                            all.append(contiguous(item.second, 'u'));
                    }
                } else if (is_series(fl, o)) {
                    all.append(contiguous(attr_or_none(o, "_prov"), 'u'));
                }
            }
            const std::uint32_t acc = all.empty() ? 0u : fold(tracker, np().attr("concatenate")(all));
            for (py::handle c : columns)
                out[c] = full(n, kind, kind == 'u' ? static_cast<long long>(acc) : -1);
        }
        set_plain(dst, dict_name, out);
    }
}

// ---- merge (module-level pd.merge / join) ------------------------------------------------

/// pandas' merge of `left` and `right` into `dst`, seen only through
/// __finalize__: which source row each result row came from is not handed
/// over, so every column stands for its source column.
void finalize_merge_conservative(const Flavour& fl, py::handle dst, py::handle left, py::handle right) {
    const py::ssize_t n = length(dst);
    py::object tracker = attr_or_none(left, "_tracker");
    if (tracker.is_none()) tracker = attr_or_none(right, "_tracker");
    set_plain(dst, "_tracker", tracker);
    for (const auto& [dict_name, kind] : fl.fields.frame) {
        py::dict out;
        for (py::handle c : dst.attr("columns")) {
            py::object label = py::reinterpret_borrow<py::object>(c);
            py::object src = py::none();
            for (py::handle side : {left, right}) {
                if (!is_frame(fl, side)) continue;
                py::object arr = dict_get(attr_or_none(side, dict_name), label);
                if (arr.is_none() && PyUnicode_Check(label.ptr())) {
                    // suffixed overlapping columns: "a_x" came from "a"
                    std::string s = py::str(label);
                    if (s.size() > 2)
                        arr = dict_get(attr_or_none(side, dict_name), py::str(s.substr(0, s.size() - 2)));
                }
                if (!arr.is_none()) {
                    src = arr;
                    if (kind == 'u') out[c] = full(n, kind, fold(attr_or_none(side, "_tracker"), arr));
                    else out[c] = full(n, kind, -1);
                    break;
                }
            }
        }
        set_plain(dst, dict_name, out);
    }
}

// ---- columns relabelled ---------------------------------------------------------------------

/// The `columns` setter: the per-column dicts follow the columns by position
/// when pandas relabels them (rename, set_axis, add_prefix, `df.columns = ...`).
void relabel_columns(const Flavour& fl, py::handle self, py::handle old_cols, py::handle new_cols) {
    if (length(old_cols) != length(new_cols)) return;
    for (const auto& [dict_name, kind] : fl.fields.frame) {
        (void)kind;
        py::object d = attr_or_none(self, dict_name);
        if (!PyDict_Check(d.ptr())) continue;
        py::dict out;
        const py::ssize_t n = length(new_cols);
        for (py::ssize_t j = 0; j < n; ++j) {
            py::object old_label = old_cols[py::int_(j)];
            py::object arr = dict_get(d, old_label);
            if (!arr.is_none()) out[new_cols[py::int_(j)]] = arr;
        }
        set_plain(self, dict_name, out);
    }
}

/// The source rows of a merge's result: each side's rows through its map.
void merge_identity(py::handle dst, py::handle left, py::handle right, const MergeRows& rows,
                    py::handle how) {
    auto as_arg = [](const RowMap& m) -> py::object {
        if (m.kind == RowMap::Indexer) return m.indexer;
        if (m.kind == RowMap::Identity) return py::none();
        return py::str("unknown");
    };
    identity::call("_merged", dst, left, right, as_arg(rows.left), as_arg(rows.right), how);
}

/// A merge argument given by position (after `right`) or by keyword.
py::object merge_arg(py::args args, py::kwargs kwargs, std::size_t pos, const char* name) {
    if (kwargs.contains(name)) return kwargs[name];
    if (args.size() > pos) return args[pos];
    return py::none();
}

/// The column labels of `spec` (a label or a list of labels) that are columns
/// of `frame`; `known` turns false for an index level or an array key.
py::list key_columns(py::handle spec, py::handle frame, bool& known) {
    py::list out;
    py::list items;
    if (PyList_Check(spec.ptr()) || PyTuple_Check(spec.ptr())) {
        items = py::list(py::reinterpret_borrow<py::object>(spec));
    } else {
        items.append(spec);
    }
    py::object cols = frame.attr("columns");
    for (py::handle k : items) {
        bool column = false;
        if (PyObject_Hash(k.ptr()) != -1) {
            column = truthy(cols.attr("__contains__")(k));
        } else {
            PyErr_Clear();
        }
        if (column) {
            out.append(k);
        } else {
            known = false;
        }
    }
    return out;
}

/// Which columns each side joined on, read from pandas' merge arguments
/// (`on`, `left_on`/`right_on`, `left_index`/`right_index`, `how`).
void resolve_keys(MergeRows& out, py::handle left, py::handle right, py::args args, py::kwargs kwargs) {
    py::object how = merge_arg(args, kwargs, 0, "how");
    if (method_is(how, {"cross"})) {
        out.looked_into = MergeRows::Neither;
        return;
    }
    if (method_is(how, {"right"})) out.looked_into = MergeRows::Right;
    py::object on = merge_arg(args, kwargs, 1, "on");
    py::object left_on = merge_arg(args, kwargs, 2, "left_on"),
               right_on = merge_arg(args, kwargs, 3, "right_on");
    const bool left_index = truthy(merge_arg(args, kwargs, 4, "left_index"));
    const bool right_index = truthy(merge_arg(args, kwargs, 5, "right_index"));
    if (left_index && right_index && on.is_none() && left_on.is_none() && right_on.is_none() &&
        isinstance_of(right, py::type::of(left))) {
        // Two tracked frames on one unique index (`X.join(derived_from_X)`):
        // row i meets row i, as in a concat of columns; no value was chosen.
        py::object li = left.attr("index"), ri = right.attr("index");
        if (truthy(li.attr("is_unique")) && (li.is(ri) || truthy(li.attr("equals")(ri)))) {
            out.looked_into = MergeRows::Neither;
            return;
        }
    }
    if (!on.is_none()) {
        out.left_keys = key_columns(on, left, out.left_keys_known);
        out.right_keys = key_columns(on, right, out.right_keys_known);
    } else if (!left_on.is_none() || !right_on.is_none() || left_index || right_index) {
        if (left_index || left_on.is_none()) out.left_keys_known = false;
        else out.left_keys = key_columns(left_on, left, out.left_keys_known);
        if (right_index || right_on.is_none()) out.right_keys_known = false;
        else out.right_keys = key_columns(right_on, right, out.right_keys_known);
    } else {
        // pandas joins on the labels both sides share.
        out.left_keys = out.keys;
        out.right_keys = out.keys;
    }
    if (out.left_keys.empty()) out.left_keys_known = false;
    if (out.right_keys.empty()) out.right_keys_known = false;
}

/// One fingerprint per result row for the join key of one side: its key
/// columns (or, without shared keys, all its columns) combined row by row,
/// read through `map`; 0 where the side has no row.
py::object key_rows(py::handle frame, py::handle keys, const RowMap& map, py::ssize_t n) {
    py::object tracker = attr_or_none(frame, "_tracker");
    py::object d = attr_or_none(frame, "_col_prov");
    py::object acc;
    auto take = [&](py::handle arr) {
        py::object g = gather(arr, map, n, 'u', 0);
        acc = acc ? combined_u32(tracker, acc, g) : g;
    };
    if (PyDict_Check(d.ptr())) {
        if (length(keys) > 0) {
            for (py::handle k : keys) {
                py::object arr = dict_get(d, k);
                if (!arr.is_none() && length(arr) == length(frame)) take(arr);
            }
        } else {
            for (auto item : py::reinterpret_borrow<py::dict>(d)) {
                if (length(item.second) == length(frame)) take(item.second);
            }
        }
    }
    if (!acc) return full(n, 'u', 0);
    return acc;
}

/// The key columns one side's key is read from: its join columns when they
/// are all known, else (an index level or an array key) all its columns.
py::list side_key_labels(const MergeRows& rows, bool left) {
    const bool known = left ? rows.left_keys_known : rows.right_keys_known;
    return known ? (left ? rows.left_keys : rows.right_keys) : py::list();
}

/// Whether `frame` has a fingerprint for any of `keys` (any column at all
/// when `keys` is empty): a side without one chose nothing traceable.
bool has_key_provenance(py::handle frame, py::handle keys) {
    py::object d = attr_or_none(frame, "_col_prov");
    if (!PyDict_Check(d.ptr())) return false;
    if (length(keys) == 0) return PyDict_Size(d.ptr()) > 0;
    for (py::handle k : keys) {
        if (!dict_get(d, k).is_none()) return true;
    }
    return false;
}

std::string hidden_name(py::handle frame, const char* base) {
    std::string name = base;
    py::object cols = frame.attr("columns");
    while (truthy(cols.attr("__contains__")(py::str(name)))) name += "_";
    return name;
}

py::object with_positions(py::handle obj, const std::string& name) {
    py::object frame = isinstance_of(obj, pd().attr("Series"))
                           ? obj.attr("to_frame")()
                           : pd().attr("DataFrame")(obj, py::arg("copy") = false);
    frame = frame.attr("copy")(py::arg("deep") = false);
    frame.attr("__setitem__")(py::str(name), np().attr("arange")(length(obj), py::arg("dtype") = "int64"));
    return frame;
}

RowMap positions_of(py::object merged, const std::string& name) {
    py::object col = merged.attr("pop")(py::str(name));
    // Rows every side took part in keep the int64 column: no missing position
    // to fill, and the values can be used as they are.
    py::object values = col.attr("to_numpy")();
    if (py::isinstance<py::array>(values)) {
        auto arr = py::reinterpret_borrow<py::array>(values);
        if (arr.dtype().kind() == 'i' && arr.itemsize() == 8) {
            RowMap map = indexer_map(values);
            // A side whose rows come out in their own order (the left side of
            // a many-to-one merge) is copied, not gathered.
            const bool in_order =
                rows::is_identity(map.indexer.data(), static_cast<std::size_t>(map.indexer.shape(0)));
            return in_order ? identity_map() : map;
        }
    }
    return indexer_map(col.attr("fillna")(-1).attr("to_numpy")(py::arg("dtype") = "int64"));
}

MergeRows merge_rows(py::handle own_cls, py::object self, py::object right, py::args args,
                     py::kwargs kwargs) {
    MergeRows out;
    require_one_tracker(carried_tracker(self), right, "merge");
    const bool right_ok = isinstance_of(right, pd().attr("DataFrame")) ||
                          (isinstance_of(right, pd().attr("Series")) && !right.attr("name").is_none());
    if (!right_ok) {
        out.result = super_of(own_cls, self).attr("merge")(right, *args, **kwargs);
        out.left = unknown_map();
        out.right = unknown_map();
        return out;
    }
    const std::string lname = hidden_name(self, "__row_of_left__");
    py::object right_frame = isinstance_of(right, pd().attr("Series")) ? right.attr("to_frame")() : right;
    const std::string rname = hidden_name(right_frame, "__row_of_right__");
    py::object merged =
        pd().attr("merge")(with_positions(self, lname), with_positions(right, rname), *args, **kwargs);
    out.left = positions_of(merged, lname);
    out.right = positions_of(merged, rname);
    // The hidden text columns turned the column index into objects; once they
    // are gone, the labels get the index pandas' own merge builds (int64 labels
    // stay int64). Asked of an empty merge, only when the dtypes disagree.
    py::object mcols = merged.attr("columns");
    const py::object object_dtype = np().attr("dtype")("O");
    if (truthy(mcols.attr("dtype").attr("__eq__")(object_dtype)) &&
        !(truthy(self.attr("columns").attr("dtype").attr("__eq__")(object_dtype)) &&
          truthy(right_frame.attr("columns").attr("dtype").attr("__eq__")(object_dtype)))) {
        py::object empty = py::slice(0, 0, 1);
        auto plain = [](py::handle f) { return pd().attr("DataFrame")(f, py::arg("copy") = false); };
        py::object shape = pd().attr("merge")(plain(self).attr("iloc")[empty],
                                              plain(right_frame).attr("iloc")[empty], *args, **kwargs);
        py::object cols = shape.attr("columns");
        if (length(cols) == length(mcols) && truthy(cols.attr("equals")(mcols)))
            merged.attr("columns") = cols;
    }
    out.result = merged;

    py::object lcols = self.attr("columns"), rcols = right_frame.attr("columns");
    py::object suffixes =
        kwargs.contains("suffixes") ? py::object(kwargs["suffixes"]) : py::object(py::make_tuple("_x", "_y"));
    for (py::handle c : merged.attr("columns")) {
        MergeColumn mc{py::reinterpret_borrow<py::object>(c), py::none(), py::none()};
        const bool in_l = truthy(lcols.attr("__contains__")(c)), in_r = truthy(rcols.attr("__contains__")(c));
        if (in_l) mc.left = mc.label;
        if (in_r) mc.right = mc.label;
        if (!in_l && !in_r && PyUnicode_Check(c.ptr())) {
            const std::string label = py::str(c);
            py::list sx = py::list(suffixes);
            for (int side = 0; side < 2 && side < static_cast<int>(sx.size()); ++side) {
                if (sx[side].is_none()) continue;
                const std::string sfx = py::str(sx[side]);
                if (!sfx.empty() && label.size() > sfx.size() &&
                    label.compare(label.size() - sfx.size(), sfx.size(), sfx) == 0) {
                    py::str base(label.substr(0, label.size() - sfx.size()));
                    if (side == 0 && truthy(lcols.attr("__contains__")(base))) mc.left = base;
                    if (side == 1 && truthy(rcols.attr("__contains__")(base))) mc.right = base;
                }
            }
        }
        if (in_l && in_r) out.keys.append(mc.label);
        out.columns.push_back(mc);
    }
    resolve_keys(out, self, right_frame, args, kwargs);
    return out;
}

}  // namespace corvane::rowmap
