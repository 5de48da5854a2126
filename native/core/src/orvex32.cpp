// Scalar side of the ORVEX-32 core: ranks, signatures, the registry, the dense
// side table, packing, decoding and the scalar algebra. The batch kernels are
// in orvex32_kernels.cpp.
#include "corvane/orvex32.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>

namespace corvane::orvex32 {

namespace {

/// C(n, 3) for n = 0..512, for unranking triples by binary search.
struct TripleTable {
    // Entry n holds C(n,3); entries 0..2 are zero. The 64-bit product keeps n*(n-1)*(n-2) from
    // overflowing before the division: for n = 512 it is 133,432,320, and dividing by 6 gives
    // 22,238,720.
    std::array<uint32_t, kMaxPairs + 1> c3{};
    constexpr TripleTable() {
        for (uint32_t n = 0; n <= kMaxPairs; ++n) {
            c3[n] = n < 3 ? 0u : static_cast<uint32_t>(uint64_t{n} * (n - 1) * (n - 2) / 6);
        }
    }
};
// The table is built at compile time, so unranking does no setup work at run time.
constexpr TripleTable kTriples{};

/// Signature bits per pair id. The 2600 three-element subsets of 0..25 are
/// taken in lexicographic order and id i gets subset (i * 263) mod 2600:
/// 263 is coprime with 2600, so the assignment is injective, and with this
/// stride consecutive ids share at most one bit and the 26 bits are used
/// about equally often (50 to 66 ids each), which keeps false candidates of
/// unknown signatures rare for the small sets real pipelines produce.
struct SignatureTable {
    std::array<uint32_t, kMaxPairs> bits{};
    constexpr SignatureTable() {
        // k ends at exactly 2600, the count of three-element subsets of 26 bits. Each entry has
        // exactly three of the low 26 bits set.
        std::array<uint32_t, 2600> subsets{};
        uint32_t k = 0;
        for (uint32_t x = 0; x < 26; ++x)
            for (uint32_t y = x + 1; y < 26; ++y)
                for (uint32_t z = y + 1; z < 26; ++z) subsets[k++] = (1u << x) | (1u << y) | (1u << z);
        // The largest product, 511 * 263 = 134,393, fits easily in 32 bits.
        for (uint32_t i = 0; i < kMaxPairs; ++i) bits[i] = subsets[(i * 263u) % 2600u];
    }
};
constexpr SignatureTable kSignatures{};

// The NUL separator keeps distinct pairs apart: ("ab","c") gives "ab\0c" and ("a","bc") gives
// "a\0bc", where plain concatenation would give "abc" for both.
std::string table_key(const std::string& table, const std::string& column) {
    std::string key;
    key.reserve(table.size() + column.size() + 1);
    key += table;
    key += '\0';
    key += column;
    return key;
}

[[noreturn]] void throw_malformed(uint32_t f) {
    char buf[96];
    std::snprintf(buf, sizeof buf, "malformed ORVEX-32 fingerprint 0x%08X: payload out of range for mode %u",
                  f, mode_of(f));
    throw std::invalid_argument(buf);
}

}  // namespace

// Pairs are ranked by b first, then a, with a < b: rank = b*(b-1)/2 + a. For example, rank 4: the
// estimate is floor((1 + sqrt(33)) / 2) = 3. Since 3 <= 4 and 6 > 4, b stays 3 and a = 4 - 3 = 1.
void pair_unrank(uint32_t rank, uint32_t& a, uint32_t& b) noexcept {
    // b is the largest value with b*(b-1)/2 <= rank; the float estimate is off
    // by at most one either way for ranks below 2^17.
    auto est = static_cast<uint32_t>((1.0 + std::sqrt(1.0 + 8.0 * static_cast<double>(rank))) / 2.0);
    while (est * (est - 1u) / 2u > rank) --est;
    while ((est + 1u) * est / 2u <= rank) ++est;
    b = est;
    a = rank - b * (b - 1u) / 2u;
}

// Triples are ranked by c first, then by the pair rank of (a, b), with a < b < c. For rank 5, c3
// is 0,0,0,1,4,10,..., so upper_bound stops at index 5 and c = 4. The remaining rank 5 - 4 = 1
// unranks to (0, 2), giving (0, 2, 4).
void triple_unrank(uint32_t rank, uint32_t& a, uint32_t& b, uint32_t& c) noexcept {
    // Largest c with C(c,3) <= rank.
    const auto* first = kTriples.c3.data();
    // Rank 0 lands at index 3, since entries 0..2 are zero, so c is never below 2. Callers must
    // keep rank below kTripleRankCount; exact_pairs checks this before calling.
    const auto* it = std::upper_bound(first, first + kMaxPairs + 1, rank);
    c = static_cast<uint32_t>(it - first) - 1u;
    pair_unrank(rank - kTriples.c3[c], a, b);
}

// Masking with kMaxPairs - 1 keeps the index inside the table for any input. For example, with 512
// entries, id 513 reads entry 1.
uint32_t pair_signature(uint32_t pair_id) noexcept { return kSignatures.bits[pair_id & (kMaxPairs - 1)]; }

std::size_t PairSet::size() const noexcept {
    std::size_t n = 0;
    for (uint64_t w : words) n += static_cast<std::size_t>(__builtin_popcountll(w));
    return n;
}

// Ids come out ascending. Each step takes the lowest set bit of a word, then clears it with bits
// &= bits - 1.
std::vector<uint32_t> PairSet::ids() const {
    std::vector<uint32_t> out;
    for (uint32_t w = 0; w < words.size(); ++w) {
        uint64_t bits = words[w];
        while (bits != 0) {
            out.push_back(w * 64u + static_cast<uint32_t>(__builtin_ctzll(bits)));
            bits &= bits - 1;
        }
    }
    return out;
}

// The result is the OR of the members' three-bit codes. Different sets can share a signature,
// which is why decoding a dense fingerprint yields a superset.
uint32_t PairSet::signature() const noexcept {
    uint32_t sig = 0;
    for (uint32_t w = 0; w < words.size(); ++w) {
        uint64_t bits = words[w];
        while (bits != 0) {
            sig |= kSignatures.bits[w * 64u + static_cast<uint32_t>(__builtin_ctzll(bits))];
            bits &= bits - 1;
        }
    }
    return sig;
}

const char* mode_name(uint32_t f) noexcept {
    switch (mode_of(f)) {
        // A pair field of 0 stands for the empty set; any other value is one id plus one.
        case kModeExact01: return ((f >> 16) & 0x3FFu) == 0 ? "EXACT-0" : "EXACT-1";
        case kModeExact2: return "EXACT-2";
        case kModeExact3: return "EXACT-3";
        default: return "DENSE";
    }
}

// ---------------------------------------------------------------- registry

NativeTracker::NativeTracker(const NativeTracker& other) {
    {
        // The registry fields and dense_ are copied under other's two mutexes in turn, never both
        // at once, so the two parts are separate snapshots. count_ is copied through load and
        // store because an atomic has no copy constructor.
        std::lock_guard<std::mutex> lock(other.registry_mutex_);
        registrations_ = other.registrations_;
        ids_ = other.ids_;
        protected_tables_ = other.protected_tables_;
        protected_table_set_ = other.protected_table_set_;
        count_.store(other.count_.load());
    }
    std::lock_guard<std::mutex> lock(other.dense_mutex_);
    dense_ = other.dense_;
}

NativeTracker& NativeTracker::operator=(const NativeTracker& other) {
    if (this != &other) {
        // Copying first means other's locks are released before this object's locks are taken.
        // Concurrent a = b and b = a therefore never hold each other's mutexes. scoped_lock then
        // takes both of this object's mutexes together.
        NativeTracker copy(other);
        std::scoped_lock lock(registry_mutex_, dense_mutex_);
        registrations_ = std::move(copy.registrations_);
        ids_ = std::move(copy.ids_);
        protected_tables_ = std::move(copy.protected_tables_);
        protected_table_set_ = std::move(copy.protected_table_set_);
        dense_ = std::move(copy.dense_);
        count_.store(copy.count_.load(), std::memory_order_release);
    }
    return *this;
}

// Registration is idempotent per (table, column) and assigns ids 0, 1, 2, ... in order of first
// registration. Registering an existing pair again can set the protected flag but never clears it.
uint32_t NativeTracker::register_pair(const std::string& table, const std::string& column,
                                      bool is_protected) {
    std::lock_guard<std::mutex> lock(registry_mutex_);
    std::string key = table_key(table, column);
    auto found = ids_.find(key);
    // The lookup comes before the capacity check, so an already-registered pair still gets its id
    // once the registry is full.
    if (found != ids_.end()) {
        if (is_protected) registrations_[found->second].is_protected = true;
        return found->second;
    }
    if (registrations_.size() >= kMaxPairs) {
        throw std::length_error("Maximum 512 pairs supported");
    }
    auto id = static_cast<uint32_t>(registrations_.size());
    registrations_.push_back({table, column, is_protected});
    ids_.emplace(std::move(key), id);
    // count_ is stored only after registrations_ and ids_ hold the new entry, and it always equals
    // registrations_.size().
    count_.store(id + 1u, std::memory_order_release);
    return id;
}

void NativeTracker::mark_table_protected(const std::string& table) {
    std::lock_guard<std::mutex> lock(registry_mutex_);
    // The set rejects duplicates, and the vector keeps tables in the order they were first marked.
    if (protected_table_set_.insert(table).second) protected_tables_.push_back(table);
}

bool NativeTracker::is_protected(const std::string& table, const std::string& column) const {
    std::lock_guard<std::mutex> lock(registry_mutex_);
    // Protection of the whole table wins. A column that was never registered, in a table that is
    // not protected, reports false.
    if (protected_table_set_.count(table) != 0) return true;
    auto found = ids_.find(table_key(table, column));
    return found != ids_.end() && registrations_[found->second].is_protected;
}

std::vector<NativeTracker::Registration> NativeTracker::registrations() const {
    std::lock_guard<std::mutex> lock(registry_mutex_);
    return registrations_;
}

std::vector<std::string> NativeTracker::protected_tables() const {
    std::lock_guard<std::mutex> lock(registry_mutex_);
    return protected_tables_;
}

// --------------------------------------------------------- dense side table

bool NativeTracker::lookup_dense(uint32_t signature, PairSet& out) const {
    std::lock_guard<std::mutex> lock(dense_mutex_);
    auto found = dense_.find(signature);
    if (found == dense_.end()) return false;
    // The stored set is copied into out while the lock is held.
    out = found->second;
    return true;
}

bool NativeTracker::record_dense(uint32_t signature, const PairSet& pairs) {
    std::lock_guard<std::mutex> lock(dense_mutex_);
    auto found = dense_.find(signature);
    if (found != dense_.end()) {
        // Two sets behind one signature: keep their union, so that decoding
        // stays a superset of either and never loses a pair.
        found->second |= pairs;
        return true;
    }
    // False only when a new signature finds the table full. Callers then get the candidate set on
    // decode instead of the recorded one.
    if (dense_.size() >= kMaxDenseEntries) return false;
    dense_.emplace(signature, pairs);
    return true;
}

// An id qualifies when all three of its signature bits are present, so the result contains every
// registered member of any set with this signature.
PairSet NativeTracker::candidates(uint32_t signature) const {
    PairSet out;
    uint32_t n = registered_count();
    // With nothing registered yet, every possible id is tested.
    if (n == 0) n = kMaxPairs;
    for (uint32_t id = 0; id < n; ++id) {
        uint32_t bits = kSignatures.bits[id];
        if ((signature & bits) == bits) out.insert(id);
    }
    return out;
}

std::size_t NativeTracker::dense_size() const {
    std::lock_guard<std::mutex> lock(dense_mutex_);
    return dense_.size();
}

std::vector<std::pair<uint32_t, PairSet>> NativeTracker::dense_entries() const {
    std::lock_guard<std::mutex> lock(dense_mutex_);
    std::vector<std::pair<uint32_t, PairSet>> out(dense_.begin(), dense_.end());
    // Sorting by signature makes the output order independent of dense_'s iteration order.
    std::sort(out.begin(), out.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
    return out;
}

// ------------------------------------------------------ packing and algebra

namespace {

/// The pair part of an exact (mode 00..10) fingerprint: up to three ids.
struct SmallSet {
    uint32_t n = 0;
    // There are six slots because combine_general merges two exact sets of up to three ids each
    // before checking whether the union still fits in three.
    uint32_t ids[6] = {};
};

// The caller must not pass a dense fingerprint. Every payload outside its mode's range throws
// instead of decoding to garbage ids.
SmallSet exact_pairs(uint32_t f) {
    SmallSet s;
    switch (mode_of(f)) {
        case kModeExact01: {
            uint32_t pd = (f >> 16) & 0x3FFu;
            // The 10-bit field can hold 0..1023, but only 0..kMaxPairs is meaningful.
            if (pd > kMaxPairs) throw_malformed(f);
            if (pd != 0) s.ids[s.n++] = pd - 1u;
            break;
        }
        case kModeExact2: {
            uint32_t rank = (f >> 9) & 0x1FFFFu;
            if (rank >= kPairRankCount) throw_malformed(f);
            pair_unrank(rank, s.ids[0], s.ids[1]);
            s.n = 2;
            break;
        }
        default: {
            uint32_t payload = f & kPayloadMask;
            // In mode 11 the low payload bit must be clear, because pack_exact stores the triple
            // rank shifted left by one.
            if ((payload & 1u) != 0 || (payload >> 1) >= kTripleRankCount) throw_malformed(f);
            triple_unrank(payload >> 1, s.ids[0], s.ids[1], s.ids[2]);
            s.n = 3;
            break;
        }
    }
    return s;
}

// Mode 00/01 keeps 8 entity bits at 8..15 and mode 10 keeps 5 bits at 4..8. Other modes store no
// entity, so they yield 0.
uint32_t entity_field(uint32_t f) noexcept {
    switch (mode_of(f)) {
        case kModeExact01: return (f >> 8) & 0xFFu;
        case kModeExact2: return (f >> 4) & 0x1Fu;
        default: return 0;
    }
}

uint32_t chain_field(uint32_t f) noexcept { return f & kChainMask[mode_of(f)]; }

/// Packs an exact set of at most three ascending ids.
uint32_t pack_exact(const uint32_t* ids, uint32_t n, uint32_t entity, uint32_t chain,
                    uint32_t header) noexcept {
    // Ids must be ascending and n at most three. Case 0 sets no mode bits and no pair field, which
    // is mode 00. Case 1 stores id + 1, so {5} puts 6 at bit 16. Three ids leave no room, so
    // entity and chain are dropped.
    switch (n) {
        case 0: return header | ((entity & 0xFFu) << 8) | (chain & 0xFFu);
        case 1: return header | ((ids[0] + 1u) << 16) | ((entity & 0xFFu) << 8) | (chain & 0xFFu);
        case 2:
            return header | (kModeExact2 << kModeShift) | (pair_rank(ids[0], ids[1]) << 9) |
                   ((entity & 0x1Fu) << 4) | (chain & 0x0Fu);
        default: return header | (kModeExact3 << kModeShift) | (triple_rank(ids[0], ids[1], ids[2]) << 1);
    }
}

/// The members of a set of at most three pairs, ascending, without allocating.
void small_ids(const PairSet& set, uint32_t* out) noexcept {
    // At most three ids are written, in ascending order. Slots beyond the set's size stay
    // unwritten, and pack_exact reads only the first n.
    uint32_t k = 0;
    for (uint32_t w = 0; w < set.words.size() && k < 3; ++w) {
        uint64_t bits = set.words[w];
        while (bits != 0 && k < 3) {
            out[k++] = w * 64u + static_cast<uint32_t>(__builtin_ctzll(bits));
            bits &= bits - 1;
        }
    }
}

// depth must already be clamped to kMaxDepth, as encode does, or it would spill into neighbouring
// bits.
uint32_t make_header(bool taint, uint32_t depth) noexcept {
    return (taint ? kTaintBit : 0u) | (depth << kDepthShift);
}

}  // namespace

PairSet NativeTracker::dense_pairs(uint32_t signature, Scratch& scratch) const {
    // This one-entry cache spares the mutex and the candidate scan when consecutive rows carry the
    // same signature.
    if (scratch.has_lookup && scratch.lookup_sig == signature) return scratch.lookup_set;
    PairSet set;
    if (!lookup_dense(signature, set)) set = candidates(signature);
    scratch.has_lookup = true;
    scratch.lookup_sig = signature;
    scratch.lookup_set = set;
    return set;
}

// Duplicate ids collapse in the PairSet. For example, {7, 7, 3} becomes {3, 7} and packs as mode
// 10 with pair rank 7*6/2 + 3 = 24, which unranks back to (3, 7). Negative depth and ids of
// kMaxPairs or more throw; depth above kMaxDepth is clamped.
uint32_t NativeTracker::encode(const uint32_t* pair_ids, std::size_t count, uint64_t entity, uint64_t chain,
                               bool taint, int64_t depth) {
    if (depth < 0) throw std::invalid_argument("depth must not be negative");
    PairSet set;
    for (std::size_t i = 0; i < count; ++i) {
        if (pair_ids[i] >= kMaxPairs) {
            throw std::out_of_range("pair id " + std::to_string(pair_ids[i]) + " out of range 0..511");
        }
        set.insert(pair_ids[i]);
    }
    uint32_t header = make_header(taint, depth > kMaxDepth ? kMaxDepth : static_cast<uint32_t>(depth));
    std::size_t n = set.size();
    if (n >= 4) {
        uint32_t sig = set.signature();
        // The result of record_dense is ignored. If the table is full, the fingerprint is still
        // returned and decode falls back to candidates.
        record_dense(sig, set);
        return header | (kModeDense << kModeShift) | sig;
    }
    uint32_t ids[3];
    small_ids(set, ids);
    return pack_exact(ids, static_cast<uint32_t>(n), static_cast<uint32_t>(entity),
                      static_cast<uint32_t>(chain), header);
}

Decoded NativeTracker::decode(uint32_t f) const {
    Decoded d;
    d.taint = is_tainted(f);
    d.depth = depth_of(f);
    d.mode = mode_of(f);
    d.mode_name = mode_name(f);
    // Dense fingerprints carry no entity or chain, so only the pair set is filled.
    if (d.mode == kModeDense) {
        uint32_t sig = f & kPayloadMask;
        if (!lookup_dense(sig, d.pairs)) d.pairs = candidates(sig);
        return d;
    }
    SmallSet s = exact_pairs(f);
    for (uint32_t i = 0; i < s.n; ++i) d.pairs.insert(s.ids[i]);
    d.entity = entity_field(f);
    d.chain = chain_field(f);
    return d;
}

uint32_t NativeTracker::dense_result(uint32_t header, uint32_t sig, const PairSet& set, Scratch& scratch) {
    // The record step, and its lock, is skipped when this scratch last recorded the same signature
    // with the same set.
    if (!(scratch.has_record && scratch.record_sig == sig && scratch.record_set == set)) {
        record_dense(sig, set);
        scratch.has_record = true;
        scratch.record_sig = sig;
        scratch.record_set = set;
    }
    return header | (kModeDense << kModeShift) | sig;
}

uint32_t NativeTracker::combine_general(uint32_t a, uint32_t b, uint32_t key, Scratch& scratch) {
    // Taint is the OR of both operands, depth is one step past the deeper one, and entity is the
    // XOR of both entity fields.
    uint32_t header = make_header(((a | b) & kTaintBit) != 0, next_depth(std::max(depth_of(a), depth_of(b))));
    uint32_t entity = entity_field(a) ^ entity_field(b);
    uint32_t chain = mix_chain_keyed(chain_field(a), chain_field(b), key);
    if (mode_of(a) != kModeDense && mode_of(b) != kModeDense) {
        SmallSet sa = exact_pairs(a);
        SmallSet sb = exact_pairs(b);
        SmallSet u;
        uint32_t i = 0, j = 0;
        // This merges two ascending lists without duplicates. For example, {1, 4} and {4, 9} give
        // {1, 4, 9}, which packs as mode 11.
        while (i < sa.n || j < sb.n) {
            uint32_t next;
            if (j >= sb.n || (i < sa.n && sa.ids[i] < sb.ids[j])) {
                next = sa.ids[i++];
            } else if (i >= sa.n || sb.ids[j] < sa.ids[i]) {
                next = sb.ids[j++];
            } else {
                // An id present in both sets is taken once, advancing both cursors.
                next = sa.ids[i++];
                ++j;
            }
            u.ids[u.n++] = next;
        }
        // Above three ids, the merged list becomes a dense set whose signature is the OR of the
        // members' bits.
        if (u.n <= 3) return pack_exact(u.ids, u.n, entity, chain, header);
        PairSet set;
        uint32_t sig = 0;
        for (uint32_t k = 0; k < u.n; ++k) {
            set.insert(u.ids[k]);
            sig |= kSignatures.bits[u.ids[k]];
        }
        return dense_result(header, sig, set, scratch);
    }
    // At least one dense operand: the union of the decoded sets, and the OR of
    // the signatures (which covers the union even when an operand's set is only
    // its candidate set).
    PairSet set;
    uint32_t sig = 0;
    for (uint32_t f : {a, b}) {
        if (mode_of(f) == kModeDense) {
            set |= dense_pairs(f & kPayloadMask, scratch);
            sig |= f & kPayloadMask;
        } else {
            SmallSet s = exact_pairs(f);
            for (uint32_t k = 0; k < s.n; ++k) {
                set.insert(s.ids[k]);
                sig |= kSignatures.bits[s.ids[k]];
            }
        }
    }
    std::size_t n = set.size();
    // A union of three ids or fewer is packed exactly again, keeping entity and chain when the
    // size allows.
    if (n <= 3) {
        uint32_t ids[3];
        small_ids(set, ids);
        return pack_exact(ids, static_cast<uint32_t>(n), entity, chain, header);
    }
    return dense_result(header, sig, set, scratch);
}

uint32_t NativeTracker::combine(uint32_t a, uint32_t b, uint32_t op) {
    // A fresh Scratch per call means no lookup or record is cached from one call to the next.
    Scratch scratch;
    return combine_general(a, b, op_key(op), scratch);
}

uint32_t NativeTracker::update_chain(uint32_t f, uint32_t op) const {
    if (!is_well_formed(f)) throw_malformed(f);
    // The pair part and entity stay as they are: only the chain bits of the
    // mode and the depth change. A dense payload is left untouched, so its
    // side-table entry (if any) still describes it.
    uint32_t mask = kChainMask[mode_of(f)];
    // The advanced chain is masked back to the mode's chain width. Where the mask is zero, only
    // the depth changes.
    uint32_t chain = advance_chain_keyed(f & mask, op_key(op)) & mask;
    // Chain and depth bits are cleared before the new values are ORed in; all other bits pass
    // through unchanged.
    return (f & ~(mask | kDepthMask)) | chain | (next_depth(depth_of(f)) << kDepthShift);
}

uint32_t NativeTracker::fold(const uint32_t* __restrict in, std::size_t n, uint32_t op) {
    // An empty input yields 0 without touching the dense table.
    if (n == 0) return 0;
    PairSet pairs;
    bool taint = false;
    uint32_t depth = 0;
    // Rows of a column nearly always share their pair set and differ only in
    // entity and chain: decode each distinct pair part once.
    uint32_t last_key = 0;
    bool have_last = false;
    for (std::size_t i = 0; i < n; ++i) {
        const uint32_t f = in[i];
        taint = taint || (f & kTaintBit) != 0;
        depth = std::max(depth, depth_of(f));
        // Mode and pair field only: entity and chain sit below the pair field.
        uint32_t pair_part = f & ~(kTaintBit | kDepthMask);
        switch (mode_of(f)) {
            case kModeExact01: pair_part >>= 16; break;
            case kModeExact2: pair_part >>= 9; break;
            default: break;
        }
        if (have_last && pair_part == last_key) continue;
        last_key = pair_part;
        have_last = true;
        // decode throws on a malformed exact payload, stopping the fold.
        pairs |= decode(f).pairs;
    }
    std::vector<uint32_t> ids = pairs.ids();
    // The result has entity 0 and a chain derived only from op. encode clamps the depth and may
    // record a dense entry.
    const uint32_t out = encode(ids.data(), ids.size(), 0, advance_chain_keyed(0, op_key(op)), taint,
                                static_cast<int64_t>(next_depth(depth)));
    return out;
}

}  // namespace corvane::orvex32
