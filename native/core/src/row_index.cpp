/*
 * Works on row mappings held as int64 index arrays, where a position outside [0, len), negative
 * ones included, marks a row with no source. The functions check a mapping (missing entries,
 * range, identity), gather values or positions through it, and write fallback values for unmatched
 * rows. Other helpers derive id shapes and build the dag::InputColumn lists that describe operand
 * ids.
 */
#include "corvane/row_index.hpp"

#include <algorithm>

namespace corvane::rows {

// Stops at the first negative entry; an empty mapping has none, so it gives false.
bool any_missing(const std::int64_t* idx, std::size_t n) noexcept {
    for (std::size_t i = 0; i < n; ++i) {
        if (idx[i] < 0) return true;
    }
    return false;
}

bool all_within(const std::int64_t* idx, std::size_t n, std::int64_t len) noexcept {
    // No early exit: a branch-free AND over the whole array vectorises, and a
    // mapping is almost always in range.
    bool ok = true;
    for (std::size_t i = 0; i < n; ++i) ok &= (idx[i] >= 0) & (idx[i] < len);
    return ok;
}

// True when idx[i] == i for every i; an empty mapping gives true.
bool is_identity(const std::int64_t* idx, std::size_t n) noexcept {
    bool same = true;
    for (std::size_t i = 0; i < n; ++i) same &= idx[i] == static_cast<std::int64_t>(i);
    return same;
}

// Gathers src through idx. Each entry outside [0, len) writes T{} and sets the returned flag.
// Example: len 3, idx {2, -1, 5} gives out {src[2], T{}, T{}} and returns true.
template <typename T>
bool take(const T* src, std::size_t len, const std::int64_t* idx, std::size_t n, T* out) noexcept {
    const auto rows = static_cast<std::int64_t>(len);
    bool missing = false;
    for (std::size_t i = 0; i < n; ++i) {
        const std::int64_t p = idx[i];
        const bool ok = p >= 0 && p < rows;
        out[i] = ok ? src[p] : T{};
        missing |= !ok;
    }
    return missing;
}

// Uses the same range test as take but writes only the out-of-range entries, leaving in-range
// entries of out as they were; after take, this replaces its T{} values with fill.
template <typename T>
void fill_unmatched(const std::int64_t* idx, std::size_t n, std::size_t len, T fill, T* out) noexcept {
    const auto rows = static_cast<std::int64_t>(len);
    for (std::size_t i = 0; i < n; ++i) {
        if (!(idx[i] >= 0 && idx[i] < rows)) out[i] = fill;
    }
}

// Explicit instantiations of take and fill_unmatched for uint32 and int64 elements.
template bool take(const std::uint32_t*, std::size_t, const std::int64_t*, std::size_t,
                   std::uint32_t*) noexcept;
template bool take(const std::int64_t*, std::size_t, const std::int64_t*, std::size_t,
                   std::int64_t*) noexcept;
template void fill_unmatched(const std::int64_t*, std::size_t, std::size_t, std::uint32_t,
                             std::uint32_t*) noexcept;
template void fill_unmatched(const std::int64_t*, std::size_t, std::size_t, std::int64_t,
                             std::int64_t*) noexcept;

// Maps idx through a run of run_rows rows. A null positions acts as the identity, so q is written
// as is. Example: run_rows 4, positions {7, 8, 9, 10}, idx {1, 4} gives out {8, -1}.
void take_positions(const std::int64_t* positions, std::size_t run_rows, const std::int64_t* idx,
                    std::size_t n, std::int64_t* out) noexcept {
    const auto rows = static_cast<std::int64_t>(run_rows);
    for (std::size_t i = 0; i < n; ++i) {
        const std::int64_t q = idx[i];
        const bool ok = q >= 0 && q < rows;
        out[i] = !ok ? -1 : (positions != nullptr ? positions[q] : q);
    }
}

// A constant run gives first to every row. With null positions the ids rise from first by one per
// row. Otherwise each id is first plus the row's position, and a negative position gives -1.
void run_ids(std::int64_t first, bool constant, const std::int64_t* positions, std::size_t n,
             std::int64_t* out) noexcept {
    if (constant) {
        std::fill(out, out + n, first);
    } else if (positions == nullptr) {
        for (std::size_t i = 0; i < n; ++i) out[i] = first + static_cast<std::int64_t>(i);
    } else {
        for (std::size_t i = 0; i < n; ++i) out[i] = positions[i] < 0 ? -1 : first + positions[i];
    }
}

// A row missing on the left takes the right operand's value, and a row missing on the right takes
// the left's. The left test comes first, so a row missing on both sides takes b_fps. Rows matched
// on both sides are left untouched, and a null side is never treated as missing.
void fill_one_sided(const std::int64_t* left, const std::int64_t* right, const std::uint32_t* a_fps,
                    const std::uint32_t* b_fps, std::uint32_t* fps, std::size_t n) noexcept {
    for (std::size_t i = 0; i < n; ++i) {
        if (left != nullptr && left[i] < 0) {
            fps[i] = b_fps[i];
        } else if (right != nullptr && right[i] < 0) {
            fps[i] = a_fps[i];
        }
    }
}

// Rows with a negative idx take unmatched[i], or 0 when unmatched is null.
void pick_matched(const std::int64_t* idx, const std::uint32_t* matched, const std::uint32_t* unmatched,
                  std::uint32_t* out, std::size_t n) noexcept {
    if (unmatched == nullptr) {
        for (std::size_t i = 0; i < n; ++i) out[i] = idx[i] >= 0 ? matched[i] : 0u;
    } else {
        for (std::size_t i = 0; i < n; ++i) out[i] = idx[i] >= 0 ? matched[i] : unmatched[i];
    }
}

// Gives the one id shared by all non-empty parts. Any non-constant part or two differing ids give
// nullopt. With no non-empty parts, id is never set, so the result is nullopt as well.
std::optional<std::int64_t> common_node(const std::vector<StackPart>& parts) noexcept {
    std::optional<std::int64_t> id;
    for (const StackPart& p : parts) {
        if (p.rows == 0) continue;  // an empty piece has no node to differ
        if (!p.constant || (id && p.id != *id)) return std::nullopt;
        id = p.id;
    }
    return id;
}

IdShape shape_of(const KnownIds& known, std::size_t n) noexcept {
    IdShape out;
    out.first = known.first;
    // Consecutive ids from a non-negative first are all nodes, and one row is
    // both shapes at once.
    out.nonneg = known.first >= 0;
    out.affine = known.kind == KnownIds::Consecutive || n == 1;
    out.constant = known.kind == KnownIds::One || n == 1;
    return out;
}

// Gives no columns at all unless n is non-zero and both operands cover every row; otherwise a's
// column comes first, then b's.
std::vector<dag::InputColumn> full_run_inputs(const OperandIds& a, const OperandIds& b, std::size_t n) {
    std::vector<dag::InputColumn> cols;
    if (n == 0 || !a.every_row(n) || !b.every_row(n)) return cols;
    cols.push_back(a.column(n));
    cols.push_back(b.column(n));
    return cols;
}

std::vector<dag::InputColumn> full_run_inputs(const OperandIds& a, std::size_t n) {
    std::vector<dag::InputColumn> cols;
    if (n == 0 || !a.every_row(n)) return cols;
    cols.push_back(a.column(n));
    return cols;
}

// The in_a column is always pushed, even when empty; in_b only when it has rows, so the result has
// one or two columns.
std::vector<dag::InputColumn> live_inputs(const LiveRows& live) {
    std::vector<dag::InputColumn> cols;
    cols.push_back(dag::InputColumn::compact(live.in_a.data(), live.in_a.size()));
    if (!live.in_b.empty()) cols.push_back(dag::InputColumn::compact(live.in_b.data(), live.in_b.size()));
    return cols;
}

}  // namespace corvane::rows
