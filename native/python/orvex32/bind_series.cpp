// TrackedSeries: a pandas Series subclass whose operators propagate one
// fingerprint per row. Values take one numpy call, fingerprints one native
// batch call; nothing here loops over rows.
#include "common.hpp"
#include "orvex32_module.hpp"
#include "rowops.hpp"

#include "corvane/orvex32.hpp"

#include <cstdint>
#include <cstring>
#include <exception>

namespace corvane::orvex32_binding {

namespace {

/// A freshly computed array that nobody else references can be adopted by
/// the result without the copy pandas 3 makes by default. Anything else
/// (views, read-only arrays, extension arrays) goes through pandas' own rules.
bool adoptable(py::handle values) {
    if (!py::isinstance<py::array>(values)) return false;
    auto arr = py::reinterpret_borrow<py::array>(values);
    return arr.owndata() && arr.writeable();
}

}  // namespace

py::object new_tracked(py::handle cls, py::handle values, py::handle index, py::handle prov,
                       py::handle tracker) {
    if (adoptable(values)) {
        return cls(values, py::arg("index") = index, py::arg("copy") = false, py::arg("_prov") = prov,
                   py::arg("_tracker") = tracker);
    }
    return cls(values, py::arg("index") = index, py::arg("_prov") = prov, py::arg("_tracker") = tracker);
}

py::object tracked_from_series(py::handle series_cls, py::handle result, py::handle index, py::handle prov,
                               py::handle tracker) {
    py::object values = result.attr("values");
    py::object np = state().np;
    // For a numpy-backed column, `result.values` is exactly the column's data;
    // building from the Series itself shares it under pandas' copy-on-write
    // bookkeeping instead of copying it (or handing out a read-only array).
    if (py::isinstance<py::array>(values) && isinstance_of(result.attr("dtype"), np.attr("dtype")) &&
        py::object(result.attr("index")).ptr() == index.ptr()) {
        py::object out = series_cls(result, py::arg("copy") = false, py::arg("_prov") = prov,
                                    py::arg("_tracker") = tracker);
        out.attr("name") = py::none();
        return out;
    }
    return series_cls(values, py::arg("index") = index, py::arg("_prov") = prov,
                      py::arg("_tracker") = tracker);
}

namespace {

py::object series_init(py::object self, py::args args, py::kwargs kwargs) {
    py::dict kw = kwargs;
    py::object prov = pop_kwarg(kw, "_prov");
    py::object tracker = pop_kwarg(kw, "_tracker");
    super_of(state().series_cls, self).attr("__init__")(*args, **kw);
    const bool from_pandas = prov.is_none() && tracker.is_none();
    if (from_pandas) {
        // pandas building a result: the rows of the object it came from, when
        // known, without zeroing an array that would be replaced at once.
        if (PyObject_GenericSetAttr(self.ptr(), py::str("_tracker").ptr(), Py_None) < 0) {
            throw py::error_already_set();
        }
        rowmap::inherit_from_hint(fingerprint_flavour(), self);
        PyObject** dictptr = _PyObject_GetDictPtr(self.ptr());
        if (dictptr == nullptr || *dictptr == nullptr || PyDict_GetItemString(*dictptr, "_prov") == nullptr) {
            rowmap::inherit_from_data(fingerprint_flavour(), self, rowmap::constructor_data(args, kw));
            dictptr = _PyObject_GetDictPtr(self.ptr());
        }
        if (dictptr != nullptr && *dictptr != nullptr && PyDict_GetItemString(*dictptr, "_prov") != nullptr) {
            return py::none();
        }
    }
    if (prov.is_none()) {
        py::object np = state().np;
        prov = np.attr("zeros")(py::len(self), py::arg("dtype") = np.attr("uint32"));
    }
    // pandas routes _metadata names to plain attribute storage; do the same
    // without the trip through NDFrame.__setattr__.
    if (PyObject_GenericSetAttr(self.ptr(), py::str("_prov").ptr(), prov.ptr()) < 0 ||
        PyObject_GenericSetAttr(self.ptr(), py::str("_tracker").ptr(), tracker.ptr()) < 0) {
        throw py::error_already_set();
    }
    return py::none();
}

/// A 1-D, C-contiguous, native-order uint32 numpy array (exactly ndarray),
/// or null: only such arrays are read on a native thread.
const uint32_t* plain_u32(py::handle obj, std::size_t& length) {
    ModuleState& s = state();
    if (Py_TYPE(obj.ptr()) != reinterpret_cast<PyTypeObject*>(s.ndarray_type.ptr())) return nullptr;
    auto arr = py::reinterpret_borrow<py::array>(obj);
    if (arr.ndim() != 1 || !(arr.flags() & py::array::c_style) ||
        !arr.dtype().equal(py::dtype::of<uint32_t>())) {
        return nullptr;
    }
    const auto* data = static_cast<const uint32_t*>(arr.data());
    if (reinterpret_cast<std::uintptr_t>(data) % alignof(uint32_t) != 0) return nullptr;
    length = static_cast<std::size_t>(arr.shape(0));
    return data;
}

/// Below this many rows a thread costs more than it saves.
constexpr std::size_t kOverlapRows = std::size_t{1} << 16;

/// Runs `fingerprints` on a native thread (no GIL) while the caller computes
/// the values with `op`, then joins. The values are computed first in the
/// observable order: an error of `op` wins over one of the fingerprint work,
/// which then never becomes visible.
template <typename Values, typename Work>
py::object overlapped(Values&& values, Work&& fingerprints) {
    pyb::GilWorker worker;
    worker.start([&] { fingerprints(); });
    py::object result;
    try {
        result = values();
    } catch (...) {
        worker.join();
        throw;
    }
    worker.join();
    worker.rethrow();
    return result;
}

py::object opcode(const char* name) { return state().op_codes.attr(name); }

/// Our operators hand `_binop` a numpy function (or a reflected form of one,
/// or a comparison): those name a pandas operator, which then computes the
/// values with pandas' own alignment, NA, dtype and division rules. Any other
/// callable is a caller's own element function, applied positionally.
std::vector<std::pair<py::object, const char*>>& reflected_ops() {
    static auto* ops = new std::vector<std::pair<py::object, const char*>>();
    return *ops;
}

const char* pandas_dunder(py::handle op) {
    ModuleState& s = state();
    if (op.is(s.op_gt)) return "__gt__";
    if (op.is(s.op_lt)) return "__lt__";
    if (op.is(s.op_ge)) return "__ge__";
    if (op.is(s.op_le)) return "__le__";
    for (const auto& [fn, dunder] : reflected_ops()) {
        if (op.is(fn)) return dunder;
    }
    return pyb::pandas_dunder_of_ufunc(s.np, op);
}

/// The receiver's fingerprints for its current rows: its own array, or the
/// fold of it on every row when pandas left it at another length.
py::object own_rows(py::handle self) {
    py::object prov = self.attr("_prov");
    const py::ssize_t n = py::len(self);
    if (static_cast<py::ssize_t>(py::len(prov)) == n) return prov;
    return rowmap::full(n, 'u', rowmap::fold(self.attr("_tracker"), prov));
}

/// Sets the provenance on a result pandas built (our class, through
/// _constructor) or wraps a foreign result without copying its data.
py::object finish(py::object result, py::handle prov, py::handle tracker) {
    ModuleState& s = state();
    py::object cls = s.series_cls;
    if (isinstance_of(result, cls)) {
        rowmap::set_plain(result, "_prov", prov);
        rowmap::set_plain(result, "_tracker", tracker);
        return result;
    }
    return cls(result, py::arg("copy") = false, py::arg("_prov") = prov, py::arg("_tracker") = tracker);
}

py::object combine_arrays(py::handle tracker, py::handle a, py::handle b, py::handle code) {
    return as_uint32(module_combine(tracker, a, b, code));
}

/// `self OP other` computed by pandas (`dunder` of pd.Series), fingerprints
/// beside it: positional when the rows pair up one to one, along pandas'
/// outer join of the two indexes when pandas aligned them.
py::object pandas_binop(py::object self, py::object other, const char* dunder, py::int_ code) {
    ModuleState& s = state();
    py::object pd = s.pd;
    py::object cls = s.series_cls;
    py::object tracker = self.attr("_tracker");
    py::object pandas_op = pd.attr("Series").attr(dunder);
    const bool other_series = isinstance_of(other, pd.attr("Series"));
    const bool combine = isinstance_of(other, cls) && truthy(tracker);
    py::object self_index = self.attr("index");
    const bool same_rows =
        !other_series || self_index.is(other.attr("index")) ||
        (py::len(self) == py::len(other) && truthy(self_index.attr("equals")(other.attr("index"))));
    py::object self_prov = own_rows(self);
    py::object result;
    {
        rowmap::Quiet q;
        rowmap::Internal internal;
        result = pandas_op(self, other);
    }
    if (result.is(py::reinterpret_borrow<py::object>(Py_NotImplemented)) ||
        !isinstance_of(result, pd.attr("Series"))) {
        return result;
    }
    const py::ssize_t n = py::len(result);
    if (same_rows && n == static_cast<py::ssize_t>(py::len(self_prov))) {
        py::object prov =
            combine ? combine_arrays(tracker, self_prov, own_rows(other), code) : pyb::pooled_copy(self_prov);
        return finish(result, prov, tracker);
    }
    // pandas aligned the operands on the outer join of their labels.
    auto [lmap, rmap] = rowmap::outer_join_maps(self_index, other.attr("index"), n);
    // Rows one side lacks get 0; a side whose rows are unknown stands whole on every row.
    auto fill_of = [&](const rowmap::RowMap& map, py::handle prov) {
        return [&map, prov, &tracker]() -> long long {
            return map.kind == rowmap::RowMap::Unknown ? static_cast<long long>(rowmap::fold(tracker, prov))
                                                       : 0;
        };
    };
    py::array pa = rowmap::gather_with(self_prov, lmap, n, 'u', fill_of(lmap, self_prov));
    if (!combine) return finish(result, pa, tracker);
    py::object other_prov = own_rows(other);
    py::array pb = rowmap::gather_with(other_prov, rmap, n, 'u', fill_of(rmap, other_prov));
    py::array out = py::reinterpret_steal<py::array>(combine_arrays(tracker, pa, pb, code).release());
    // A row present on one side only keeps that side's fingerprint.
    const int64_t* li = lmap.kind == rowmap::RowMap::Indexer ? lmap.indexer.data() : nullptr;
    const int64_t* ri = rmap.kind == rowmap::RowMap::Indexer ? rmap.indexer.data() : nullptr;
    rows::fill_one_sided(li, ri, static_cast<const uint32_t*>(pa.data()),
                         static_cast<const uint32_t*>(pb.data()), static_cast<uint32_t*>(out.mutable_data()),
                         static_cast<std::size_t>(std::max<py::ssize_t>(n, 0)));
    return finish(result, out, tracker);
}

/// `self OP other` by position over the values (numpy's rules): a caller's
/// own element function, or our operators where numpy and pandas agree. For
/// large plain arrays the fingerprints are combined (or copied) on a native
/// thread while numpy computes the values.
py::object positional_binop(py::object self, py::object other, py::object op, py::int_ code) {
    py::object other_values = py::hasattr(other, "values") ? py::object(other.attr("values")) : other;
    py::object self_values = self.attr("values");
    ModuleState& s = state();
    py::object cls = s.series_cls;
    py::object tracker = self.attr("_tracker");
    const bool combine = isinstance_of(other, cls) && truthy(tracker);
    py::object self_prov = self.attr("_prov");
    std::size_t n_self = 0, n_other = 0;
    const uint32_t* src_self = plain_u32(self_prov, n_self);
    if (src_self != nullptr && n_self >= kOverlapRows && pandas_dunder(op) != nullptr &&
        n_self == static_cast<std::size_t>(py::len(self))) {
        auto values = [&] { return op(self_values, other_values); };
        if (!combine) {
            py::array_t<uint32_t> copy = pyb::pooled_array<uint32_t>(n_self);
            uint32_t* dst = copy.mutable_data();
            py::object result =
                overlapped(values, [&] { std::memcpy(dst, src_self, n_self * sizeof(uint32_t)); });
            return new_tracked(cls, result, self.attr("index"), copy, tracker);
        }
        py::object native = tracker.attr("_native");
        py::object other_prov = other.attr("_prov");
        const uint32_t* src_other = plain_u32(other_prov, n_other);
        if (src_other != nullptr && n_other == n_self &&
            s.ns.is_unchanged("combine_batch", s.own_combine_batch) &&
            Py_TYPE(native.ptr()) == reinterpret_cast<PyTypeObject*>(s.native_tracker_cls.ptr())) {
            auto& core = native.cast<corvane::orvex32::NativeTracker&>();
            const auto key = static_cast<uint32_t>(PyLong_AsUnsignedLongMask(code.ptr()) & 0xFFFFFFFFul);
            py::array_t<uint32_t> out = pyb::pooled_array<uint32_t>(n_self);
            uint32_t* dst = out.mutable_data();
            py::object result =
                overlapped(values, [&] { core.combine_serial(src_self, src_other, dst, n_self, key); });
            return new_tracked(cls, result, self.attr("index"), out, tracker);
        }
    }
    py::object result = op(self_values, other_values);
    py::object prov;
    if (combine) {
        prov = as_uint32(module_combine(tracker, self.attr("_prov"), other.attr("_prov"), code));
    } else {
        prov = pyb::pooled_copy(self.attr("_prov"));
    }
    return new_tracked(cls, result, self.attr("index"), prov, tracker);
}

py::object binop(py::object self, py::object other, py::object op, py::object op_code, py::kwargs kwargs) {
    rowmap::require_one_tracker(rowmap::carried_tracker(self), other, "a binary operation");
    if (kwargs.size() > 0) {
        // pandas' own flex methods (s.add(o, fill_value=...), s.ge(o)) call a
        // method of this name with level/fill_value: theirs computes, and the
        // result takes both operands' rows through __finalize__.
        return super_of(state().series_cls, self).attr("_binop")(other, op, **kwargs);
    }
    py::int_ code = require_index(op_code, "op_code");
    py::object out;
    if (const char* dunder = pandas_dunder(op)) {
        if (!pyb::numpy_equivalent(self, other, dunder)) {
            out = pandas_binop(self, other, dunder, code);
        } else {
            // int64/float64 on the same rows: numpy gives pandas' values; only
            // the name is pandas' to give.
            {
                pyb::QuietFloatingPoint quiet;
                out = positional_binop(self, other, op, code);
            }
            pyb::set_series_name(out, pyb::op_result_name(self, other));
        }
    } else {
        out = positional_binop(self, other, op, code);
    }
    rowmap::identity::operands(out, self, other);
    return out;
}

/// The pandas unary operator our own operator callables stand for.
const char* pandas_unary(py::handle op) {
    ModuleState& s = state();
    if (op.is(s.op_neg)) return "__neg__";
    static PyObject* inv = py::object(py::module_::import("operator").attr("invert")).release().ptr();
    static PyObject* ab = py::object(py::module_::import("operator").attr("abs")).release().ptr();
    if (op.ptr() == inv) return "__invert__";
    if (op.ptr() == ab) return "__abs__";
    return nullptr;
}

py::object unop(py::object self, py::object op, py::object op_code) {
    py::int_ code = require_index(op_code, "op_code");
    ModuleState& s = state();
    py::object cls = s.series_cls;
    py::object tracker = self.attr("_tracker");
    const char* dunder = pandas_unary(op);
    py::object result;
    if (dunder != nullptr) {
        rowmap::Quiet q;
        rowmap::Internal internal;
        result = s.pd.attr("Series").attr(dunder)(self);
    } else {
        result = op(self.attr("values"));
    }
    py::object own = dunder != nullptr ? own_rows(self) : py::object(self.attr("_prov"));
    py::object prov;
    if (truthy(tracker)) {
        prov = as_uint32(module_chain(tracker, own, code));
    } else {
        prov = pyb::pooled_copy(own);
    }
    py::object out = dunder != nullptr ? finish(result, prov, tracker)
                                       : new_tracked(cls, result, self.attr("index"), prov, tracker);
    rowmap::identity::operands(out, self, py::none());
    return out;
}

py::object np_func(const char* name) { return state().np.attr(name); }

/// other OP self, as the reflected operators compute it; one callable per
/// operator, made once, so `_binop` recognises it.
py::object reflected_op(const char* dunder) {
    for (const auto& [fn, d] : reflected_ops()) {
        if (std::strcmp(d, dunder) == 0) return fn;
    }
    throw std::logic_error("unknown reflected operator");
}

py::object forward(py::object self, py::object other, const char* np_name, const char* code) {
    return self.attr("_binop")(other, np_func(np_name), opcode(code));
}
py::object compare(py::object self, py::object other, py::object op) {
    return self.attr("_binop")(other, op, opcode("CMP"));
}

/// Shared tail of clip/fillna/map/replace: pandas computed `result`; every
/// row is chained with `code`.
py::object chained_result(py::object self, py::object result, const char* code) {
    py::object tracker = self.attr("_tracker");
    py::object own = own_rows(self);
    if (py::len(result) != py::len(self)) {
        own = rowmap::full(py::len(result), 'u', rowmap::fold(tracker, own));
    }
    py::object prov;
    if (truthy(tracker)) {
        prov = as_uint32(module_chain(tracker, own, opcode(code)));
    } else {
        prov = pyb::pooled_copy(own);
    }
    return finish(result, prov, tracker);
}

/// pandas 2 returns None from an in-place fillna/replace and pandas 3 the
/// receiver itself; either way the caller gets what pandas returned and the
/// receiver's fingerprints are left alone.
bool is_inplace_result(py::handle self, py::handle result) {
    return result.is(self) || !isinstance_of(result, state().pd.attr("Series"));
}

/// pandas' method `name` on the receiver with the caller's arguments.
py::object pandas_method(py::object self, const char* name, py::args args, py::kwargs kwargs) {
    rowmap::Quiet q;
    return rowmap::pandas_internals(state().series_cls, name, self, args, kwargs);
}

/// One of pandas' steps inside another of our operations (see
/// `rowmap::Internal`): pandas' method alone, no fingerprints.
bool nested(py::object self, const char* name, const py::args& args, const py::kwargs& kwargs,
            py::object& out) {
    if (!rowmap::inside_operation()) return false;
    out = super_of(state().series_cls, self).attr(name)(*args, **kwargs);
    return true;
}

py::object fillna(py::object self, py::args args, py::kwargs kwargs) {
    if (py::object r; nested(self, "fillna", args, kwargs, r)) return r;
    rowmap::require_operands_tracker(self, args, kwargs, "fillna");
    // Without a value (and no other way to fill) the fill value is 0.
    if (args.size() == 0 && !kwargs.contains("value") && !kwargs.contains("method")) kwargs["value"] = 0;
    py::object result = pandas_method(self, "fillna", args, kwargs);
    if (is_inplace_result(self, result)) return result;
    py::object out = chained_result(self, result, "FILL");
    rowmap::take_in_operands(fingerprint_flavour(), out, self, rowmap::operands_of(args, kwargs));
    return out;
}

py::object replace(py::object self, py::args args, py::kwargs kwargs) {
    if (py::object r; nested(self, "replace", args, kwargs, r)) return r;
    py::object result = pandas_method(self, "replace", args, kwargs);
    if (is_inplace_result(self, result)) return result;
    return chained_result(self, result, "MAP");
}

py::object map(py::object self, py::args args, py::kwargs kwargs) {
    if (py::object r; nested(self, "map", args, kwargs, r)) return r;
    py::object result = pandas_method(self, "map", args, kwargs);
    return chained_result(self, result, "MAP");
}

py::object clip(py::object self, py::args args, py::kwargs kwargs) {
    if (py::object r; nested(self, "clip", args, kwargs, r)) return r;
    rowmap::require_operands_tracker(self, args, kwargs, "clip");
    py::object result = pandas_method(self, "clip", args, kwargs);
    if (is_inplace_result(self, result)) return result;
    py::object out = chained_result(self, result, "CLIP");
    rowmap::take_in_operands(fingerprint_flavour(), out, self, rowmap::operands_of(args, kwargs));
    return out;
}

}  // namespace

void bind_series(py::module_ m) {
    py::object pd_series = m.attr("pd").attr("Series");
    py::object cls = pyb::make_class("TrackedSeries", py::make_tuple(pd_series), m,
                                     "Pandas Series with ORVEX-32 provenance (taint + depth aware).");
    ModuleState& s = state();
    s.series_cls = cls;
    py::list metadata;
    // pandas carries a Series' name to derived series through _metadata too.
    metadata.append("_name");
    metadata.append("_prov");
    metadata.append("_tracker");
    py::setattr(cls, "_metadata", metadata);

    const py::object add_code = m.attr("OpCode").attr("ADD");
    pyb::add_method(cls, "__init__", &series_init);
    pyb::add_method(cls, "_binop", &binop, py::arg("other"), py::arg("op"), py::arg("op_code") = add_code,
                    py::doc("Binary operation with taint/depth propagation."));
    pyb::add_method(cls, "_unop", &unop, py::arg("op"), py::arg("op_code"),
                    py::doc("Unary operation with depth increment."));

    // Made from the operator table both flavours share; this flavour hands
    // `_binop` numpy's function by name, one reflected callable per
    // operator, and the operator module's comparisons and unary steps.
    py::module_ op_module = py::module_::import("operator");
    for (const pyb::BinaryOperator& o : pyb::kBinaryOperators) {
        const char* dunder = o.dunder;
        const char* ufunc = o.ufunc;
        const char* code = o.code;
        pyb::add_method(
            cls, dunder,
            [dunder, ufunc, code](py::object self, py::object other) {
                if (rowmap::inside_operation()) return state().pd.attr("Series").attr(dunder)(self, other);
                return forward(self, other, ufunc, code);
            },
            py::arg("other"));
    }
    for (const pyb::BinaryOperator& o : pyb::kBinaryOperators) {
        if (o.reflected == nullptr) continue;
        const char* np_name = o.ufunc;
        const char* reflected = o.reflected;
        const char* code = o.code;
        py::object fn =
            py::cpp_function([np_name](py::object x, py::object y) { return np_func(np_name)(y, x); });
        reflected_ops().emplace_back(fn, reflected);
        pyb::add_method(
            cls, reflected,
            [reflected, code](py::object self, py::object other) {
                if (rowmap::inside_operation()) return state().pd.attr("Series").attr(reflected)(self, other);
                return self.attr("_binop")(other, reflected_op(reflected), opcode(code));
            },
            py::arg("other"));
    }
    for (const pyb::Comparison& c : pyb::kComparisons) {
        const char* dunder = c.dunder;
        // operator.gt and its kin (kept in the state: pandas_dunder knows them).
        py::object op = op_module.attr(c.op_name);
        pyb::add_method(
            cls, dunder,
            [dunder, op](py::object self, py::object other) {
                if (rowmap::inside_operation()) return state().pd.attr("Series").attr(dunder)(self, other);
                return compare(self, other, op);
            },
            py::arg("other"));
    }
    for (const pyb::UnaryOperator& u : pyb::kUnaryOperators) {
        const char* dunder = u.dunder;
        const char* code = u.code;
        py::object op = op_module.attr(u.op_name);
        pyb::add_method(cls, dunder, [dunder, code, op](py::object self) {
            if (rowmap::inside_operation()) return state().pd.attr("Series").attr(dunder)(self);
            if (std::strcmp(dunder, "__invert__") == 0 && rowmap::called_by_pandas({"notna", "notnull"}, 1)) {
                return rowmap::notna_step(fingerprint_flavour(), self,
                                          state().pd.attr("Series").attr(dunder));
            }
            return self.attr("_unop")(op, opcode(code));
        });
    }
    add_override(cls, "clip", &clip);
    add_override(cls, "fillna", &fillna);
    add_override(cls, "map", &map);
    add_override(cls, "replace", &replace);
    pyb::add_readonly_property(cls, "_constructor", [](py::handle self) {
        rowmap::note_constructor_source(self);
        return state().series_cls;
    });
    // Frames made from a series (to_frame, concat side by side) stay tracked.
    pyb::add_readonly_property(cls, "_constructor_expanddim", [](py::handle) { return state().frame_cls; });
    m.attr("TrackedSeries") = cls;
}

}  // namespace corvane::orvex32_binding
