// Rows keep their fingerprints and node ids through pandas' row operations:
// the shared row machinery installed on DAGTrackedSeries and DAGTrackedDataFrame.
#include "common.hpp"
#include "dag_module.hpp"
#include "rowops.hpp"

namespace corvane::dag_binding {

const rowmap::Flavour& dag_flavour() {
    static rowmap::Flavour* fl = [] {
        auto* f = new rowmap::Flavour();
        f->fields.series = {{"_prov", 'u'}, {"_node_ids", 'i'}};
        f->fields.frame = {{"_col_prov", 'u'}, {"_col_nodes", 'i'}};
        f->series_cls = state().series_cls;
        f->frame_cls = state().frame_cls;
        return f;
    }();
    return *fl;
}

namespace {

py::dict instance_dict(py::handle self) {
    PyObject** dp = _PyObject_GetDictPtr(self.ptr());
    if (dp == nullptr) throw py::attribute_error("object has no instance dict");
    if (*dp == nullptr) {
        *dp = PyDict_New();
        if (*dp == nullptr) throw py::error_already_set();
    }
    return py::reinterpret_borrow<py::dict>(*dp);
}

/// A node-id property: Python reads arrays, whatever is stored. A stored run
/// is materialised on first read and kept, so that writes into the array a
/// caller got land where the next read finds them, as with any array.
void add_id_property(py::object cls, const char* name, bool per_column) {
    py::str key(name);
    py::cpp_function fget(
        [key, per_column](py::handle self) -> py::object {
            py::dict d = instance_dict(self);
            PyObject* v = PyDict_GetItem(d.ptr(), key.ptr());
            if (v == nullptr) throw py::attribute_error(std::string(py::str(key)));
            py::object value = py::reinterpret_borrow<py::object>(v);
            if (rowmap::raw_fields_depth() > 0) return value;
            if (!per_column) {
                if (const rowmap::NodeRun* r = rowmap::stored_run(value)) {
                    py::object arr = rowmap::run_array(*r);
                    d[key] = arr;
                    return arr;
                }
                return value;
            }
            if (PyDict_Check(value.ptr())) {
                std::vector<std::pair<py::object, py::object>> runs;
                for (auto item : py::reinterpret_borrow<py::dict>(value)) {
                    if (const rowmap::NodeRun* r = rowmap::stored_run(item.second)) {
                        runs.emplace_back(py::reinterpret_borrow<py::object>(item.first),
                                          rowmap::run_array(*r));
                    }
                }
                for (auto& [label, arr] : runs) value[label] = arr;
            }
            return value;
        },
        py::name(name));
    py::cpp_function fset([key](py::handle self, py::object value) { instance_dict(self)[key] = value; },
                          py::name(name));
    py::cpp_function fdel(
        [key](py::handle self) {
            py::dict d = instance_dict(self);
            if (PyDict_DelItem(d.ptr(), key.ptr()) < 0) {
                PyErr_Clear();
                throw py::attribute_error(std::string(py::str(key)));
            }
        },
        py::name(name));
    py::object property = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyProperty_Type));
    py::setattr(cls, name, property(fget, fset, fdel, py::none()));
}

py::object node_run_from_parts(py::object first, py::object n, py::object constant, py::object rows) {
    const std::int64_t f = pyb::number_to_int(first, "first").cast<std::int64_t>();
    const std::int64_t count = pyb::number_to_int(n, "n").cast<std::int64_t>();
    if (count < 0) throw py::value_error("a node-id run cannot have a negative length");
    const bool is_constant = truthy(constant);
    if (rows.is_none()) {
        return is_constant ? rowmap::make_constant_run(f, static_cast<py::ssize_t>(count))
                           : rowmap::make_run(f, static_cast<py::ssize_t>(count));
    }
    if (is_constant) throw py::value_error("a constant node-id run has no rows");
    // The positions are stored as a read-only contiguous int64 array of n rows,
    // which every holder of the run may share: an unpickled array (one for
    // all columns of a frame) is taken over as it is.
    py::array positions = rowmap::contiguous(rows, 'i');
    if (positions.ndim() != 1 || positions.shape(0) != count) {
        throw py::value_error("a node-id run's rows must be one position per row");
    }
    positions.attr("setflags")(py::arg("write") = false);
    return rowmap::make_run(f, static_cast<py::ssize_t>(count), positions);
}

py::object raw_fields_call(py::object fn, py::args args) {
    rowmap::RawFields raw;
    return fn(*args);
}

}  // namespace

void bind_rows(py::module_ m) {
    // The run type is internal: runs never leave our own row paths as runs.
    py::class_<rowmap::NodeRun> run_cls(m, "_NodeRun");
    run_cls.def("__len__", [](const rowmap::NodeRun& r) { return r.n; })
        .def("__array__", [](const rowmap::NodeRun& r, py::args, py::kwargs) { return rowmap::run_array(r); })
        .def("__reduce__",
             [](const rowmap::NodeRun& r) {
                 return py::make_tuple(py::module_::import("numpy").attr("asarray"),
                                       py::make_tuple(rowmap::run_array(r)));
             })
        // What a compact pickle needs to make the run again: (first, n,
        // constant, rows or None), or None once Python holds its array (the
        // array is then what counts).
        .def("_parts", [](const rowmap::NodeRun& r) -> py::object {
            if (r.array) return py::none();
            return py::make_tuple(r.first, r.n, r.constant, r.rows ? r.rows : py::none());
        });
    rowmap::node_run_type() = reinterpret_cast<PyTypeObject*>(run_cls.ptr());
    m.def("_node_run", &node_run_from_parts, py::arg("first"), py::arg("n"), py::arg("constant"),
          py::arg("rows"),
          "A node-id run as `_parts` described it (a pickle's way back to one); an int64\n"
          "`rows` array is taken over (made read-only), not copied.");
    m.def(
        "_stack_node_ids",
        [](py::sequence parts) {
            std::vector<py::object> held;
            held.reserve(py::len(parts));
            for (py::handle p : parts) held.push_back(py::reinterpret_borrow<py::object>(p));
            return rowmap::stack_ids(held);
        },
        py::arg("parts"),
        "Node ids of `parts` (arrays, or runs read as stored) stacked in order: one\n"
        "constant run when every part is the same constant run, else one int64 array.");
    m.def("_raw_fields_call", &raw_fields_call, py::arg("fn"),
          "Calls fn(*args) with node-id fields read as stored (runs stay runs).");
    add_id_property(state().series_cls, "_node_ids", false);
    add_id_property(state().frame_cls, "_col_nodes", true);
    rowmap::install_row_methods(&dag_flavour(), [](py::object cls, const char* name, py::object fn) {
        PyObject* m = PyInstanceMethod_New(fn.ptr());
        if (m == nullptr) throw py::error_already_set();
        py::setattr(cls, name, py::reinterpret_steal<py::object>(m));
    });
}

}  // namespace corvane::dag_binding
