// Recycled storage for the large per-row arrays a tracked operation hands out
// (fingerprints, node ids). A DAG-tracked pipeline keeps recent results alive
// in its row-value buffer and frees older ones in a different order, so the C
// allocator returns their pages to the system and the next operation faults
// fresh pages in again: on a 1M-row column that costs more than the
// arithmetic. Buffers of a size seen before are kept here instead and handed
// out again, already resident.
#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <utility>

namespace corvane {

class ArrayPool {
public:
    /// Arrays smaller than this are not worth pooling: the allocator reuses
    /// their pages anyway (callers check; take() serves any size).
    static constexpr std::size_t kMinBytes = std::size_t{1} << 20;
    /// Spare storage kept for reuse, over all sizes. The most recently
    /// returned buffers are kept: a pipeline moves on to new row counts (a
    /// filter), and buffers of the old ones would only raise its peak memory.
    static constexpr std::size_t kMaxSpareBytes = std::size_t{32} << 20;
    /// Alignment of every buffer handed out.
    static constexpr std::size_t kAlign = 64;

    ArrayPool() = default;
    ArrayPool(const ArrayPool&) = delete;
    ArrayPool& operator=(const ArrayPool&) = delete;
    /// Frees the spare buffers; buffers still out must not be given back.
    ~ArrayPool();

    /// Storage of `bytes` usable bytes, kAlign-aligned: the most recently
    /// returned spare buffer of exactly that size, else a new one. The size
    /// is kept in a header in front of the data, so returning needs only the
    /// pointer. std::bad_alloc when there is no memory.
    void* take(std::size_t bytes);

    /// Takes back a buffer from take(): kept as spare (the oldest spares
    /// released while they exceed kMaxSpareBytes), or released at once when
    /// larger than that bound on its own.
    void give(void* data) noexcept;

    /// Bytes held as spare now (never above kMaxSpareBytes).
    std::size_t spare_bytes() const;
    /// Spare buffers held now.
    std::size_t spare_count() const;

private:
    static constexpr std::size_t kHeader = kAlign;

    mutable std::mutex mu_;
    std::deque<std::pair<std::size_t, void*>> spare_;  ///< oldest first
    std::size_t spare_bytes_ = 0;
};

}  // namespace corvane
