// Unit tests of the row indexers: each against a plain scalar reference,
// exhaustively over every mapping of up to four rows into sources of up to
// three rows (positions -1 and past the end included).
#include "corvane/row_index.hpp"

#include "check.hpp"

#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

using namespace corvane;
using namespace corvane::rows;
using corvane::testing::each_array;

namespace {

using Ids = std::vector<std::int64_t>;

/// Every mapping of up to four result rows: positions -1..3 and one far out.
template <typename Fn>
void each_mapping(Fn&& fn) {
    // Besides -1 for a missing row and the rows 0 to 3, int64 max stands for a position far past
    // any source length here, so every length-bounded check has to reject it.
    const Ids positions = {-1, 0, 1, 2, 3, std::numeric_limits<std::int64_t>::max()};
    for (std::size_t n = 0; n <= 4; ++n) each_array(positions, n, fn);
}

// The sign test comes first, so the unsigned cast only ever sees values of zero or more; int64 max
// then compares as a huge unsigned value and never counts as inside.
bool inside(std::int64_t p, std::size_t len) { return p >= 0 && static_cast<std::uint64_t>(p) < len; }

// The scalar references: any_missing is true when some position is negative, is_identity when
// position i holds i, and all_within when each position lies in [0, len); an empty mapping is thus
// expected to report no missing row, the identity, and within every length.
void mapping_checks() {
    each_mapping([](const Ids& idx) {
        const std::size_t n = idx.size();
        bool negative = false, identity = true;
        for (std::size_t i = 0; i < n; ++i) {
            negative = negative || idx[i] < 0;
            identity = identity && idx[i] == static_cast<std::int64_t>(i);
        }
        CHECK(any_missing(idx.data(), n) == negative);
        CHECK(is_identity(idx.data(), n) == identity);
        // Lengths 0 to 4 fall below, at and above the largest real row 3, so a position of 3 is
        // within only for len 4.
        for (std::int64_t len = 0; len <= 4; ++len) {
            bool within = true;
            for (std::int64_t p : idx) within = within && inside(p, static_cast<std::size_t>(len));
            CHECK(all_within(idx.data(), n, len) == within);
        }
    });
    // Past a vector's width: the one row that differs is the last.
    Ids long_idx(1027);
    // 1027 rows run past any vector width, so the one differing row sits in the scalar tail.
    for (std::size_t i = 0; i < long_idx.size(); ++i) long_idx[i] = static_cast<std::int64_t>(i);
    CHECK(is_identity(long_idx.data(), long_idx.size()));
    CHECK(all_within(long_idx.data(), long_idx.size(), 1027));
    // Row 1026 holds 1026, which is outside a length of 1026, so only the last row makes this
    // false.
    CHECK(!all_within(long_idx.data(), long_idx.size(), 1026));
    long_idx.back() = -1;
    CHECK(!is_identity(long_idx.data(), long_idx.size()));
    CHECK(any_missing(long_idx.data(), long_idx.size()));
    // Without the last row the -1 is not read, so no row is missing.
    CHECK(!any_missing(long_idx.data(), long_idx.size() - 1));
}

// out starts at 99 so a row take never writes shows up; take alone must fill every row when it
// reports nothing missing, and otherwise fill_unmatched must write the fill value over exactly the
// out-of-range rows.
template <typename T>
void check_take(const std::vector<T>& src, const Ids& idx, T fill) {
    const std::size_t n = idx.size();
    std::vector<T> out(n, T{99}), expected(n);
    bool expected_missing = false;
    for (std::size_t i = 0; i < n; ++i) {
        const bool ok = inside(idx[i], src.size());
        expected[i] = ok ? src[static_cast<std::size_t>(idx[i])] : fill;
        expected_missing = expected_missing || !ok;
    }
    const bool missing = take(src.data(), src.size(), idx.data(), n, out.data());
    CHECK(missing == expected_missing);
    if (missing) fill_unmatched(idx.data(), n, src.size(), fill, out.data());
    CHECK(out == expected);
}

void reading_through() {
    // The sources hold values at the top of each type and, among ids, -1 itself, so the check
    // compares stored values and not just which rows were read.
    const std::vector<std::uint32_t> fps = {7u, 0x20000000u, 0xFFFFFFFFu};
    const Ids ids = {5, -1, std::numeric_limits<std::int64_t>::max()};
    each_mapping([&](const Ids& idx) {
        // Each mapping is read from every prefix of the source, from empty to three rows; for
        // example position 2 against a two-row source is out of range and gets the fill value.
        for (std::size_t len = 0; len <= fps.size(); ++len) {
            check_take(std::vector<std::uint32_t>(fps.begin(), fps.begin() + static_cast<long>(len)), idx,
                       42u);
            check_take(Ids(ids.begin(), ids.begin() + static_cast<long>(len)), idx, std::int64_t{-1});
        }
    });
}

// With no positions, row q of the run is position q; with positions it is positions[q], which can
// itself be -1. Any q outside the run gives -1. For example, with own and three rows, idx {0, 1,
// 3} gives {2, -1, -1}.
void run_positions() {
    // A run of three rows read in place (no positions) or through its own
    // positions, some of them -1 (rows with no node).
    const Ids own = {2, -1, 0};
    each_mapping([&](const Ids& idx) {
        for (const std::int64_t* positions : {static_cast<const std::int64_t*>(nullptr), own.data()}) {
            for (std::size_t run_rows = 0; run_rows <= 3; ++run_rows) {
                Ids out(idx.size(), 99);
                take_positions(positions, run_rows, idx.data(), idx.size(), out.data());
                for (std::size_t i = 0; i < idx.size(); ++i) {
                    const std::int64_t q = idx[i];
                    const std::int64_t want = !inside(q, run_rows) ? -1 : positions ? positions[q] : q;
                    CHECK(out[i] == want);
                }
            }
        }
    });
}

// run_ids has three modes: constant writes first on every row and ignores positions; in place
// (null positions) writes first + i; read writes first + positions[i], or -1 where that position
// is negative. For example, first 10 and positions {-2, 5, 0} read as {-1, 15, 10}.
void run_id_values() {
    each_array(Ids{-2, -1, 0, 1, 5}, 4, [](const Ids& positions) {
        for (std::size_t n = 0; n <= positions.size(); ++n) {
            for (std::int64_t first : {0, 10}) {
                // The 99 prefill shows any row that run_ids leaves unwritten.
                Ids constant(n, 99), in_place(n, 99), read(n, 99);
                run_ids(first, true, positions.data(), n, constant.data());
                run_ids(first, false, nullptr, n, in_place.data());
                run_ids(first, false, positions.data(), n, read.data());
                for (std::size_t i = 0; i < n; ++i) {
                    CHECK(constant[i] == first);
                    CHECK(in_place[i] == first + static_cast<std::int64_t>(i));
                    CHECK(read[i] == (positions[i] < 0 ? -1 : first + positions[i]));
                }
            }
        }
    });
}

// Only the sign of each position matters: left uses -1 or 0 and right uses -1 or 1. Bit 1 of sides
// makes the left side present and bit 2 the right.
void one_sided_fingerprints() {
    // Every left/right pair of positions (-1 or a row) over three rows, each
    // side present or kept in place (null).
    each_array(Ids{-1, 0}, 3, [](const Ids& left) {
        each_array(Ids{-1, 1}, 3, [&](const Ids& right) {
            for (int sides = 0; sides < 4; ++sides) {
                const std::int64_t* l = (sides & 1) ? left.data() : nullptr;
                const std::int64_t* r = (sides & 2) ? right.data() : nullptr;
                const std::vector<std::uint32_t> a = {1, 2, 3}, b = {10, 20, 30}, combined = {100, 200, 300};
                std::vector<std::uint32_t> out = combined;
                fill_one_sided(l, r, a.data(), b.data(), out.data(), 3);
                for (std::size_t i = 0; i < 3; ++i) {
                    // A missing left row takes b and a missing right row takes a, with the left
                    // checked first, so b wins when both are missing; a null side counts as never
                    // missing. For example, l {-1, 0, 0} and r {1, -1, 1} give {10, 2, 300}.
                    const std::uint32_t want = (l && l[i] < 0) ? b[i] : (r && r[i] < 0) ? a[i] : combined[i];
                    CHECK(out[i] == want);
                }
            }
        });
    });
}

// pick_matched takes matched[i] where the position is zero or more (int64 max included) and
// unmatched[i] otherwise, or 0 when no unmatched array is given.
void matched_picks() {
    each_mapping([](const Ids& idx) {
        const std::size_t n = idx.size();
        const std::vector<std::uint32_t> matched = {1, 2, 3, 4}, unmatched = {10, 20, 30, 40};
        std::vector<std::uint32_t> both(n, 99), zero(n, 99);
        pick_matched(idx.data(), matched.data(), unmatched.data(), both.data(), n);
        pick_matched(idx.data(), matched.data(), nullptr, zero.data(), n);
        for (std::size_t i = 0; i < n; ++i) {
            CHECK(both[i] == (idx[i] >= 0 ? matched[i] : unmatched[i]));
            CHECK(zero[i] == (idx[i] >= 0 ? matched[i] : 0u));
        }
    });
}

// For each row count from 0 to 2 the kinds are: id 3 not constant, id 3 constant, and id 4
// constant.
void stacked_parts() {
    // Parts of 0-2 rows, each one node (id 3 or 4) on every row or not: the
    // stack is one node exactly when every part with rows is that node.
    std::vector<StackPart> kinds;
    for (std::size_t rows : {0u, 1u, 2u}) {
        kinds.push_back({rows, false, 3});
        kinds.push_back({rows, true, 3});
        kinds.push_back({rows, true, 4});
    }
    for (std::size_t count = 0; count <= 3; ++count) {
        each_array(kinds, count, [](const std::vector<StackPart>& parts) {
            std::vector<std::int64_t> ids;
            bool all_constant = true;
            for (const StackPart& p : parts) {
                // A non-constant part still adds its id to ids, but the all_constant test below
                // rules the stack out whenever such a part has rows.
                for (std::size_t r = 0; r < p.rows; ++r) ids.push_back(p.id);
                all_constant = all_constant && (p.rows == 0 || p.constant);
            }
            // An empty stack, or one whose parts all have zero rows, has no common node. For
            // example, {2 rows constant 3, 0 rows non-constant} gives 3, while {1 row constant 3,
            // 1 row constant 4} gives none.
            bool same = !ids.empty() && all_constant;
            for (std::int64_t id : ids) same = same && id == ids[0];
            const std::optional<std::int64_t> one = common_node(parts);
            CHECK(one.has_value() == same);
            if (one) CHECK(*one == ids[0]);
        });
    }
}

// n starts at 1 so first is always defined. Negative firsts check the sign field: One at -1 is
// constant but not nonneg, and Consecutive from -1 over three rows (-1, 0, 1) is affine but not
// nonneg.
void known_shapes() {
    // The shape of ids known without reading is the shape of the ids written out.
    for (std::size_t n = 1; n <= 4; ++n) {
        for (std::int64_t first : {-3, -1, 0, 2}) {
            for (KnownIds::Kind kind : {KnownIds::One, KnownIds::Consecutive}) {
                const KnownIds known{kind, first};
                std::vector<std::int64_t> storage;
                const IdShape want = id_shape(known.fill(n, storage), n);
                const IdShape got = shape_of(known, n);
                CHECK(got.first == want.first);
                CHECK(got.constant == want.constant);
                CHECK(got.affine == want.affine);
                CHECK(got.nonneg == want.nonneg);
            }
        }
    }
}

// read takes ids from a_ids; told takes them from a KnownIds and has no array. With n 0 there is
// no row, so no run can be made.
void operand_columns() {
    // Each operand read from an array or known without reading; the run over
    // every row is made only when both sides have a node on every row, and
    // then its columns name exactly the operands' ids.
    const std::vector<KnownIds> known = {{KnownIds::One, 4}, {KnownIds::One, -1}, {KnownIds::Consecutive, 7}};
    each_array(Ids{-1, 0, 3}, 3, [&](const Ids& a_ids) {
        for (const KnownIds& k : known) {
            for (std::size_t n : {0u, 3u}) {
                const OperandIds read{a_ids.data(), {}}, told{nullptr, k};
                for (const OperandIds& a : {read, told}) {
                    std::vector<std::int64_t> sa;
                    // sa holds the written-out ids for a told operand, so it has to stay alive
                    // while ra is in use.
                    const std::int64_t* ra = a.rows(n, sa);
                    bool every = n > 0;
                    for (std::size_t i = 0; i < n; ++i) every = every && ra[i] >= 0;
                    const std::vector<dag::InputColumn> cols = full_run_inputs(a, n);
                    // For example, a_ids {0, 3, -1} gives no columns, while told One 4 over three
                    // rows gives one column of 4, 4, 4, and Consecutive 7 gives 7, 8, 9.
                    CHECK(cols.empty() == !every);
                    for (std::size_t i = 0; i < n && !cols.empty(); ++i) CHECK(cols[0].at(i) == ra[i]);
                }
                // Each pair includes a told side, and told is paired with itself, so both sides
                // come from the same KnownIds.
                for (const auto& [a, b] :
                     {std::pair{read, told}, std::pair{told, read}, std::pair{told, told}}) {
                    std::vector<std::int64_t> sa, sb;
                    const std::int64_t* ra = a.rows(n, sa);
                    const std::int64_t* rb = b.rows(n, sb);
                    bool every = n > 0;
                    for (std::size_t i = 0; i < n; ++i) every = every && ra[i] >= 0 && rb[i] >= 0;
                    const std::vector<dag::InputColumn> cols = full_run_inputs(a, b, n);
                    CHECK(cols.empty() == !every);
                    if (cols.empty()) continue;
                    CHECK(cols.size() == 2);
                    for (std::size_t i = 0; i < n; ++i) {
                        CHECK(cols[0].at(i) == ra[i]);
                        CHECK(cols[1].at(i) == rb[i]);
                    }
                }
            }
        }
    });
}

// live_rows keeps the rows where every operand is zero or more; column k must then hold the
// operand ids of the k-th kept row. The fingerprints play no part in these checks.
void live_columns() {
    // The columns of the rows live_rows keeps name those rows' operand ids.
    each_array(Ids{-1, 2, 5}, 4, [](const Ids& a) {
        each_array(Ids{-1, 6}, 4, [&](const Ids& b) {
            const std::vector<std::uint32_t> fps = {1, 2, 3, 4};
            const LiveRows unary = live_rows(a.data(), fps.data(), 4);
            const LiveRows binary = live_rows(a.data(), b.data(), fps.data(), 4);
            for (const LiveRows* live : {&unary, &binary}) {
                // With no kept rows there is nothing to build columns from, so that case is
                // skipped.
                if (live->rows.empty()) continue;
                const std::vector<dag::InputColumn> cols = live_inputs(*live);
                CHECK(cols.size() == (live == &binary ? 2u : 1u));
                for (std::size_t k = 0; k < live->rows.size(); ++k) {
                    const auto row = static_cast<std::size_t>(live->rows[k]);
                    CHECK(cols[0].at(k) == a[row]);
                    if (cols.size() == 2) CHECK(cols[1].at(k) == b[row]);
                }
            }
        });
    });
}

}  // namespace

// Every test group runs in turn, and the exit code comes from check_exit_code only after the last
// of them has run.
int main() {
    mapping_checks();
    reading_through();
    run_positions();
    run_id_values();
    one_sided_fingerprints();
    matched_picks();
    stacked_parts();
    known_shapes();
    operand_columns();
    live_columns();
    return corvane::testing::check_exit_code();
}
