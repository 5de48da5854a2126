// Whole-array ORVEX-32 kernels. The hot loops are written as straight-line
// arithmetic over a block of elements so that the compiler can vectorise them;
// rows the fast formula does not cover are flagged and redone one by one with
// the scalar algebra.
#include "corvane/orvex32.hpp"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <stdexcept>
#include <thread>
#include <vector>

namespace corvane::orvex32 {

namespace {

constexpr std::size_t kBlock = 2048;

// Two threads only pay off once the array is far larger than the caches and
// the cost of starting a thread (tens of microseconds) is negligible.
std::atomic<std::size_t> g_parallel_threshold{std::size_t{1} << 18};

/// Runs fn(begin, end) over [0, n), on two threads when n is large enough and
/// the machine has more than one core. Exceptions of either half reach the
/// caller; the lower half's wins, so the reported element is the first one.
template <typename Fn>
void split_run(std::size_t n, Fn&& fn) {
    static const unsigned cores = std::thread::hardware_concurrency();
    if (n < g_parallel_threshold.load(std::memory_order_relaxed) || cores < 2) {
        fn(std::size_t{0}, n);
        return;
    }
    std::size_t mid = (n / 2) & ~(kBlock - 1);
    std::exception_ptr upper_error;
    std::thread upper([&] {
        try {
            fn(mid, n);
        } catch (...) {
            upper_error = std::current_exception();
        }
    });
    std::exception_ptr lower_error;
    try {
        fn(std::size_t{0}, mid);
    } catch (...) {
        lower_error = std::current_exception();
    }
    upper.join();
    if (lower_error) std::rethrow_exception(lower_error);
    if (upper_error) std::rethrow_exception(upper_error);
}

[[noreturn]] void throw_malformed_at(std::size_t index, uint32_t f) {
    char buf[128];
    std::snprintf(buf, sizeof buf,
                  "malformed ORVEX-32 fingerprint 0x%08X at index %zu: payload out of range for mode %u", f,
                  index, mode_of(f));
    throw std::invalid_argument(buf);
}

// The block loops below are compiled twice on x86-64, for AVX2 and for the
// baseline, and picked at load time: with AVX2 the 32-bit multiplies of the
// hashes are single instructions and a block runs 8 lanes wide.
#if defined(__x86_64__) && defined(__has_attribute) && !defined(__APPLE__)
#if __has_attribute(target_clones)
#define CORVANE_TARGET_CLONES __attribute__((target_clones("avx2", "default")))
#endif
#endif
#ifndef CORVANE_TARGET_CLONES
#define CORVANE_TARGET_CLONES
#endif

/// Combines rows whose operands are both mode 00 with two different valid
/// pairs (result: mode 01). Other rows get a meaningless value; the result is
/// non-zero when any such row is present.
CORVANE_TARGET_CLONES
uint32_t combine_block_fast(const uint32_t* __restrict a, const uint32_t* __restrict b,
                            uint32_t* __restrict out, std::size_t n, uint32_t key) noexcept {
    uint32_t slow_any = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const uint32_t x = a[i];
        const uint32_t y = b[i];
        const uint32_t px = (x >> 16) & 0x3FFu;
        const uint32_t py = (y >> 16) & 0x3FFu;
        // Sign-bit and shift tests rather than comparisons: the vectoriser
        // keeps these in plain integer lanes. pair_data is valid in 1..512,
        // i.e. (pair_data - 1) >> 9 == 0; px == py exactly when
        // ((px ^ py) - 1) >> 31 is 1 (both below 2^10).
        slow_any |= ((x | y) >> kModeShift) | (((px - 1u) | (py - 1u)) >> 9) | (((px ^ py) - 1u) >> 31);
        const uint32_t lo = std::min(px, py) - 1u;
        const uint32_t hi = std::max(px, py) - 1u;
        const uint32_t rank = ((hi * (hi - 1u)) >> 1) + lo;
        const uint32_t entity = ((x ^ y) >> 8) & 0x1Fu;
        const uint32_t chain = mix_chain_keyed(x, y, key) & 0x0Fu;
        const uint32_t depth = next_depth(std::max((x >> kDepthShift) & 7u, (y >> kDepthShift) & 7u));
        out[i] = (kModeExact2 << kModeShift) | ((x | y) & kTaintBit) | (depth << kDepthShift) | (rank << 9) |
                 (entity << 4) | chain;
    }
    return slow_any;
}

/// update_chain of every row; non-zero when a row is malformed (the caller
/// then finds and reports it).
CORVANE_TARGET_CLONES
uint32_t update_chain_block(const uint32_t* __restrict in, uint32_t* __restrict out, std::size_t n,
                            uint32_t key) noexcept {
    uint32_t bad_any = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const uint32_t f = in[i];
        // 0/1 flags and range tests as sign bits of a subtraction: GCC's
        // vectoriser gives up on this loop when comparisons feed arithmetic.
        // ((v ^ k) - 1) >> 31 is 1 exactly when v == k (v < 2^31).
        const uint32_t mode = f >> kModeShift;
        const uint32_t m0 = (mode - 1u) >> 31;
        const uint32_t m1 = ((mode ^ 1u) - 1u) >> 31;
        const uint32_t m2 = ((mode ^ 2u) - 1u) >> 31;
        const uint32_t m3 = ((mode ^ 3u) - 1u) >> 31;
        // Chain width by mode: 8, 4, 0, 0 bits.
        const uint32_t mask = ((0u - m0) & 0xFFu) | ((0u - m1) & 0x0Fu);
        const uint32_t chain = advance_chain_keyed(f & mask, key) & mask;
        const uint32_t depth = next_depth((f >> kDepthShift) & 7u);
        out[i] = (f & ~(mask | kDepthMask)) | chain | (depth << kDepthShift);
        // is_well_formed, branch-free: each field is below 2^25, so
        // (field - limit) >> 31 is 1 exactly when field < limit.
        const uint32_t pd_ok = (((f >> 16) & 0x3FFu) - (kMaxPairs + 1u)) >> 31;
        const uint32_t rank_ok = (((f >> 9) & 0x1FFFFu) - kPairRankCount) >> 31;
        const uint32_t combo_ok = ((((f & kPayloadMask) >> 1) - kTripleRankCount) >> 31) & ~f & 1u;
        const uint32_t ok = (m0 & pd_ok) | (m1 & rank_ok) | (m2 & combo_ok) | m3;
        bad_any |= ok ^ 1u;
    }
    return bad_any;
}

}  // namespace

