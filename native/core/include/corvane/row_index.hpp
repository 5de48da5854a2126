// Row indexers on plain arrays: reading per-row arrays (fingerprints, node
// ids) through a row mapping, and the checks on a mapping that decide how it
// is read. A mapping is an int64 array of source positions per result row;
// a position outside the source (-1 by convention) means "no source row".
#pragma once

#include "corvane/dag_log.hpp"
#include "corvane/rows.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace corvane::rows {

// ---- checks on a mapping -------------------------------------------------------------

/// Some of the n positions is negative: a result row with no source row.
bool any_missing(const std::int64_t* idx, std::size_t n) noexcept;

/// Every one of the n positions reads a row of a `len`-row source.
bool all_within(const std::int64_t* idx, std::size_t n, std::int64_t len) noexcept;

/// The n positions are 0, 1, ..., n-1: the rows stay where they are.
bool is_identity(const std::int64_t* idx, std::size_t n) noexcept;

// ---- reading through a mapping -------------------------------------------------------

/// out[i] = src[idx[i]] for the n positions, `src` holding `len` rows; a
/// position outside it gives T{} and makes the result true (the caller then
/// fills those rows, see fill_unmatched, paying for the fill value only
/// when it is needed). T is std::uint32_t or std::int64_t.
template <typename T>
bool take(const T* src, std::size_t len, const std::int64_t* idx, std::size_t n, T* out) noexcept;

/// out[i] = fill wherever idx[i] reads no row of a `len`-row source.
template <typename T>
void fill_unmatched(const std::int64_t* idx, std::size_t n, std::size_t len, T fill, T* out) noexcept;

/// The positions within a run of `run_rows` rows that the n positions of
/// `idx` read: `positions[q]` (the run's own row positions, or q itself when
/// null) for q inside the run, -1 for a row read from outside it.
void take_positions(const std::int64_t* positions, std::size_t run_rows, const std::int64_t* idx,
                    std::size_t n, std::int64_t* out) noexcept;

/// The n node ids of a run starting at `first`: `first` on every row when
/// constant, else first + p for each row's position p (p = i when
/// `positions` is null; a negative position has no node, -1).
void run_ids(std::int64_t first, bool constant, const std::int64_t* positions, std::size_t n,
             std::int64_t* out) noexcept;

/// After an outer-join alignment, fingerprints only: a row present on one
/// side only (its position on the other side is -1) takes that side's
/// fingerprint. `left`/`right` null when a side keeps every row in place.
void fill_one_sided(const std::int64_t* left, const std::int64_t* right, const std::uint32_t* a_fps,
                    const std::uint32_t* b_fps, std::uint32_t* fps, std::size_t n) noexcept;

/// out[i] = matched[i] where the other side has a row (idx[i] >= 0), else
/// unmatched[i] (0 when `unmatched` is null): a merged column's fingerprint
/// where the row found, or did not find, a partner.
void pick_matched(const std::int64_t* idx, const std::uint32_t* matched, const std::uint32_t* unmatched,
                  std::uint32_t* out, std::size_t n) noexcept;

// ---- stacking ------------------------------------------------------------------------

/// One part of a stack of per-row node ids: its row count, and whether every
/// row names one node (`id`).
struct StackPart {
    std::size_t rows = 0;
    bool constant = false;
    std::int64_t id = 0;
};

/// The one node every row of the stacked parts names, when they all name the
/// same one (parts without rows aside); nothing when they do not, or when no
/// part has rows.
std::optional<std::int64_t> common_node(const std::vector<StackPart>& parts) noexcept;

// ---- the operands of a logged run ----------------------------------------------------

/// What id_shape would find in the n (> 0) ids `known` describes, without
/// writing them out. `known` is One or Consecutive.
IdShape shape_of(const KnownIds& known, std::size_t n) noexcept;

/// One operand's node ids over the n rows of an operation: read from an
/// array (`ids`, non-null) or known without reading (`known`).
struct OperandIds {
    const std::int64_t* ids = nullptr;
    KnownIds known;

    /// Every row has a node.
    bool every_row(std::size_t n) const noexcept {
        return ids != nullptr ? all_nodes(ids, n) : known.every_row();
    }
    /// The input column the operand gives a run over all n rows.
    dag::InputColumn column(std::size_t n) const {
        return ids != nullptr ? dag::InputColumn::compact(ids, n) : known.column();
    }
    /// The n ids, written out into `storage` only when they are known.
    const std::int64_t* rows(std::size_t n, std::vector<std::int64_t>& storage) const {
        return ids != nullptr ? ids : known.fill(n, storage);
    }
};

/// The input columns of one run over all n rows of a binary operation,
/// when every row has a node on both sides (n > 0); empty otherwise, and
/// the operation logs only the rows live_rows finds.
std::vector<dag::InputColumn> full_run_inputs(const OperandIds& a, const OperandIds& b, std::size_t n);
/// The same for a unary operation.
std::vector<dag::InputColumn> full_run_inputs(const OperandIds& a, std::size_t n);

/// The input columns of the run logged for the rows live_rows kept (some
/// rows: an empty result logs nothing): one per operand, in operand order.
std::vector<dag::InputColumn> live_inputs(const LiveRows& live);

}  // namespace corvane::rows
