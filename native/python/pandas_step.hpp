// The guard-giving step both tracked modules hand to corvane._frame_arith:
// a frame's arithmetic and comparisons are Python, and pandas' own steps
// inside them must log nothing. The tracker check of every operation, for
// the cell assignments of corvane._cell_assign.
#pragma once

#include "rowops.hpp"

namespace corvane::rowmap {

inline void bind_pandas_step(pybind11::module_& m) {
    m.def(
        "_pandas_step",
        [](pybind11::object fn, pybind11::args args, pybind11::kwargs kwargs) {
            Internal internal;
            return fn(*args, **kwargs);
        },
        pybind11::arg("fn"),
        "Calls fn(*args, **kwargs) as one of pandas' steps inside a tracked operation:\n"
        "the tracked operators it reaches compute as pandas' own and log nothing.");
    m.def(
        "_require_one_tracker",
        [](pybind11::handle obj, pybind11::handle other, const std::string& operation) {
            require_one_tracker(carried_tracker(obj), other, operation.c_str());
        },
        pybind11::arg("obj"), pybind11::arg("other"), pybind11::arg("operation"),
        "Raises ValueError when other carries a tracker other than obj's (the check every\n"
        "tracked operation makes of its operands).");
}

inline void install_frame_arith(pybind11::module_& m, const char* series, const char* frame) {
    pybind11::module_::import("corvane._frame_arith")
        .attr("install")(m.attr(series), m.attr(frame), m.attr("_pandas_step"));
    pybind11::module_::import("corvane._cell_assign")
        .attr("install")(m.attr(series), m.attr(frame), m.attr("_require_one_tracker"));
}

}  // namespace corvane::rowmap
