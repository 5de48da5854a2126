// Columnar node log of the computation DAG.
//
// Every tracked operation over n rows logs n nodes. Storing them as objects
// would cost hundreds of bytes a row, so the log keeps them as runs: one run
// per operation call, whose ids are a contiguous range, whose node kind and
// operation are stored once, and whose operands are described per position
// (one node for every row, base + row, or an explicit id array). Only the
// 32-bit fingerprints are stored per node.
//
// Nodes whose kind is Source live in a separate ordered table: they are never
// evicted, so keeping them out of the run queue lets eviction trim and drop
// runs from the front only.
//
// The log can be told that some nodes have an authoritative copy elsewhere
// (the binding's node objects, which callers may edit). Readers then ask a
// NodeOverrides implementation for those nodes' fields.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace corvane::dag {

/// Node kinds, numbered as the Python enumeration.
enum class NodeKind : std::uint8_t {
    Source = 1,
    Constant = 2,
    Unary = 3,
    Binary = 4,
    Aggregate = 5,
    Merge = 6,
    Filter = 7,
    Custom = 8,
};

/// Bit 29 of a fingerprint: the value derives from a protected attribute.
inline constexpr std::uint32_t kTaintBit = 1u << 29;

/// The protection a node gets from its fingerprint alone (a zero fingerprint
/// is never tested).
inline bool protected_by_fingerprint(std::uint32_t fp) noexcept { return fp != 0 && (fp & kTaintBit) != 0; }

/// How one operand position of a run names its input node, row by row.
struct InputColumn {
    enum class Kind : std::uint8_t { Constant, Affine, Explicit };

    Kind kind = Kind::Constant;
    std::int64_t base = 0;          ///< Constant: the id; Affine: the id of row 0
    std::vector<std::int64_t> ids;  ///< Explicit: one id per row

    static InputColumn constant(std::int64_t id);
    static InputColumn affine(std::int64_t base);
    static InputColumn explicit_ids(std::vector<std::int64_t> ids);
    /// The most compact description of `n` per-row ids.
    static InputColumn compact(const std::int64_t* ids, std::size_t n);

    /// The input id of row `row`.
    std::int64_t at(std::size_t row) const noexcept {
        switch (kind) {
            case Kind::Constant: return base;
            case Kind::Affine: return base + static_cast<std::int64_t>(row);
            default: return ids[row];
        }
    }
    /// Appends row `rows_before` with input `id`, keeping the form compact.
    void push(std::size_t rows_before, std::int64_t id);
    /// Forgets the first `k` rows (the run's front was evicted).
    void drop_front(std::size_t k);
    std::size_t heap_bytes() const noexcept { return ids.capacity() * sizeof(std::int64_t); }
};

/// A long list of input ids (a group aggregate's members), delta coded in
/// variable-length bytes: members come in row order, so consecutive ids are
/// close and most take one byte instead of eight.
class IdList {
public:
    /// The code of the step from `last` to `id`: zigzag, so that small steps
    /// back are small numbers too.
    static std::uint64_t step_code(std::int64_t id, std::int64_t last) noexcept {
        const std::uint64_t d = static_cast<std::uint64_t>(id) - static_cast<std::uint64_t>(last);
        return (d << 1) ^ (0 - (d >> 63));
    }
    /// The bytes a code takes: 7 bits a byte.
    static std::size_t code_size(std::uint64_t z) noexcept {
        return z == 0 ? 1 : static_cast<std::size_t>((64 - __builtin_clzll(z) + 6) / 7);
    }
    /// Writes a code at `out`, low 7 bits first, the high bit set on every
    /// byte but its last; returns the end of what it wrote.
    static std::uint8_t* write_code(std::uint64_t z, std::uint8_t* out) noexcept {
        while (z >= 0x80) {
            *out++ = static_cast<std::uint8_t>(z | 0x80);
            z >>= 7;
        }
        *out++ = static_cast<std::uint8_t>(z);
        return out;
    }
    /// Reads the code at `bytes[i]` into `z` and moves `i` past it; false
    /// when the bytes end inside it or it is longer than 64 bits.
    static bool read_code(const std::uint8_t* bytes, std::size_t n, std::size_t& i,
                          std::uint64_t& z) noexcept {
        z = 0;
        std::uint8_t b = 0;
        unsigned shift = 0;
        do {
            if (i == n || shift > 63) return false;
            b = bytes[i++];
            z |= static_cast<std::uint64_t>(b & 0x7F) << shift;
            shift += 7;
        } while ((b & 0x80) != 0);
        return true;
    }

