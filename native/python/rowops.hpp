// pandas' row machinery on the tracked classes: `__finalize__` (where pandas
// hands a derived object its source), the positional primitives pandas
// selects rows with (take, _slice, _get_rows_with_mask), the sorts, concat,
// merge and the relabelling of columns. Shared by both tracked flavours.
//
// Declared here, defined by area in rows/*.cpp and compiled once (the
// corvane_rows object library both tracked modules link; each module gets
// its own copy, so function-local statics stay per module as before). What
// must stay in a header stays here: the Flavour each module fills in with its
// own classes, the merge row types, and install_row_methods, which each
// module instantiates with its own method installer.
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

inline bool is_series(const Flavour& fl, py::handle o) { return isinstance_of(o, fl.series_cls); }

inline bool is_frame(const Flavour& fl, py::handle o) { return isinstance_of(o, fl.frame_cls); }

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

// rows/support.cpp
py::object super_of(py::handle cls, py::handle self);
bool method_is(py::handle method, std::initializer_list<const char*> names);
bool relabels_rows(py::handle method);
bool summarises_rows(py::handle method);
py::object combined_u32(py::handle tracker, py::handle current, py::handle incoming);
py::list own_labels(py::handle frame);
py::object rowwise_fold(py::handle frame_src, const char* dict_name, py::ssize_t n);
std::uint32_t column_fold(py::handle frame_src, const char* dict_name, py::handle label);
py::object dict_get(py::handle d, py::handle key);
py::object carried_tracker(py::handle o);
bool one_tracker(py::handle a, py::handle b);
std::string pipeline_label(py::handle tracker);
void require_one_tracker(py::handle tracker, py::handle other, const char* operation);
void require_one_tracker_among(py::handle objs, const char* operation);
/// require_one_tracker for every argument of a method called on `self`.
void require_operands_tracker(py::handle self, const py::args& args, const py::kwargs& kwargs,
                              const char* operation);
bool is_selection_step(py::handle code_name);
bool pandas_code(py::handle code);
py::object pandas_caller_locals(std::initializer_list<const char*> names, int depth = 3);
bool called_by_pandas(std::initializer_list<const char*> names, int depth = 3);
py::object kwarg_or_none(const py::kwargs& kwargs, const char* name);
bool row_axis(py::handle axis);
py::dict plain_kwargs(const py::kwargs& kwargs);

// rows/concat_merge.cpp
py::object part_array(const Flavour& fl, py::handle part, py::handle label, const char* series_name,
                      const char* dict_name, char kind, py::ssize_t rows, bool* tracked);
void finalize_concat(const Flavour& fl, py::handle dst, py::handle objs_any);
void finalize_merge_conservative(const Flavour& fl, py::handle dst, py::handle left, py::handle right);
void relabel_columns(const Flavour& fl, py::handle self, py::handle old_cols, py::handle new_cols);
void merge_identity(py::handle dst, py::handle left, py::handle right, const MergeRows& rows, py::handle how);
py::object merge_arg(py::args args, py::kwargs kwargs, std::size_t pos, const char* name);
py::list key_columns(py::handle spec, py::handle frame, bool& known);
void resolve_keys(MergeRows& out, py::handle left, py::handle right, py::args args, py::kwargs kwargs);
py::object key_rows(py::handle frame, py::handle keys, const RowMap& map, py::ssize_t n);
py::list side_key_labels(const MergeRows& rows, bool left);
bool has_key_provenance(py::handle frame, py::handle keys);
std::string hidden_name(py::handle frame, const char* base);
py::object with_positions(py::handle obj, const std::string& name);
RowMap positions_of(py::object merged, const std::string& name);
MergeRows merge_rows(py::handle own_cls, py::object self, py::object right, py::args args, py::kwargs kwargs);

// rows/groupby.cpp
py::object calling_grouper(py::handle obj);
bool group_ids(py::handle grouper, py::ssize_t rows, py::array_t<std::int64_t>& ids, py::ssize_t& ngroups);
std::pair<py::array, py::array> group_fold(py::handle tracker, py::handle fps, py::handle nodes,
                                           const py::array_t<std::int64_t>& ids, py::ssize_t ngroups,
                                           py::handle folded = py::handle());
