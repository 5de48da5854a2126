// Recycled storage for the large per-row arrays a tracked operation hands to
// Python (fingerprints, node ids). A DAG-tracked pipeline keeps recent results
// alive in its row-value buffer and frees older ones in a different order, so
// the C allocator returns their pages to the system and the next operation
// faults fresh pages in again: on a 1M-row column that costs more than the
// arithmetic. Buffers of a size seen before are kept here instead and handed
// out again, already resident. Small arrays stay with numpy's allocator.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <deque>
#include <iterator>
#include <utility>
#include <vector>

namespace corvane::pyb {

namespace py = pybind11;

class ArrayPool {
public:
    /// Arrays smaller than this go through numpy: their pages are reused by
    /// the allocator anyway.
    static constexpr std::size_t kMinBytes = std::size_t{1} << 20;
    /// Spare storage kept for reuse, over all sizes. The most recently
    /// returned buffers are kept: a pipeline moves on to new row counts (a
    /// filter), and buffers of the old ones would only raise its peak memory.
    static constexpr std::size_t kMaxSpareBytes = std::size_t{32} << 20;

    /// Storage of `bytes` usable bytes, 64-byte aligned. The size is kept in
    /// a header in front of the data, so returning needs only the pointer.
    void* take(std::size_t bytes) {
        {
            std::lock_guard<std::mutex> lock(mu_);
            for (auto it = spare_.rbegin(); it != spare_.rend(); ++it) {
                if (it->first == bytes) {
                    void* block = it->second;
                    spare_.erase(std::next(it).base());
                    spare_bytes_ -= bytes;
                    return static_cast<char*>(block) + kHeader;
                }
            }
        }
        void* block = std::aligned_alloc(kHeader, round_up(bytes + kHeader));
        if (block == nullptr) throw std::bad_alloc();
        *static_cast<std::size_t*>(block) = bytes;
        return static_cast<char*>(block) + kHeader;
    }

    void give(void* data) noexcept {
        void* block = static_cast<char*>(data) - kHeader;
        const std::size_t bytes = *static_cast<std::size_t*>(block);
        std::vector<void*> released;
        {
            std::lock_guard<std::mutex> lock(mu_);
            if (bytes > kMaxSpareBytes) {
                released.push_back(block);
            } else {
                try {
                    spare_.emplace_back(bytes, block);
                    spare_bytes_ += bytes;
                } catch (...) {
                    released.push_back(block);  // no memory for the entry: release the block
                }
                while (spare_bytes_ > kMaxSpareBytes) {
                    released.push_back(spare_.front().second);
                    spare_bytes_ -= spare_.front().first;
                    spare_.pop_front();
                }
            }
        }
        for (void* b : released) std::free(b);
    }

private:
    static constexpr std::size_t kHeader = 64;
    static std::size_t round_up(std::size_t n) { return (n + kHeader - 1) / kHeader * kHeader; }

    std::mutex mu_;
    std::deque<std::pair<std::size_t, void*>> spare_;  ///< oldest first
    std::size_t spare_bytes_ = 0;
};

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