    void push(std::int64_t id) {
        // Byte by byte onto the vector: a range insert from a scratch code
        // measured about 1.5x slower on a group's millions of members.
        std::uint64_t z = step_code(id, last_);
        while (z >= 0x80) {
            bytes_.push_back(static_cast<std::uint8_t>(z | 0x80));
            z >>= 7;
        }
        bytes_.push_back(static_cast<std::uint8_t>(z));
        last_ = id;
        ++count_;
    }
    /// Appends every id, in order, to `out`.
    void decode(std::vector<std::int64_t>& out) const {
        out.reserve(out.size() + count_);
        std::uint64_t prev = 0, z = 0;
        std::size_t i = 0;
        while (i < bytes_.size() && read_code(bytes_.data(), bytes_.size(), i, z)) {
            prev += (z >> 1) ^ (0 - (z & 1));
            out.push_back(static_cast<std::int64_t>(prev));
        }
    }
    std::size_t size() const noexcept { return count_; }
    bool empty() const noexcept { return count_ == 0; }
    /// The coded bytes as they are kept: what another log's `from_coded`
    /// takes back, so a long list crosses processes at about a byte an id.
    const std::vector<std::uint8_t>& coded() const noexcept { return bytes_; }
    /// A list from another's `coded()` bytes, if they hold exactly `count`
    /// whole ids; nothing otherwise (a torn or foreign payload).
    static std::optional<IdList> from_coded(const std::uint8_t* bytes, std::size_t n, std::size_t count) {
        IdList out;
        if (!out.splice(bytes, n, count)) return std::nullopt;
        return out;
    }
    /// Appends another list's ids, given as its `coded()` bytes (`n` of
    /// them, holding `count` ids): only the first id is coded again (as a
    /// step from this list's last), the rest are copied. False, with this
    /// list unchanged, unless the bytes hold exactly `count` whole ids.
    bool splice(const std::uint8_t* bytes, std::size_t n, std::size_t count) {
        std::uint64_t value = 0, first = 0, z = 0;
        std::size_t ids = 0, i = 0, first_end = 0;
        while (i < n) {
            if (!read_code(bytes, n, i, z)) return false;
            value += (z >> 1) ^ (0 - (z & 1));
            if (ids++ == 0) first = value, first_end = i;
        }
        if (ids != count) return false;
        if (count == 0) return true;
        // A coded list starts from 0: its first step is its first id.
        push(static_cast<std::int64_t>(first));
        bytes_.insert(bytes_.end(), bytes + first_end, bytes + n);
        last_ = static_cast<std::int64_t>(value);
        count_ += count - 1;
        return true;
    }
    /// Room for `bytes` coded bytes (an id in steps below 64 takes one).
    void reserve(std::size_t bytes) { bytes_.reserve(bytes); }
    void shrink() { bytes_.shrink_to_fit(); }
    std::size_t heap_bytes() const noexcept { return bytes_.capacity(); }

private:
    std::vector<std::uint8_t> bytes_;
    std::int64_t last_ = 0;
    std::size_t count_ = 0;
};

