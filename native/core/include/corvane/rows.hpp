// Row machinery on plain arrays: the loops the tracked Series and frames run
// over per-row fingerprints and node ids, kept free of Python so that each
// can be tested against a scalar reference and reused by both flavours.
#pragma once

#include "corvane/dag_log.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace corvane::rows {

// ---- the host's integer hash ---------------------------------------------------------

/// The interpreter's hash of an integer: |v| reduced modulo the Mersenne
/// prime 2^61 - 1, the sign restored, -1 mapped to -2 (-1 is its error mark).
std::int64_t int_hash(std::int64_t v) noexcept;
/// The same for an unsigned 64-bit value (never negative, so never -1).
std::int64_t uint_hash(std::uint64_t v) noexcept;

// ---- scans ---------------------------------------------------------------------------

/// No NaN among n doubles. Scanned a block at a time with an OR the compiler
/// can vectorise, stopping at the first block holding one.
bool nan_free(const double* v, std::size_t n) noexcept;

/// Every one of n ids names a node (>= 0).
bool all_nodes(const std::int64_t* ids, std::size_t n) noexcept;

/// What one pass over a node-id array tells: whether every id is a node
/// (>= 0), and whether the ids are one id repeated or first + row. Arrays
/// made by our own operations are one of the two, but a caller may have
/// written into them, so nothing is assumed without reading every element.
struct IdShape {
    bool nonneg = true;
    bool constant = true;
    bool affine = true;
    std::int64_t first = 0;
};

IdShape id_shape(const std::int64_t* ids, std::size_t n) noexcept;

/// The input column for n ids of known shape (compact's choice, without
/// reading them again unless they must be stored).
dag::InputColumn column_of(const IdShape& shape, const std::int64_t* ids, std::size_t n);

/// The ids of n rows when they need no reading: one node on every row or a
/// run of consecutive nodes. Unknown: they must be read.
struct KnownIds {
    enum Kind { Unknown, One, Consecutive } kind = Unknown;
    std::int64_t first = 0;  ///< One: the id; Consecutive: the first

    /// The input column the ids make, as `compact` would find it.
    dag::InputColumn column() const {
        return kind == One ? dag::InputColumn::constant(first) : dag::InputColumn::affine(first);
    }
    /// Every row has a node.
    bool every_row() const noexcept { return kind == Consecutive || (kind == One && first >= 0); }
    /// The n ids written out into `storage`, for the per-row path.
    const std::int64_t* fill(std::size_t n, std::vector<std::int64_t>& storage) const;
};

// ---- row filters ---------------------------------------------------------------------

/// The rows an operation logs a node for (every operand id a node), with
/// their operand ids and result fingerprints gathered in row order.
struct LiveRows {
    std::vector<std::int64_t> rows;
    std::vector<std::int64_t> in_a;
    std::vector<std::int64_t> in_b;  ///< empty for a unary operation
    std::vector<std::uint32_t> fps;
};

/// Unary: the rows whose id in `a` is a node.
LiveRows live_rows(const std::int64_t* a, const std::uint32_t* fps, std::size_t n);
/// Binary: the rows whose ids in `a` and `b` both are nodes.
LiveRows live_rows(const std::int64_t* a, const std::int64_t* b, const std::uint32_t* fps, std::size_t n);

/// out[rows[k]] = first + k: the consecutive nodes of a run written back to
/// the rows they were logged for.
void scatter_run(const std::vector<std::int64_t>& rows, std::int64_t first, std::int64_t* out) noexcept;

/// After an outer-join alignment: a row present on one side only (its
/// position on the other side is -1) takes that side's fingerprint and node.
/// `left`/`right` are the sides' positions per result row, null when a side
/// keeps every row in place; the four operand arrays hold n aligned rows.
void fill_one_sided(const std::int64_t* left, const std::int64_t* right, const std::uint32_t* a_fps,
                    const std::int64_t* a_ids, const std::uint32_t* b_fps, const std::int64_t* b_ids,
                    std::uint32_t* fps, std::int64_t* ids, std::size_t n) noexcept;

// ---- group counts --------------------------------------------------------------------

/// Lowest value and per-value row counts of an integer column.
struct NarrowCounts {
    std::int64_t low = 0;
    std::vector<std::int64_t> counts;  ///< counts[g]: rows holding low + g
};

/// The counts of n values spanning fewer than max_span values; nothing when
/// they span more (or n is 0). Defined for the signed types up to 64 bits
/// and the unsigned ones up to 32 (their values fit int64).
template <typename T>
std::optional<NarrowCounts> narrow_counts(const T* v, std::size_t n, std::size_t max_span);

// ---- the packed-array codec ----------------------------------------------------------

/// Rows of a packed per-row array: fixed ^ (bits << low) in T. `bits` holds
/// n unsigned values of `bits_width` bytes (1, 2, 4 or 8, at most sizeof(T));
/// null: every row is `fixed`. T is std::uint32_t or std::uint64_t;
/// std::invalid_argument for a width or shift out of range.
template <typename T>
void unpack_rows(const void* bits, unsigned bits_width, T* out, std::size_t n, T fixed, unsigned low);

/// Rows of a step-coded 64-bit array: out[0] = first, and each later row is
/// the one before plus its step, modulo 2^64. Row i's step is steps[i] -
/// offset (`steps`: n unsigned values of `steps_width` bytes: 1, 2, 4 or 8),
/// except at the `jumps` rows listed in `jump_rows` (strictly ascending, each
/// in [1, n)), whose step is the matching `jump_steps` value: a step too wide
/// for the narrow type. One pass, straight into `out`.
/// std::invalid_argument for a width or jump row out of range.
void unpack_steps(const void* steps, unsigned steps_width, std::size_t n, std::uint64_t first,
                  std::uint64_t offset, const std::uint64_t* jump_rows, const std::uint64_t* jump_steps,
                  std::size_t jumps, std::uint64_t* out);

/// The stretches in which n int64 values are first + row (the consecutive
/// node ids of several partitions' runs, stacked): the row each stretch
/// starts at and its first value, into `starts` and `firsts` (replacing
/// what they held). False when n is 0 or more than `limit` stretches would
/// be needed; the scan stops there, so an array in no such order costs
/// little more than `limit` rows.
bool affine_pieces(const std::int64_t* v, std::size_t n, std::size_t limit, std::vector<std::int64_t>& starts,
                   std::vector<std::int64_t>& firsts);

/// Writes n rows from `k` stretches: row i of stretch j is firsts[j] + (i -
/// starts[j]), modulo 2^64. std::invalid_argument unless starts[0] is 0 and
/// the starts rise strictly, each below n (n 0: k must be 0 too).
void fill_pieces(const std::int64_t* starts, const std::int64_t* firsts, std::size_t k, std::int64_t* out,
                 std::size_t n);

}  // namespace corvane::rows
