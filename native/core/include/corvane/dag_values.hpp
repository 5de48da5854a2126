// Bounded store of captured row values.
//
// A tracked operation over n rows captures n row values. They are kept as
// runs that refer to the operation's result arrays (held by the caller under
// an opaque handle) rather than as one record per row; records are built only
// when somebody reads them. The store is bounded: past its capacity the
// oldest records are dropped and counted, so a long memory-only session
// cannot grow without limit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

namespace corvane::dag {

/// Where one captured record lives: the run's handle and the row position.
struct ValueRef {
    std::uint64_t handle;
    std::int64_t row;
};

class RowValueStore {
public:
    /// Default bound on held records; about 16 bytes a record at most here
    /// (plus the referenced arrays, which the results already hold).
    static constexpr std::size_t kDefaultCapacity = 1'000'000;
    /// Default bound on the bytes of the result arrays the held runs keep
    /// alive: a run pins its whole arrays, however few of its records remain.
    static constexpr std::size_t kDefaultByteCapacity = std::size_t{256} << 20;

    explicit RowValueStore(std::size_t capacity = kDefaultCapacity) : capacity_(capacity) {}
    RowValueStore(const RowValueStore&) = delete;
    RowValueStore& operator=(const RowValueStore&) = delete;

    /// Appends `count` records with row positions row0, row0 + 1, ... (when
    /// `rows` is empty) or rows[0 .. count). Returns the handles of runs that
    /// no longer hold any record (the caller releases what they refer to).
    /// `bytes` is what the run keeps alive (its arrays); past the byte
    /// capacity the oldest runs are dropped whole, their records counted.
    std::vector<std::uint64_t> append(std::uint64_t handle, std::int64_t row0, std::vector<std::int64_t> rows,
                                      std::size_t count, std::size_t bytes = 0);
    /// The same, for `count` records at rows row0, row0 + 1, ... except the
    /// ascending `skips` (a result's few NaN rows, which record nothing).
    std::vector<std::uint64_t> append_skipping(std::uint64_t handle, std::int64_t row0,
                                               std::vector<std::int64_t> skips, std::size_t count,
                                               std::size_t bytes = 0);

    std::size_t size() const;
    std::size_t capacity() const;
    /// Changing the capacity drops the oldest records beyond it at once.
    std::vector<std::uint64_t> set_capacity(std::size_t capacity);
    std::size_t byte_capacity() const;
    /// Changing the byte capacity drops the oldest runs beyond it at once.
    std::vector<std::uint64_t> set_byte_capacity(std::size_t bytes);
    /// Bytes the held runs keep alive.
    std::size_t held_bytes() const;
    /// Number of records dropped to honour the capacity, since creation.
    std::uint64_t dropped() const;
    /// Removes every record (not counted as dropped).
    std::vector<std::uint64_t> clear();
    /// Removes the oldest `k` records (not counted as dropped).
    std::vector<std::uint64_t> pop_front(std::size_t k);
    /// The record at position `index` (0 = oldest); false when out of range.
    bool at(std::size_t index, ValueRef* out) const;
    /// All records, oldest first.
    std::vector<ValueRef> snapshot() const;

    /// The rows the live records of one run still read.
    struct Span {
        std::uint64_t handle;
        std::int64_t lo, hi;
    };
    /// The front run, once at least half of its records are gone and they
    /// pinned at least `min_bytes` of its arrays: the rows its live records
    /// still read. Offered once per drop from its front, so a run its holder
    /// cannot cut (somebody else holds the arrays) costs nothing on later
    /// appends.
    bool sparse_front(std::size_t min_bytes, Span* out);
    /// Run `handle`'s arrays were cut to rows [lo, hi] and now take `bytes`;
    /// false (nothing changed) when the run is gone or reads outside them.
    bool repin(std::uint64_t handle, std::int64_t lo, std::int64_t hi, std::size_t bytes);

    /// The internal mutex, for a fork handler that re-creates it in the child.
    std::mutex& fork_mutex() const { return mu_; }

private:
    /// Records k = 0 .. count - 1 sit at rows[k]; without rows, at the k-th
    /// row from row0 on that is not in `skips`. A run that skips few rows
    /// (NaN results, which record nothing) keeps those instead of every row:
    /// a byte or so a record instead of eight.
    struct Run {
        std::uint64_t handle;
        std::int64_t row0;
        std::vector<std::int64_t> rows;
        std::vector<std::int64_t> skips;  ///< ascending rows of [row0, ...) without a record
        std::size_t count;
        std::size_t start = 0;
        std::size_t bytes = 0;
        std::size_t offered = 0;  ///< `start` when `sparse_front` last offered the run
        std::int64_t row_at(std::size_t k) const;
        /// The lowest and highest row of the live records (there is one).
        void live_span(std::int64_t* lo, std::int64_t* hi) const;
    };

    void drop_locked(std::size_t k, std::vector<std::uint64_t>& released);
    std::vector<std::uint64_t> push_locked(Run run);
    void bound_locked(std::vector<std::uint64_t>& released);
    /// Sets one of the bounds (`capacity_`, `byte_capacity_`) and drops at
    /// once what it no longer admits.
    std::vector<std::uint64_t> set_bound(std::size_t RowValueStore::* bound, std::size_t value);
    /// A counter read under the lock.
    template <typename T>
    T read_locked(const T& field) const {
        std::lock_guard<std::mutex> lock(mu_);
        return field;
    }

    mutable std::mutex mu_;
    std::deque<Run> runs_;
    std::size_t size_ = 0;
    std::size_t capacity_;
    std::size_t byte_capacity_ = kDefaultByteCapacity;
    std::size_t bytes_ = 0;
    std::uint64_t dropped_ = 0;
};

}  // namespace corvane::dag
