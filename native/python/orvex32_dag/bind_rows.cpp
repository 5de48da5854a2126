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

void bind_rows(py::module_) {
    rowmap::install_row_methods(&dag_flavour(), [](py::object cls, const char* name, py::object fn) {
        PyObject* m = PyInstanceMethod_New(fn.ptr());
        if (m == nullptr) throw py::error_already_set();
        py::setattr(cls, name, py::reinterpret_steal<py::object>(m));
    });
}

}  // namespace corvane::dag_binding
