// Per-row arrays handed to Python from the core's ArrayPool (see
// corvane/array_pool.hpp for why large ones are recycled): one pool per
// process, shared by all our modules through a capsule. Small arrays stay
// with numpy's allocator.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "corvane/array_pool.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

namespace corvane::pyb {

namespace py = pybind11;

using ArrayPool = corvane::ArrayPool;

/// The pool this module hands arrays out of. Never destroyed: arrays may
/// outlive the module's teardown at interpreter exit.
inline ArrayPool*& pool_slot() {
    static ArrayPool* pool = nullptr;
    return pool;
}

/// Every caller holds the GIL (arrays are made and freed under it), so the
/// first one makes the pool without a race.
inline ArrayPool& array_pool() {
    ArrayPool*& pool = pool_slot();
    if (pool == nullptr) pool = new ArrayPool();
    return *pool;
}

/// Called from each module's init: all our modules hand out arrays from the
/// one pool of corvane._orvex32, so that the spare storage kept for reuse is
/// bounded once per process, not once per module. A module that cannot reach
/// it keeps a pool of its own.
inline void share_array_pool(py::module_ m, bool owner) {
    static constexpr const char* kName = "corvane.array_pool";
    if (owner) {
        m.attr("_array_pool") = py::capsule(static_cast<void*>(&array_pool()), kName);
        return;
    }
    try {
        py::object capsule = py::module_::import("corvane._orvex32").attr("_array_pool");
        void* shared = PyCapsule_GetPointer(capsule.ptr(), kName);
        if (shared == nullptr) {
            PyErr_Clear();
            return;
        }
        pool_slot() = static_cast<ArrayPool*>(shared);
    } catch (py::error_already_set&) {
        // an own pool it is
    }
}

/// A writable 1-d array of n elements, from the pool when it is large.
template <typename T>
py::array_t<T> pooled_array(std::size_t n) {
    const std::size_t bytes = n * sizeof(T);
    if (bytes < ArrayPool::kMinBytes) return py::array_t<T>(static_cast<py::ssize_t>(n));
    void* data = array_pool().take(bytes);
    py::capsule owner;
    try {
        owner = py::capsule(data, [](void* p) { array_pool().give(p); });
    } catch (...) {
        array_pool().give(data);
        throw;
    }
    return py::array_t<T>({static_cast<py::ssize_t>(n)}, {static_cast<py::ssize_t>(sizeof(T))},
                          static_cast<T*>(data), owner);
}

/// A copy of `obj`: from the pool when it is a large contiguous 1-d uint32
/// array (a column's fingerprints), else numpy's own copy. In a process that
/// returns freed memory to the system at once (a Dask worker), a fresh copy
/// faults in every page of it again.
inline py::object pooled_copy(const py::object& obj) {
    if (py::array_t<uint32_t>::check_(obj)) {
        auto src = py::reinterpret_borrow<py::array_t<uint32_t>>(obj);
        if (src.ndim() == 1 && (src.flags() & py::array::c_style) != 0 &&
            static_cast<std::size_t>(src.nbytes()) >= ArrayPool::kMinBytes) {
            const auto n = static_cast<std::size_t>(src.shape(0));
            py::array_t<uint32_t> out = pooled_array<uint32_t>(n);
            std::memcpy(out.mutable_data(), src.data(), n * sizeof(uint32_t));
            return std::move(out);
        }
    }
    return obj.attr("copy")();
}

}  // namespace corvane::pyb
