// The whole-array fingerprint steps (combine, update_chain) called on the
// native engine directly, for the tracked modules' hot paths: the same
// kernels corvane._orvex32.combine_batch and update_chain_batch run, without
// wrapping the rows as numpy arrays and parsing them back in a Python call.
#pragma once

#include "array_pool.hpp"
#include "common.hpp"

#include "corvane/orvex32.hpp"

#include <cstdint>

namespace corvane::pyb {

/// The native engine a tracker keeps as `_native`, or null when it holds
/// anything else (the caller then goes through the Python function, which
/// reports it as it always has).
inline orvex32::NativeTracker* native_engine(py::handle native) {
    if (!py::isinstance<orvex32::NativeTracker>(native)) return nullptr;
    return &native.cast<orvex32::NativeTracker&>();
}

/// An operation code's low 32 bits (what the batch functions key on); an
/// object that is no integer: nothing, for the caller's Python call to refuse.
inline bool op_key(py::handle code, std::uint32_t* key) {
    if (!PyLong_Check(code.ptr())) return false;
    const unsigned long long v = PyLong_AsUnsignedLongLongMask(code.ptr());
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        PyErr_Clear();
        return false;
    }
    *key = static_cast<std::uint32_t>(v);
    return true;
}

/// The rows of an aligned, C-contiguous 1-d array of native uint32 (the
/// arrays the batch functions read in place), or null.
inline const std::uint32_t* u32_rows(py::handle a, std::size_t* n) {
    if (!py::isinstance<py::array_t<std::uint32_t, py::array::c_style>>(a)) return nullptr;
    auto arr = py::reinterpret_borrow<py::array>(a);
    const void* data = arr.data();
    if (arr.ndim() != 1 || reinterpret_cast<std::uintptr_t>(data) % alignof(std::uint32_t) != 0)
        return nullptr;
    *n = static_cast<std::size_t>(arr.shape(0));
    return static_cast<const std::uint32_t*>(data);
}

/// combine of n fingerprint pairs, into a new pooled uint32 array.
inline py::array_t<std::uint32_t> combine_rows(orvex32::NativeTracker& engine, const std::uint32_t* a,
                                               const std::uint32_t* b, std::size_t n, std::uint32_t key) {
    py::array_t<std::uint32_t> out = pooled_array<std::uint32_t>(n);
    std::uint32_t* dst = out.mutable_data();
    {
        py::gil_scoped_release release;
        engine.combine_batch(a, b, dst, n, key);
    }
    return out;
}

/// update_chain of n fingerprints, into a new pooled uint32 array.
inline py::array_t<std::uint32_t> chain_rows(orvex32::NativeTracker& engine, const std::uint32_t* in,
                                             std::size_t n, std::uint32_t key) {
    py::array_t<std::uint32_t> out = pooled_array<std::uint32_t>(n);
    std::uint32_t* dst = out.mutable_data();
    {
        py::gil_scoped_release release;
        engine.update_chain_batch(in, dst, n, key);
    }
    return out;
}

/// combine_batch(native, a, b, code) computed natively when `native` is our
/// engine, `a` and `b` are contiguous uint32 arrays of one length and `code`
/// an integer; an empty object otherwise (the caller makes the Python call).
inline py::object combine_direct(py::handle native, py::handle a, py::handle b, py::handle code) {
    orvex32::NativeTracker* engine = native_engine(native);
    std::size_t na = 0, nb = 0;
    std::uint32_t key = 0;
    const std::uint32_t* pa = engine != nullptr ? u32_rows(a, &na) : nullptr;
    const std::uint32_t* pb = pa != nullptr ? u32_rows(b, &nb) : nullptr;
    if (pb == nullptr || na != nb || !op_key(code, &key)) return py::object();
    return combine_rows(*engine, pa, pb, na, key);
}

/// update_chain_batch(native, a, code) the same way.
inline py::object chain_direct(py::handle native, py::handle a, py::handle code) {
    orvex32::NativeTracker* engine = native_engine(native);
    std::size_t n = 0;
    std::uint32_t key = 0;
    const std::uint32_t* pa = engine != nullptr ? u32_rows(a, &n) : nullptr;
    if (pa == nullptr || !op_key(code, &key)) return py::object();
    return chain_rows(*engine, pa, n, key);
}

}  // namespace corvane::pyb