/// A run of nodes with contiguous ids [first_id + start, first_id + count).
struct Run {
    std::int64_t first_id = 0;
    std::size_t count = 0;
    std::size_t start = 0;  ///< rows before `start` were evicted
    NodeKind kind = NodeKind::Custom;
    std::uint32_t op = 0;
    std::vector<InputColumn> inputs;  ///< one per operand position
    std::vector<std::uint32_t> fps;   ///< one per row
    /// A one-node run with many operands (a group aggregate) keeps its inputs
    /// here instead, and `inputs` stays empty: a column per operand would
    /// cost 40 bytes each.
    IdList wide;

    std::size_t live() const noexcept { return count - start; }
    std::int64_t end_id() const noexcept { return first_id + static_cast<std::int64_t>(count); }
};

/// Per-node extras that only a few nodes have (source nodes mostly).
struct NodeExtra {
    std::optional<std::string> table;
    std::optional<std::string> column;
    std::optional<std::int64_t> pair_id;
    std::optional<bool> is_protected;  ///< when set, replaces the fingerprint rule
};

/// Everything the log holds about one node.
struct NodeRecord {
    std::int64_t id = 0;
    NodeKind kind = NodeKind::Custom;
    std::uint32_t op = 0;
    std::uint32_t fp = 0;
    std::vector<std::int64_t> inputs;
    NodeExtra extra;
    bool materialized = false;
};

/// One edge of a lineage walk: operand -> consumer at operand position.
struct Edge {
    std::int64_t source;
    std::int64_t target;
    std::int64_t index;
};

/// Result of the lineage walk: node ids in reach order, edges in emission order.
struct Lineage {
    std::vector<std::int64_t> nodes;
    std::vector<Edge> edges;
};

/// Summary counts of the whole log.
struct LogStats {
    std::size_t total = 0;
    std::size_t sources = 0;
    std::size_t protected_nodes = 0;
    /// (operation key, count) over non-source nodes, in order of first
    /// occurrence. Keys >= 0 are interned operations; keys < 0 come from
    /// NodeOverrides::op_key for operations the log cannot intern.
    std::vector<std::pair<std::int64_t, std::size_t>> op_counts;
    std::size_t unique_fingerprints = 0;
};

/// Fields of nodes whose authoritative copy lives outside the log. Called with
/// the log's mutex held: implementations must not call back into the log.
class NodeOverrides {
public:
    virtual ~NodeOverrides() = default;
    virtual void inputs(std::int64_t id, std::vector<std::int64_t>& out) = 0;
    virtual bool is_source(std::int64_t id) = 0;
    virtual bool is_protected(std::int64_t id) = 0;
    virtual std::int64_t op_key(std::int64_t id) = 0;
};

/// The node log. All public members lock an internal mutex, so readers see a
/// consistent log while other threads append.
class NodeLog {
public:
    NodeLog() = default;
    NodeLog(const NodeLog&) = delete;
    NodeLog& operator=(const NodeLog&) = delete;

    /// Interns an operation name; the same text always gives the same index.
    std::uint32_t intern(std::string_view op);
    /// The text of an interned operation.
    std::string op_text(std::uint32_t op) const;

    /// Logs one node made elsewhere under an id of its own (a namespaced id
    /// from another process), kept one by one beside the runs like a source;
    /// it does not move the high-water mark, so this log's own ids go on from
    /// where they were. Throws std::invalid_argument when the id is taken.
    void insert_foreign(std::int64_t id, NodeKind kind, std::uint32_t op,
                        const std::vector<std::int64_t>& inputs, std::uint32_t fp, const NodeExtra* extra,
                        bool materialized);

    /// Copies of the held nodes with ids in [lo, hi), in id order, as runs
    /// (a source or a node kept by eviction as a run of one). Rows whose id
    /// is in `skip` are left out: the run is cut around them. Operations are
    /// this log's interned indices.
    std::vector<Run> export_range(std::int64_t lo, std::int64_t hi,
                                  const std::unordered_set<std::int64_t>& skip) const;
    /// The extras of a held node, if it has any.
    std::optional<NodeExtra> extra_of(std::int64_t id) const;
    /// Logs runs made elsewhere (another log's export_range, operations
    /// interned here) under their own ids, as runs: sources join the
    /// never-evicted table, other runs take their place in id order. Rows
    /// whose id is held already are skipped (the same nodes, logged before).
    /// Does not move the high-water mark. Returns the number of nodes added.
    std::size_t import_runs(std::vector<Run> runs, const std::unordered_map<std::int64_t, NodeExtra>& extras);

