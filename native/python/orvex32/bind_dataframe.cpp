// TrackedDataFrame (one fingerprint array per column) and wrap_dataframe,
// the entry point that gives a source table its fingerprints.
#include "common.hpp"
#include "orvex32_module.hpp"
#include "row_entities.hpp"
#include "rowops.hpp"

#include <cstring>

namespace corvane::orvex32_binding {

namespace {

py::object frame_init(py::object self, py::args args, py::kwargs kwargs) {
    py::dict kw = kwargs;
    py::object tracker = pop_kwarg(kw, "_tracker");
    py::object col_prov = pop_kwarg(kw, "_col_prov");
    super_of(state().frame_cls, self).attr("__init__")(*args, **kw);
    const bool from_pandas = col_prov.is_none() && tracker.is_none();
    if (col_prov.is_none()) col_prov = py::dict();
    if (PyObject_GenericSetAttr(self.ptr(), py::str("_tracker").ptr(), tracker.ptr()) < 0 ||
        PyObject_GenericSetAttr(self.ptr(), py::str("_col_prov").ptr(), col_prov.ptr()) < 0) {
        throw py::error_already_set();
    }
    if (from_pandas) {
        rowmap::inherit_from_hint(fingerprint_flavour(), self);
        py::object data = args.size() > 0 ? py::object(args[0])
                                          : py::object(kw.contains("data") ? py::object(kw["data"])
                                                                           : py::object(py::none()));
        rowmap::inherit_from_dict(fingerprint_flavour(), self, data);
        rowmap::inherit_from_data(fingerprint_flavour(), self, data);
    }
    return py::none();
}

/// `key in mapping`, where an unhashable key simply is not there.
bool has_key(py::handle mapping, py::handle key) {
    int r = PySequence_Contains(mapping.ptr(), key.ptr());
    if (r < 0) {
        if (PyErr_ExceptionMatches(PyExc_TypeError) && PyObject_Hash(key.ptr()) == -1) {
            PyErr_Clear();
            return false;
        }
        throw py::error_already_set();
    }
    return r != 0;
}

py::object frame_getitem(py::object self, py::object key) {
    ModuleState& s = state();
    py::object result;
    {
        rowmap::Quiet q;
        result = super_of(s.frame_cls, self).attr("__getitem__")(key);
    }
    if (!isinstance_of(result, s.pd.attr("Series"))) return result;

    py::object cls = s.series_cls;
    py::object tracker = self.attr("_tracker");
    py::object col_prov = self.attr("_col_prov");
    const py::ssize_t n = py::len(result);
    py::object prov;
    if (has_key(col_prov, key)) {
        prov = col_prov[key];
        if (static_cast<py::ssize_t>(py::len(prov)) != n) {
            // Rows this column's array no longer follows: every row stands
            // for the whole column (never another row's fingerprint).
            prov = rowmap::full(n, 'u', rowmap::fold(tracker, prov));
        } else {
            prov = pyb::pooled_copy(prov);
        }
    } else {
        prov = rowmap::full(n, 'u', 0);
    }
    if (isinstance_of(result, cls)) {
        rowmap::set_plain(result, "_prov", prov);
        rowmap::set_plain(result, "_tracker", tracker);
    } else {
        result = cls(result, py::arg("copy") = false, py::arg("_prov") = prov, py::arg("_tracker") = tracker);
    }
    rowmap::identity::share(result, self);
    return result;
}

py::object frame_setitem(py::object self, py::object key, py::object value) {
    ModuleState& s = state();
    rowmap::require_one_tracker(rowmap::carried_tracker(self), value, "column assignment");
    super_of(s.frame_cls, self).attr("__setitem__")(key, value);
    if (isinstance_of(value, s.series_cls)) {
        // pandas aligned the series on the frame's labels; so do its rows.
        py::object prov = value.attr("_prov");
        py::object index = self.attr("index");
        py::object vindex = value.attr("index");
        const py::ssize_t n = py::len(self);
        if (vindex.is(index) && static_cast<py::ssize_t>(py::len(prov)) == n) {
            prov = pyb::pooled_copy(prov);
        } else {
            rowmap::RowMap map = rowmap::map_by_labels(vindex, index);
            prov = rowmap::realigned(prov, py::len(value), map, n, 'u', value.attr("_tracker"));
            if (prov.is(value.attr("_prov"))) prov = pyb::pooled_copy(prov);
        }
        self.attr("_col_prov")[key] = prov;
    }
    return py::none();
}

/// `matched` where the mapping `other` found a row, `unmatched` (zero when
/// null) where it did not: one new array of the mapping's length.
py::object picked(const rowmap::RowMap& other, const py::array& matched, const py::array* unmatched) {
    const auto n = static_cast<std::size_t>(other.indexer.shape(0));
    if (static_cast<std::size_t>(matched.shape(0)) != n ||
        (unmatched != nullptr && static_cast<std::size_t>(unmatched->shape(0)) != n)) {
        throw py::value_error("merged fingerprints do not match the merge's rows");
    }
    py::array_t<std::uint32_t> out = pyb::pooled_array<std::uint32_t>(n);
    rows::pick_matched(other.indexer.data(), static_cast<const std::uint32_t*>(matched.data()),
                       unmatched ? static_cast<const std::uint32_t*>(unmatched->data()) : nullptr,
                       out.mutable_data(), n);
    return std::move(out);
}

/// `a` combined with `b` (MERGE) on the rows where the other side has a row
/// (`other` >= 0), chained with MERGE alone where it has none.
py::object merged_cells(py::handle tracker, py::handle a, py::handle b, const rowmap::RowMap& other,
                        py::handle code) {
    py::object combined = as_uint32(module_combine(tracker, a, b, code));
    if (!rowmap::has_missing(other)) return combined;
    py::array matched = rowmap::contiguous(combined, 'u');
    py::array unmatched = rowmap::contiguous(as_uint32(module_chain(tracker, a, code)), 'u');
    return picked(other, matched, &unmatched);
}

py::object frame_merge(py::object self, py::object right, py::args args, py::kwargs kwargs) {
    ModuleState& s = state();
    rowmap::MergeRows rows = rowmap::merge_rows(s.frame_cls, self, right, args, kwargs);
    py::object merged = rows.result;
    const py::ssize_t n = py::len(merged);
    py::object tracker = self.attr("_tracker");
    py::dict merged_prov;
    const bool right_tracked = isinstance_of(right, s.frame_cls);
    py::object code = s.op_codes.attr("MERGE");
    // A looked-up value carries the key that chose it; the rows it was looked
    // up for keep their own fingerprints (choosing rows derives no value).
    // Which side was looked into: the left one, the right one for
    // how="right", neither for a cross merge (no key chose anything).
    const bool into_left = rows.looked_into == rowmap::MergeRows::Left;
    const bool into_right = rows.looked_into == rowmap::MergeRows::Right;
    py::object chooser = into_left ? self : right;
    const rowmap::RowMap& chooser_map = into_left ? rows.left : rows.right;
    py::list chooser_keys = rowmap::side_key_labels(rows, into_left);
    const bool chooser_tracked = (into_left || right_tracked) && (into_left || into_right) &&
                                 rowmap::has_key_provenance(chooser, chooser_keys);
    py::object chosen_by =
        chooser_tracked ? rowmap::key_rows(chooser, chooser_keys, chooser_map, n) : py::object();
    py::object key_chosen;  // the chooser's key chained with MERGE: every untracked looked-up column's
    for (const auto& col : rows.columns) {
        py::object lp =
            col.left.is_none() ? py::object() : rowmap::dict_get(self.attr("_col_prov"), col.left);
        py::object rp = (col.right.is_none() || !right_tracked)
                            ? py::object()
                            : rowmap::dict_get(right.attr("_col_prov"), col.right);
        if (lp && lp.is_none()) lp = py::object();
        if (rp && rp.is_none()) rp = py::object();
        if (!lp && !rp) {
            // A column of an untracked lookup table: which of its values a
            // row shows was decided by the other side's key.
            const bool looked_up = into_left ? !col.right.is_none() : (into_right && !col.left.is_none());
            if (!looked_up || right_tracked || !truthy(tracker) || !chosen_by) continue;
            if (!key_chosen) {
                key_chosen = as_uint32(module_chain(tracker, chosen_by, code));
                if (rowmap::has_missing(chooser_map))
                    key_chosen = picked(chooser_map, rowmap::contiguous(key_chosen, 'u'), nullptr);
            }
            merged_prov[col.label] = pyb::pooled_copy(key_chosen);
            continue;
        }
        py::object a, b;
        if (lp) a = rowmap::gather(lp, rows.left, n, 'u', 0);
        if (rp) b = rowmap::gather(rp, rows.right, n, 'u', 0);
        py::object prov;
        if (!truthy(tracker)) {
            prov = lp ? a : b;
        } else if (lp && rp) {
            // A key both sides hold: both chose the row.
            prov = as_uint32(module_combine(tracker, a, b, code));
        } else {
            const bool own_left = static_cast<bool>(lp);
            py::object own = own_left ? a : b;
            const bool looked_up = own_left ? into_right : into_left;
            if (!looked_up) {
                prov = own;  // a row looked into (or a cross merge's): its own cell
            } else if (chosen_by) {
                prov = merged_cells(tracker, own, chosen_by, chooser_map, code);
            } else {
                // Chosen by a key without provenance (an untracked side's).
                prov = as_uint32(module_chain(tracker, own, code));
            }
        }
        merged_prov[col.label] = prov;
    }
    py::object out = s.frame_cls(merged, py::arg("_tracker") = tracker, py::arg("_col_prov") = merged_prov);
    rowmap::merge_identity(out, self, right, rows, rowmap::merge_arg(args, kwargs, 0, "how"));
    return out;
}

/// tracker.entity_from_row(df.index[i]) % (1 << MODE_01_ENTITY_BITS), row by
/// row: the path for trackers that bring their own entity_from_row.
py::object entities_by_protocol(py::handle tracker, py::handle df, py::ssize_t n) {
    ModuleState& s = state();
    py::object modulus = py::int_(1) << s.ns.get("MODE_01_ENTITY_BITS");
    py::object index = df.attr("index");
    py::object entity_from_row = tracker.attr("entity_from_row");
    py::list values(n);
    for (py::ssize_t i = 0; i < n; ++i) {
        py::object label = index[py::int_(i)];
        py::object e = entity_from_row(label);
        PyObject* r = PyNumber_Remainder(e.ptr(), modulus.ptr());
        if (r == nullptr) throw py::error_already_set();
        PyList_SET_ITEM(values.ptr(), i, r);
    }
    py::object np = s.np;
    return np.attr("array")(values, py::arg("dtype") = np.attr("uint32"));
}

py::object wrap_dataframe(py::object df, py::object tracker, py::object table, py::object protected_,
                          py::object include_entity) {
    pyb::require_dataframe(df, "df");
    pyb::require_str(table, "table");
    pyb::check_protected(df, protected_);
    ModuleState& s = state();
    const bool with_entity = truthy(include_entity);
    py::object result = s.frame_cls(df, py::arg("_tracker") = tracker);
    const py::ssize_t n = py::len(df);

    // A list, tuple or set (subclasses included) names the protected columns;
    // anything else, a frozenset or a dict too, is a flag for the whole table.
    const bool by_name =
        PyList_Check(protected_.ptr()) || PyTuple_Check(protected_.ptr()) || PySet_Check(protected_.ptr());
    py::set protected_cols;
    if (by_name) {
        for (py::handle c : protected_) protected_cols.add(py::str(c));
    } else if (truthy(protected_)) {
        tracker.attr("_protected_tables").attr("add")(table);
        tracker.attr("_native").attr("mark_table_protected")(table);
    }

    py::object entities_cache;  // shared by all columns when it is ours to compute
    for (py::handle col : df.attr("columns")) {
        py::str name(col);
        py::object col_protected =
            by_name ? py::object(py::bool_(protected_cols.contains(name))) : protected_;
        py::object pid = tracker.attr("register")(table, name, col_protected);
        py::object tainted = tracker.attr("is_protected")(table, name);

        py::object entities;
        py::object np = s.np;
        if (!with_entity) {
            entities = np.attr("zeros")(n, py::arg("dtype") = np.attr("uint32"));
        } else {
            const long bits = small_constant("MODE_01_ENTITY_BITS", 63);
            const bool ours =
                bits >= 0 &&
                class_attr_is(py::type::handle_of(tracker), "entity_from_row", s.own_entity_from_row) &&
                s.ns.is_unchanged("_hash_entity", s.own_hash_entity);
            if (ours) {
                if (!entities_cache) {
                    const uint32_t mask = bits >= 32 ? 0xFFFFFFFFu : ((uint32_t{1} << bits) - 1u);
                    entities_cache = pyb::entities_of_index(df.attr("index"), mask);
                }
                entities = entities_cache;
            } else {
                entities = entities_by_protocol(tracker, df, n);
            }
        }
        py::object prov =
            as_uint32(s.ns.get("encode_source_column")(tracker.attr("_native"), pid, entities, tainted));
        result.attr("_col_prov")[col] = prov;
    }
    rowmap::identity::call("_wrapped", result, df, tracker, table);
    return result;
}

}  // namespace

void bind_dataframe(py::module_ m) {
    py::object cls = pyb::make_class("TrackedDataFrame", py::make_tuple(m.attr("pd").attr("DataFrame")), m,
                                     "Pandas DataFrame with ORVEX-32 provenance.");
    ModuleState& s = state();
    s.frame_cls = cls;
    py::list metadata;
    metadata.append("_tracker");
    metadata.append("_col_prov");
    py::setattr(cls, "_metadata", metadata);
    pyb::add_readonly_property(cls, "_constructor", [](py::handle self) {
        rowmap::note_constructor_source(self);
        return state().frame_cls;
    });
    pyb::add_readonly_property(cls, "_constructor_sliced", [](py::handle self) {
        rowmap::note_constructor_source(self);
        return state().series_cls;
    });
    pyb::add_method(cls, "__init__", &frame_init);
    pyb::add_method(cls, "__getitem__", &frame_getitem, py::arg("key"));
    pyb::add_method(cls, "__setitem__", &frame_setitem, py::arg("key"), py::arg("value"));
    add_override(cls, "merge", &frame_merge, py::arg("right"));
    m.attr("TrackedDataFrame") = cls;
}

void bind_wrap(py::module_ m) {
    m.def("wrap_dataframe", &wrap_dataframe, py::arg("df"), py::arg("tracker"), py::arg("table"),
          py::arg("protected") = false, py::arg("include_entity") = true,
          py::doc("Wrap a DataFrame with ORVEX-32 provenance. Sets taint for protected columns."));
}

}  // namespace corvane::orvex32_binding
