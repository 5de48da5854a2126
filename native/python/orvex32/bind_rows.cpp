// Rows keep their fingerprints through pandas' row operations: the shared row
// machinery installed on TrackedSeries and TrackedDataFrame.
#include "common.hpp"
#include "orvex32_module.hpp"
#include "rowops.hpp"

namespace corvane::orvex32_binding {

const rowmap::Flavour& fingerprint_flavour() {
    static rowmap::Flavour* fl = [] {
        auto* f = new rowmap::Flavour();
        f->fields.series = {{"_prov", 'u'}};
        f->fields.frame = {{"_col_prov", 'u'}};
        f->series_cls = state().series_cls;
        f->frame_cls = state().frame_cls;
        return f;
    }();
    return *fl;
}

void bind_rows(py::module_) {
    rowmap::install_row_methods(&fingerprint_flavour(), [](py::object cls, const char* name, py::object fn) {
        PyObject* m = PyInstanceMethod_New(fn.ptr());
        if (m == nullptr) throw py::error_already_set();
        py::setattr(cls, name, py::reinterpret_steal<py::object>(m));
    });
}

}  // namespace corvane::orvex32_binding
