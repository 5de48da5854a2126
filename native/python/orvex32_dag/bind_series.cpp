// DAGTrackedSeries: a pandas Series with a fingerprint and a DAG node id per
// row. Every tracked operation logs one node per row. When every collaborator
// is our own, the rows are logged as one native run (one combine over the
// whole array, one append to the node log, one row-value run); otherwise the
// per-row protocol runs call by call.
#include "rowops.hpp"
#include "series_support.hpp"

namespace corvane::dag_binding {

using namespace series;

namespace {

py::object series_init(py::object self, py::args args, py::kwargs kwargs) {
    ModuleState& s = state();
    py::dict kw = kwargs;
    py::object prov = pop_kwarg(kw, "_prov");
    py::object tracker = pop_kwarg(kw, "_tracker");
    py::object nodes = pop_kwarg(kw, "_node_ids");
    super_of(s.series_cls, self).attr("__init__")(*args, **kw);
    const bool from_pandas = prov.is_none() && tracker.is_none() && nodes.is_none();
    if (from_pandas) {
        // pandas building a result: the rows of the object it came from, when
        // known, without zeroing arrays that would be replaced at once.
        if (PyObject_GenericSetAttr(self.ptr(), py::str("_tracker").ptr(), Py_None) < 0) {
            throw py::error_already_set();
        }
        rowmap::inherit_from_hint(dag_flavour(), self);
        PyObject** dictptr = _PyObject_GetDictPtr(self.ptr());
        if (dictptr == nullptr || *dictptr == nullptr || PyDict_GetItemString(*dictptr, "_prov") == nullptr) {
            rowmap::inherit_from_data(dag_flavour(), self, rowmap::constructor_data(args, kw));
            dictptr = _PyObject_GetDictPtr(self.ptr());
        }
        if (dictptr != nullptr && *dictptr != nullptr && PyDict_GetItemString(*dictptr, "_prov") != nullptr &&
            PyDict_GetItemString(*dictptr, "_node_ids") != nullptr) {
            return py::none();
        }
    }
    py::object np = s.np;
    if (prov.is_none()) prov = np.attr("zeros")(py::len(self), py::arg("dtype") = np.attr("uint32"));
    if (nodes.is_none()) {
        // pandas' own construction (a frame's column, an intermediate result)
        // is mostly given its ids by the operation that asked for it: a run
        // of node 0 reads as zeros but writes nothing until Python reads it
        // (8 bytes a row that the heap would otherwise zero every time).
        nodes = from_pandas
                    ? rowmap::make_constant_run(0, static_cast<py::ssize_t>(py::len(self)))
                    : py::object(np.attr("zeros")(py::len(self), py::arg("dtype") = np.attr("int64")));
    }
    // pandas keeps _metadata names as plain attributes; skip NDFrame.__setattr__.
    if (PyObject_GenericSetAttr(self.ptr(), py::str("_prov").ptr(), prov.ptr()) < 0 ||
        PyObject_GenericSetAttr(self.ptr(), py::str("_tracker").ptr(), tracker.ptr()) < 0 ||
        PyObject_GenericSetAttr(self.ptr(), py::str("_node_ids").ptr(), nodes.ptr()) < 0) {
        throw py::error_already_set();
    }
    return py::none();
}

}  // namespace

namespace {

/// Whether `self` is exactly our series class with `name` still the function
/// we placed on it: its operators then call that function's C++ body without
/// looking the method up and calling it through Python.
bool own_method(py::handle self, const char* name, PyObject* original) {
    PyTypeObject* type = Py_TYPE(self.ptr());
    if (type != reinterpret_cast<PyTypeObject*>(state().series_cls.ptr())) return false;
    return PyDict_GetItemString(type->tp_dict, name) == original;  // borrowed
}

PyObject* g_own_binop = nullptr;  // DAGTrackedSeries._binop_dag as placed
PyObject* g_own_unop = nullptr;   // DAGTrackedSeries._unop_dag as placed

py::object call_binop(py::object self, py::object other, py::object np_op, py::object op_name,
                      py::object code) {
    py::object out = own_method(self, "_binop_dag", g_own_binop)
                         ? binop_dag(self, other, np_op, op_name, code)
                         : self.attr("_binop_dag")(other, np_op, op_name, code);
    rowmap::identity::operands(out, self, other);
    return out;
}

py::object call_unop(py::object self, py::object np_op, py::object op_name, py::object code) {
    py::object out = own_method(self, "_unop_dag", g_own_unop) ? unop_dag(self, np_op, op_name, code)
                                                               : self.attr("_unop_dag")(np_op, op_name, code);
    rowmap::identity::operands(out, self, py::none());
    return out;
}

}  // namespace

void bind_series(py::module_ m) {
    ModuleState& s = state();
    py::object cls = pyb::make_class("DAGTrackedSeries", py::make_tuple(s.pd_series), m,
                                     "Pandas Series with DAG-tracked provenance.");
    s.series_cls = cls;
    py::list metadata;
    // pandas carries a Series' name to derived series through _metadata too.
    for (const char* name : {"_name", "_prov", "_tracker", "_node_ids"}) metadata.append(name);
    py::setattr(cls, "_metadata", metadata);
    pyb::add_readonly_property(cls, "_constructor", [](py::handle self) {
        rowmap::note_constructor_source(self);
        return state().series_cls;
    });
    // Frames made from a series (to_frame, concat side by side) stay tracked.
    pyb::add_readonly_property(cls, "_constructor_expanddim", [](py::handle) { return state().frame_cls; });
    method(cls, "__init__", &series_init);
    method(cls, "_binop_dag", &binop_dag, py::arg("other"), py::arg("np_op"), py::arg("op_name"),
           py::arg("op_code"), py::doc("Binary operation with per-row DAG logging."));
    method(cls, "_unop_dag", &unop_dag, py::arg("np_op"), py::arg("op_name"), py::arg("op_code"),
           py::doc("Unary operation with per-row DAG logging."));
    method(cls, "_apply_tracked_unary", &apply_tracked_unary, py::arg("result_values"),
           py::arg("result_index"), py::arg("op_name"), py::arg("op_code"),
           py::doc("Derive provenance for the result of an element-wise pandas transform."));
    {
        PyObject* dict = reinterpret_cast<PyTypeObject*>(cls.ptr())->tp_dict;
        g_own_binop = PyDict_GetItemString(dict, "_binop_dag");  // kept alive by the class
        g_own_unop = PyDict_GetItemString(dict, "_unop_dag");
    }
    // The module's numpy and operation codes never change once imported:
    // each operator resolves its ufunc and code once, here.
    py::object np = s.np, op_codes = s.op_codes;

    for (const pyb::BinaryOperator& o : pyb::kBinaryOperators) {
        py::object ufunc = np.attr(o.ufunc), code = op_codes.attr(o.code), op_name = py::str(o.op_name);
        const char* dunder = o.dunder;
        method(cls, dunder, [dunder, ufunc, code, op_name](py::object self, py::object other) {
            if (rowmap::inside_operation()) return state().pd_series.attr(dunder)(self, other);
            return call_binop(self, other, ufunc, op_name, code);
        });
        if (o.reflected == nullptr) continue;
        // Ours, so that pandas_dunder finds the reflected pandas operator.
        py::object np_op = py::cpp_function([ufunc](py::object x, py::object y) { return ufunc(y, x); });
        const char* reflected = o.reflected;
        own_ops().emplace_back(np_op, reflected);
        method(cls, reflected, [reflected, np_op, code, op_name](py::object self, py::object other) {
            if (rowmap::inside_operation()) return state().pd_series.attr(reflected)(self, other);
            return call_binop(self, other, np_op, op_name, code);
        });
    }
    for (const pyb::Comparison& c : pyb::kComparisons) {
        const int op = c.op;
        py::object np_op = py::cpp_function([op](py::object x, py::object y) {
            PyObject* r = PyObject_RichCompare(x.ptr(), y.ptr(), op);
            if (r == nullptr) throw py::error_already_set();
            return py::reinterpret_steal<py::object>(r);
        });
        own_comparisons().push_back(np_op.ptr());
        own_ops().emplace_back(np_op, c.dunder);
        const char* dunder = c.dunder;
        py::object code = op_codes.attr("CMP"), op_name = py::str(c.op_name);
        method(cls, dunder, [np_op, op_name, dunder, code](py::object self, py::object other) {
            if (rowmap::inside_operation()) return state().pd_series.attr(dunder)(self, other);
            return call_binop(self, other, np_op, op_name, code);
        });
    }
    for (const pyb::UnaryOperator& u : pyb::kUnaryOperators) {
        auto fn = u.fn;
        py::object np_op = py::cpp_function([fn](py::object x) {
            PyObject* r = fn(x.ptr());
            if (r == nullptr) throw py::error_already_set();
            return py::reinterpret_steal<py::object>(r);
        });
        const char* dunder = u.dunder;
        own_ops().emplace_back(np_op, dunder);
        py::object code = op_codes.attr(u.code), op_name = py::str(u.op_name);
        method(cls, dunder, [dunder, np_op, code, op_name](py::object self) {
            if (rowmap::inside_operation()) return state().pd_series.attr(dunder)(self);
            // pandas' step inside its own `notna` (see rowops' notna_step).
            if (std::strcmp(dunder, "__invert__") == 0 && rowmap::called_by_pandas({"notna", "notnull"}, 1)) {
                return rowmap::notna_step(dag_flavour(), self, state().pd_series.attr(dunder));
            }
            return call_unop(self, np_op, op_name, code);
        });
    }
    method(cls, "clip", &series_clip);
    method(cls, "fillna", &series_fillna);
    method(cls, "replace", &series_replace);
    method(cls, "map", &series_map);
    // Its OpenLineage export is Python, bound with the class (see ComputationDAG).
    py::setattr(cls, "to_openlineage",
                py::module_::import("corvane.lineage_events").attr("frame_to_openlineage"));
    m.attr("DAGTrackedSeries") = cls;
}

}  // namespace corvane::dag_binding
