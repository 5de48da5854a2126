/*
 * Row-level kernels. They hash integers modulo 2^61 - 1, scan value and id arrays for NaNs, signs
 * and constant or consecutive shapes, and turn id arrays into dag::InputColumn descriptions. They
 * also compact the rows matched on one or both sides, count small-range integers into dense
 * histograms, and rebuild values from packed bits, narrow delta steps or lists of consecutive
 * stretches. Many loops run branch-free ORs over blocks of 4096 and exit between blocks.
 */
#include "corvane/rows.hpp"

#include <algorithm>
#include <stdexcept>

namespace corvane::rows {

namespace {
// 2^61 - 1.
constexpr std::uint64_t kHashModulus = (std::uint64_t{1} << 61) - 1;
}  // namespace

// Reduces the magnitude modulo kHashModulus and puts the sign back, so equal magnitudes of
// opposite sign hash to opposite values. The final step means -1 is never returned: v = -1 gives
// reduced 1, then h = -1, which becomes -2.
std::int64_t int_hash(std::int64_t v) noexcept {
    const bool negative = v < 0;
    // The magnitude in uint64: exact for INT64_MIN too.
    const std::uint64_t magnitude =
        negative ? std::uint64_t{0} - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
    const auto reduced = static_cast<std::int64_t>(magnitude % kHashModulus);
    const std::int64_t h = negative ? -reduced : reduced;
    return h == -1 ? -2 : h;
}

// The remainder is below 2^61, so the cast to int64 is always non-negative.
std::int64_t uint_hash(std::uint64_t v) noexcept { return static_cast<std::int64_t>(v % kHashModulus); }

// v != v holds only for NaN. The OR runs without a branch inside each block of 4096, and the scan
// stops after the first block holding a NaN. An empty array gives true.
bool nan_free(const double* v, std::size_t n) noexcept {
    constexpr std::size_t kBlock = 4096;
    for (std::size_t start = 0; start < n; start += kBlock) {
        const std::size_t stop = std::min(n, start + kBlock);
        unsigned char nan = 0;
        for (std::size_t i = start; i < stop; ++i) nan |= static_cast<unsigned char>(v[i] != v[i]);
        if (nan != 0) return false;
    }
    return true;
}

// ORing every id leaves bit 63 set exactly when some id is negative; an empty array gives true.
bool all_nodes(const std::int64_t* ids, std::size_t n) noexcept {
    std::uint64_t sign = 0;
    for (std::size_t i = 0; i < n; ++i) sign |= static_cast<std::uint64_t>(ids[i]);
    return (sign >> 63) == 0;
}

// constant means every id equals ids[0], and affine means ids[j] == ids[0] + j modulo 2^64.
// Example: {5, 6, 7} gives v - j = 5 in every row, so affine holds and constant does not. An empty
// array returns a default IdShape.
IdShape id_shape(const std::int64_t* __restrict ids, std::size_t n) noexcept {
    IdShape out;
    if (n == 0) return out;
    const auto first = static_cast<std::uint64_t>(ids[0]);
    out.first = ids[0];
    // Branch-free ORs a block at a time; once both shapes are ruled out only
    // the sign is left to find.
    constexpr std::size_t kBlock = 4096;
    std::uint64_t sign = 0, not_constant = 0, not_affine = 0;
    std::size_t i = 0;
    while (i < n && (not_constant == 0 || not_affine == 0)) {
        const std::size_t stop = std::min(n, i + kBlock);
        for (std::size_t j = i; j < stop; ++j) {
            const auto v = static_cast<std::uint64_t>(ids[j]);
            sign |= v;
            not_constant |= v ^ first;
            // Unsigned subtraction, so a run crossing the sign bit still tests as affine.
            not_affine |= (v - j) ^ first;
        }
        i = stop;
    }
    for (; i < n; ++i) sign |= static_cast<std::uint64_t>(ids[i]);
    out.nonneg = (sign >> 63) == 0;
    out.constant = not_constant == 0;
    out.affine = not_affine == 0;
    return out;
}

// Constant is tested before affine, so a one-row array, which is both, becomes a constant column.
// An empty array becomes constant 0. Only the explicit case copies the ids.
dag::InputColumn column_of(const IdShape& shape, const std::int64_t* ids, std::size_t n) {
    if (n == 0 || shape.constant) return dag::InputColumn::constant(n == 0 ? 0 : shape.first);
    if (shape.affine) return dag::InputColumn::affine(shape.first);
    return dag::InputColumn::explicit_ids(std::vector<std::int64_t>(ids, ids + n));
}

// Materialises the known ids into storage, all first for One and first + i otherwise. The returned
// pointer stays valid only while storage is not resized or destroyed.
const std::int64_t* KnownIds::fill(std::size_t n, std::vector<std::int64_t>& storage) const {
    storage.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        storage[i] = kind == One ? first : first + static_cast<std::int64_t>(i);
    }
    return storage.data();
}

