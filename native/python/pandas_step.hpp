// The guard-giving step both tracked modules hand to corvane._frame_arith:
// a frame's arithmetic and comparisons are Python, and pandas' own steps
// inside them must log nothing.
#pragma once

#include "rowmap.hpp"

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
}

inline void install_frame_arith(pybind11::module_& m, const char* series, const char* frame) {
    pybind11::module_::import("corvane._frame_arith")
        .attr("install")(m.attr(series), m.attr(frame), m.attr("_pandas_step"));
}

}  // namespace corvane::rowmap