bool fold_groups_into(const Flavour& fl, py::handle self, py::handle other, py::handle grouper);
bool finalize_groupby(const Flavour& fl, py::handle self, py::handle other);
py::object value_counts(const Flavour& fl, py::handle own_cls, py::object self, py::args args,
                        py::kwargs kwargs);

// rows/finalize.cpp
py::object notna_step(const Flavour& fl, py::object self, py::handle pandas_invert);
void take_in_combined_operand(const Flavour& fl, py::handle self);
void finalize_transpose(const Flavour& fl, py::handle dst, py::handle src);
void mark_sourced(py::handle dst, py::handle src);
bool is_sourced_by_other(py::handle dst, py::handle src);
void finalize_rows(const Flavour& fl, py::handle self, py::handle other, py::handle method);
py::object finalize(const Flavour& fl, py::handle own_cls, py::object self, py::object other,
                    py::object method, py::kwargs kwargs);

// rows/select.cpp
void realign(const Flavour& fl, py::handle result, py::handle self, const RowMap& map);
py::object take(const Flavour& fl, py::handle own_cls, py::object self, py::args args, py::kwargs kwargs);
py::object slice_rows(const Flavour& fl, py::handle own_cls, py::object self, py::args args,
                      py::kwargs kwargs);
py::object rows_with_mask(const Flavour& fl, py::handle own_cls, py::object self, py::object mask);
py::object reindex_rows(const Flavour& fl, py::handle own_cls, py::object self, py::args args,
                        py::kwargs kwargs);
py::object positional_twin(py::handle self, bool frame);

// rows/sort.cpp
py::object sort_rows(const Flavour& fl, py::handle own_cls, const char* name, py::object self, py::args args,
                     py::kwargs kwargs);

// rows/operands.cpp
py::object getstate_with_name(py::handle own_cls, py::object self);
void take_in_operands(const Flavour& fl, py::handle result, py::handle self, py::handle operands);
py::list operands_of(const py::args& args, const py::kwargs& kwargs);
py::object as_caller_code(py::handle obj);
py::object pandas_internals(py::handle own_cls, const char* name, py::handle self, const py::args& args,
                            const py::kwargs& kwargs);
py::object internals_only(py::handle own_cls, const char* name, py::object self, py::args args,
                          py::kwargs kwargs);
py::object method_with_operands(const Flavour& fl, py::handle own_cls, const char* name, py::object self,
                                py::args args, py::kwargs kwargs);
py::object frame_where(const Flavour& fl, py::handle own_cls, py::object self, py::args args,
                       py::kwargs kwargs);
py::object array_ufunc(const Flavour& fl, py::handle own_cls, py::object self, py::args args,
                       py::kwargs kwargs);
py::object adopt_plain(const Flavour& fl, py::handle src, py::object r);

// rows/accessors.cpp
py::object accessor_proxy_class();
py::object wrap_accessor(const Flavour& fl, py::object source, py::object accessor);
py::object proxy_answer(const Flavour* fl, py::object source, py::object value);
py::object proxy_getattr(py::object self, py::str name);
void install_accessors(const Flavour* fl);
py::object frame_reduce(const Flavour& fl, py::handle own_cls, py::object self, py::args args,
                        py::kwargs kwargs);
py::object getattr_default(const Flavour& fl, py::handle own_cls, py::object self, py::str name);
py::object adopting_method(const Flavour& fl, py::handle own_cls, const char* name, py::object self,
                           py::args args, py::kwargs kwargs);

// rows/construct.cpp
void inherit_from_hint(const Flavour& fl, py::handle self);
void inherit_from_dict(const Flavour& fl, py::handle self, py::handle data);
void inherit_from_data(const Flavour& fl, py::handle self, py::handle data);
py::object constructor_data(const py::args& args, const py::dict& kw);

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
            for (const char* name : {"add", "sub", "mul", "div", "truediv", "floordiv", "mod", "pow", "radd",
                                     "rsub", "rmul", "rdiv", "rtruediv", "rfloordiv", "rmod", "rpow",
                                     "divmod", "rdivmod", "eq", "ne", "lt", "gt", "le", "ge",
                                     // pandas 2 binds these aliases to its own sub/mul/truediv
                                     "subtract", "multiply", "divide"}) {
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