// Keeps the rows whose a index is non-negative. rows holds their original row numbers in rising
// order, with in_a and fps in step.
LiveRows live_rows(const std::int64_t* a, const std::uint32_t* fps, std::size_t n) {
    LiveRows out;
    for (std::size_t i = 0; i < n; ++i) {
        if (a[i] >= 0) {
            out.rows.push_back(static_cast<std::int64_t>(i));
            out.in_a.push_back(a[i]);
            out.fps.push_back(fps[i]);
        }
    }
    return out;
}

// Like the one-sided form, but a row is kept only when both a and b are non-negative, and in_b
// stays in step with in_a.
LiveRows live_rows(const std::int64_t* a, const std::int64_t* b, const std::uint32_t* fps, std::size_t n) {
    LiveRows out;
    for (std::size_t i = 0; i < n; ++i) {
        if (a[i] >= 0 && b[i] >= 0) {
            out.rows.push_back(static_cast<std::int64_t>(i));
            out.in_a.push_back(a[i]);
            out.in_b.push_back(b[i]);
            out.fps.push_back(fps[i]);
        }
    }
    return out;
}

// Gives the k-th listed row the id first + k; rows not listed keep their old value in out, and
// every rows[k] must index inside out.
void scatter_run(const std::vector<std::int64_t>& rows, std::int64_t first, std::int64_t* out) noexcept {
    for (std::size_t k = 0; k < rows.size(); ++k) {
        out[static_cast<std::size_t>(rows[k])] = first + static_cast<std::int64_t>(k);
    }
}

// The same choice as the fingerprint-only fill_one_sided, moving the matching id along with each
// fingerprint.
void fill_one_sided(const std::int64_t* left, const std::int64_t* right, const std::uint32_t* a_fps,
                    const std::int64_t* a_ids, const std::uint32_t* b_fps, const std::int64_t* b_ids,
                    std::uint32_t* fps, std::int64_t* ids, std::size_t n) noexcept {
    for (std::size_t i = 0; i < n; ++i) {
        if (left != nullptr && left[i] < 0) {
            fps[i] = b_fps[i];
            ids[i] = b_ids[i];
        } else if (right != nullptr && right[i] < 0) {
            fps[i] = a_fps[i];
            ids[i] = a_ids[i];
        }
    }
}

