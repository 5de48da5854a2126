#include "rowops.hpp"

namespace corvane::rowmap {

/// pandas pickles a Series' name through its own _metadata list, which ours
/// replaces: the state carries it explicitly, and the rows' source identity.
py::object getstate_with_name(py::handle own_cls, py::object self) {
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
void take_in_operands(const Flavour& fl, py::handle result, py::handle self, py::handle operands) {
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

py::list operands_of(const py::args& args, const py::kwargs& kwargs) {
    py::list out;
    for (py::handle a : args) out.append(a);
    for (auto item : kwargs) out.append(item.second);
    return out;
}

/// `obj`, or, when it is a callable the caller handed over (a `where`
/// condition pandas calls with the tracked receiver), a callable that runs
/// it as the caller's own code: what it computes on tracked objects is the
/// caller's operation and logs as such.
py::object as_caller_code(py::handle obj) {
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
py::object pandas_internals(py::handle own_cls, const char* name, py::handle self, const py::args& args,
                            const py::kwargs& kwargs) {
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
py::object internals_only(py::handle own_cls, const char* name, py::object self, py::args args,
                          py::kwargs kwargs) {
    if (inside_operation()) return super_of(own_cls, self).attr(name)(*args, **kwargs);
    return pandas_internals(own_cls, name, self, args, kwargs);
}

/// pandas' `name`, then the fingerprints of tracked operands taken in.
py::object method_with_operands(const Flavour& fl, py::handle own_cls, const char* name, py::object self,
                                py::args args, py::kwargs kwargs) {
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
    require_operands_tracker(self, args, kwargs, name);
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
py::object frame_where(const Flavour& fl, py::handle own_cls, py::object self, py::args args,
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

/// numpy ufuncs over several tracked series: every input's rows count.
py::object array_ufunc(const Flavour& fl, py::handle own_cls, py::object self, py::args args,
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
py::object adopt_plain(const Flavour& fl, py::handle src, py::object r) {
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

}  // namespace corvane::rowmap