std::size_t NativeTracker::parallel_threshold() noexcept {
    return g_parallel_threshold.load(std::memory_order_relaxed);
}

void NativeTracker::set_parallel_threshold(std::size_t n) noexcept {
    g_parallel_threshold.store(n, std::memory_order_relaxed);
}

namespace {

/// Per-row fields of a fingerprint: entity and chain bits (by mode), taint
/// and depth. What remains is the mode and the pair field.
constexpr uint32_t kRowBits[4] = {0xFFFFu, 0x1FFu, 0u, 0u};

constexpr uint32_t pair_part(uint32_t f) noexcept {
    return f & ~(kTaintBit | kDepthMask | kRowBits[mode_of(f)]);
}

constexpr uint32_t row_entity(uint32_t f) noexcept {
    return mode_of(f) == kModeExact01 ? (f >> 8) & 0xFFu : mode_of(f) == kModeExact2 ? (f >> 4) & 0x1Fu : 0u;
}

/// The pair part of combine(a, b) depends on the two pair parts alone; the
/// per-row fields follow from the operands' own. Along a derived column the
/// pair parts repeat while entities and chains differ row by row, so the
/// union is computed once per distinct pair of pair parts (a small
/// direct-mapped cache) and each row only assembles its fields.
struct UnionCache {
    static constexpr std::size_t kSlots = 64;
    uint32_t ka[kSlots];
    uint32_t kb[kSlots];
    uint32_t result[kSlots];
    bool used[kSlots] = {};
    static std::size_t slot(uint32_t x, uint32_t y) noexcept {
        return ((x * 0x9E3779B1u) ^ (y * 0x85EBCA77u)) >> 26;
    }
    /// The union's pair part for pair parts (ka, kb); `compute()` on a miss.
    template <typename Fn>
    uint32_t get(uint32_t ka, uint32_t kb, Fn&& compute) {
        const std::size_t c = slot(ka, kb);
        if (!(used[c] && this->ka[c] == ka && this->kb[c] == kb)) {
            used[c] = true;
            this->ka[c] = ka;
            this->kb[c] = kb;
            result[c] = compute();
        }
        return result[c];
    }
};

/// The row's result from the union's pair part `pair` (mode bits included).
inline uint32_t assemble(uint32_t pair, uint32_t x, uint32_t y, uint32_t key) noexcept {
    const uint32_t header =
        (((x | y) & kTaintBit)) | (next_depth(std::max(depth_of(x), depth_of(y))) << kDepthShift);
    const uint32_t entity = row_entity(x) ^ row_entity(y);
    const uint32_t chain = mix_chain_keyed(x & kChainMask[mode_of(x)], y & kChainMask[mode_of(y)], key);
    switch (mode_of(pair)) {
        case kModeExact01: return pair | header | ((entity & 0xFFu) << 8) | (chain & 0xFFu);
        case kModeExact2: return pair | header | ((entity & 0x1Fu) << 4) | (chain & 0x0Fu);
        default: return pair | header;
    }
}

/// Where an operand's row fields sit, by its mode (fixed within a block whose
/// rows share one pair part, and so one mode).
struct RowLayout {
    uint32_t entity_shift, entity_mask, chain_mask;
    explicit RowLayout(uint32_t mode) noexcept
        : entity_shift(mode == kModeExact01 ? 8u : 4u),
          entity_mask(mode == kModeExact01  ? 0xFFu
                      : mode == kModeExact2 ? 0x1Fu
                                            : 0u),
          chain_mask(kChainMask[mode]) {}
};

/// Assembles a whole block whose rows share one result pair part. The
/// result's mode and both operands' layouts are fixed, so the loop is
/// straight-line arithmetic the compiler vectorises.
/// One row's result from the union's pair part, with the result's mode and
/// both operands' layouts known at compile time.
template <uint32_t Mode>
inline uint32_t assemble_fixed(uint32_t pair, uint32_t x, uint32_t y, uint32_t key, const RowLayout& la,
                               const RowLayout& lb) noexcept {
    const uint32_t header =
        ((x | y) & kTaintBit) | (next_depth(std::max(depth_of(x), depth_of(y))) << kDepthShift);
    if constexpr (Mode == kModeExact01 || Mode == kModeExact2) {
        const uint32_t entity =
            ((x >> la.entity_shift) & la.entity_mask) ^ ((y >> lb.entity_shift) & lb.entity_mask);
        const uint32_t chain = mix_chain_keyed(x & la.chain_mask, y & lb.chain_mask, key);
        if constexpr (Mode == kModeExact01) {
            return pair | header | ((entity & 0xFFu) << 8) | (chain & 0xFFu);
        } else {
            return pair | header | ((entity & 0x1Fu) << 4) | (chain & 0x0Fu);
        }
    } else {
        return pair | header;
    }
}

template <uint32_t Mode>
inline void assemble_block_impl(uint32_t pair, const uint32_t* __restrict a, const uint32_t* __restrict b,
                                uint32_t* __restrict out, std::size_t n, uint32_t key, RowLayout la,
                                RowLayout lb) noexcept {
    for (std::size_t i = 0; i < n; ++i) out[i] = assemble_fixed<Mode>(pair, a[i], b[i], key, la, lb);
}

/// The block's rows by the result's mode: one loop per mode, each compiled
/// for every target of the clones.
CORVANE_TARGET_CLONES
void assemble_block(uint32_t pair, const uint32_t* __restrict a, const uint32_t* __restrict b,
                    uint32_t* __restrict out, std::size_t n, uint32_t key, RowLayout la,
                    RowLayout lb) noexcept {
    switch (mode_of(pair)) {
        case kModeExact01: assemble_block_impl<kModeExact01>(pair, a, b, out, n, key, la, lb); break;
        case kModeExact2: assemble_block_impl<kModeExact2>(pair, a, b, out, n, key, la, lb); break;
        default: assemble_block_impl<kModeDense>(pair, a, b, out, n, key, la, lb); break;
    }
}

/// Whether every row of a block carries the pair parts (a0, b0) of its first
/// row. One mask per operand serves every row: a row of another mode keeps
/// mode bits the mask does not clear, so it differs as well.
CORVANE_TARGET_CLONES
bool uniform_block(const uint32_t* __restrict a, const uint32_t* __restrict b, std::size_t n, uint32_t ka,
                   uint32_t kb, uint32_t mask_a, uint32_t mask_b) noexcept {
    uint32_t differ = 0;
    for (std::size_t i = 0; i < n; ++i) differ |= ((a[i] & mask_a) ^ ka) | ((b[i] & mask_b) ^ kb);
    return differ == 0;
}

}  // namespace