    /// Appends one node. Source nodes go to the never-evicted table; other
    /// nodes extend the newest run when they continue it (same kind,
    /// operation and arity, next id, no extras).
    void append_node(std::int64_t id, NodeKind kind, std::uint32_t op,
                     const std::vector<std::int64_t>& inputs, std::uint32_t fp, const NodeExtra* extra,
                     bool materialized);
    /// The same with the inputs as a coded list (a group aggregate's, which
    /// can be long).
    void append_wide_node(std::int64_t id, NodeKind kind, std::uint32_t op, IdList&& inputs, std::uint32_t fp,
                          const NodeExtra* extra, bool materialized);

    /// Appends `count` nodes with ids first_id .. first_id + count - 1 as one
    /// run, evicting exactly as if they had been appended one by one with
    /// `evict_oldest(size() / 10)` after every append that left more than
    /// `max_nodes` nodes. Ids of evicted materialized nodes are added to
    /// `evicted_materialized`.
    void append_run(std::int64_t first_id, NodeKind kind, std::uint32_t op, std::vector<InputColumn> inputs,
                    const std::uint32_t* fps, std::size_t count, std::int64_t max_nodes,
                    NodeOverrides* overrides, std::vector<std::int64_t>* evicted_materialized);

    /// Evicts the `count` oldest nodes that are not sources (fewer if there
    /// are fewer). Returns how many were evicted.
    std::size_t evict_oldest(std::size_t count, NodeOverrides* overrides,
                             std::vector<std::int64_t>* evicted_materialized);

    /// Marks a node as having an authoritative copy outside the log; false
    /// when the node is not held.
    bool set_materialized(std::int64_t id);

    std::size_t size() const;
    /// Nodes evicted since the log was created.
    std::size_t evicted_total() const;
    bool contains(std::int64_t id) const;
    std::optional<NodeRecord> get(std::int64_t id) const;
    /// Smallest held id greater than `after` (creation order iteration).
    std::optional<std::int64_t> next_id(std::optional<std::int64_t> after) const;
    std::vector<std::int64_t> ids() const;
    /// Largest id ever appended plus one (0 for a fresh log).
    std::int64_t id_high_water() const;

    /// Ids of held nodes carrying `fp`, oldest first.
    std::vector<std::int64_t> ids_for_fingerprint(std::uint32_t fp);
    std::size_t fingerprint_count();
    bool has_fingerprint(std::uint32_t fp);
    /// Fingerprints in the order their index entries were created.
    std::vector<std::uint32_t> fingerprints();
    bool index_built() const;

    /// Backward breadth-first walk from `root` along inputs.
    Lineage walk(std::int64_t root, NodeOverrides* overrides) const;
    LogStats stats(NodeOverrides* overrides);

    /// Bytes held by runs, source table, side tables and index (an estimate
    /// of owned heap memory, for the benchmarks).
    std::size_t memory_bytes() const;