// Returns nullopt for an empty array or when max - min reaches max_span; otherwise counts[g] is
// the number of values equal to low + g. Example: {3, 5, 3} gives low 3, spread 2 and counts {2,
// 0, 1}; with max_span 2 it returns nullopt.
template <typename T>
std::optional<NarrowCounts> narrow_counts(const T* v, std::size_t n, std::size_t max_span) {
    if (n == 0) return std::nullopt;
    // One pass counts the values where they fall in a window around the
    // first one and finds their range; only a range wider than the window
    // takes a second, counting pass. Four independent lanes throughout: one
    // running count (minimum, maximum) would wait on itself at every row.
    constexpr std::size_t kWindow = 4096;
    // Puts v[0] at offset kWindow / 2, the middle of the window, so values within 2048 below or
    // 2047 above it fall inside.
    const std::uint64_t base = static_cast<std::uint64_t>(static_cast<std::int64_t>(v[0])) - kWindow / 2;
    std::vector<std::int64_t> lanes(4 * kWindow, 0);
    auto offset = [base](T x) { return static_cast<std::uint64_t>(static_cast<std::int64_t>(x)) - base; };
    std::uint64_t outside = 0;
    // The true range too: offsets wrap modulo 2^64, so two int64 values
    // nearly 2^64 apart would otherwise land side by side.
    T lo[4] = {v[0], v[0], v[0], v[0]}, hi[4] = {v[0], v[0], v[0], v[0]};
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        for (std::size_t k = 0; k < 4; ++k) {
            const std::uint64_t at = offset(v[i + k]);
            outside |= at >= kWindow ? 1u : 0u;
            // The mask keeps every index inside the lane even for an outside value; those counts
            // land in wrong slots, but outside is then set and the second pass replaces them.
            ++lanes[k * kWindow + (at & (kWindow - 1))];
            lo[k] = std::min(lo[k], v[i + k]);
            hi[k] = std::max(hi[k], v[i + k]);
        }
    }
    for (; i < n; ++i) {
        const std::uint64_t at = offset(v[i]);
        outside |= at >= kWindow ? 1u : 0u;
        ++lanes[at & (kWindow - 1)];
        lo[0] = std::min(lo[0], v[i]);
        hi[0] = std::max(hi[0], v[i]);
    }
    // In int64: T is at most 64 bits wide and not an unsigned 64-bit type.
    const auto low = static_cast<std::int64_t>(std::min(std::min(lo[0], lo[1]), std::min(lo[2], lo[3])));
    const auto high = static_cast<std::int64_t>(std::max(std::max(hi[0], hi[1]), std::max(hi[2], hi[3])));
    // high - low as unsigned: exact for every pair of int64 values with high >= low.
    const std::uint64_t spread = static_cast<std::uint64_t>(high) - static_cast<std::uint64_t>(low);
    // A max_span of 0 rejects every non-empty input.
    if (spread >= max_span) return std::nullopt;
    const std::size_t span = static_cast<std::size_t>(spread) + 1;
    NarrowCounts out;
    out.low = low;
    out.counts.resize(span);
    if (outside == 0 && spread < kWindow) {
        // low's offset in the window; with every value inside, low + g sits at first + g in each
        // lane.
        const auto first = static_cast<std::size_t>(static_cast<std::uint64_t>(low) - base);
        for (std::size_t g = 0; g < span; ++g) {
            const std::size_t at = first + g;
            out.counts[g] =
                lanes[at] + lanes[kWindow + at] + lanes[2 * kWindow + at] + lanes[3 * kWindow + at];
        }
        return out;
    }
    // Four lanes of span counters each, indexed by value minus low, summed per value below.
    std::vector<std::int64_t> wide(4 * span, 0);
    auto slot = [low, span](T x, std::size_t lane) {
        return lane * span + static_cast<std::size_t>(static_cast<std::int64_t>(x) - low);
    };
    for (i = 0; i + 4 <= n; i += 4) {
        for (std::size_t k = 0; k < 4; ++k) ++wide[slot(v[i + k], k)];
    }
    for (; i < n; ++i) ++wide[slot(v[i], 0)];
    for (std::size_t g = 0; g < span; ++g) {
        out.counts[g] = wide[g] + wide[span + g] + wide[2 * span + g] + wide[3 * span + g];
    }
    return out;
}