/// A block whose operands each carry one pair set on every row (a derived
/// column): one union, then the per-row fields. False when the pair parts
/// vary within the block (the caller then goes row by row).
bool NativeTracker::uniform_pairs_block(const uint32_t* __restrict a, const uint32_t* __restrict b,
                                        uint32_t* __restrict out, std::size_t n, uint32_t key,
                                        Scratch& scratch) {
    if (n == 0) return true;
    const uint32_t ka = pair_part(a[0]), kb = pair_part(b[0]);
    const uint32_t mask_a = ~(kTaintBit | kDepthMask | kRowBits[mode_of(a[0])]);
    const uint32_t mask_b = ~(kTaintBit | kDepthMask | kRowBits[mode_of(b[0])]);
    if (!uniform_block(a, b, n, ka, kb, mask_a, mask_b)) return false;
    if (!is_well_formed(a[0]) || !is_well_formed(b[0])) return false;  // the row path reports it
    // A union costs about as much as assembling a thousand rows: made once
    // per column, not once per block.
    if (!(scratch.has_union && scratch.union_a == ka && scratch.union_b == kb)) {
        scratch.union_pair = pair_part(combine_general(a[0], b[0], key, scratch));
        scratch.union_a = ka;
        scratch.union_b = kb;
        scratch.has_union = true;
    }
    const uint32_t pair = scratch.union_pair;
    const RowLayout la(mode_of(a[0])), lb(mode_of(b[0]));
    assemble_block(pair, a, b, out, n, key, la, lb);
    return true;
}