    /// The internal mutex, for a fork handler that re-creates it in the child.
    std::mutex& fork_mutex() const { return mu_; }

private:
    // The fingerprint index keeps, per fingerprint, only how many held nodes
    // carry it and the id that started its current list (the list was empty
    // before it): that is all the key order needs. The id lists themselves are
    // read back from the runs on demand, so logging and eviction cost one
    // counter update per stretch of equal fingerprints, not a list operation
    // per node.
    struct FpCount {
        std::uint64_t live = 0;
        std::int64_t since = 0;  ///< id whose insertion created the current list
    };
    // The fingerprint index: open addressing with linear probing, since a
    // derived column brings a new fingerprint on nearly every row and a
    // node-based map would allocate one node for each. Entries move when the
    // table grows (generation() changes) or an entry is erased.
    class FpIndex {
    public:
        FpCount* find(std::uint32_t fp) noexcept {
            if (size_ == 0) return nullptr;
            for (std::size_t i = home(fp);; i = (i + 1) & mask_) {
                Slot& s = slots_[i];
                if (!s.used) return nullptr;
                if (s.fp == fp) return &s.value;
            }
        }
        bool contains(std::uint32_t fp) noexcept { return find(fp) != nullptr; }
        /// The entry of `fp` (a zeroed one is made when absent) and whether it was made.
        std::pair<FpCount*, bool> try_emplace(std::uint32_t fp) {
            if ((size_ + 1) * 2 > slots_.size()) grow();
            for (std::size_t i = home(fp);; i = (i + 1) & mask_) {
                Slot& s = slots_[i];
                if (!s.used) {
                    s = Slot{fp, true, FpCount{}};
                    ++size_;
                    return {&s.value, true};
                }
                if (s.fp == fp) return {&s.value, false};
            }
        }
        void erase(std::uint32_t fp) noexcept {
            if (size_ == 0) return;
            std::size_t i = home(fp);
            while (slots_[i].used && slots_[i].fp != fp) i = (i + 1) & mask_;
            if (!slots_[i].used) return;
            slots_[i].used = false;
            --size_;
            // Backward shift: later entries of the probe sequence move up, so
            // lookups never need tombstones.
            for (std::size_t j = (i + 1) & mask_; slots_[j].used; j = (j + 1) & mask_) {
                const std::size_t h = home(slots_[j].fp);
                const bool stays = i <= j ? (i < h && h <= j) : (i < h || h <= j);
                if (!stays) {
                    slots_[i] = slots_[j];
                    slots_[j].used = false;
                    i = j;
                }
            }
        }
        void clear() {
            slots_.clear();
            slots_.shrink_to_fit();
            size_ = 0;
            mask_ = 0;
            bits_ = 0;
            ++generation_;
        }
        std::size_t size() const noexcept { return size_; }
        std::size_t memory_bytes() const noexcept { return slots_.capacity() * sizeof(Slot); }
        std::uint64_t generation() const noexcept { return generation_; }

    private:
        struct Slot {
            std::uint32_t fp = 0;
            bool used = false;
            FpCount value;
        };
        std::size_t home(std::uint32_t fp) const noexcept {
            return static_cast<std::size_t>((std::uint64_t{fp} * 0x9E3779B97F4A7C15ull) >> (64 - bits_)) &
                   mask_;
        }
        void grow() {
            std::vector<Slot> old = std::move(slots_);
            bits_ = bits_ == 0 ? 6 : bits_ + 1;
            slots_.assign(std::size_t{1} << bits_, Slot{});
            mask_ = slots_.size() - 1;
            for (const Slot& s : old) {
                if (!s.used) continue;
                std::size_t i = home(s.fp);
                while (slots_[i].used) i = (i + 1) & mask_;
                slots_[i] = s;
            }
            ++generation_;
        }
        std::vector<Slot> slots_;
        std::size_t size_ = 0;
        std::size_t mask_ = 0;
        unsigned bits_ = 0;
        std::uint64_t generation_ = 0;
    };
    // Direct-mapped cache in front of index_ for the few fingerprints a run
    // usually repeats; it holds pointers into the index, so it is emptied
    // whenever entries move.
    struct FpSlot {
        std::uint32_t fp = 0;
        FpCount* entry = nullptr;
    };
    static constexpr unsigned kFpCacheBits = 12;

