/*
 * Keeps a bounded log of graph nodes (id, kind, operation, input ids, fingerprint) in compact
 * form. Non-source nodes go into runs_, sorted by first id, where consecutive nodes with one kind
 * and operation share a Run whose per-position InputColumns are a constant id, an affine base +
 * row or an explicit list; sources, foreign inserts and kept materialized nodes are one-node runs
 * in pinned_, keyed by id. Eviction removes oldest ids first, trimming runs through a start
 * offset, and a lazily built per-fingerprint count answers fingerprint queries. Public methods
 * take mu_; *_locked helpers expect it held.
 */
#include "corvane/dag_log.hpp"

#include <algorithm>
#include <iterator>
#include <limits>
#include <stdexcept>

namespace corvane::dag {

namespace {

// Above any id, so once runs_ or pinned_ is exhausted the other side wins the p < r comparison in
// evict_locked and the min in next_id_locked.
constexpr std::int64_t kNoId = std::numeric_limits<std::int64_t>::max();
// A run that becomes explicit through one late single-node append would copy
// all its rows; past this size a mismatching node starts a new run instead.
constexpr std::size_t kMaxRowsToMaterialize = 64;
// Evicted prefixes of a run are released once they are this large and at
// least half of the run.
constexpr std::size_t kCompactThreshold = 4096;
/// Nodes with more operands than this are stored as a one-node run with an
/// id list (group aggregates name every member of their group).
constexpr std::size_t kWideInputs = 4;

}  // namespace

// ---------------------------------------------------------------------------
// InputColumn

InputColumn InputColumn::constant(std::int64_t id) {
    InputColumn c;
    c.kind = Kind::Constant;
    c.base = id;
    return c;
}

// Row r of an affine column holds base + r; a constant column holds base on every row, whatever
// the row count.
InputColumn InputColumn::affine(std::int64_t base) {
    InputColumn c;
    c.kind = Kind::Affine;
    c.base = base;
    return c;
}

InputColumn InputColumn::explicit_ids(std::vector<std::int64_t> ids) {
    InputColumn c;
    c.kind = Kind::Explicit;
    c.ids = std::move(ids);
    return c;
}

// Picks the cheapest form: [4, 4, 4] gives constant(4), [5, 6, 7] affine(5), [5, 7] explicit; a
// single id is constant, and n 0 gives constant(0).
InputColumn InputColumn::compact(const std::int64_t* ids, std::size_t n) {
    if (n == 0) {
        return constant(0);
    }
    bool is_constant = true;
    bool is_affine = true;
    const std::int64_t first = ids[0];
    // Comparison stops once neither pattern can still hold.
    for (std::size_t i = 1; i < n && (is_constant || is_affine); ++i) {
        is_constant = is_constant && ids[i] == first;
        is_affine = is_affine && ids[i] == first + static_cast<std::int64_t>(i);
    }
    if (is_constant) {
        return constant(first);
    }
    if (is_affine) {
        return affine(first);
    }
    return explicit_ids(std::vector<std::int64_t>(ids, ids + n));
}

// rows_before must be the column's current row count, since affine ids are checked against base +
// rows_before.
void InputColumn::push(std::size_t rows_before, std::int64_t id) {
    if (kind == Kind::Constant && id == base) {
        return;
    }
    // A second id one above the first turns constant into affine: constant(9) holding one row,
    // pushed 10, becomes affine(9).
    if (kind == Kind::Constant && rows_before == 1 && id == base + 1) {
        kind = Kind::Affine;
        return;
    }
    if (kind == Kind::Affine && id == base + static_cast<std::int64_t>(rows_before)) {
        return;
    }
    // Leaving a compact form writes out every earlier row through at(), rows_before copies;
    // push_stays_cheap bounds this for appends to runs.
    if (kind != Kind::Explicit) {
        std::vector<std::int64_t> all(rows_before + 1);
        for (std::size_t r = 0; r < rows_before; ++r) {
            all[r] = at(r);
        }
        all[rows_before] = id;
        ids = std::move(all);
        kind = Kind::Explicit;
        return;
    }
    ids.push_back(id);
}

void InputColumn::drop_front(std::size_t k) {
    // Removing the first k rows: affine(100) dropping 3 becomes affine(103), so the remaining rows
    // keep their ids; a constant column needs no change.
    if (kind == Kind::Affine) {
        base += static_cast<std::int64_t>(k);
    } else if (kind == Kind::Explicit) {
        ids.erase(ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(k));
        ids.shrink_to_fit();
    }
}

namespace {

// Whether appending `id` as row `rows_before` keeps the column compact.
bool push_stays_cheap(const InputColumn& c, std::size_t rows_before, std::int64_t id) {
    // Cheap when the id keeps the pattern or materialising copies at most kMaxRowsToMaterialize
    // (64) rows; an explicit column just grows. An affine column of 100 rows given an off-pattern
    // id is refused, so the node starts a new run.
    switch (c.kind) {
        case InputColumn::Kind::Constant:
            return id == c.base || (rows_before == 1 && id == c.base + 1) ||
                   rows_before <= kMaxRowsToMaterialize;
        case InputColumn::Kind::Affine:
            return id == c.base + static_cast<std::int64_t>(rows_before) ||
                   rows_before <= kMaxRowsToMaterialize;
        default: return true;
    }
}

// Appends rows [row0, row0 + k) of `src` to `dst`, which already has
// `dst_rows` rows.
void extend_column(InputColumn& dst, std::size_t dst_rows, const InputColumn& src, std::size_t row0,
                   std::size_t k) {
    using Kind = InputColumn::Kind;
    if (k == 0) {
        return;
    }
    // Equal constants, or two affine columns where dst's next id dst.base + dst_rows equals src's
    // id at row0, need no write: dst affine(10) with 5 rows and src affine(0) from row 15 both
    // give 15.
    if (dst.kind == Kind::Constant && src.kind == Kind::Constant && dst.base == src.base) {
        return;
    }
    if (dst.kind == Kind::Affine && src.kind == Kind::Affine &&
        dst.base + static_cast<std::int64_t>(dst_rows) == src.base + static_cast<std::int64_t>(row0)) {
        return;
    }
    // Otherwise rows are pushed one by one, which may turn dst explicit.
    std::size_t rows = dst_rows;
    for (std::size_t j = 0; j < k; ++j) {
        dst.push(rows++, src.at(row0 + j));
    }
}

// The slice's row 0 is src's row row0: affine bases move by row0, constants stay, explicit ids
// [row0, row0 + k) are copied, so row0 + k must not pass src's rows.
InputColumn slice_column(const InputColumn& src, std::size_t row0, std::size_t k) {
    switch (src.kind) {
        case InputColumn::Kind::Constant: return InputColumn::constant(src.base);
        case InputColumn::Kind::Affine:
            return InputColumn::affine(src.base + static_cast<std::int64_t>(row0));
        default:
            return InputColumn::explicit_ids(
                std::vector<std::int64_t>(src.ids.begin() + static_cast<std::ptrdiff_t>(row0),
                                          src.ids.begin() + static_cast<std::ptrdiff_t>(row0 + k)));
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// Operations

std::uint32_t NodeLog::intern(std::string_view op) {
    // Each distinct operation name gets a dense index in first-seen order; a repeated name returns
    // its old index.
    std::lock_guard<std::mutex> lock(mu_);
    std::string key(op);
    auto it = op_index_.find(key);
    if (it != op_index_.end()) {
        return it->second;
    }
    const auto index = static_cast<std::uint32_t>(op_names_.size());
    op_names_.push_back(key);
    op_index_.emplace(std::move(key), index);
    return index;
}

std::string NodeLog::op_text(std::uint32_t op) const {
    std::lock_guard<std::mutex> lock(mu_);
    // An index never handed out gives an empty string.
    return op < op_names_.size() ? op_names_[op] : std::string();
}

// ---------------------------------------------------------------------------
// Appending

void NodeLog::note_id_locked(std::int64_t last_id) { high_water_ = std::max(high_water_, last_id + 1); }

// Keeps runs_ sorted by first id: end() without a search when first_id is above the last run's
// first id, the usual case for growing ids, else the first run starting later. The run before the
// slot is the one an append may extend.
std::deque<Run>::iterator NodeLog::run_slot_locked(std::int64_t first_id) {
    if (runs_.empty() || runs_.back().first_id < first_id) {
        return runs_.end();
    }
    return std::upper_bound(runs_.begin(), runs_.end(), first_id,
                            [](std::int64_t v, const Run& r) { return v < r.first_id; });
}

namespace {

/// Rows row0 .. row0 + k - 1 of `run` as a run of their own.
Run slice_run(const Run& run, std::size_t row0, std::size_t k) {
    Run out;
    out.first_id = run.first_id + static_cast<std::int64_t>(row0);
    out.count = k;
    out.kind = run.kind;
    out.op = run.op;
    // A wide run's id list is copied whole.
    if (!run.wide.empty()) {
        out.wide = run.wide;
    } else {
        out.inputs.reserve(run.inputs.size());
        for (const InputColumn& c : run.inputs) {
            out.inputs.push_back(slice_column(c, row0, k));
        }
    }
    out.fps.assign(run.fps.begin() + static_cast<std::ptrdiff_t>(row0),
                   run.fps.begin() + static_cast<std::ptrdiff_t>(row0 + k));
    return out;
}

}  // namespace

// Exports live nodes with ids in [lo, hi) except those in skip, as runs ordered by first id;
// skipped ids split a run into the stretches around them.
std::vector<Run> NodeLog::export_range(std::int64_t lo, std::int64_t hi,
                                       const std::unordered_set<std::int64_t>& skip) const {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<Run> out;
    auto emit = [&](const Run& run, std::size_t r0, std::size_t r1) {
        if (skip.empty()) {
            out.push_back(slice_run(run, r0, r1 - r0));
            return;
        }
        // Cuts at each skipped id and at r1: rows 0..5 with row 2's id skipped emit slices [0, 2)
        // and [3, 5).
        std::size_t a = r0;
        for (std::size_t r = r0; r <= r1; ++r) {
            const bool cut =
                r == r1 || (!skip.empty() && skip.count(run.first_id + static_cast<std::int64_t>(r)) != 0);
            if (!cut) continue;
            if (r > a) out.push_back(slice_run(run, a, r - a));
            a = r + 1;
        }
    };
    // Runs are sorted and do not overlap, so end ids ascend too; this finds the first run ending
    // after lo.
    auto it = std::upper_bound(runs_.begin(), runs_.end(), lo,
                               [](std::int64_t v, const Run& r) { return v < r.end_id(); });
    for (; it != runs_.end() && it->first_id < hi; ++it) {
        // Starting at first_id + start leaves out a run's evicted prefix.
        const std::int64_t from = std::max(lo, it->first_id + static_cast<std::int64_t>(it->start));
        const std::int64_t to = std::min(hi, it->end_id());
        if (from < to) {
            emit(*it, static_cast<std::size_t>(from - it->first_id),
                 static_cast<std::size_t>(to - it->first_id));
        }
    }
    // Each pinned node in [lo, hi) is emitted as its own one-node run, after all runs.
    for (auto pit = pinned_.lower_bound(lo); pit != pinned_.end() && pit->first < hi; ++pit) {
        emit(pit->second, 0, pit->second.count);
    }
    // Runs and pinned nodes were gathered separately; sorting by first id interleaves them.
    std::sort(out.begin(), out.end(), [](const Run& a, const Run& b) { return a.first_id < b.first_id; });
    return out;
}

std::optional<NodeExtra> NodeLog::extra_of(std::int64_t id) const {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = extras_.find(id);
    if (it == extras_.end()) return std::nullopt;
    return it->second;
}

// Adds exported runs: a run whose first id is held is skipped whole, otherwise it is cut before
// the next held id so no id is stored twice; sources become pinned one-node runs, and extras for
// the added ids are copied. Returns the nodes added.
std::size_t NodeLog::import_runs(std::vector<Run> runs,
                                 const std::unordered_map<std::int64_t, NodeExtra>& extras) {
    std::lock_guard<std::mutex> lock(mu_);
    std::size_t added = 0;
    for (Run& run : runs) {
        // One fingerprint per row, and a wide run exactly one row; a bad run throws after earlier
        // runs of the same call were added.
        if (run.count == 0 || run.fps.size() != run.count || (!run.wide.empty() && run.count != 1)) {
            throw std::invalid_argument("a run needs one fingerprint per node");
        }
        // Keep the rows before the first one held here.
        if (find_locked(run.first_id, nullptr) != nullptr) {
            continue;
        }
        // next_id_locked gives the smallest held id above first_id: importing ids 10..19 while 14
        // is held keeps 10..13.
        const auto held = next_id_locked(run.first_id);
        if (held && *held < run.end_id()) {
            run = slice_run(run, 0, static_cast<std::size_t>(*held - run.first_id));
        }
        const std::int64_t first = run.first_id;
        const std::size_t count = run.count;
        if (index_built_) {
            index_add_locked(run.fps.data(), count, first);
        }
        if (run.kind == NodeKind::Source) {
            for (std::size_t r = 0; r < count; ++r) {
                Run one = slice_run(run, r, 1);
                pinned_.emplace(one.first_id, std::move(one));
            }
        } else {
            // An imported run is live from its first row.
            run.start = 0;
            auto slot = run_slot_locked(first);
            runs_.insert(slot, std::move(run));
        }
        for (std::size_t r = 0; r < count && !extras.empty(); ++r) {
            auto e = extras.find(first + static_cast<std::int64_t>(r));
            if (e != extras.end()) extras_[e->first] = e->second;
        }
        size_ += count;
        added += count;
    }
    // version_ moves only when something was added, so cached fingerprint lists stay valid
    // otherwise.
    if (added > 0) {
        ++version_;
    }
    return added;
}

void NodeLog::append_node(std::int64_t id, NodeKind kind, std::uint32_t op,
                          const std::vector<std::int64_t>& inputs, std::uint32_t fp, const NodeExtra* extra,
                          bool materialized) {
    std::lock_guard<std::mutex> lock(mu_);
    append_node_locked(id, kind, op, inputs, fp, extra, materialized);
}

void NodeLog::append_wide_node(std::int64_t id, NodeKind kind, std::uint32_t op, IdList&& inputs,
                               std::uint32_t fp, const NodeExtra* extra, bool materialized) {
    std::lock_guard<std::mutex> lock(mu_);
    // More than kWideInputs (4) inputs stay coded as a one-node wide run; fewer are decoded so the
    // node can join a run of columns.
    if (inputs.size() > kWideInputs) {
        inputs.shrink();
        append_node_locked(id, kind, op, {}, fp, extra, materialized, false, &inputs);
        return;
    }
    std::vector<std::int64_t> few;
    inputs.decode(few);
    append_node_locked(id, kind, op, few, fp, extra, materialized);
}

// A plain id must be at least high_water_, a foreign one only absent. A plain non-source node with
// no extra and at most four inputs joins the run just before its slot when kind, op and input
// count match and its id is that run's next; otherwise it becomes a one-node run.
void NodeLog::append_node_locked(std::int64_t id, NodeKind kind, std::uint32_t op,
                                 const std::vector<std::int64_t>& inputs, std::uint32_t fp,
                                 const NodeExtra* extra, bool materialized, bool foreign, IdList* coded) {
    if (foreign ? find_locked(id, nullptr) != nullptr : id < high_water_) {
        throw std::invalid_argument(foreign ? "node id already in the log" : "node ids must increase");
    }
    bool extended = false;
    // `coded`: the inputs of a wide node, already coded (`inputs` is empty).
    const bool wide = coded != nullptr || inputs.size() > kWideInputs;
    auto slot = runs_.end();
    if (!foreign && kind != NodeKind::Source) {
        slot = run_slot_locked(id);
    }
    if (!foreign && kind != NodeKind::Source && extra == nullptr && !wide && slot != runs_.begin()) {
        Run& last = *std::prev(slot);
        if (last.kind == kind && last.op == op && last.wide.empty() && last.inputs.size() == inputs.size() &&
            last.end_id() == id) {
            // Every position is checked before any push, so a refused node leaves the run
            // untouched. Run ids 20..22 with an affine(5) column: node 23 with input 8 = 5 + 3
            // keeps it affine.
            bool cheap = true;
            for (std::size_t p = 0; p < inputs.size() && cheap; ++p) {
                cheap = push_stays_cheap(last.inputs[p], last.count, inputs[p]);
            }
            if (cheap) {
                for (std::size_t p = 0; p < inputs.size(); ++p) {
                    last.inputs[p].push(last.count, inputs[p]);
                }
                last.fps.push_back(fp);
                ++last.count;
                extended = true;
            }
        }
    }
    if (!extended) {
        Run run;
        run.first_id = id;
        run.count = 1;
        run.kind = kind;
        run.op = op;
        // A wide node keeps its inputs as one list, taken over when already coded; otherwise each
        // input is a one-row constant column.
        if (wide) {
            if (coded != nullptr) {
                run.wide = std::move(*coded);
            } else {
                for (std::int64_t in : inputs) run.wide.push(in);
                run.wide.shrink();
            }
        } else {
            run.inputs.reserve(inputs.size());
            for (std::int64_t in : inputs) {
                run.inputs.push_back(InputColumn::constant(in));
            }
        }
        run.fps.push_back(fp);
        // Sources and foreign nodes go to pinned_, never into runs_.
        if (kind == NodeKind::Source || foreign) {
            pinned_.emplace(id, std::move(run));
        } else {
            runs_.insert(slot, std::move(run));
        }
    }
    if (extra != nullptr) {
        extras_[id] = *extra;
    }
    if (materialized) {
        materialized_.insert(id);
    }
    ++size_;
    ++version_;
    // A foreign id does not raise high_water_, so it bounds no later plain append.
    if (!foreign) {
        note_id_locked(id);
    }
    // Before the index is first built nothing is counted here; build_index_locked reads the log
    // instead.
    if (index_built_) {
        index_add_locked(&fp, 1, id);
    }
}

void NodeLog::insert_foreign(std::int64_t id, NodeKind kind, std::uint32_t op,
                             const std::vector<std::int64_t>& inputs, std::uint32_t fp,
                             const NodeExtra* extra, bool materialized) {
    std::lock_guard<std::mutex> lock(mu_);
    append_node_locked(id, kind, op, inputs, fp, extra, materialized, true);
}

// Appends rows [row0, row0 + count) of a total_rows append whose columns cover every row. A chunk
// after the first extends the run the previous chunk ended when ids, kind and op match; otherwise
// a new run starts, and sources are split into pinned one-node runs with constant columns.
void NodeLog::append_run_chunk_locked(std::int64_t first_id, NodeKind kind, std::uint32_t op,
                                      const std::vector<InputColumn>& inputs, std::size_t row0,
                                      const std::uint32_t* fps, std::size_t count, std::size_t total_rows) {
    // count 0 returns before the id check.
    if (count == 0) {
        return;
    }
    if (first_id < high_water_) {
        throw std::invalid_argument("node ids must increase");
    }
    bool extended = false;
    auto slot = kind == NodeKind::Source ? runs_.end() : run_slot_locked(first_id);
    // Later chunks of one append continue the run the first chunk started.
    if (row0 > 0 && slot != runs_.begin()) {
        Run& last = *std::prev(slot);
        if (last.end_id() == first_id && last.kind == kind && last.op == op && last.wide.empty() &&
            last.inputs.size() == inputs.size()) {
            for (std::size_t p = 0; p < inputs.size(); ++p) {
                extend_column(last.inputs[p], last.count, inputs[p], row0, count);
            }
            last.fps.insert(last.fps.end(), fps, fps + count);
            last.count += count;
            extended = true;
        }
    }
    if (!extended) {
        Run run;
        run.first_id = first_id;
        run.count = count;
        run.kind = kind;
        run.op = op;
        run.inputs.reserve(inputs.size());
        for (const InputColumn& c : inputs) {
            run.inputs.push_back(slice_column(c, row0, count));
        }
        if (kind != NodeKind::Source) {
            // Reuses a spare buffer big enough for the rest of the append (an empty vector when
            // none fits); reserve lets later chunks extend it without regrowing.
            run.fps = take_fps_locked(total_rows - row0);
            if (total_rows > count) {
                // Later chunks of this append extend the run: grow its storage once.
                run.fps.reserve(total_rows - row0);
            }
        }
        // assign keeps the capacity taken above when it suffices.
        run.fps.assign(fps, fps + count);
        if (kind == NodeKind::Source) {
            // Sources are never evicted and are looked up one by one.
            for (std::size_t r = 0; r < count; ++r) {
                Run one;
                one.first_id = first_id + static_cast<std::int64_t>(r);
                one.count = 1;
                one.kind = kind;
                one.op = op;
                for (const InputColumn& c : run.inputs) {
                    one.inputs.push_back(InputColumn::constant(c.at(r)));
                }
                one.fps.push_back(fps[r]);
                pinned_.emplace(one.first_id, std::move(one));
            }
        } else {
            runs_.insert(slot, std::move(run));
        }
    }
    size_ += count;
    ++version_;
    // high_water_ moves to one past the chunk's last id.
    note_id_locked(first_id + static_cast<std::int64_t>(count) - 1);
    if (index_built_) {
        index_add_locked(fps, count, first_id);
    }
}

// Appends count rows from first_id, keeping size_ near max_nodes: each chunk fills to max_nodes +
// 1, then a tenth of the log is evicted. max_nodes 100, size 95, count 20: chunk 6 (size 101),
// evict 10 to 91, chunk 10, evict again, last chunk 4 (when those nodes can go).
void NodeLog::append_run(std::int64_t first_id, NodeKind kind, std::uint32_t op,
                         std::vector<InputColumn> inputs, const std::uint32_t* fps, std::size_t count,
                         std::int64_t max_nodes, NodeOverrides* overrides,
                         std::vector<std::int64_t>* evicted_materialized) {
    std::lock_guard<std::mutex> lock(mu_);
    std::size_t done = 0;
    while (done < count) {
        // Append as many nodes as can be stored before the bound is passed;
        // once it is passed (only sources left to keep), one at a time.
        std::size_t chunk = 1;
        const auto size = static_cast<std::int64_t>(size_);
        // When eviction cannot bring size_ back to max_nodes, only sources being left, chunks are
        // single rows with an eviction try after each.
        if (size <= max_nodes) {
            // max_nodes - size is non-negative here; the + 1 lets the chunk pass the bound by one
            // so eviction is triggered.
            const auto room = static_cast<std::uint64_t>(max_nodes - size) + 1;
            chunk = static_cast<std::size_t>(
                std::min<std::uint64_t>(room, static_cast<std::uint64_t>(count - done)));
        }
        append_run_chunk_locked(first_id + static_cast<std::int64_t>(done), kind, op, inputs, done,
                                fps + done, chunk, count);
        done += chunk;
        if (static_cast<std::int64_t>(size_) > max_nodes) {
            evict_locked(size_ / 10, overrides, evicted_materialized);
        }
    }
}

bool NodeLog::set_materialized(std::int64_t id) {
    std::lock_guard<std::mutex> lock(mu_);
    // False when id is not held; the mark lets overrides answer for the node in eviction, walk and
    // stats.
    if (find_locked(id, nullptr) == nullptr) {
        return false;
    }
    materialized_.insert(id);
    return true;
}

// ---------------------------------------------------------------------------
// Eviction

bool NodeLog::is_source_locked(std::int64_t id, NodeKind kind, NodeOverrides* overrides) const {
    // A materialized node's source status comes from overrides when given, so a derived node can
    // be kept and a source released; otherwise the stored kind decides.
    if (overrides != nullptr && !materialized_.empty() && materialized_.count(id) != 0) {
        return overrides->is_source(id);
    }
    return kind == NodeKind::Source;
}

// Drops an evicted id's side data, reporting it when it was marked materialized.
void NodeLog::forget_locked(std::int64_t id, std::vector<std::int64_t>* evicted_materialized) {
    if (!extras_.empty()) {
        extras_.erase(id);
    }
    if (!materialized_.empty() && materialized_.erase(id) != 0 && evicted_materialized) {
        evicted_materialized->push_back(id);
    }
}

void NodeLog::forget_range_locked(std::int64_t lo, std::size_t k,
                                  std::vector<std::int64_t>* evicted_materialized) {
    // The side tables usually hold a few source nodes only: visiting their
    // entries is cheaper than a lookup per evicted id.
    const std::int64_t hi = lo + static_cast<std::int64_t>(k);
    if (!extras_.empty()) {
        // Walks the table when it holds fewer entries than the k ids in range, else erases id by
        // id: 3 extras against 10000 evicted ids costs 3 visits.
        if (extras_.size() < k) {
            for (auto it = extras_.begin(); it != extras_.end();) {
                it = (it->first >= lo && it->first < hi) ? extras_.erase(it) : std::next(it);
            }
        } else {
            for (std::int64_t id = lo; id < hi; ++id) extras_.erase(id);
        }
    }
    if (!materialized_.empty()) {
        std::vector<std::int64_t> gone;
        if (materialized_.size() < k) {
            for (auto it = materialized_.begin(); it != materialized_.end();) {
                if (*it >= lo && *it < hi) {
                    gone.push_back(*it);
                    it = materialized_.erase(it);
                } else {
                    ++it;
                }
            }
            // The table's walk order is arbitrary; sorting reports ids ascending, as the per-id
            // branch does.
            std::sort(gone.begin(), gone.end());
        } else {
            for (std::int64_t id = lo; id < hi; ++id) {
                if (materialized_.erase(id) != 0) gone.push_back(id);
            }
        }
        if (evicted_materialized) {
            evicted_materialized->insert(evicted_materialized->end(), gone.begin(), gone.end());
        }
    }
}

namespace {
// Spare buffers kept at most: enough for the few large runs a bounded log
// cycles through, never more than this many fingerprints in all.
constexpr std::size_t kSpareBuffers = 4;
constexpr std::size_t kSpareFingerprints = std::size_t{1} << 23;  // 32 MiB
}  // namespace

// Keeps a buffer of capacity at least 4096 when fewer than kSpareBuffers are held and their
// capacities with it stay within kSpareFingerprints; otherwise fps stays with its owner and is
// freed with it.
void NodeLog::recycle_fps_locked(std::vector<std::uint32_t>&& fps) {
    if (fps.capacity() < 4096) return;
    std::size_t held = fps.capacity();
    for (const auto& v : spare_fps_) held += v.capacity();
    if (spare_fps_.size() >= kSpareBuffers || held > kSpareFingerprints) return;
    fps.clear();
    spare_fps_.push_back(std::move(fps));
}

std::vector<std::uint32_t> NodeLog::take_fps_locked(std::size_t capacity) {
    // The smallest spare that fits, so large buffers stay for large runs.
    std::size_t best = spare_fps_.size();
    // Best fit: spares of capacity 8192 and 65536 and a need of 5000 take 8192; none fitting gives
    // an empty vector.
    for (std::size_t i = 0; i < spare_fps_.size(); ++i) {
        if (spare_fps_[i].capacity() >= capacity &&
            (best == spare_fps_.size() || spare_fps_[i].capacity() < spare_fps_[best].capacity())) {
            best = i;
        }
    }
    std::vector<std::uint32_t> out;
    if (best < spare_fps_.size()) {
        out = std::move(spare_fps_[best]);
        spare_fps_.erase(spare_fps_.begin() + static_cast<std::ptrdiff_t>(best));
    }
    return out;
}

// Evicts the first k live rows of the front run, k at most its live rows: fingerprints leave the
// index, side data is forgotten, start moves past them. An emptied run is popped and its buffer
// recycled.
void NodeLog::trim_front_locked(std::size_t k, std::vector<std::int64_t>* evicted_materialized) {
    Run& run = runs_.front();
    if (index_built_) {
        index_remove_locked(run.fps.data() + run.start, k);
    }
    forget_range_locked(run.first_id + static_cast<std::int64_t>(run.start), k, evicted_materialized);
    run.start += k;
    size_ -= k;
    if (run.live() == 0) {
        recycle_fps_locked(std::move(run.fps));
        runs_.pop_front();
        return;
    }
    // Compacts once the dead prefix is 4096 rows and half the run: count 10000, start 5000 copies
    // the 5000 live fingerprints, drops 5000 from every column and adds 5000 to first_id, so ids
    // and lookups are unchanged.
    if (run.start >= kCompactThreshold && run.start * 2 >= run.count) {
        const std::size_t drop = run.start;
        // The live tail moves into storage of its own size (a spare one when
        // there is one), and the old buffer goes back to the spare pool.
        std::vector<std::uint32_t> tail = take_fps_locked(run.fps.size() - drop);
        tail.assign(run.fps.begin() + static_cast<std::ptrdiff_t>(drop), run.fps.end());
        recycle_fps_locked(std::move(run.fps));
        run.fps = std::move(tail);
        for (InputColumn& c : run.inputs) {
            c.drop_front(drop);
        }
        run.first_id += static_cast<std::int64_t>(drop);
        run.count -= drop;
        run.start = 0;
    }
}

std::size_t NodeLog::evict_oldest(std::size_t count, NodeOverrides* overrides,
                                  std::vector<std::int64_t>* evicted_materialized) {
    std::lock_guard<std::mutex> lock(mu_);
    return evict_locked(count, overrides, evicted_materialized);
}

// Evicts up to count nodes, oldest id first across runs_ and pinned_, passing over kept sources;
// returns how many went.
std::size_t NodeLog::evict_locked(std::size_t count, NodeOverrides* overrides,
                                  std::vector<std::int64_t>* evicted_materialized) {
    // The fingerprint index must keep the entry order of an index that was
    // maintained from the start; it can only be rebuilt from the log while
    // nothing was evicted yet.
    if (count > 0 && !index_built_) {
        build_index_locked();
    }
    std::size_t evicted = 0;
    auto pit = pinned_.begin();
    while (evicted < count) {
        // p and r are the oldest candidate pinned id and the oldest live run id.
        const std::int64_t p = pit == pinned_.end() ? kNoId : pit->first;
        const std::int64_t r =
            runs_.empty() ? kNoId : runs_.front().first_id + static_cast<std::int64_t>(runs_.front().start);
        if (p == kNoId && r == kNoId) {
            break;
        }
        // The pinned node is older; a kept source is stepped over and not seen again in this call.
        if (p < r) {
            if (is_source_locked(p, pit->second.kind, overrides)) {
                ++pit;
                continue;
            }
            if (index_built_) {
                index_remove_locked(pit->second.fps.data(), 1);
            }
            forget_locked(p, evicted_materialized);
            pit = pinned_.erase(pit);
            --size_;
            ++evicted;
            continue;
        }
        Run& run = runs_.front();
        // A run prefix stops at count, at the run's live rows and before the next pinned id, so
        // ids leave in order.
        std::size_t k = std::min<std::size_t>(count - evicted, run.live());
        if (p != kNoId) {
            k = std::min<std::size_t>(k, static_cast<std::size_t>(p - r));
        }
        bool keep_front = false;
        if (overrides != nullptr && !materialized_.empty()) {
            // A materialized node that overrides now call a source ends the prefix at j.
            for (std::size_t j = 0; j < k; ++j) {
                const std::int64_t id = r + static_cast<std::int64_t>(j);
                if (materialized_.count(id) != 0 && overrides->is_source(id)) {
                    k = j;
                    keep_front = true;
                    break;
                }
            }
        }
        trim_front_locked(k, evicted_materialized);
        evicted += k;
        if (keep_front) {
            // A node that has become a source is kept: move it to the table of
            // kept nodes so that the run can go on shrinking from the front.
            Run& front = runs_.front();
            const std::size_t row = front.start;
            Run one;
            one.first_id = front.first_id + static_cast<std::int64_t>(row);
            one.count = 1;
            one.kind = front.kind;
            one.op = front.op;
            for (const InputColumn& c : front.inputs) {
                one.inputs.push_back(InputColumn::constant(c.at(row)));
            }
            one.wide = front.wide;
            one.fps.push_back(front.fps[row]);
            const std::int64_t id = one.first_id;
            // The row leaves the run but not the log: size_, index and side data stay, and pit
            // points at it so the next pass steps over it as a source.
            front.start += 1;
            if (front.live() == 0) {
                runs_.pop_front();
            }
            pit = pinned_.emplace(id, std::move(one)).first;
        }
    }
    if (evicted > 0) {
        ++version_;
    }
    // Erases index entries this pass emptied and tidies the entry order.
    index_settle_locked();
    evicted_total_ += evicted;
    return evicted;
}

// ---------------------------------------------------------------------------
// Lookup

const Run* NodeLog::find_locked(std::int64_t id, std::size_t* row) const {
    // Pinned nodes are checked first; row is 0 for them.
    auto pit = pinned_.find(id);
    if (pit != pinned_.end()) {
        if (row) *row = 0;
        return &pit->second;
    }
    // The last run starting at or before id holds it when id is in [first_id + start, end); row is
    // the offset from first_id, evicted prefix included.
    auto it = std::upper_bound(runs_.begin(), runs_.end(), id,
                               [](std::int64_t v, const Run& r) { return v < r.first_id; });
    if (it == runs_.begin()) {
        return nullptr;
    }
    --it;
    const std::int64_t lo = it->first_id + static_cast<std::int64_t>(it->start);
    if (id < lo || id >= it->end_id()) {
        return nullptr;
    }
    if (row) *row = static_cast<std::size_t>(id - it->first_id);
    return &*it;
}

void NodeLog::inputs_locked(const Run& run, std::size_t row, std::vector<std::int64_t>& out) const {
    // A wide run's inputs are its whole decoded list; otherwise one value per column at row.
    if (!run.wide.empty()) {
        out.clear();
        run.wide.decode(out);
        return;
    }
    out.clear();
    out.reserve(run.inputs.size());
    for (const InputColumn& c : run.inputs) {
        out.push_back(c.at(row));
    }
}

std::size_t NodeLog::size() const {
    std::lock_guard<std::mutex> lock(mu_);
    return size_;
}

std::size_t NodeLog::evicted_total() const {
    std::lock_guard<std::mutex> lock(mu_);
    return evicted_total_;
}

bool NodeLog::contains(std::int64_t id) const {
    std::lock_guard<std::mutex> lock(mu_);
    return find_locked(id, nullptr) != nullptr;
}

std::int64_t NodeLog::id_high_water() const {
    std::lock_guard<std::mutex> lock(mu_);
    return high_water_;
}

// Full record of a held node: fingerprint and inputs from its run, extra and materialized mark
// from the side tables; nullopt when not held.
std::optional<NodeRecord> NodeLog::get(std::int64_t id) const {
    std::lock_guard<std::mutex> lock(mu_);
    std::size_t row = 0;
    const Run* run = find_locked(id, &row);
    if (run == nullptr) {
        return std::nullopt;
    }
    NodeRecord rec;
    rec.id = id;
    rec.kind = run->kind;
    rec.op = run->op;
    rec.fp = run->fps[row];
    inputs_locked(*run, row, rec.inputs);
    if (!extras_.empty()) {
        auto it = extras_.find(id);
        if (it != extras_.end()) {
            rec.extra = it->second;
        }
    }
    rec.materialized = materialized_.count(id) != 0;
    return rec;
}

std::optional<std::int64_t> NodeLog::next_id(std::optional<std::int64_t> after) const {
    std::lock_guard<std::mutex> lock(mu_);
    return next_id_locked(after);
}

// Smallest held id above after, or the smallest held id when after is empty; nullopt when none.
std::optional<std::int64_t> NodeLog::next_id_locked(std::optional<std::int64_t> after) const {
    std::int64_t best = kNoId;
    auto pit = after ? pinned_.upper_bound(*after) : pinned_.begin();
    if (pit != pinned_.end()) {
        best = pit->first;
    }
    // First run holding an id greater than `after`.
    auto it = runs_.begin();
    if (after) {
        // First run whose last id exceeds after; when its live start is not above after, after + 1
        // lies inside it: live ids 10..19 with after 14 give 15.
        it = std::upper_bound(runs_.begin(), runs_.end(), *after,
                              [](std::int64_t v, const Run& r) { return v < r.end_id() - 1; });
    }
    if (it != runs_.end()) {
        std::int64_t cand = it->first_id + static_cast<std::int64_t>(it->start);
        if (after && cand <= *after) {
            cand = *after + 1;
        }
        best = std::min(best, cand);
    }
    if (best == kNoId) {
        return std::nullopt;
    }
    return best;
}

// Every held id ascending, pinned ids merged into run rows.
std::vector<std::int64_t> NodeLog::ids() const {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<std::int64_t> out;
    out.reserve(size_);
    auto pit = pinned_.begin();
    for (const Run& run : runs_) {
        for (std::size_t row = run.start; row < run.count; ++row) {
            const std::int64_t id = run.first_id + static_cast<std::int64_t>(row);
            while (pit != pinned_.end() && pit->first < id) {
                out.push_back((pit++)->first);
            }
            out.push_back(id);
        }
    }
    for (; pit != pinned_.end(); ++pit) {
        out.push_back(pit->first);
    }
    return out;
}

// ---------------------------------------------------------------------------
// Fingerprint index

bool NodeLog::index_built() const {
    std::lock_guard<std::mutex> lock(mu_);
    return index_built_;
}

// Returns fp's count entry, creating it with since = id when new. The cache slot is the top
// kFpCacheBits bits of fp times a multiplicative-hash constant.
NodeLog::FpCount& NodeLog::index_entry_locked(std::uint32_t fp, std::int64_t id) {
    FpSlot& slot = fp_cache_[(fp * 2654435761u) >> (32 - kFpCacheBits)];
    if (slot.entry != nullptr && slot.fp == fp) {
        return *slot.entry;
    }
    auto [entry, inserted] = index_.try_emplace(fp);
    if (inserted) {
        // Entries are erased as soon as their count reaches zero, so a new
        // entry is a list created from empty by node `id`.
        entry->since = id;
        // Each entry creation is recorded with its since id; fingerprints() and
        // index_settle_locked trust a record only while since still matches.
        index_order_.emplace_back(fp, id);
    }
    // try_emplace may move entries and change the index's generation; every cached pointer may
    // then be stale, so the whole cache is wiped before the new slot is filled.
    if (index_.generation() != cache_generation_) {
        std::fill(fp_cache_.begin(), fp_cache_.end(), FpSlot{});
        cache_generation_ = index_.generation();
    }
    FpSlot& fresh = fp_cache_[(fp * 2654435761u) >> (32 - kFpCacheBits)];
    fresh.fp = fp;
    fresh.entry = entry;
    return *entry;
}

// Counts n fingerprints of ids from first_id, equal neighbours together: [7, 7, 7, 9] adds 3 to 7
// and 1 to 9, and a new entry's since is its group's first id.
void NodeLog::index_add_locked(const std::uint32_t* fps, std::size_t n, std::int64_t first_id) {
    // A derived column's rows differ in their row bits but share a few
    // hundred fingerprints: most rows find theirs in the cache, read here
    // without a call (index_entry_locked re-syncs it whenever entries move).
    if (index_.generation() != cache_generation_) {
        std::fill(fp_cache_.begin(), fp_cache_.end(), FpSlot{});
        cache_generation_ = index_.generation();
    }
    std::size_t r = 0;
    while (r < n) {
        const std::uint32_t fp = fps[r];
        std::size_t end = r + 1;
        while (end < n && fps[end] == fp) {
            ++end;
        }
        const FpSlot& slot = fp_cache_[(fp * 2654435761u) >> (32 - kFpCacheBits)];
        if (slot.entry != nullptr && slot.fp == fp) {
            slot.entry->live += end - r;
        } else {
            index_entry_locked(fp, first_id + static_cast<std::int64_t>(r)).live += end - r;
        }
        r = end;
    }
}

// Subtracts n fingerprints, equal neighbours together; counts stop at zero, and fingerprints
// reaching zero are queued in emptied_.
void NodeLog::index_remove_locked(const std::uint32_t* fps, std::size_t n) {
    // Every evicted node was counted under its fingerprint when it was added,
    // so its entry exists; emptied entries are erased once the pass is over.
    if (index_.generation() != cache_generation_) {
        std::fill(fp_cache_.begin(), fp_cache_.end(), FpSlot{});
        cache_generation_ = index_.generation();
    }
    std::size_t r = 0;
    while (r < n) {
        const std::uint32_t fp = fps[r];
        std::size_t end = r + 1;
        while (end < n && fps[end] == fp) {
            ++end;
        }
        const FpSlot& slot = fp_cache_[(fp * 2654435761u) >> (32 - kFpCacheBits)];
        FpCount& e = slot.entry != nullptr && slot.fp == fp ? *slot.entry : index_entry_locked(fp, 0);
        const std::uint64_t k = end - r;
        e.live -= std::min<std::uint64_t>(e.live, k);
        if (e.live == 0) {
            emptied_.push_back(fp);
        }
        r = end;
    }
}

void NodeLog::index_settle_locked() {
    if (emptied_.empty()) {
        return;
    }
    // A queued entry may have been counted again since, so only those still at zero are erased;
    // the cache is then wiped, since erasures may invalidate its pointers.
    for (std::uint32_t fp : emptied_) {
        const FpCount* e = index_.find(fp);
        if (e != nullptr && e->live == 0) {
            index_.erase(fp);
        }
    }
    emptied_.clear();
    std::fill(fp_cache_.begin(), fp_cache_.end(), FpSlot{});
    // Over 64 records and twice the live entries, e.g. 200 for 90, only records whose since
    // matches are kept, dropping those of fingerprints erased or re-created later.
    if (index_order_.size() > 64 && index_order_.size() > 2 * index_.size()) {
        std::vector<std::pair<std::uint32_t, std::int64_t>> kept;
        kept.reserve(index_.size());
        for (const auto& entry : index_order_) {
            const FpCount* f = index_.find(entry.first);
            if (f != nullptr && f->since == entry.second) {
                kept.push_back(entry);
            }
        }
        index_order_ = std::move(kept);
    }
}

// Rebuilds from the log in ascending id order, pinned nodes interleaved, so since ids and the
// order list come out as if the index had been kept from the start.
void NodeLog::build_index_locked() {
    index_.clear();
    index_order_.clear();
    emptied_.clear();
    fp_cache_.assign(std::size_t{1} << kFpCacheBits, FpSlot{});
    index_built_ = true;
    auto pit = pinned_.begin();
    for (const Run& run : runs_) {
        std::size_t row = run.start;
        while (row < run.count) {
            const std::int64_t id = run.first_id + static_cast<std::int64_t>(row);
            for (; pit != pinned_.end() && pit->first < id; ++pit) {
                index_add_locked(pit->second.fps.data(), 1, pit->first);
            }
            // rows up to the next pinned id, or the rest of the run
            std::size_t stop = run.count;
            // A pinned id inside the run splits it: rows before it, then the pinned node, then the
            // rest.
            if (pit != pinned_.end() && pit->first < run.end_id()) {
                stop = static_cast<std::size_t>(pit->first - run.first_id);
            }
            index_add_locked(run.fps.data() + row, stop - row, id);
            row = stop;
        }
    }
    for (; pit != pinned_.end(); ++pit) {
        index_add_locked(pit->second.fps.data(), 1, pit->first);
    }
}

// Held ids with fingerprint fp, ascending. Every pinned node is checked; runs are scanned only
// until expected minus the pinned matches are found: expected 5 with 2 pinned matches stops after
// 3 run matches.
void NodeLog::list_ids_locked(std::uint32_t fp, std::size_t expected, std::vector<std::int64_t>& out) const {
    out.clear();
    out.reserve(expected);
    std::vector<std::int64_t> pinned_ids;
    for (const auto& kv : pinned_) {
        if (kv.second.fps[0] == fp) {
            pinned_ids.push_back(kv.first);
        }
    }
    std::size_t wanted = expected - std::min(expected, pinned_ids.size());
    for (const Run& run : runs_) {
        if (wanted == 0) {
            break;
        }
        const std::uint32_t* f = run.fps.data();
        for (std::size_t row = run.start; row < run.count; ++row) {
            if (f[row] == fp) {
                out.push_back(run.first_id + static_cast<std::int64_t>(row));
                if (--wanted == 0) {
                    break;
                }
            }
        }
    }
    if (!pinned_ids.empty()) {
        std::vector<std::int64_t> merged(out.size() + pinned_ids.size());
        std::merge(out.begin(), out.end(), pinned_ids.begin(), pinned_ids.end(), merged.begin());
        out = std::move(merged);
    }
}

// Held ids with fingerprint fp, ascending, empty when none. The all-lists cache serves when built
// at the current version; the first lookup after a change scans for fp alone; a further lookup at
// the same version lists every fingerprint in one pass, cached until the next change.
std::vector<std::int64_t> NodeLog::ids_for_fingerprint(std::uint32_t fp) {
    std::lock_guard<std::mutex> lock(mu_);
    if (!index_built_) {
        build_index_locked();
    }
    const FpCount* entry = index_.find(fp);
    if (entry == nullptr) {
        return {};
    }
    if (lists_version_ == version_) {
        // The pass gave every live fingerprint a list, so at() finds fp.
        return lists_.at(fp);
    }
    if (looked_up_version_ != version_) {
        // One lookup: scan for this fingerprint only.
        looked_up_version_ = version_;
        std::vector<std::int64_t> out;
        list_ids_locked(fp, static_cast<std::size_t>(entry->live), out);
        return out;
    }
    // Several lookups between two changes (a walk over all keys, say): build
    // every list in one pass, in ascending id order.
    lists_.clear();
    lists_.reserve(index_.size());
    auto pit = pinned_.begin();
    for (const Run& run : runs_) {
        for (std::size_t row = run.start; row < run.count; ++row) {
            const std::int64_t id = run.first_id + static_cast<std::int64_t>(row);
            for (; pit != pinned_.end() && pit->first < id; ++pit) {
                lists_[pit->second.fps[0]].push_back(pit->first);
            }
            lists_[run.fps[row]].push_back(id);
        }
    }
    for (; pit != pinned_.end(); ++pit) {
        lists_[pit->second.fps[0]].push_back(pit->first);
    }
    lists_version_ = version_;
    return lists_.at(fp);
}

bool NodeLog::has_fingerprint(std::uint32_t fp) {
    std::lock_guard<std::mutex> lock(mu_);
    if (!index_built_) {
        build_index_locked();
    }
    return index_.contains(fp);
}

std::size_t NodeLog::fingerprint_count() {
    std::lock_guard<std::mutex> lock(mu_);
    if (!index_built_) {
        build_index_locked();
    }
    return index_.size();
}

// Live fingerprints in entry-creation order, skipping records whose since no longer matches.
std::vector<std::uint32_t> NodeLog::fingerprints() {
    std::lock_guard<std::mutex> lock(mu_);
    if (!index_built_) {
        build_index_locked();
    }
    std::vector<std::uint32_t> out;
    out.reserve(index_.size());
    for (const auto& entry : index_order_) {
        const FpCount* f = index_.find(entry.first);
        if (f != nullptr && f->since == entry.second) {
            out.push_back(entry.first);
        }
    }
    return out;
}

// ---------------------------------------------------------------------------
// Queries

Lineage NodeLog::walk(std::int64_t root, NodeOverrides* overrides) const {
    // Breadth-first over input edges from root: nodes in visiting order, one edge per input
    // position. Ids not held add no node, though edges to them stay; materialized nodes take
    // inputs from overrides.
    std::lock_guard<std::mutex> lock(mu_);
    Lineage out;
    std::unordered_set<std::int64_t> visited;
    std::deque<std::int64_t> queue{root};
    std::vector<std::int64_t> inputs;
    while (!queue.empty()) {
        const std::int64_t id = queue.front();
        queue.pop_front();
        // An id reached twice is expanded once, so shared inputs and cycles end.
        if (!visited.insert(id).second) {
            continue;
        }
        std::size_t row = 0;
        const Run* run = find_locked(id, &row);
        if (run == nullptr) {
            continue;  // never assigned or evicted: visited, but no node
        }
        out.nodes.push_back(id);
        if (overrides != nullptr && !materialized_.empty() && materialized_.count(id) != 0) {
            inputs.clear();
            overrides->inputs(id, inputs);
        } else {
            inputs_locked(*run, row, inputs);
        }
        for (std::size_t i = 0; i < inputs.size(); ++i) {
            out.edges.push_back(Edge{inputs[i], id, static_cast<std::int64_t>(i)});
            if (visited.count(inputs[i]) == 0) {
                queue.push_back(inputs[i]);
            }
        }
    }
    return out;
}

// Counts nodes, distinct fingerprints, sources, protected nodes and non-source nodes per op key,
// keys in first-seen order. Protection comes from a node's extra when set, else from its
// fingerprint; materialized nodes with overrides take source, protection and key from overrides.
LogStats NodeLog::stats(NodeOverrides* overrides) {
    std::lock_guard<std::mutex> lock(mu_);
    if (!index_built_) {
        build_index_locked();
    }
    LogStats s;
    s.total = size_;
    s.unique_fingerprints = index_.size();
    std::unordered_map<std::int64_t, std::size_t> position;
    auto count_op = [&](std::int64_t key, std::size_t n) {
        auto [it, inserted] = position.try_emplace(key, s.op_counts.size());
        if (inserted) {
            s.op_counts.emplace_back(key, 0);
        }
        s.op_counts[it->second].second += n;
    };
    auto visit_one = [&](std::int64_t id, const Run& run, std::size_t row) {
        const bool mat = overrides != nullptr && !materialized_.empty() && materialized_.count(id) != 0;
        bool source = false;
        bool prot = false;
        std::int64_t key = run.op;
        if (mat) {
            source = overrides->is_source(id);
            prot = overrides->is_protected(id);
            key = overrides->op_key(id);
        } else {
            source = run.kind == NodeKind::Source;
            auto ex = extras_.empty() ? extras_.end() : extras_.find(id);
            if (ex != extras_.end() && ex->second.is_protected.has_value()) {
                prot = *ex->second.is_protected;
            } else {
                prot = protected_by_fingerprint(run.fps[row]);
            }
        }
        s.sources += source ? 1 : 0;
        s.protected_nodes += prot ? 1 : 0;
        if (!source) {
            count_op(key, 1);
        }
    };
    auto pit = pinned_.begin();
    for (const Run& run : runs_) {
        const std::int64_t lo = run.first_id + static_cast<std::int64_t>(run.start);
        for (; pit != pinned_.end() && pit->first < lo; ++pit) {
            visit_one(pit->first, pit->second, 0);
        }
        // Sources interleaved with a run (never the case for runs logged by
        // one call) or per-node side data force the node-by-node path.
        const bool per_node = !extras_.empty() || (overrides != nullptr && !materialized_.empty()) ||
                              (pit != pinned_.end() && pit->first < run.end_id());
        if (per_node) {
            for (std::size_t row = run.start; row < run.count; ++row) {
                const std::int64_t id = run.first_id + static_cast<std::int64_t>(row);
                for (; pit != pinned_.end() && pit->first < id; ++pit) {
                    visit_one(pit->first, pit->second, 0);
                }
                visit_one(id, run, row);
            }
        } else {
            // The bulk path: a run shares kind and op, so only protection is read per row.
            std::size_t prot = 0;
            for (std::size_t row = run.start; row < run.count; ++row) {
                prot += protected_by_fingerprint(run.fps[row]) ? 1 : 0;
            }
            s.protected_nodes += prot;
            if (run.kind == NodeKind::Source) {
                s.sources += run.live();
            } else {
                count_op(run.op, run.live());
            }
        }
    }
    for (; pit != pinned_.end(); ++pit) {
        visit_one(pit->first, pit->second, 0);
    }
    return s;
}

// An estimate: containers count their capacity, and map, set and list nodes add a fixed few
// pointers of overhead each.
std::size_t NodeLog::memory_bytes() const {
    std::lock_guard<std::mutex> lock(mu_);
    std::size_t bytes = sizeof(*this);
    auto run_bytes = [](const Run& r) {
        std::size_t b = sizeof(Run) + r.fps.capacity() * sizeof(std::uint32_t) +
                        r.inputs.capacity() * sizeof(InputColumn) + r.wide.heap_bytes();
        for (const InputColumn& c : r.inputs) {
            b += c.heap_bytes();
        }
        return b;
    };
    for (const Run& r : runs_) {
        bytes += run_bytes(r);
    }
    for (const auto& kv : pinned_) {
        bytes += run_bytes(kv.second) + 4 * sizeof(void*);
    }
    bytes += extras_.size() * (sizeof(NodeExtra) + 4 * sizeof(void*));
    bytes += materialized_.size() * (sizeof(std::int64_t) + 2 * sizeof(void*));
    bytes += index_.memory_bytes();
    bytes += index_order_.capacity() * sizeof(index_order_[0]);
    bytes += fp_cache_.capacity() * sizeof(FpSlot);
    for (const auto& kv : lists_) {
        bytes += kv.second.capacity() * sizeof(std::int64_t) + 4 * sizeof(void*);
    }
    return bytes;
}

}  // namespace corvane::dag