void NativeTracker::combine_range(const uint32_t* __restrict a, const uint32_t* __restrict b,
                                  uint32_t* __restrict out, std::size_t begin, std::size_t end, uint32_t op) {
    const uint32_t key = op_key(op);
    Scratch scratch;
    UnionCache cache;
    for (std::size_t start = begin; start < end; start += kBlock) {
        const std::size_t stop = std::min(end, start + kBlock);
        // Fast formula: two mode-00 operands with two different pairs give a
        // mode-01 result. Every other row is flagged and redone below. A
        // block that starts with a derived operand (mode bits set) is not
        // one for it: it tries the one-pair-set path first.
        if (((a[start] | b[start]) >> kModeShift) != 0 &&
            uniform_pairs_block(a + start, b + start, out + start, stop - start, key, scratch)) {
            continue;
        }
        if (combine_block_fast(a + start, b + start, out + start, stop - start, key) == 0) continue;
        if (uniform_pairs_block(a + start, b + start, out + start, stop - start, key, scratch)) continue;
        for (std::size_t i = start; i < stop; ++i) {
            const uint32_t x = a[i];
            const uint32_t y = b[i];
            const uint32_t px = (x >> 16) & 0x3FFu;
            const uint32_t py = (y >> 16) & 0x3FFu;
            if (((x | y) >> kModeShift) == 0 && px - 1u < kMaxPairs && py - 1u < kMaxPairs && px != py) {
                continue;
            }
            if (!is_well_formed(x)) throw_malformed_at(i, x);
            if (!is_well_formed(y)) throw_malformed_at(i, y);
            const uint32_t pair = cache.get(pair_part(x), pair_part(y),
                                            [&] { return pair_part(combine_general(x, y, key, scratch)); });
            out[i] = assemble(pair, x, y, key);
        }
    }
}

void NativeTracker::combine_batch(const uint32_t* __restrict a, const uint32_t* __restrict b,
                                  uint32_t* __restrict out, std::size_t n, uint32_t op) {
    split_run(n, [&](std::size_t begin, std::size_t end) { combine_range(a, b, out, begin, end, op); });
}

namespace {

/// Whether every row's pair part is `pair` (see uniform_block for the mask).
CORVANE_TARGET_CLONES
bool uniform_column(const uint32_t* __restrict in, std::size_t n, uint32_t pair, uint32_t mask) noexcept {
    uint32_t differ = 0;
    for (std::size_t i = 0; i < n; ++i) differ |= (in[i] & mask) ^ pair;
    return differ == 0;
}

/// A left fold of each group's members in row order: a group's first member
/// starts its accumulator, every later one is folded in by `fold(x, y, row)`.
/// Rows with no group (negative, or past `ngroups`) are left out.
template <typename Fold>
void fold_members(const uint32_t* __restrict in, const int64_t* __restrict group, std::size_t n,
                  uint32_t* __restrict acc, std::size_t ngroups, uint8_t* __restrict seen, Fold&& fold) {
    for (std::size_t i = 0; i < n; ++i) {
        const int64_t g = group[i];
        if (g < 0 || static_cast<uint64_t>(g) >= ngroups) continue;
        const auto k = static_cast<std::size_t>(g);
        const uint32_t y = in[i];
        if (!seen[k]) {
            seen[k] = 1;
            acc[k] = y;
            continue;
        }
        acc[k] = fold(acc[k], y, i);
    }
}

/// The group fold of a column whose rows all carry the pair part `pair`, of
/// mode `Mode`, when a union of that pair part with itself is itself: every
/// accumulator keeps that pair part, so each member only assembles its row
/// fields (the general fold's per-row union lookup and mode dispatch go).
template <uint32_t Mode>
void fold_groups_fixed(uint32_t pair, const uint32_t* __restrict in, const int64_t* __restrict group,
                       std::size_t n, uint32_t* __restrict acc, std::size_t ngroups, uint32_t key,
                       uint8_t* __restrict seen) noexcept {
    const RowLayout l(Mode);
    fold_members(in, group, n, acc, ngroups, seen, [&](uint32_t x, uint32_t y, std::size_t) {
        return assemble_fixed<Mode>(pair, x, y, key, l, l);
    });
}

}  // namespace