template std::optional<NarrowCounts> narrow_counts(const std::int8_t*, std::size_t, std::size_t);
template std::optional<NarrowCounts> narrow_counts(const std::int16_t*, std::size_t, std::size_t);
template std::optional<NarrowCounts> narrow_counts(const std::int32_t*, std::size_t, std::size_t);
template std::optional<NarrowCounts> narrow_counts(const std::int64_t*, std::size_t, std::size_t);
template std::optional<NarrowCounts> narrow_counts(const std::uint8_t*, std::size_t, std::size_t);
template std::optional<NarrowCounts> narrow_counts(const std::uint16_t*, std::size_t, std::size_t);
template std::optional<NarrowCounts> narrow_counts(const std::uint32_t*, std::size_t, std::size_t);

namespace {
// Shifts each packed value left by low in T, dropping bits pushed past T's width, then XORs it
// with fixed.
template <typename T, typename B>
void unpack_from(const B* bits, T* out, std::size_t n, T fixed, unsigned low) {
    for (std::size_t i = 0; i < n; ++i) out[i] = fixed ^ static_cast<T>(static_cast<T>(bits[i]) << low);
}
}  // namespace

// low is checked before the null test, so a bad low throws even when bits is null; null bits give
// fixed in every row. Example: fixed 1, low 4, bits[i] 3 gives 1 ^ 48 = 49.
template <typename T>
void unpack_rows(const void* bits, unsigned bits_width, T* out, std::size_t n, T fixed, unsigned low) {
    if (low >= 8 * sizeof(T)) throw std::invalid_argument("low must be below the output's width in bits");
    if (bits == nullptr) {
        std::fill(out, out + n, fixed);
        return;
    }
    // bits_width counts bytes, so 8 is accepted only for uint64 output.
    if (bits_width > sizeof(T)) throw std::invalid_argument("bits are wider than the output");
    switch (bits_width) {
        case 1: unpack_from(static_cast<const std::uint8_t*>(bits), out, n, fixed, low); break;
        case 2: unpack_from(static_cast<const std::uint16_t*>(bits), out, n, fixed, low); break;
        case 4: unpack_from(static_cast<const std::uint32_t*>(bits), out, n, fixed, low); break;
        case 8: unpack_from(static_cast<const std::uint64_t*>(bits), out, n, fixed, low); break;
        default: throw std::invalid_argument("bits must be 1, 2, 4 or 8 bytes wide");
    }
}

template void unpack_rows(const void*, unsigned, std::uint32_t*, std::size_t, std::uint32_t, unsigned);
template void unpack_rows(const void*, unsigned, std::uint64_t*, std::size_t, std::uint64_t, unsigned);

namespace {

// out[0] is first and steps[0] is never read. Each later row adds steps[row] - offset modulo 2^64,
// and a jump row adds jump_steps[j] instead. Example: first 10, offset 1, steps {_, 2, 0, 3}, one
// jump at row 2 of 100 gives {10, 11, 111, 113}.
template <typename S>
void sum_steps(const S* steps, std::size_t n, std::uint64_t first, std::uint64_t offset,
               const std::uint64_t* jump_rows, const std::uint64_t* jump_steps, std::size_t jumps,
               std::uint64_t* out) noexcept {
    std::uint64_t value = first;
    out[0] = value;
    std::size_t row = 1;
    // Between two jumps the narrow steps add up without a test per row.
    for (std::size_t j = 0; j <= jumps; ++j) {
        const std::size_t stop = j < jumps ? static_cast<std::size_t>(jump_rows[j]) : n;
        for (; row < stop; ++row) {
            value += static_cast<std::uint64_t>(steps[row]) - offset;
            out[row] = value;
        }
        if (j < jumps) {
            value += jump_steps[j];
            out[row++] = value;
        }
    }
}

}  // namespace

