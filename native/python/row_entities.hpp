// The entity bits of a frame's rows, as the trackers' own entity_from_row
// gives them, computed in one pass: shared by both wraps.
#pragma once

#include "array_pool.hpp"
#include "common.hpp"

#include "corvane/entities.hpp"

#include <cstdint>
#include <string>

namespace corvane::pyb {

using rows::low32;

/// The entities of an integer index's labels, read as `T` (the index's own
/// values when they already are, a converted copy otherwise).
template <typename T>
void int_index_entities(py::handle labels, uint32_t* dst, std::size_t n, uint32_t mask) {
    auto values = py::array_t<T, py::array::c_style | py::array::forcecast>::ensure(labels);
    if (!values) throw py::error_already_set();
    rows::int_entities(values.data(), dst, n, mask);
}

/// _hash_entity of every row label, reduced to the entity width (`mask`),
/// computed in one pass. Integer indexes are hashed from their machine
/// values; anything else is hashed label by label with the host's hash.
inline py::array_t<uint32_t> entities_of_index(py::handle index, uint32_t mask) {
    py::object np = py::module_::import("numpy");
    const py::ssize_t n = py::len(index);
    py::array_t<uint32_t> out = pooled_array<uint32_t>(static_cast<std::size_t>(n));
    uint32_t* dst = out.mutable_data();

    std::int64_t start = 0, step = 1;
    if (range_labels(index, &start, &step)) {
        rows::range_entities(start, step, dst, static_cast<std::size_t>(n), mask);
        return out;
    }
    py::object dtype = index.attr("dtype");
    const bool plain_index = !py::isinstance(index, py::module_::import("pandas").attr("MultiIndex"));
    if (plain_index && py::isinstance(dtype, np.attr("dtype"))) {
        std::string kind = py::str(dtype.attr("kind"));
        if (kind == "i") {
            int_index_entities<int64_t>(np.attr("asarray")(index), dst, static_cast<std::size_t>(n), mask);
            return out;
        }
        if (kind == "u") {
            int_index_entities<uint64_t>(np.attr("asarray")(index), dst, static_cast<std::size_t>(n), mask);
            return out;
        }
    }
    // Labels as index[i] gives them, up to numeric type (numpy scalars hash
    // like the equal Python numbers).
    py::list labels = index.attr("tolist")();
    if (static_cast<py::ssize_t>(labels.size()) != n) {
        throw py::value_error("index length changed while hashing its labels");
    }
    for (py::ssize_t i = 0; i < n; ++i) {
        PyObject* label = PyList_GET_ITEM(labels.ptr(), i);
        if (label == Py_None) {
            dst[i] = 0;
            continue;
        }
        Py_hash_t h = PyObject_Hash(label);
        if (h == -1 && PyErr_Occurred()) throw py::error_already_set();
        dst[i] = low32(static_cast<int64_t>(h)) & mask;
    }
    return out;
}

}  // namespace corvane::pyb