    // Unlocked helpers; callers hold mu_.
    /// `foreign`: a node made elsewhere (see insert_foreign).
    void append_node_locked(std::int64_t id, NodeKind kind, std::uint32_t op,
                            const std::vector<std::int64_t>& inputs, std::uint32_t fp, const NodeExtra* extra,
                            bool materialized, bool foreign = false, IdList* coded = nullptr);
    void append_run_chunk_locked(std::int64_t first_id, NodeKind kind, std::uint32_t op,
                                 const std::vector<InputColumn>& inputs, std::size_t row0,
                                 const std::uint32_t* fps, std::size_t count, std::size_t total_rows);
    std::size_t evict_locked(std::size_t count, NodeOverrides* overrides,
                             std::vector<std::int64_t>* evicted_materialized);
    void trim_front_locked(std::size_t k, std::vector<std::int64_t>* evicted_materialized);
    const Run* find_locked(std::int64_t id, std::size_t* row) const;
    void inputs_locked(const Run& run, std::size_t row, std::vector<std::int64_t>& out) const;
    void build_index_locked();
    FpCount& index_entry_locked(std::uint32_t fp, std::int64_t id);
    void index_add_locked(const std::uint32_t* fps, std::size_t n, std::int64_t first_id);
    void index_remove_locked(const std::uint32_t* fps, std::size_t n);
    void index_settle_locked();
    void forget_locked(std::int64_t id, std::vector<std::int64_t>* evicted_materialized);
    /// forget_locked for the ids lo .. lo + k - 1.
    void forget_range_locked(std::int64_t lo, std::size_t k, std::vector<std::int64_t>* evicted_materialized);
    void list_ids_locked(std::uint32_t fp, std::size_t expected, std::vector<std::int64_t>& out) const;
    bool is_source_locked(std::int64_t id, NodeKind kind, NodeOverrides* overrides) const;
    void note_id_locked(std::int64_t last_id);
    /// Where a run starting at `first_id` goes to keep runs_ in id order: the
    /// back, unless runs made elsewhere hold higher ids.
    std::deque<Run>::iterator run_slot_locked(std::int64_t first_id);
    std::optional<std::int64_t> next_id_locked(std::optional<std::int64_t> after) const;

    mutable std::mutex mu_;
    std::deque<Run> runs_;  // non-source runs, ascending ids (imported ones in place)
    // Fingerprint storage of evicted runs, kept for the next runs: a bounded
    // log evicts about as much as it appends, and reusing that memory spares
    // the kernel zeroing fresh pages for every large operation.
    std::vector<std::vector<std::uint32_t>> spare_fps_;
    void recycle_fps_locked(std::vector<std::uint32_t>&& fps);
    std::vector<std::uint32_t> take_fps_locked(std::size_t capacity);
    std::map<std::int64_t, Run> pinned_;  // sources (and kept nodes), one per entry
    std::unordered_map<std::int64_t, NodeExtra> extras_;
    std::unordered_set<std::int64_t> materialized_;
    std::size_t size_ = 0;
    std::size_t evicted_total_ = 0;
    std::int64_t high_water_ = 0;

    std::vector<std::string> op_names_;
    std::unordered_map<std::string, std::uint32_t> op_index_;

    bool index_built_ = false;
    FpIndex index_;
    std::uint64_t cache_generation_ = 0;  // index generation the fingerprint cache was filled in
    std::vector<std::pair<std::uint32_t, std::int64_t>> index_order_;  // (fp, since), stale ones skipped
    std::vector<FpSlot> fp_cache_;
    std::vector<std::uint32_t> emptied_;  // fingerprints whose count reached 0 in this eviction
    // Bumped by every change of the held nodes; the id lists of all
    // fingerprints are built in one pass when asked for twice in one version.
    std::uint64_t version_ = 0;
    std::uint64_t looked_up_version_ = ~std::uint64_t{0};
    std::uint64_t lists_version_ = ~std::uint64_t{0};
    std::unordered_map<std::uint32_t, std::vector<std::int64_t>> lists_;
};

}  // namespace corvane::dag
