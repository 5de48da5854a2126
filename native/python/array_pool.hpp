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
#include <mutex>
#include <new>
#include <unordered_map>
#include <vector>

namespace corvane::pyb {

namespace py = pybind11;

class ArrayPool {
public:
    /// Arrays smaller than this go through numpy: their pages are reused by
    /// the allocator anyway.
    static constexpr std::size_t kMinBytes = std::size_t{1} << 20;
    /// Spare storage kept for reuse, over all sizes.
    static constexpr std::size_t kMaxSpareBytes = std::size_t{64} << 20;
    /// Spare buffers kept per size: a pipeline works on a few row counts.
    static constexpr std::size_t kMaxPerSize = 6;

    /// Storage of `bytes` usable bytes, 64-byte aligned. The size is kept in
    /// a header in front of the data, so returning needs only the pointer.
    void* take(std::size_t bytes) {
        {
            std::lock_guard<std::mutex> lock(mu_);
            auto it = free_.find(bytes);
            if (it != free_.end() && !it->second.empty()) {
                void* block = it->second.back();
                it->second.pop_back();
                spare_ -= bytes;
                return static_cast<char*>(block) + kHeader;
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
        {
            std::lock_guard<std::mutex> lock(mu_);
            if (spare_ + bytes <= kMaxSpareBytes) {
                try {
                    auto& list = free_[bytes];
                    if (list.size() < kMaxPerSize) {
                        list.push_back(block);
                        spare_ += bytes;
                        return;
                    }
                } catch (...) {
                    // Out of memory for the list entry: release the block instead.
                }
            }
        }
        std::free(block);
    }

    std::size_t spare_bytes() {
        std::lock_guard<std::mutex> lock(mu_);
        return spare_;
    }

private:
    static constexpr std::size_t kHeader = 64;
    static std::size_t round_up(std::size_t n) { return (n + kHeader - 1) / kHeader * kHeader; }

    std::mutex mu_;
    std::unordered_map<std::size_t, std::vector<void*>> free_;
    std::size_t spare_ = 0;
};

/// One pool per process, never destroyed: arrays may outlive the module's
/// teardown at interpreter exit.
inline ArrayPool& array_pool() {
    static ArrayPool* pool = new ArrayPool();
    return *pool;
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

}  // namespace corvane::pyb