void NativeTracker::combine_groups(const uint32_t* __restrict in, const int64_t* __restrict group,
                                   std::size_t n, uint32_t* __restrict acc, std::size_t ngroups,
                                   uint32_t op) {
    const uint32_t key = op_key(op);
    Scratch scratch;
    UnionCache cache;
    std::vector<uint8_t> seen(ngroups, 0);
    // A derived column carries one pair set on every row: checked in one
    // vectorised pass, then folded without a union per member. Every row is
    // then well formed as its first is (the pair part holds all that can be
    // malformed).
    if (n > 0 && is_well_formed(in[0])) {
        const uint32_t pair = pair_part(in[0]);
        const uint32_t mask = ~(kTaintBit | kDepthMask | kRowBits[mode_of(in[0])]);
        if (uniform_column(in, n, pair, mask) &&
            pair_part(combine_general(in[0], in[0], key, scratch)) == pair) {
            switch (mode_of(pair)) {
                case kModeExact01:
                    fold_groups_fixed<kModeExact01>(pair, in, group, n, acc, ngroups, key, seen.data());
                    break;
                case kModeExact2:
                    fold_groups_fixed<kModeExact2>(pair, in, group, n, acc, ngroups, key, seen.data());
                    break;
                default:
                    fold_groups_fixed<kModeDense>(pair, in, group, n, acc, ngroups, key, seen.data());
                    break;
            }
            return;
        }
    }
    fold_members(in, group, n, acc, ngroups, seen.data(), [&](uint32_t x, uint32_t y, std::size_t i) {
        if (!is_well_formed(x)) throw_malformed_at(i, x);
        if (!is_well_formed(y)) throw_malformed_at(i, y);
        // Members of one group nearly always share their pair set: the union
        // is looked up, and only the row fields are assembled.
        const uint32_t pair = cache.get(pair_part(x), pair_part(y),
                                        [&] { return pair_part(combine_general(x, y, key, scratch)); });
        return assemble(pair, x, y, key);
    });
}

void NativeTracker::update_chain_batch(const uint32_t* __restrict in, uint32_t* __restrict out, std::size_t n,
                                       uint32_t op) const {
    const uint32_t key = op_key(op);
    split_run(n, [&](std::size_t begin, std::size_t end) {
        for (std::size_t start = begin; start < end; start += kBlock) {
            const std::size_t stop = std::min(end, start + kBlock);
            const uint32_t bad_any = update_chain_block(in + start, out + start, stop - start, key);
            if (bad_any != 0) {
                for (std::size_t i = start; i < stop; ++i) {
                    if (!is_well_formed(in[i])) throw_malformed_at(i, in[i]);
                }
            }
        }
    });
}

void encode_source_column(uint32_t pair_id, const uint32_t* __restrict entities, uint32_t* __restrict out,
                          std::size_t n, bool taint) {
    if (pair_id >= kMaxPairs) {
        throw std::out_of_range("pair id " + std::to_string(pair_id) + " out of range 0..511");
    }
    const uint32_t base = source_fingerprint(pair_id, 0, taint);
    for (std::size_t i = 0; i < n; ++i) out[i] = base | ((entities[i] & 0xFFu) << 8);
}

void is_tainted_batch(const uint32_t* __restrict in, uint8_t* __restrict out, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>((in[i] >> kTaintShift) & 1u);
}

void risk_batch(const uint32_t* __restrict in, double* __restrict out, std::size_t n) {
    // Indexed by taint bit and depth (bits 29-26).
    static constexpr double kRisk[16] = {0,   0,       0,       0,       0,       0,       0,       0,
                                         1.0, 1.0 / 2, 1.0 / 3, 1.0 / 4, 1.0 / 5, 1.0 / 6, 1.0 / 7, 1.0 / 8};
    for (std::size_t i = 0; i < n; ++i) out[i] = kRisk[(in[i] >> kDepthShift) & 15u];
}

}  // namespace corvane::orvex32