void unpack_steps(const void* steps, unsigned steps_width, std::size_t n, std::uint64_t first,
                  std::uint64_t offset, const std::uint64_t* jump_rows, const std::uint64_t* jump_steps,
                  std::size_t jumps, std::uint64_t* out) {
    // Validation runs before the n == 0 return, so any jump with n == 0 throws.
    if (steps_width != 1 && steps_width != 2 && steps_width != 4 && steps_width != 8)
        throw std::invalid_argument("steps must be 1, 2, 4 or 8 bytes wide");
    for (std::size_t j = 0; j < jumps; ++j) {
        // Strictly rising rows in [1, n) keep each out[row++] in sum_steps inside the array, and
        // row 0 always holds first.
        if (jump_rows[j] < 1 || jump_rows[j] >= n || (j > 0 && jump_rows[j] <= jump_rows[j - 1]))
            throw std::invalid_argument("jump rows must rise strictly, each in [1, n)");
    }
    if (n == 0) return;
    switch (steps_width) {
        case 1:
            sum_steps(static_cast<const std::uint8_t*>(steps), n, first, offset, jump_rows, jump_steps, jumps,
                      out);
            break;
        case 2:
            sum_steps(static_cast<const std::uint16_t*>(steps), n, first, offset, jump_rows, jump_steps,
                      jumps, out);
            break;
        case 4:
            sum_steps(static_cast<const std::uint32_t*>(steps), n, first, offset, jump_rows, jump_steps,
                      jumps, out);
            break;
        // Width 8, the only value left after the check above.
        default:
            sum_steps(static_cast<const std::uint64_t*>(steps), n, first, offset, jump_rows, jump_steps,
                      jumps, out);
    }
}

// Splits v into maximal stretches, each value one more than the last modulo 2^64, recording each
// stretch's start row and first value. Example: {4, 5, 6, 9, 10} gives starts {0, 3} and firsts
// {4, 9}, and with limit 1 returns false. On false, starts and firsts keep only the stretches
// found so far.
bool affine_pieces(const std::int64_t* v, std::size_t n, std::size_t limit, std::vector<std::int64_t>& starts,
                   std::vector<std::int64_t>& firsts) {
    starts.clear();
    firsts.clear();
    if (n == 0 || limit == 0) return false;
    starts.push_back(0);
    firsts.push_back(v[0]);
    // Unsigned: a stretch may cross the sign bit (namespaced ids) without
    // overflowing anything.
    std::uint64_t expect = static_cast<std::uint64_t>(v[0]) + 1;
    for (std::size_t i = 1; i < n; ++i) {
        const auto x = static_cast<std::uint64_t>(v[i]);
        if (x != expect) {
            if (starts.size() == limit) return false;
            starts.push_back(static_cast<std::int64_t>(i));
            firsts.push_back(v[i]);
        }
        expect = x + 1;
    }
    return true;
}

// Rebuilds what affine_pieces describes. n == 0 requires k == 0; otherwise there must be a stretch
// starting at row 0 and the starts must rise below n. Each stretch runs to the next start or to n,
// and values wrap modulo 2^64 like the stretches found.
void fill_pieces(const std::int64_t* starts, const std::int64_t* firsts, std::size_t k, std::int64_t* out,
                 std::size_t n) {
    if (n == 0 ? k != 0 : (k == 0 || starts[0] != 0))
        throw std::invalid_argument("the first stretch must start at row 0");
    for (std::size_t j = 1; j < k; ++j) {
        if (starts[j] <= starts[j - 1] || static_cast<std::uint64_t>(starts[j]) >= n)
            throw std::invalid_argument("stretches must start at rising rows below n");
    }
    for (std::size_t j = 0; j < k; ++j) {
        const auto lo = static_cast<std::size_t>(starts[j]);
        const std::size_t hi = j + 1 < k ? static_cast<std::size_t>(starts[j + 1]) : n;
        const auto base = static_cast<std::uint64_t>(firsts[j]);
        for (std::size_t i = lo; i < hi; ++i) out[i] = static_cast<std::int64_t>(base + (i - lo));
    }
}

}  // namespace corvane::rows
