/*
 * Keeps a bounded first-in, first-out list of row references, grouped into runs. Each run pins one
 * handle and finds its records either from an explicit row list or from a start row plus the
 * ascending rows it skips. Appends and bound changes evict from the front under a record cap and a
 * byte cap. Appends, bound changes and pops return the handles of the runs they emptied. The
 * counters are guarded by one mutex, and the *_locked helpers expect it to be held already.
 */
#include "corvane/dag_values.hpp"

#include <algorithm>
#include <limits>

namespace corvane::dag {

std::int64_t RowValueStore::Run::row_at(std::size_t k) const {
    if (!rows.empty()) return rows[k];
    const auto kk = static_cast<std::int64_t>(k);
    // Skip i has skips[i] - row0 - i records before it: the skips at or
    // before record k's row are those with at most k records before them.
    std::size_t lo = 0, hi = skips.size();
    while (lo < hi) {
        const std::size_t mid = lo + (hi - lo) / 2;
        if (skips[mid] - row0 - static_cast<std::int64_t>(mid) <= kk) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    // With row0 10, skips {12,13} and k 2, both skips have 2 records before them, so lo is 2 and
    // the row is 10 + 2 + 2 = 14.
    return row0 + kk + static_cast<std::int64_t>(lo);
}

// Gives the inclusive lowest and highest row of records start..count-1, so the run must still have
// a live record.
void RowValueStore::Run::live_span(std::int64_t* lo, std::int64_t* hi) const {
    if (rows.empty()) {
        // Without explicit rows, records sit at ascending rows.
        *lo = row_at(start);
        *hi = row_at(count - 1);
        return;
    }
    const auto [mn, mx] = std::minmax_element(rows.begin() + static_cast<std::ptrdiff_t>(start),
                                              rows.begin() + static_cast<std::ptrdiff_t>(count));
    *lo = *mn;
    *hi = *mx;
}

namespace {

/// The rows of [rows.front(), rows.back()] that `rows` leaves out, when
/// `rows` ascends strictly and leaves out fewer rows than it holds
/// (else false: the rows are kept as they are).
bool skipped_rows(const std::vector<std::int64_t>& rows, std::vector<std::int64_t>* skips) {
    if (rows.empty()) return false;
    for (std::size_t k = 1; k < rows.size(); ++k) {
        if (rows[k] <= rows[k - 1]) return false;
    }
    // The subtraction is unsigned, so a span wider than the int64 range does not overflow. For
    // rows {5,6,8}, span is 4, missing is 1 and skips becomes {7}.
    const auto span = static_cast<std::uint64_t>(rows.back()) - static_cast<std::uint64_t>(rows.front()) + 1;
    const std::uint64_t missing = span - rows.size();
    // Skips are used only when they are fewer than the rows they replace, so the run stores fewer
    // entries.
    if (missing >= rows.size()) return false;
    skips->reserve(static_cast<std::size_t>(missing));
    for (std::size_t k = 1; k < rows.size(); ++k) {
        for (std::int64_t r = rows[k - 1] + 1; r < rows[k]; ++r) skips->push_back(r);
    }
    return true;
}

}  // namespace

void RowValueStore::drop_locked(std::size_t k, std::vector<std::uint64_t>& released) {
    // A partly drained run only advances start. A run that empties gives back its bytes and hands
    // out its handle. Any part of k left when the runs run out is ignored.
    while (k > 0 && !runs_.empty()) {
        Run& run = runs_.front();
        const std::size_t take = std::min(k, run.count - run.start);
        run.start += take;
        size_ -= take;
        k -= take;
        if (run.start == run.count) {
            bytes_ -= run.bytes;
            released.push_back(run.handle);
            runs_.pop_front();
        }
    }
}

void RowValueStore::bound_locked(std::vector<std::uint64_t>& released) {
    if (size_ > capacity_) {
        // For example, capacity 5 and size 7 evict the 2 oldest records.
        const std::size_t excess = size_ - capacity_;
        dropped_ += excess;
        drop_locked(excess, released);
    }
    // The byte cap evicts whole runs, because bytes are charged per run.
    while (bytes_ > byte_capacity_ && !runs_.empty()) {
        const std::size_t live = runs_.front().count - runs_.front().start;
        dropped_ += live;
        drop_locked(live, released);
    }
}

std::vector<std::uint64_t> RowValueStore::append(std::uint64_t handle, std::int64_t row0,
                                                 std::vector<std::int64_t> rows, std::size_t count,
                                                 std::size_t bytes) {
    std::lock_guard<std::mutex> lock(mu_);
    // An empty append stores nothing and hands its handle straight back.
    if (count == 0) return {handle};
    std::vector<std::int64_t> skips;
    if (!rows.empty()) {
        // Cuts the rows to count, or pads them with zeros.
        rows.resize(count);
        if (skipped_rows(rows, &skips)) {
            // The rows become row0 plus skips, so row_at takes the search path.
            row0 = rows.front();
            rows = std::vector<std::int64_t>();
        }
    }
    // The returned list can hold this run's own handle if the caps evict it at once.
    return push_locked(Run{handle, row0, std::move(rows), std::move(skips), count, 0, bytes});
}

std::vector<std::uint64_t> RowValueStore::append_skipping(std::uint64_t handle, std::int64_t row0,
                                                          std::vector<std::int64_t> skips, std::size_t count,
                                                          std::size_t bytes) {
    std::lock_guard<std::mutex> lock(mu_);
    if (count == 0) return {handle};
    // row_at's search and snapshot's walk rely on these skips ascending.
    return push_locked(Run{handle, row0, {}, std::move(skips), count, 0, bytes});
}

std::vector<std::uint64_t> RowValueStore::push_locked(Run run) {
    std::vector<std::uint64_t> released;
    // The index vectors are charged 8 bytes per entry on top of the caller's bytes.
    run.bytes += (run.rows.size() + run.skips.size()) * sizeof(std::int64_t);
    size_ += run.count;
    bytes_ += run.bytes;
    runs_.push_back(std::move(run));
    bound_locked(released);
    return released;
}

std::size_t RowValueStore::size() const { return read_locked(size_); }

std::size_t RowValueStore::capacity() const { return read_locked(capacity_); }

// The pointer to member picks which cap to set. Lowering a cap evicts at once.
std::vector<std::uint64_t> RowValueStore::set_bound(std::size_t RowValueStore::* bound, std::size_t value) {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<std::uint64_t> released;
    this->*bound = value;
    bound_locked(released);
    return released;
}

std::vector<std::uint64_t> RowValueStore::set_capacity(std::size_t capacity) {
    return set_bound(&RowValueStore::capacity_, capacity);
}

std::size_t RowValueStore::byte_capacity() const { return read_locked(byte_capacity_); }

std::vector<std::uint64_t> RowValueStore::set_byte_capacity(std::size_t bytes) {
    return set_bound(&RowValueStore::byte_capacity_, bytes);
}

std::size_t RowValueStore::held_bytes() const { return read_locked(bytes_); }

std::uint64_t RowValueStore::dropped() const { return read_locked(dropped_); }

// pop_front never removes more than there is.
std::vector<std::uint64_t> RowValueStore::clear() {
    return pop_front(std::numeric_limits<std::size_t>::max());
}

std::vector<std::uint64_t> RowValueStore::pop_front(std::size_t k) {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<std::uint64_t> released;
    // Explicit pops are not added to dropped_, which counts only evictions by the caps.
    drop_locked(std::min(k, size_), released);
    return released;
}

bool RowValueStore::at(std::size_t index, ValueRef* out) const {
    std::lock_guard<std::mutex> lock(mu_);
    if (index >= size_) {
        return false;
    }
    // Walks the runs in order and subtracts each run's live count until the index falls inside one
    // run.
    for (const Run& run : runs_) {
        const std::size_t live = run.count - run.start;
        if (index < live) {
            *out = ValueRef{run.handle, run.row_at(run.start + index)};
            return true;
        }
        index -= live;
    }
    return false;
}

std::vector<ValueRef> RowValueStore::snapshot() const {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<ValueRef> out;
    out.reserve(size_);
    for (const Run& run : runs_) {
        if (run.start >= run.count) continue;
        // Runs with explicit rows, and dense runs without skips, cost constant time per record
        // through row_at.
        if (!run.rows.empty() || run.skips.empty()) {
            for (std::size_t k = run.start; k < run.count; ++k)
                out.push_back(ValueRef{run.handle, run.row_at(k)});
            continue;
        }
        // One walk past the skips from the first live record's row.
        std::int64_t row = run.row_at(run.start);
        // lower_bound finds the first skip at or after the start row. Each step then moves past
        // skips equal to the current row, so there is no binary search per record.
        auto skip = std::lower_bound(run.skips.begin(), run.skips.end(), row);
        for (std::size_t k = run.start; k < run.count; ++k, ++row) {
            while (skip != run.skips.end() && *skip == row) {
                ++row;
                ++skip;
            }
            out.push_back(ValueRef{run.handle, row});
        }
    }
    return out;
}

bool RowValueStore::sparse_front(std::size_t min_bytes, Span* out) {
    std::lock_guard<std::mutex> lock(mu_);
    if (runs_.empty()) return false;
    Run& run = runs_.front();
    // Offers a run only once per start value, and only when at least half its records are gone.
    // offered is set before the byte check, so a rejected start is not tested again.
    if (run.start == run.offered || run.start * 2 < run.count) return false;
    run.offered = run.start;
    // What the gone records pin, in proportion: too little is not worth a copy.
    const long double gone = static_cast<long double>(run.bytes) * static_cast<long double>(run.start) /
                             static_cast<long double>(run.count);
    // For example, 1000 bytes, count 10 and start 6 give 600. long double keeps bytes times start
    // from overflowing.
    if (gone < static_cast<long double>(min_bytes)) return false;
    out->handle = run.handle;
    run.live_span(&out->lo, &out->hi);
    return true;
}

bool RowValueStore::repin(std::uint64_t handle, std::int64_t lo, std::int64_t hi, std::size_t bytes) {
    std::lock_guard<std::mutex> lock(mu_);
    // Only the first run with this handle is looked at.
    for (Run& run : runs_) {
        if (run.handle != handle) continue;
        std::int64_t a = 0, b = 0;
        run.live_span(&a, &b);
        // The new pin must cover every live row of the run. The rows, start and handle are left as
        // they are.
        if (a < lo || b > hi) return false;
        bytes += (run.rows.size() + run.skips.size()) * sizeof(std::int64_t);
        // Only the totals change. No bound pass runs here, so bytes_ may stay above the byte cap
        // until the next append or cap change.
        bytes_ = bytes_ - run.bytes + bytes;
        run.bytes = bytes;
        return true;
    }
    return false;
}

}  // namespace corvane::dag
