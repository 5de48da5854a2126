// pandas' row machinery on the tracked classes: `__finalize__` (where pandas
// hands a derived object its source), the positional primitives pandas
// selects rows with (take, _slice, _get_rows_with_mask), the sorts, concat,
// merge and the relabelling of columns. Shared by both tracked flavours.
#pragma once

#include "fingerprint_batch.hpp"
#include "rowmap.hpp"

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <string>

namespace corvane::rowmap {

/// One tracked flavour: its classes and per-row arrays.
struct Flavour {
    Fields fields;
    py::object series_cls;  // our own classes, for super()
    py::object frame_cls;
};

inline py::object super_of(py::handle cls, py::handle self) {
    return py::module_::import("builtins").attr("super")(cls, self);
}

inline bool is_series(const Flavour& fl, py::handle o) { return isinstance_of(o, fl.series_cls); }
inline bool is_frame(const Flavour& fl, py::handle o) { return isinstance_of(o, fl.frame_cls); }

inline bool method_is(py::handle method, std::initializer_list<const char*> names) {
    if (!PyUnicode_Check(method.ptr())) return false;
    const char* m = PyUnicode_AsUTF8(method.ptr());
    if (m == nullptr) {
        PyErr_Clear();
        return false;
    }
    for (const char* n : names) {
        if (std::strcmp(m, n) == 0) return true;
    }
    return false;
}

/// Operations that keep the rows where they are while replacing the labels.
inline bool relabels_rows(py::handle method) {
    return method_is(
        method, {"reset_index", "rename", "set_axis", "to_frame", "rename_axis", "droplevel", "swaplevel",
                 "reorder_levels", "to_timestamp", "to_period", "tz_localize", "tz_convert", "set_flags"});
}

/// Operations whose result rows summarise source rows in ways pandas does not
/// tell: each row stands for the whole source column.
inline bool summarises_rows(py::handle method) {
    return method_is(method, {"groupby", "value_counts", "mode", "describe", "resample", "melt", "pivot",
                              "pivot_table", "crosstab", "merge", "ordered_merge", "asof_merge", "cross"});
}

/// Combines `incoming` into the fingerprints already on `dst` (a second
/// source handed to the same result, as pandas does for binary operations).
inline py::object combined_u32(py::handle tracker, py::handle current, py::handle incoming) {
    if (!truthy(tracker) || length(current) != length(incoming))
        return py::reinterpret_borrow<py::object>(current);
    py::object a = contiguous(current, 'u'), b = contiguous(incoming, 'u'), native = tracker.attr("_native");
    if (py::object out = pyb::combine_direct(native, a, b, py::int_(15))) return out;
    return py::module_::import("corvane._orvex32").attr("combine_batch")(native, a, b, 15);
}

inline py::object dict_get(py::handle d, py::handle key);

/// A frame's column labels, then the names of its index levels (keys moved
/// there by set_index), each once.
inline py::list own_labels(py::handle frame) {
    py::list out = py::list(frame.attr("columns").attr("unique")());
    for (py::handle name : frame.attr("index").attr("names")) {
        if (!name.is_none() && !out.contains(name)) out.append(name);
    }
    return out;
}

/// Per-row fold across the columns of a frame: row i stands for every cell of
/// row i (a row-wise reduction or apply).
inline py::object rowwise_fold(py::handle frame_src, const char* dict_name, py::ssize_t n) {
    py::object tracker = attr_or_none(frame_src, "_tracker");
    py::object d = attr_or_none(frame_src, dict_name);
    py::object acc;
    if (PyDict_Check(d.ptr())) {
        // The frame's own columns and the keys it moved into its index (an
        // index key stands for its frame's columns): a column selection's
        // dict may still hold the columns it was selected from, which the
        // row never saw.
        for (py::handle c : own_labels(frame_src)) {
            py::object arr = dict_get(d, c);
            if (arr.is_none()) continue;
            if (length(arr) != n) {
                py::array all = full(n, 'u', fold(tracker, arr));
                acc = acc ? combined_u32(tracker, acc, all) : py::object(all);
                continue;
            }
            acc = acc ? combined_u32(tracker, acc, arr) : arr;
        }
    }
    if (!acc) return full(n, 'u', 0);
    return acc;
}

/// The fold of a source frame's column `label` (by label, or by the first
/// level of a tuple label such as ("a", "mean")), or of all columns.
inline std::uint32_t column_fold(py::handle frame_src, const char* dict_name, py::handle label) {
    py::object tracker = attr_or_none(frame_src, "_tracker");
    py::object d = attr_or_none(frame_src, dict_name);
    if (!PyDict_Check(d.ptr())) return 0;
    py::dict dict = py::reinterpret_borrow<py::dict>(d);
    PyObject* hit = nullptr;
    if (PyObject_Hash(label.ptr()) != -1) {
        hit = PyDict_GetItemWithError(dict.ptr(), label.ptr());
        if (hit == nullptr && PyErr_Occurred()) PyErr_Clear();
        if (hit == nullptr && PyTuple_Check(label.ptr()) && PyTuple_GET_SIZE(label.ptr()) > 0) {
            hit = PyDict_GetItemWithError(dict.ptr(), PyTuple_GET_ITEM(label.ptr(), 0));
            if (hit == nullptr && PyErr_Occurred()) PyErr_Clear();
        }
    } else {
        PyErr_Clear();
    }
    if (hit != nullptr) return fold(tracker, hit);
    py::list parts;
    for (py::handle c : own_labels(frame_src)) {
        py::object arr = dict_get(dict, c);
        if (!arr.is_none()) parts.append(contiguous(arr, 'u'));
    }
    if (parts.empty()) return 0;
    return fold(tracker, np().attr("concatenate")(parts));
}

/// A column label's array in a per-column dict, or None.
inline py::object dict_get(py::handle d, py::handle key) {
    if (!PyDict_Check(d.ptr())) return py::none();
    if (PyObject_Hash(key.ptr()) == -1) {
        PyErr_Clear();
        return py::none();
    }
    PyObject* v = PyDict_GetItemWithError(d.ptr(), key.ptr());
    if (v == nullptr) {
        PyErr_Clear();
        return py::none();
    }
    return resolved(v);
}

// ---- one tracker per operation ------------------------------------------------------------

/// The tracker an object carries as its own attribute (None for an untracked
/// object: a plain pandas object, an array, a scalar).
inline py::object carried_tracker(py::handle o) {
    // Looked up once: this runs at the start of every binary operation.
    static PyObject* const ndframe =
        py::object(pd().attr("core").attr("generic").attr("NDFrame")).release().ptr();
    if (!isinstance_of(o, ndframe)) return py::none();
    return own_attr_or_none(o, "_tracker");
}

/// Whether objects of trackers `a` and `b` may meet in one operation: one
/// tracker, or copies of one tracker travelling with a Dask graph (one
/// registry, ids kept apart by namespace). A tracker of None tracks nothing.
inline bool one_tracker(py::handle a, py::handle b) {
    if (a.is(b) || a.is_none() || b.is_none()) return true;
    py::object ta = own_attr_or_none(a, "_travel_id"), tb = own_attr_or_none(b, "_travel_id");
    return !ta.is_none() && !tb.is_none() && ta.equal(tb);
}

inline std::string pipeline_label(py::handle tracker) {
    py::object name = own_attr_or_none(tracker, "_pipeline_name");
    std::string label = name.is_none() ? std::string("unnamed") : std::string(py::str(py::repr(name)));
    return label + " (" + std::string(py::str(py::type::of(tracker).attr("__name__"))) + ")";
}

/// ValueError when `other` carries a tracker other than `tracker`: a pair id
/// or node id of one tracker names something else, or nothing, in another,
/// so combining them would attribute lineage and taint to the wrong
/// columns.
inline void require_one_tracker(py::handle tracker, py::handle other, const char* operation) {
    py::object theirs = carried_tracker(other);
    if (one_tracker(tracker, theirs)) return;
    std::string a = pipeline_label(tracker), b = pipeline_label(theirs);
    if (a == b) b += ", another tracker object";
    throw py::value_error(
        std::string(operation) + " combines objects of two trackers: pipeline " + a + " and pipeline " + b +
        ". Pair and node ids of one tracker mean nothing in another, so the result's lineage would be wrong. "
        "Pass the same tracker to every wrap whose frames meet; an unpickled object (for example one "
        "returned "
        "by a joblib worker) carries its own copy of the tracker and combines only with objects unpickled "
        "with it.");
}

/// require_one_tracker for every object in `objs` against the first tracked one.
inline void require_one_tracker_among(py::handle objs, const char* operation) {
    py::object first = py::none();
    for (py::handle o : objs) {
        py::object t = carried_tracker(o);
        if (t.is_none()) continue;
        if (first.is_none()) first = t;
        else require_one_tracker(first, o, operation);
    }
}

// ---- concat -----------------------------------------------------------------------------

/// The per-row arrays of one concatenated part for `rows` rows of column
/// `label` (None for a Series part): its own when it is tracked, the fold of
/// them when its rows no longer match, zeros (node -1) for untracked parts.
inline py::object part_array(const Flavour& fl, py::handle part, py::handle label, const char* series_name,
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
inline void finalize_concat(const Flavour& fl, py::handle dst, py::handle objs_any) {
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
inline void finalize_merge_conservative(const Flavour& fl, py::handle dst, py::handle left,
                                        py::handle right) {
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
inline void relabel_columns(const Flavour& fl, py::handle self, py::handle old_cols, py::handle new_cols) {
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

// ---- groupby ---------------------------------------------------------------------------

/// The grouper of the GroupBy whose method is finalising a result for `obj`:
/// pandas hands __finalize__ only the grouped object, so the GroupBy is found
/// as `self` of the calling pandas frames. None when there is none.
inline bool is_selection_step(py::handle code_name) {
    static const char* const names[] = {"_obj_with_exclusions", "_selected_obj", "_gotitem", "__getitem__"};
    if (!PyUnicode_Check(code_name.ptr())) return false;
    for (const char* n : names) {
        if (PyUnicode_CompareWithASCIIString(code_name.ptr(), n) == 0) return true;
    }
    return false;
}

/// Whether `code` is pandas' own (its file lies in the pandas package).
inline bool pandas_code(py::handle code) {
    static const std::string* dir = [] {
        py::object os_path = py::module_::import("os.path");
        std::string d = py::str(os_path.attr("dirname")(pd().attr("__file__")));
        return new std::string(d + std::string(py::str(py::module_::import("os").attr("sep"))));
    }();
    PyObject* file = PyObject_GetAttrString(code.ptr(), "co_filename");
    if (file == nullptr) {
        PyErr_Clear();
        return false;
    }
    Py_ssize_t len = 0;
    const char* text = PyUnicode_Check(file) ? PyUnicode_AsUTF8AndSize(file, &len) : nullptr;
    const bool inside = text != nullptr && static_cast<std::size_t>(len) > dir->size() &&
                        std::strncmp(text, dir->data(), dir->size()) == 0;
    if (text == nullptr) PyErr_Clear();
    Py_DECREF(file);
    return inside;
}

/// The locals of the nearest of the calling frames (at most `depth` up)
/// that runs pandas' own function `name`, or None. pandas implements some
/// of its in-place methods (which keep no wrapper of ours, since pandas
/// tells a chained call by the receiver's reference count) on the public
/// operators of the objects they work on: a step reached from such a
/// function is pandas' internal, not the caller's operation.
inline py::object pandas_caller_locals(std::initializer_list<const char*> names, int depth = 3) {
    PyFrameObject* frame = PyEval_GetFrame();  // borrowed
    if (frame != nullptr) Py_INCREF(frame);
    py::object found = py::none();
    for (int d = 0; frame != nullptr && d < depth; ++d) {
        PyCodeObject* code = PyFrame_GetCode(frame);  // new reference
        py::object code_obj = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(code));
        bool named = false;
        PyObject* co_name = code->co_name;
        for (const char* n : names) {
            if (PyUnicode_Check(co_name) && PyUnicode_CompareWithASCIIString(co_name, n) == 0) named = true;
        }
        if (named && pandas_code(code_obj)) {
            PyObject* locals = PyFrame_GetLocals(frame);
            if (locals != nullptr) found = py::reinterpret_steal<py::object>(locals);
            else PyErr_Clear();
            Py_DECREF(frame);
            return found;
        }
        PyFrameObject* back = PyFrame_GetBack(frame);  // new reference
        Py_DECREF(frame);
        frame = back;
    }
    Py_XDECREF(frame);
    return found;
}

/// Whether the operator or method now running was called by pandas' own
/// function of one of `names` (see `pandas_caller_locals`).
inline bool called_by_pandas(std::initializer_list<const char*> names, int depth = 3) {
    return !pandas_caller_locals(names, depth).is_none();
}

/// `~` reached from pandas' `notna`: pandas' step, computed as pandas' own
/// (`s.notna()` logs nothing either). Series.update stays pandas' own (its
/// chained-call check reads the receiver's reference count, which a wrapper
/// raises); it masks its other operand, already reindexed like the receiver,
/// with `notna(other)` right before it puts that operand's values in: there
/// the receiver's rows where the mask holds take the operand's rows (its
/// fingerprints and, in DAG mode, its node ids), as its values are taken.
inline py::object notna_step(const Flavour& fl, py::object self, py::handle pandas_invert) {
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

inline py::object calling_grouper(py::handle obj) {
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
inline bool group_ids(py::handle grouper, py::ssize_t rows, py::array_t<std::int64_t>& ids,
                      py::ssize_t& ngroups) {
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

/// Per group: its members' fingerprints combined (AGG), and in DAG mode one
/// aggregate node over its members' nodes. `nodes` may be None.
inline std::pair<py::array, py::array> group_fold(py::handle tracker, py::handle fps, py::handle nodes,
                                                  const py::array_t<std::int64_t>& ids, py::ssize_t ngroups,
                                                  py::handle folded = py::handle()) {
    py::array out = full(ngroups, 'u', 0);
    py::array out_nodes = full(ngroups, 'i', -1);
    if (!truthy(tracker)) return {out, out_nodes};
    const py::ssize_t n = ids.shape(0);
    // Each group is a left fold of its members in row order (one native pass),
    // unless the caller folded several columns at once.
    if (folded) {
        out = py::reinterpret_borrow<py::array>(folded);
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
inline bool fold_groups_into(const Flavour& fl, py::handle self, py::handle other, py::handle grouper) {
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

inline bool finalize_groupby(const Flavour& fl, py::handle self, py::handle other) {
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

inline bool row_axis(py::handle axis);

// ---- DataFrame.combine ----------------------------------------------------------------------

/// pandas' DataFrame.combine and combine_first (built on it, then
/// finalised again from the receiver) hand their result only the receiver; every cell is computed from both frames' cells
/// of its row and column, so the other operand (pandas' aligned copy, found
/// in the calling frame) is combined in. Node ids stay the receiver's; a
/// column only the other frame has takes its rows and nodes.
inline void take_in_combined_operand(const Flavour& fl, py::handle self) {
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
inline void finalize_transpose(const Flavour& fl, py::handle dst, py::handle src) {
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
inline void mark_sourced(py::handle dst, py::handle src) {
    set_plain(dst, "_rows_sourced", py::int_(reinterpret_cast<std::uintptr_t>(src.ptr())));
}
inline bool is_sourced_by_other(py::handle dst, py::handle src) {
    PyObject** dictptr = _PyObject_GetDictPtr(dst.ptr());
    if (dictptr == nullptr || *dictptr == nullptr) return false;
    PyObject* mark = PyDict_GetItemString(*dictptr, "_rows_sourced");
    if (mark == nullptr) return false;
    return PyLong_AsUnsignedLongLongMask(mark) != reinterpret_cast<std::uintptr_t>(src.ptr());
}

inline void finalize_rows(const Flavour& fl, py::handle self, py::handle other, py::handle method) {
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
inline py::object finalize(const Flavour& fl, py::handle own_cls, py::object self, py::object other,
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

// ---- positional primitives ------------------------------------------------------------

inline py::object kwarg_or_none(const py::kwargs& kwargs, const char* name) {
    if (kwargs.contains(name)) return kwargs[name];
    return py::none();
}

inline bool row_axis(py::handle axis) {
    if (axis.is_none()) return true;
    if (PyUnicode_Check(axis.ptr())) {
        std::string a = py::str(axis);
        return a == "index" || a == "rows";
    }
    PyObject* r = PyNumber_Index(axis.ptr());
    if (r == nullptr) {
        PyErr_Clear();
        return true;
    }
    long v = PyLong_AsLong(r);
    Py_DECREF(r);
    return v == 0;
}

/// Sets the rows of `result` from `self` through `map` (both flavours, both shapes).
inline void realign(const Flavour& fl, py::handle result, py::handle self, const RowMap& map) {
    if (is_series(fl, result)) {
        realign_series(result, self, map, fl.fields);
    } else if (is_frame(fl, result)) {
        realign_frame(result, self, map, fl.fields);
    }
    set_plain(result, "_tracker", attr_or_none(self, "_tracker"));
}

/// pandas' `name` on `self` (its own rows set by us, not by __finalize__),
/// then the result's rows from `self` through `map_of(args, kwargs)`; rows
/// that cannot be followed stand for their whole source column.
template <typename MapOf>
py::object with_rows(const Flavour& fl, py::handle own_cls, const char* name, py::object self,
                     const py::args& args, const py::kwargs& kwargs, MapOf&& map_of) {
    identity::OperationScope op(name);
    py::object result;
    {
        Quiet q;
        result = super_of(own_cls, self).attr(name)(*args, **kwargs);
    }
    try {
        realign(fl, result, self, map_of());
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        realign(fl, result, self, unknown_map());
    }
    return result;
}

/// take(indices, axis=0, **kwargs): rows by position.
inline py::object take(const Flavour& fl, py::handle own_cls, py::object self, py::args args,
                       py::kwargs kwargs) {
    return with_rows(fl, own_cls, "take", self, args, kwargs, [&] {
        py::object indices = args.size() > 0 ? py::object(args[0]) : kwarg_or_none(kwargs, "indices");
        py::object axis = args.size() > 1 ? py::object(args[1]) : kwarg_or_none(kwargs, "axis");
        return row_axis(axis) ? map_by_positions(length(self), np().attr("asarray")(indices))
                              : identity_map();
    });
}

/// _slice(slobj, axis=0, ...): rows by a positional slice.
inline py::object slice_rows(const Flavour& fl, py::handle own_cls, py::object self, py::args args,
                             py::kwargs kwargs) {
    return with_rows(fl, own_cls, "_slice", self, args, kwargs, [&] {
        py::object slobj = args.size() > 0 ? py::object(args[0]) : py::object(kwargs["slobj"]);
        py::object axis = args.size() > 1 ? py::object(args[1]) : kwarg_or_none(kwargs, "axis");
        return row_axis(axis) || is_series(fl, self) ? map_by_positions(length(self), slobj) : identity_map();
    });
}

/// _get_rows_with_mask(mask): rows of a boolean mask (Series).
inline py::object rows_with_mask(const Flavour& fl, py::handle own_cls, py::object self, py::object mask) {
    py::args args = py::reinterpret_steal<py::args>(py::make_tuple(mask).release());
    return with_rows(fl, own_cls, "_get_rows_with_mask", self, args, py::kwargs(), [&] {
        return map_by_positions(length(self), np().attr("asarray")(mask, py::arg("dtype") = "bool"));
    });
}

/// _reindex_with_indexers({axis: [labels, indexer]}, ...): pandas' label
/// lookups (loc with lists, reindex) hand over the row indexer itself.
inline py::object reindex_rows(const Flavour& fl, py::handle own_cls, py::object self, py::args args,
                               py::kwargs kwargs) {
    identity::OperationScope op("reindex");
    py::object result;
    {
        Quiet q;
        result = super_of(own_cls, self).attr("_reindex_with_indexers")(*args, **kwargs);
    }
    try {
        py::object reindexers = args.size() > 0 ? py::object(args[0]) : kwarg_or_none(kwargs, "reindexers");
        RowMap map = identity_map();
        const py::ssize_t n = length(result);
        if (PyDict_Check(reindexers.ptr())) {
            PyObject* entry = PyDict_GetItem(reindexers.ptr(), py::int_(0).ptr());
            if (entry != nullptr) {
                py::object pair = py::reinterpret_borrow<py::object>(entry);
                py::object indexer = pair[py::int_(1)];
                if (!pair[py::int_(0)].is_none()) {
                    map = indexer.is_none() ? identity_map() : indexer_map(indexer);
                }
            }
        }
        if (map.kind == RowMap::Identity && n != length(self)) map = unknown_map();
        realign(fl, result, self, map);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        realign(fl, result, self, unknown_map());
    }
    return result;
}

/// A plain pandas object with self's data and the row positions as labels.
inline py::object positional_twin(py::handle self, bool frame) {
    py::object plain = frame ? pd().attr("DataFrame")(self, py::arg("copy") = false)
                             : pd().attr("Series")(self, py::arg("copy") = false);
    py::object twin = plain.attr("copy")(py::arg("deep") = false);
    twin.attr("index") = pd().attr("RangeIndex")(length(self));
    return twin;
}

/// A copy of kwargs without in-place and index-dropping flags.
inline py::dict plain_kwargs(const py::kwargs& kwargs) {
    py::dict kw;
    for (auto item : kwargs) kw[item.first] = item.second;
    // Only the flags the caller gave: passing even their defaults warns on
    // pandas versions that deprecate them.
    if (kw.contains("inplace")) kw["inplace"] = false;
    if (kw.contains("ignore_index")) kw["ignore_index"] = false;
    return kw;
}

/// sort_values / sort_index: pandas sorts; the positions come from the same
/// sort of a twin whose labels are positions (sort_values), or whose one
/// column holds them (sort_index, which sorts by the labels themselves).
inline py::object sort_rows(const Flavour& fl, py::handle own_cls, const char* name, py::object self,
                            py::args args, py::kwargs kwargs) {
    const bool frame = is_frame(fl, self);
    // The step's label names the sort key where the caller gave one.
    std::string label = name;
    if (frame && std::strcmp(name, "sort_values") == 0) {
        py::object by = kwargs.contains("by") ? py::object(kwargs["by"])
                        : args.size() > 0     ? py::object(args[0])
                                              : py::object();
        if (by) label += " by " + py::str(by).cast<std::string>();
    }
    identity::OwnedOperationScope op(std::move(label));
    const bool inplace = kwargs.contains("inplace") && truthy(kwargs["inplace"]);
    // Columns sorted (axis=1) leave the rows alone.
    py::object axis = kwargs.contains("axis") ? py::object(kwargs["axis"]) : py::object(py::none());
    if (frame && std::strcmp(name, "sort_values") == 0 && args.size() > 1) axis = args[1];
    RowMap map = unknown_map();
    bool known = false;
    if (row_axis(axis)) {
        try {
            py::object sorted;
            if (std::strcmp(name, "sort_values") == 0) {
                sorted = positional_twin(self, frame).attr(name)(*args, **plain_kwargs(kwargs));
                map = indexer_map(sorted.attr("index"));
            } else {
                py::dict data;
                data["p"] = np().attr("arange")(length(self), py::arg("dtype") = "int64");
                py::object twin = pd().attr("DataFrame")(data, py::arg("index") = self.attr("index"));
                sorted = twin.attr("sort_index")(*args, **plain_kwargs(kwargs));
                map = indexer_map(sorted["p"].attr("to_numpy")());
            }
            known = true;
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
        }
    } else {
        map = identity_map();
        known = true;
    }
    if (inplace) {
        // Keep the pre-sort arrays: the sort replaces self's rows in place.
        py::object snapshot = super_of(own_cls, self).attr("copy")(py::arg("deep") = false);
        for (const auto& [n1, k1] : fl.fields.series) {
            (void)k1;
            if (!frame) set_plain(snapshot, n1, attr_or_none(self, n1));
        }
        for (const auto& [n2, k2] : fl.fields.frame) {
            (void)k2;
            if (frame) set_plain(snapshot, n2, attr_or_none(self, n2));
        }
        py::object r;
        {
            Quiet q;
            r = super_of(own_cls, self).attr(name)(*args, **kwargs);
        }
        if (!known && truthy(snapshot.attr("index").attr("is_unique"))) {
            map = map_by_labels(snapshot.attr("index"), self.attr("index"));
        }
        realign(fl, self, snapshot, map);
        return r;
    }
    py::object result;
    {
        Quiet q;
        result = super_of(own_cls, self).attr(name)(*args, **kwargs);
    }
    if (!known) map = map_by_labels(self.attr("index"), result.attr("index"));
    if (length(result) != length(self)) map = unknown_map();
    realign(fl, result, self, map);
    return result;
}

}  // namespace corvane::rowmap

namespace corvane::rowmap {

/// A construction pandas made without handing over arrays: take the rows of
/// the object whose `_constructor` was just asked for, when the new object
/// has exactly its index (the same rows, in the same order).
inline void inherit_from_hint(const Flavour& fl, py::handle self) {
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

/// pandas pickles a Series' name through its own _metadata list, which ours
/// replaces: the state carries it explicitly, and the rows' source identity.
inline py::object getstate_with_name(py::handle own_cls, py::object self) {
    py::object st = super_of(own_cls, self).attr("__getstate__")();
    if (PyDict_Check(st.ptr()) && isinstance_of(self, pd().attr("Series"))) st["_name"] = self.attr("name");
    // Source-row identity is per object, outside pandas' metadata list.
    if (PyObject* ids = identity::stored(self); ids != nullptr && PyDict_Check(st.ptr())) {
        st[identity::kAttr] = py::handle(ids);
    }
    return st;
}

/// Takes the fingerprints of every tracked series among `operands` into the
/// Series `result` (each realigned on the result's labels, combined row by
/// row): a condition, a fill value or a bound that decides a value is part of
/// its provenance.
inline void take_in_operands(const Flavour& fl, py::handle result, py::handle self, py::handle operands) {
    if (!is_series(fl, result)) return;
    const auto& [name, kind] = fl.fields.series[0];
    (void)kind;
    py::object tracker = attr_or_none(self, "_tracker");
    if (tracker.is_none()) return;
    const py::ssize_t n = length(result);
    py::object current = attr_or_none(result, name);
    if (current.is_none() || length(current) != n) return;
    for (py::handle op : operands) {
        if (op.is(self) || op.is(result) || !is_series(fl, op)) continue;
        RowMap map = map_by_labels(op.attr("index"), result.attr("index"));
        py::object incoming = realigned(attr_or_none(op, name), length(op), map, n, 'u', tracker);
        current = combined_u32(tracker, current, incoming);
    }
    set_plain(result, name, current);
}

inline py::list operands_of(const py::args& args, const py::kwargs& kwargs) {
    py::list out;
    for (py::handle a : args) out.append(a);
    for (auto item : kwargs) out.append(item.second);
    return out;
}

/// `obj`, or, when it is a callable the caller handed over (a `where`
/// condition pandas calls with the tracked receiver), a callable that runs
/// it as the caller's own code: what it computes on tracked objects is the
/// caller's operation and logs as such.
inline py::object as_caller_code(py::handle obj) {
    py::object fn = py::reinterpret_borrow<py::object>(obj);
    if (!PyCallable_Check(obj.ptr()) || PyType_Check(obj.ptr())) return fn;
    return py::cpp_function([fn](py::args a, py::kwargs k) {
        CallerCode caller;
        return fn(*a, **k);
    });
}

/// pandas' own `name` on `self` as one of our operations runs it: the
/// tracked operators and methods pandas reaches on our objects meanwhile are
/// its internals (see `Internal`). The condition and replacement callables
/// of `where`/`mask`, which pandas calls with the tracked receiver, stay the
/// caller's own code. (Element-wise functions, as `map` takes, are left
/// unwrapped: they see values, and a wrapper would cost a call per element.)
inline py::object pandas_internals(py::handle own_cls, const char* name, py::handle self,
                                   const py::args& args, const py::kwargs& kwargs) {
    if (std::strcmp(name, "where") != 0 && std::strcmp(name, "mask") != 0) {
        Internal internal;
        return super_of(own_cls, self).attr(name)(*args, **kwargs);
    }
    py::tuple a(args.size());
    for (std::size_t i = 0; i < args.size(); ++i) a[i] = as_caller_code(args[i]);
    py::dict k;
    for (auto item : kwargs) k[item.first] = as_caller_code(item.second);
    Internal internal;
    return super_of(own_cls, self).attr(name)(*a, **k);
}

/// A pandas method whose implementation runs on tracked objects but adds
/// no provenance of its own (the rows come through `__finalize__` and the
/// row machinery): pandas' steps inside it log nothing.
inline py::object internals_only(py::handle own_cls, const char* name, py::object self, py::args args,
                                 py::kwargs kwargs) {
    if (inside_operation()) return super_of(own_cls, self).attr(name)(*args, **kwargs);
    return pandas_internals(own_cls, name, self, args, kwargs);
}

/// pandas' `name`, then the fingerprints of tracked operands taken in.
inline py::object method_with_operands(const Flavour& fl, py::handle own_cls, const char* name,
                                       py::object self, py::args args, py::kwargs kwargs) {
    // Inside another of our operations this is one of pandas' steps: its
    // result is pandas' alone, and the outer operation sets the provenance.
    if (inside_operation()) return super_of(own_cls, self).attr(name)(*args, **kwargs);
    if (method_is(py::str(name), {"where", "mask"})) {
        // pandas calls a callable condition or filler once, with the
        // receiver; called here instead, its answer is the operand whose rows
        // count (a condition read from another column is part of each row).
        py::list given(args);
        auto resolve = [&](py::ssize_t at, const char* key) {
            if (static_cast<py::ssize_t>(given.size()) > at) {
                py::object f = given[static_cast<std::size_t>(at)];
                if (PyCallable_Check(f.ptr())) given[static_cast<std::size_t>(at)] = f(self);
            } else if (kwargs.contains(key)) {
                py::object f = kwargs[key];
                if (PyCallable_Check(f.ptr())) kwargs[key] = f(self);
            }
        };
        resolve(0, "cond");
        resolve(1, "other");
        args = py::reinterpret_steal<py::args>(PySequence_Tuple(given.ptr()));
        if (!args) throw py::error_already_set();
    }
    {
        py::object mine = carried_tracker(self);
        for (py::handle op : operands_of(args, kwargs)) require_one_tracker(mine, op, name);
    }
    py::object result = pandas_internals(own_cls, name, self, args, kwargs);
    // pandas builds these from masks of the receiver (`lower <= s & s <=
    // upper`, `~isna()`), whose rows its operators pass on as they see fit:
    // the answer is about the receiver's rows, so it takes them.
    const bool from_masks = method_is(py::str(name), {"between", "notna", "notnull"});
    try {
        if (!result.is_none() && !result.is(self) && is_series(fl, result) &&
            (from_masks || attr_or_none(result, "_tracker").is_none())) {
            // Built from masks, or without pandas handing over its source: the receiver's rows.
            realign(fl, result, self, map_by_labels(self.attr("index"), result.attr("index")));
        }
        if (!result.is_none() && !result.is(self))
            take_in_operands(fl, result, self, operands_of(args, kwargs));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
    return result;
}

/// A frame's `where`/`mask` (and what pandas builds on them: a clip with a
/// bound per row or column): pandas' `_where` decides every cell by the
/// condition and fills it from `other`, so a tracked condition or filler is
/// part of each cell's provenance, column by column, as for a series. The
/// in-place form changes the receiver's columns; node ids stay (the fill is
/// no node of its own, as in a series' `where`).
inline py::object frame_where(const Flavour& fl, py::handle own_cls, py::object self, py::args args,
                              py::kwargs kwargs) {
    py::object base = super_of(own_cls, self).attr("_where");
    if (inside_operation()) return base(*args, **kwargs);
    auto arg = [&](std::size_t pos, const char* name) -> py::object {
        if (args.size() > pos) return args[pos];
        if (kwargs.contains(name)) return kwargs[name];
        return py::none();
    };
    py::object cond = arg(0, "cond"), other = arg(1, "other"), axis = arg(3, "axis");
    {
        py::object mine = carried_tracker(self);
        require_one_tracker(mine, cond, "where");
        require_one_tracker(mine, other, "where");
    }
    py::object result;
    {
        Internal internal;
        result = base(*args, **kwargs);
    }
    py::object target = result.is_none() ? self : result;
    try {
        if (!is_frame(fl, target) || attr_or_none(target, "_tracker").is_none()) return result;
        py::list operands;
        for (py::handle op : {cond, other}) {
            if ((is_frame(fl, op) || is_series(fl, op)) && !attr_or_none(op, "_tracker").is_none())
                operands.append(op);
        }
        py::object columns = target.attr("columns");
        if (operands.empty() || !truthy(columns.attr("is_unique"))) return result;
        bool by_column = false;
        if (!axis.is_none()) {
            by_column = PyUnicode_Check(axis.ptr()) ? std::string(py::str(axis)) == "columns"
                                                    : py::int_(axis).cast<int>() == 1;
        }
        const auto& frame_field = fl.fields.frame[0].first;
        py::object d = field_or_none(target, frame_field);
        if (!PyDict_Check(d.ptr())) return result;
        py::dict col_prov(d);  // a copy: other frames may share the old dict
        const py::ssize_t n = length(target);
        for (py::handle c : columns) {
            py::list per_column;
            for (py::handle op : operands) {
                if (is_frame(fl, op)) {
                    if (truthy(op.attr("columns").attr("__contains__")(c)))
                        per_column.append(op.attr("__getitem__")(c));
                } else if (!by_column) {
                    per_column.append(op);
                } else if (truthy(op.attr("index").attr("__contains__")(c))) {
                    // One cell per column: it stands over every row of that column.
                    py::object at = op.attr("index").attr("get_loc")(c);
                    if (py::isinstance<py::int_>(at)) {
                        py::object pos = np().attr("full")(n, at, py::arg("dtype") = "int64");
                        per_column.append(op.attr("take")(pos).attr("set_axis")(target.attr("index")));
                    }
                }
            }
            if (per_column.empty()) continue;
            py::object col = target.attr("__getitem__")(c);
            if (!is_series(fl, col)) continue;
            take_in_operands(fl, col, col, per_column);
            col_prov[c] = attr_or_none(col, fl.fields.series[0].first);
        }
        set_plain(target, frame_field, col_prov);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
    return result;
}

/// value_counts: pandas returns a plain Series of counts; each count stands
/// for the whole column it counted.
inline py::object value_counts(const Flavour& fl, py::handle own_cls, py::object self, py::args args,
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

/// numpy ufuncs over several tracked series: every input's rows count.
inline py::object array_ufunc(const Flavour& fl, py::handle own_cls, py::object self, py::args args,
                              py::kwargs kwargs) {
    {
        py::list operands;
        for (std::size_t i = 2; i < args.size(); ++i) operands.append(args[i]);
        require_one_tracker_among(operands, "a numpy ufunc");
    }
    py::object result = super_of(own_cls, self).attr("__array_ufunc__")(*args, **kwargs);
    if (inside_operation()) return result;  // a step of pandas' inside one of our operations
    try {
        py::list inputs;
        for (std::size_t i = 2; i < args.size(); ++i) inputs.append(args[i]);
        auto touch = [&](py::handle r) {
            if (!is_series(fl, r)) return;
            if (attr_or_none(r, "_tracker").is_none()) {
                // pandas built it without a source: take the first tracked input's rows.
                for (py::handle in : inputs) {
                    if (is_series(fl, in) && length(in) == length(r)) {
                        realign(fl, r, in, map_by_labels(in.attr("index"), r.attr("index")));
                        break;
                    }
                }
            }
            take_in_operands(fl, r, r, inputs);
        };
        if (PyTuple_Check(result.ptr())) {
            for (py::handle r : result) touch(r);
        } else {
            touch(result);
        }
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
    return result;
}

/// A result pandas built as a plain pandas object from `src`'s rows (an
/// accessor's answer, a reduction): made one of ours, its rows from `src`.
inline py::object adopt_plain(const Flavour& fl, py::handle src, py::object r) {
    const bool plain_series = Py_TYPE(r.ptr()) == reinterpret_cast<PyTypeObject*>(pd().attr("Series").ptr());
    const bool plain_frame =
        Py_TYPE(r.ptr()) == reinterpret_cast<PyTypeObject*>(pd().attr("DataFrame").ptr());
    if ((is_series(fl, r) || is_frame(fl, r)) && attr_or_none(r, "_tracker").is_none() &&
        !attr_or_none(src, "_tracker").is_none()) {
        // One of ours that pandas built without a source (window results).
        finalize_rows(fl, r, src, py::none());
        set_plain(r, "_tracker", attr_or_none(src, "_tracker"));
        return r;
    }
    if (!plain_series && !plain_frame) return r;
    py::dict kw;
    kw["copy"] = false;
    py::object out = (plain_series ? fl.series_cls : fl.frame_cls)(r, **kw);
    if (plain_series && !r.attr("name").is_none()) out.attr("name") = r.attr("name");
    finalize_rows(fl, out, src, py::none());
    if (attr_or_none(out, "_tracker").is_none()) set_plain(out, "_tracker", attr_or_none(src, "_tracker"));
    return out;
}

/// An accessor (`.dt`, `.cat`) whose answers stay tracked: pandas builds them
/// as plain Series on the receiver's rows.
inline py::object accessor_proxy_class() {
    static py::object* cls = nullptr;
    if (cls != nullptr) return *cls;
    py::object object_type =
        py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyBaseObject_Type));
    py::dict ns;
    ns["__doc__"] = "A pandas accessor whose results keep the series' provenance.";
    ns["__module__"] = "corvane";
    py::object type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type));
    py::object c = type("TrackedAccessor", py::make_tuple(object_type), ns);
    cls = new py::object(c);
    return c;
}

inline py::object wrap_accessor(const Flavour& fl, py::object source, py::object accessor) {
    py::object proxy = accessor_proxy_class()();
    set_plain(proxy, "_accessor", accessor);
    set_plain(proxy, "_source", source);
    set_plain(proxy, "_flavour", py::capsule(const_cast<Flavour*>(&fl)));
    return proxy;
}

/// An answer of the accessor: pandas objects adopted, further accessors
/// (a window's column) wrapped again, anything else as it is.
inline py::object proxy_answer(const Flavour* fl, py::object source, py::object value) {
    if (isinstance_of(value, pd().attr("core").attr("generic").attr("NDFrame")))
        return adopt_plain(*fl, source, value);
    py::object window = pd().attr("core").attr("window").attr("rolling").attr("BaseWindow");
    if (isinstance_of(value, window)) return wrap_accessor(*fl, source, value);
    return value;
}

inline py::object proxy_getattr(py::object self, py::str name) {
    const auto* fl = static_cast<const Flavour*>(py::capsule(self.attr("_flavour")).get_pointer());
    py::object source = self.attr("_source");
    py::object value = self.attr("_accessor").attr(name);
    if (PyCallable_Check(value.ptr()) &&
        !isinstance_of(value, pd().attr("core").attr("generic").attr("NDFrame"))) {
        return py::cpp_function([fl, source, value](py::args args, py::kwargs kwargs) {
            return proxy_answer(fl, source, value(*args, **kwargs));
        });
    }
    return proxy_answer(fl, source, value);
}

inline void install_accessors(const Flavour* fl) {
    py::object proxy = accessor_proxy_class();
    if (!py::hasattr(proxy, "__getattr__")) {
        py::setattr(
            proxy, "__getattr__",
            py::reinterpret_steal<py::object>(PyInstanceMethod_New(py::cpp_function(&proxy_getattr).ptr())));
        py::setattr(proxy, "__getitem__",
                    py::reinterpret_steal<py::object>(PyInstanceMethod_New(
                        py::cpp_function([](py::object self, py::object key) {
                            const auto* fl =
                                static_cast<const Flavour*>(py::capsule(self.attr("_flavour")).get_pointer());
                            return proxy_answer(fl, self.attr("_source"), self.attr("_accessor")[key]);
                        }).ptr())));
        py::setattr(
            proxy, "__iter__",
            py::reinterpret_steal<py::object>(PyInstanceMethod_New(
                py::cpp_function([](py::object self) { return py::iter(self.attr("_accessor")); }).ptr())));
        py::setattr(
            proxy, "__repr__",
            py::reinterpret_steal<py::object>(PyInstanceMethod_New(
                py::cpp_function([](py::object self) { return py::repr(self.attr("_accessor")); }).ptr())));
        py::setattr(proxy, "__dir__",
                    py::reinterpret_steal<py::object>(PyInstanceMethod_New(
                        py::cpp_function([](py::object self) {
                            return py::module_::import("builtins").attr("dir")(self.attr("_accessor"));
                        }).ptr())));
    }
    // Window results are built from arrays, without the source: the windows
    // hand their answers back through the proxy too.
    for (py::object cls : {fl->series_cls, fl->frame_cls}) {
        py::object own = cls;
        for (const char* name : {"rolling", "expanding", "ewm"}) {
            py::object fn =
                py::cpp_function([fl, own, name](py::object self, py::args args, py::kwargs kwargs) {
                    return wrap_accessor(*fl, self, super_of(own, self).attr(name)(*args, **kwargs));
                });
            py::setattr(cls, name, py::reinterpret_steal<py::object>(PyInstanceMethod_New(fn.ptr())));
        }
    }
    py::object property = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyProperty_Type));
    for (const char* name : {"dt", "cat"}) {
        py::object base = pd().attr("Series").attr("__dict__")[name];
        py::object getter = py::cpp_function([fl, base](py::object self) {
            return wrap_accessor(*fl, self, base.attr("__get__")(self, py::type::of(self)));
        });
        // pandas 2 caches an accessor on the instance through its name: nothing to keep.
        py::object setter = py::cpp_function([](py::object, py::object) {});
        py::setattr(fl->series_cls, name, property(getter, setter, py::none(), base.attr("__doc__")));
    }
}

/// Frame reductions (sum(axis=1), mean(), ...): pandas may answer with a plain
/// Series; its rows are the frame's rows or its columns.
inline py::object frame_reduce(const Flavour& fl, py::handle own_cls, py::object self, py::args args,
                               py::kwargs kwargs) {
    py::object result = super_of(own_cls, self).attr("_reduce")(*args, **kwargs);
    try {
        return adopt_plain(fl, self, result);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
    return result;
}

/// A frame built from a dict of tracked series (pandas' own frames of
/// aggregates, or a user's): each column takes its series' rows, aligned on
/// the frame's labels as pandas aligned the values.
inline void inherit_from_dict(const Flavour& fl, py::handle self, py::handle data) {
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
inline void inherit_from_data(const Flavour& fl, py::handle self, py::handle data) {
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
inline py::object constructor_data(const py::args& args, const py::dict& kw) {
    if (args.size() > 0) return args[0];
    if (kw.contains("data")) return kw["data"];
    return py::none();
}

/// Attributes of ours on an object pandas made without our constructor
/// (some pandas versions build results with __new__): the defaults a
/// construction without arrays would give, stored on first read.
inline py::object getattr_default(const Flavour& fl, py::handle own_cls, py::object self, py::str name) {
    const std::string n = name;
    if (n == "_tracker") {
        set_plain(self, "_tracker", py::none());
        return py::none();
    }
    if (is_series(fl, self)) {
        for (const auto& [field, kind] : fl.fields.series) {
            if (n == field) {
                py::object v = full(length(self), kind, 0);
                set_plain(self, field, v);
                return v;
            }
        }
    } else {
        for (const auto& [field, kind] : fl.fields.frame) {
            (void)kind;
            if (n == field) {
                py::dict v;
                set_plain(self, field, v);
                return std::move(v);
            }
        }
    }
    return super_of(own_cls, self).attr("__getattr__")(name);
}

/// pandas' own result, made one of ours when pandas built it plain.
inline py::object adopting_method(const Flavour& fl, py::handle own_cls, const char* name, py::object self,
                                  py::args args, py::kwargs kwargs) {
    py::object result = super_of(own_cls, self).attr(name)(*args, **kwargs);
    try {
        return adopt_plain(fl, self, result);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
    return result;
}

/// Installs the row machinery on a flavour's two classes.
template <typename AddMethod>
void install_row_methods(const Flavour* fl, AddMethod&& add) {
    for (py::object cls : {fl->series_cls, fl->frame_cls}) {
        py::object own = cls;
        add(cls, "__finalize__",
            py::cpp_function(
                [fl, own](py::object self, py::object other, py::object method, py::kwargs kwargs) {
                    return finalize(*fl, own, self, other, method, kwargs);
                },
                py::arg("self"), py::arg("other"), py::arg("method") = py::none()));
        add(cls, "take", py::cpp_function([fl, own](py::object self, py::args args, py::kwargs kwargs) {
                return take(*fl, own, self, args, kwargs);
            }));
        if (py::hasattr(cls, "_slice")) {
            add(cls, "_slice", py::cpp_function([fl, own](py::object self, py::args args, py::kwargs kwargs) {
                    return slice_rows(*fl, own, self, args, kwargs);
                }));
        }
        if (py::hasattr(cls, "_reindex_with_indexers")) {
            add(cls, "_reindex_with_indexers",
                py::cpp_function([fl, own](py::object self, py::args args, py::kwargs kwargs) {
                    return reindex_rows(*fl, own, self, args, kwargs);
                }));
        }
        if (py::hasattr(cls, "_get_rows_with_mask")) {
            add(cls, "_get_rows_with_mask", py::cpp_function([fl, own](py::object self, py::object mask) {
                    return rows_with_mask(*fl, own, self, mask);
                }));
        }
        add(cls, "__getstate__",
            py::cpp_function([own](py::object self) { return getstate_with_name(own, self); }));
        add(cls, "__getattr__", py::cpp_function([fl, own](py::object self, py::str name) {
                return getattr_default(*fl, own, self, name);
            }));
        add(cls, "describe", py::cpp_function([fl, own](py::object self, py::args args, py::kwargs kwargs) {
                return adopting_method(*fl, own, "describe", self, args, kwargs);
            }));
        if (cls.is(fl->series_cls)) {
            for (const char* name :
                 {"where", "mask", "combine", "combine_first", "between", "notna", "notnull"}) {
                add(cls, name,
                    py::cpp_function([fl, own, name](py::object self, py::args args, py::kwargs kwargs) {
                        return method_with_operands(*fl, own, name, self, args, kwargs);
                    }));
            }
            // pandas 2 hands a flex method's result (`add(other, fill_value=)`)
            // only its receiver, so `__finalize__` never meets the other
            // operand's tracker there: it is checked on the way in.
            py::dict own_dict = cls.attr("__dict__");
            for (const char* name :
                 {"add",    "sub",     "mul",  "div",  "truediv",  "floordiv",  "mod",  "pow",
                  "radd",   "rsub",    "rmul", "rdiv", "rtruediv", "rfloordiv", "rmod", "rpow",
                  "divmod", "rdivmod", "eq",   "ne",   "lt",       "gt",        "le",   "ge"}) {
                if (own_dict.contains(name) || !py::hasattr(cls, name)) continue;
                add(cls, name,
                    py::cpp_function(
                        [own, name](py::object self, py::args args, py::kwargs kwargs) {
                            py::object other = args.size() > 0            ? py::object(args[0])
                                               : kwargs.contains("other") ? py::object(kwargs["other"])
                                                                          : py::object(py::none());
                            if (!other.is_none())
                                require_one_tracker(carried_tracker(self), other, "a binary operation");
                            return super_of(own, self).attr(name)(*args, **kwargs);
                        },
                        py::name(name)));  // pandas picks a clip's fill by the bound method's name
            }
            add(cls, "__array_ufunc__",
                py::cpp_function([fl, own](py::object self, py::args args, py::kwargs kwargs) {
                    return array_ufunc(*fl, own, self, args, kwargs);
                }));
            add(cls, "value_counts",
                py::cpp_function([fl, own](py::object self, py::args args, py::kwargs kwargs) {
                    return value_counts(*fl, own, self, args, kwargs);
                }));
            // compare masks both sides (`~((s == o) | ...)`): pandas' steps; its
            // answer is rows of the two sides. Not the methods that work in
            // place (`update`, a frame's clip/where/mask): pandas tells a
            // chained call, which changes nothing, by the receiver's reference
            // count, which a wrapper raises, silencing pandas' warning.
            add(cls, "compare", py::cpp_function([own](py::object self, py::args args, py::kwargs kwargs) {
                    return internals_only(own, "compare", self, args, kwargs);
                }));
        }
        for (const char* name : {"sort_values", "sort_index"}) {
            add(cls, name,
                py::cpp_function([fl, own, name](py::object self, py::args args, py::kwargs kwargs) {
                    return sort_rows(*fl, own, name, self, args, kwargs);
                }));
        }
        if (cls.is(fl->frame_cls) && py::hasattr(cls, "_where")) {
            // Below `where`/`mask`, whose in-place check counts the receiver's references.
            add(cls, "_where", py::cpp_function([fl, own](py::object self, py::args args, py::kwargs kwargs) {
                    return frame_where(*fl, own, self, args, kwargs);
                }));
        }
    }
    install_accessors(fl);
    if (py::hasattr(fl->frame_cls, "_reduce")) {
        py::object own = fl->frame_cls;
        add(own, "_reduce", py::cpp_function([fl, own](py::object self, py::args args, py::kwargs kwargs) {
                return frame_reduce(*fl, own, self, args, kwargs);
            }));
    }
    // The frame's `columns`: pandas' own property, with the per-column dicts
    // following a relabelling.
    py::object base_prop = pd().attr("DataFrame").attr("__dict__")["columns"];
    py::object getter = py::cpp_function(
        [base_prop](py::object self) { return base_prop.attr("__get__")(self, py::type::of(self)); });
    py::object setter = py::cpp_function([fl, base_prop](py::object self, py::object value) {
        py::object old_cols = base_prop.attr("__get__")(self, py::type::of(self));
        base_prop.attr("__set__")(self, value);
        py::object new_cols = base_prop.attr("__get__")(self, py::type::of(self));
        relabel_columns(*fl, self, old_cols, new_cols);
    });
    py::object property = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyProperty_Type));
    py::setattr(fl->frame_cls, "columns", property(getter, setter, py::none(), base_prop.attr("__doc__")));
}

}  // namespace corvane::rowmap

namespace corvane::rowmap {

/// Where a merged column came from: its label on the left and/or right.
struct MergeColumn {
    py::object label, left, right;  // None where the side has no such column
};

/// pandas' merge with the source row of every result row: each side carries
/// its row positions in a hidden column through the merge, then the column is
/// dropped again (the values, index and order are pandas' own).
struct MergeRows {
    py::object result;
    RowMap left, right;
    std::vector<MergeColumn> columns;
    py::list keys;  // labels both sides share (the join keys of an `on` merge)
    // The columns each side joined on. A key that is an index level or an
    // array carries no fingerprint of its own: that side's key is then not
    // known (`*_keys_known` false) and stands for all its columns.
    py::list left_keys, right_keys;
    bool left_keys_known = true, right_keys_known = true;
    // The side whose rows the other side's values were looked up for: the
    // left one, the right one for how="right", none for a cross merge or an
    // index join of two tracked frames on one unique index.
    enum Side { Left, Right, Neither } looked_into = Left;
};

/// The source rows of a merge's result: each side's rows through its map.
inline void merge_identity(py::handle dst, py::handle left, py::handle right, const MergeRows& rows,
                           py::handle how) {
    auto as_arg = [](const RowMap& m) -> py::object {
        if (m.kind == RowMap::Indexer) return m.indexer;
        if (m.kind == RowMap::Identity) return py::none();
        return py::str("unknown");
    };
    identity::call("_merged", dst, left, right, as_arg(rows.left), as_arg(rows.right), how);
}

/// A merge argument given by position (after `right`) or by keyword.
inline py::object merge_arg(py::args args, py::kwargs kwargs, std::size_t pos, const char* name) {
    if (kwargs.contains(name)) return kwargs[name];
    if (args.size() > pos) return args[pos];
    return py::none();
}

/// The column labels of `spec` (a label or a list of labels) that are columns
/// of `frame`; `known` turns false for an index level or an array key.
inline py::list key_columns(py::handle spec, py::handle frame, bool& known) {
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
inline void resolve_keys(MergeRows& out, py::handle left, py::handle right, py::args args,
                         py::kwargs kwargs) {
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
inline py::object key_rows(py::handle frame, py::handle keys, const RowMap& map, py::ssize_t n) {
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
inline py::list side_key_labels(const MergeRows& rows, bool left) {
    const bool known = left ? rows.left_keys_known : rows.right_keys_known;
    return known ? (left ? rows.left_keys : rows.right_keys) : py::list();
}

/// Whether `frame` has a fingerprint for any of `keys` (any column at all
/// when `keys` is empty): a side without one chose nothing traceable.
inline bool has_key_provenance(py::handle frame, py::handle keys) {
    py::object d = attr_or_none(frame, "_col_prov");
    if (!PyDict_Check(d.ptr())) return false;
    if (length(keys) == 0) return PyDict_Size(d.ptr()) > 0;
    for (py::handle k : keys) {
        if (!dict_get(d, k).is_none()) return true;
    }
    return false;
}

inline std::string hidden_name(py::handle frame, const char* base) {
    std::string name = base;
    py::object cols = frame.attr("columns");
    while (truthy(cols.attr("__contains__")(py::str(name)))) name += "_";
    return name;
}

inline py::object with_positions(py::handle obj, const std::string& name) {
    py::object frame = isinstance_of(obj, pd().attr("Series"))
                           ? obj.attr("to_frame")()
                           : pd().attr("DataFrame")(obj, py::arg("copy") = false);
    frame = frame.attr("copy")(py::arg("deep") = false);
    frame.attr("__setitem__")(py::str(name), np().attr("arange")(length(obj), py::arg("dtype") = "int64"));
    return frame;
}

inline RowMap positions_of(py::object merged, const std::string& name) {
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
            const std::int64_t* p = map.indexer.data();
            const py::ssize_t m = map.indexer.shape(0);
            bool in_order = true;
            for (py::ssize_t i = 0; i < m; ++i) in_order &= p[i] == static_cast<std::int64_t>(i);
            return in_order ? identity_map() : map;
        }
    }
    return indexer_map(col.attr("fillna")(-1).attr("to_numpy")(py::arg("dtype") = "int64"));
}

inline MergeRows merge_rows(py::handle own_cls, py::object self, py::object right, py::args args,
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
