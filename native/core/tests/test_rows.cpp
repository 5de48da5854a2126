// Unit tests of the row machinery: every function against a plain scalar
// reference, exhaustively over small inputs, plus the lengths where a
// blocked loop changes gear.
#include "corvane/rows.hpp"

#include "check.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <random>
#include <stdexcept>
#include <vector>

using namespace corvane;
using namespace corvane::rows;
using corvane::testing::each_array;

namespace {

// ---- integer hash ----

/// The interpreter's own way: fold the magnitude's 30-bit digits, most
/// significant first, rotating within 61 bits.
std::int64_t reference_hash(bool negative, std::uint64_t magnitude) {
    // m is 2^61 - 1. The magnitude splits into two 30-bit digits and a top digit of bits 60 to 63.
    constexpr std::uint64_t m = (std::uint64_t{1} << 61) - 1;
    std::uint64_t digits[3] = {magnitude & 0x3FFFFFFF, (magnitude >> 30) & 0x3FFFFFFF, magnitude >> 60};
    std::uint64_t x = 0;
    for (int d = 2; d >= 0; --d) {
        // Since 2^61 is 1 modulo m, rotating left by 30 inside 61 bits is the same as multiplying
        // by 2^30 modulo m, so the loop builds the magnitude modulo m.
        x = ((x << 30) & m) | (x >> 31);
        x += digits[d];
        // After the add, x is below m + 2^30 and so below 2m, so one subtraction is enough; x
        // equal to m is 0 modulo m, hence the >=.
        if (x >= m) x -= m;
    }
    auto h = static_cast<std::int64_t>(x);
    if (negative) h = -h;
    // -1 is never returned: it becomes -2, so -1 and -2 hash alike.
    return h == -1 ? -2 : h;
}

std::int64_t reference_int_hash(std::int64_t v) {
    const bool negative = v < 0;
    // The negation is done in unsigned arithmetic, so INT64_MIN gets a magnitude of 2^63 without
    // overflow.
    const std::uint64_t magnitude =
        negative ? std::uint64_t{0} - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
    return reference_hash(negative, magnitude);
}

void integer_hash() {
    // Besides every value from -2000 to 2000, the probes include k * m + d for k 1 to 4, which
    // reduce to small values; the largest, 4m + 3, is exactly INT64_MAX, so none of them
    // overflows.
    constexpr std::int64_t m = (std::int64_t{1} << 61) - 1;
    std::vector<std::int64_t> probes;
    for (std::int64_t v = -2000; v <= 2000; ++v) probes.push_back(v);
    for (std::int64_t k = 1; k <= 4; ++k) {
        for (std::int64_t d = -3; d <= 3; ++d) {
            probes.push_back(k * m + d);
            probes.push_back(-(k * m + d));
        }
    }
    probes.push_back(std::numeric_limits<std::int64_t>::max());
    probes.push_back(std::numeric_limits<std::int64_t>::min());
    probes.push_back(std::numeric_limits<std::int64_t>::min() + 1);
    // The fixed seed makes the random probes repeat from run to run; casting the 64-bit draws to
    // signed covers both signs.
    std::mt19937_64 rng(7);
    for (int i = 0; i < 20000; ++i) probes.push_back(static_cast<std::int64_t>(rng()));
    for (std::int64_t v : probes) CHECK(int_hash(v) == reference_int_hash(v));
    // Values the interpreter itself gives.
    CHECK(int_hash(-1) == -2);
    CHECK(int_hash(-2) == -2);
    // INT64_MAX is 2^63 - 1, and 2^63 is 4 modulo m, so it hashes to 3; INT64_MIN has a magnitude
    // of 2^63 and hashes to -4.
    CHECK(int_hash(std::numeric_limits<std::int64_t>::max()) == 3);
    CHECK(int_hash(std::numeric_limits<std::int64_t>::min()) == -4);
    CHECK(int_hash(m) == 0);
    // 2^64 is 8 modulo m, so the largest uint64 hashes to 7.
    CHECK(uint_hash(std::numeric_limits<std::uint64_t>::max()) == 7);
    for (int i = 0; i < 20000; ++i) {
        const std::uint64_t v = rng();
        CHECK(uint_hash(v) == reference_hash(false, v));
    }
}

// ---- scans ----

void nan_scan() {
    const double nan = std::nan("");
    // 4095, 4096 and 4097 sit on either side of a block edge, and 9000 spans several blocks.
    for (std::size_t n : {0u, 1u, 2u, 7u, 4095u, 4096u, 4097u, 9000u}) {
        std::vector<double> v(n, 1.5);
        CHECK(nan_free(v.data(), n));
        // The NaN is placed at the first, middle and last row; nothing is placed when n is 0.
        for (std::size_t at : {std::size_t{0}, n / 2, n == 0 ? 0 : n - 1}) {
            if (at >= n) continue;
            v[at] = nan;
            CHECK(!nan_free(v.data(), n));
            // When at is 0 this is the empty prefix, which must count as NaN-free.
            CHECK(nan_free(v.data(), at));  // the rows before it alone
            // The row is set back to -0.0 rather than 1.5, so a negative zero must also not count
            // as NaN.
            v[at] = -0.0;
        }
        CHECK(nan_free(v.data(), n));
    }
}

// Every field starts true, so an empty id list is nonneg, constant and affine.
struct ShapeRef {
    bool nonneg = true, constant = true, affine = true;
};

ShapeRef reference_shape(const std::vector<std::int64_t>& ids) {
    ShapeRef r;
    for (std::size_t i = 0; i < ids.size(); ++i) {
        r.nonneg = r.nonneg && ids[i] >= 0;
        r.constant = r.constant && ids[i] == ids[0];
        r.affine = r.affine && ids[i] == ids[0] + static_cast<std::int64_t>(i);
    }
    return r;
}

/// column_of against compact: same kind, same id on every row.
bool same_column(const dag::InputColumn& a, const dag::InputColumn& b, std::size_t n) {
    if (a.kind != b.kind) return false;
    // The first row whose ids differ makes the columns unequal.
    for (std::size_t i = 0; i < n; ++i) {
        if (a.at(i) != b.at(i)) return false;
    }
    return true;
}

// first is checked only when there is a row. The column built from the shape must equal the one
// that compact builds from the raw ids, in kind and on every row.
void check_shape(const std::vector<std::int64_t>& ids) {
    const std::size_t n = ids.size();
    const IdShape s = id_shape(ids.data(), n);
    const ShapeRef r = reference_shape(ids);
    CHECK(s.nonneg == r.nonneg);
    CHECK(s.constant == r.constant);
    CHECK(s.affine == r.affine);
    if (n > 0) CHECK(s.first == ids[0]);
    CHECK(all_nodes(ids.data(), n) == r.nonneg);
    CHECK(same_column(column_of(s, ids.data(), n), dag::InputColumn::compact(ids.data(), n), n));
}

void id_shapes() {
    const std::vector<std::int64_t> values = {-1, 0, 1, 2, 3, std::numeric_limits<std::int64_t>::min()};
    for (std::size_t n = 0; n <= 5; ++n) each_array(values, n, check_shape);
    // Long arrays: a change in the first block, at a block edge, in the last row.
    for (std::size_t n : {4096u, 4097u, 9000u}) {
        std::vector<std::int64_t> affine(n), constant(n, 5);
        for (std::size_t i = 0; i < n; ++i) affine[i] = 10 + static_cast<std::int64_t>(i);
        check_shape(affine);
        check_shape(constant);
        for (std::size_t at : {std::size_t{1}, std::size_t{4095}, std::size_t{4096}, n - 1}) {
            if (at >= n) continue;
            auto a = affine, c = constant;
            // -7 breaks the affine and constant shapes and the sign at that row alone.
            a[at] = -7;
            c[at] = -7;
            check_shape(a);
            check_shape(c);
            // Both shapes ruled out early: the sign still counts to the end.
            auto mixed = affine;
            mixed[0] = 5;
            // For example, rows 0 and 1 both hold 5, so the array stops being affine at row 1, and
            // row 2 holds 12, so it stops being constant; only the -1 in the last row decides
            // nonneg.
            mixed[1] = 5;
            mixed[n - 1] = -1;
            check_shape(mixed);
        }
    }
}

// fill writes n ids into storage and returns a pointer to them. One repeats first and reaches
// every row only when first is zero or more; the check requires every_row to be true for
// Consecutive even when first is -1.
void known_ids() {
    for (std::size_t n = 0; n <= 4; ++n) {
        for (std::int64_t first : {-1, 0, 3}) {
            KnownIds one{KnownIds::One, first}, run{KnownIds::Consecutive, first};
            std::vector<std::int64_t> storage;
            const std::int64_t* ids = one.fill(n, storage);
            for (std::size_t i = 0; i < n; ++i) CHECK(ids[i] == first);
            // A column is compared only when there is at least one row to compare.
            if (n > 0) CHECK(same_column(one.column(), dag::InputColumn::compact(ids, n), n));
            CHECK(one.every_row() == (first >= 0));
            ids = run.fill(n, storage);
            for (std::size_t i = 0; i < n; ++i) CHECK(ids[i] == first + static_cast<std::int64_t>(i));
            // One row of a run is one id: compact calls it constant.
            if (n > 1) CHECK(same_column(run.column(), dag::InputColumn::compact(ids, n), n));
            CHECK(run.every_row());
        }
    }
}

// ---- row filters ----

void row_filters() {
    // fps are 100 + i, so a fingerprint taken from the wrong row shows.
    const std::vector<std::int64_t> values = {-1, 0, 4};
    for (std::size_t n = 0; n <= 4; ++n) {
        std::vector<std::uint32_t> fps(n);
        for (std::size_t i = 0; i < n; ++i) fps[i] = 100 + static_cast<std::uint32_t>(i);
        each_array(values, n, [&](const std::vector<std::int64_t>& a) {
            const LiveRows u = live_rows(a.data(), fps.data(), n);
            std::vector<std::int64_t> rows;
            for (std::size_t i = 0; i < n; ++i) {
                if (a[i] >= 0) rows.push_back(static_cast<std::int64_t>(i));
            }
            // Unary live_rows keeps rows with a zero or more, in order, with their a ids and
            // fingerprints, and leaves in_b empty.
            CHECK(u.rows == rows);
            CHECK(u.in_b.empty());
            for (std::size_t k = 0; k < rows.size(); ++k) {
                CHECK(u.in_a[k] == a[static_cast<std::size_t>(rows[k])]);
                CHECK(u.fps[k] == fps[static_cast<std::size_t>(rows[k])]);
            }
            std::vector<std::int64_t> out(n, 0);
            // scatter_run writes consecutive ids from 50 into the kept rows and leaves the others
            // alone; for example, a {0, -1, 4} gives {50, 0, 51}.
            scatter_run(u.rows, 50, out.data());
            std::int64_t next = 50;
            for (std::size_t i = 0; i < n; ++i) CHECK(out[i] == (a[i] >= 0 ? next++ : 0));

            each_array(values, n, [&](const std::vector<std::int64_t>& b) {
                const LiveRows both = live_rows(a.data(), b.data(), fps.data(), n);
                std::size_t k = 0;
                for (std::size_t i = 0; i < n; ++i) {
                    if (a[i] < 0 || b[i] < 0) continue;
                    // The k bound makes a too-short result fail the check instead of reading past
                    // its end.
                    CHECK(k < both.rows.size() && both.rows[k] == static_cast<std::int64_t>(i));
                    CHECK(k < both.rows.size() && both.in_a[k] == a[i] && both.in_b[k] == b[i]);
                    CHECK(k < both.rows.size() && both.fps[k] == fps[i]);
                    ++k;
                }
                // All four vectors must hold exactly the number of rows where both operands are
                // present, so extra rows also fail.
                CHECK(both.rows.size() == k && both.in_a.size() == k && both.in_b.size() == k &&
                      both.fps.size() == k);
            });
        });
    }
}

void outer_join_fill() {
    const std::vector<std::int64_t> positions = {-1, 0};
    for (std::size_t n = 0; n <= 3; ++n) {
        // Each array gets its own range of values (10, 20 and so on), so a value copied from the
        // wrong source shows.
        std::vector<std::uint32_t> afp(n), bfp(n), fp0(n);
        std::vector<std::int64_t> aid(n), bid(n), id0(n);
        for (std::size_t i = 0; i < n; ++i) {
            afp[i] = 10 + static_cast<std::uint32_t>(i);
            bfp[i] = 20 + static_cast<std::uint32_t>(i);
            fp0[i] = 30 + static_cast<std::uint32_t>(i);
            aid[i] = 40 + static_cast<std::int64_t>(i);
            bid[i] = 50 + static_cast<std::int64_t>(i);
            id0[i] = 60 + static_cast<std::int64_t>(i);
        }
        each_array(positions, n, [&](const std::vector<std::int64_t>& left) {
            each_array(positions, n, [&](const std::vector<std::int64_t>& right) {
                for (int sides = 0; sides < 4; ++sides) {
                    const std::int64_t* l = (sides & 1) ? left.data() : nullptr;
                    const std::int64_t* r = (sides & 2) ? right.data() : nullptr;
                    auto fp = fp0;
                    auto id = id0;
                    fill_one_sided(l, r, afp.data(), aid.data(), bfp.data(), bid.data(), fp.data(), id.data(),
                                   n);
                    for (std::size_t i = 0; i < n; ++i) {
                        // A missing left row takes b's fingerprint and id, and a missing right row
                        // takes a's, with left checked first; otherwise the prefilled values stay.
                        const bool only_b = l != nullptr && l[i] < 0;
                        const bool only_a = !only_b && r != nullptr && r[i] < 0;
                        CHECK(fp[i] == (only_b ? bfp[i] : only_a ? afp[i] : fp0[i]));
                        CHECK(id[i] == (only_b ? bid[i] : only_a ? aid[i] : id0[i]));
                    }
                }
            });
        });
    }
}

// ---- group counts ----

template <typename T>
void check_counts(const T* v, std::size_t n, std::size_t max_span) {
    // narrow_counts gives the lowest value and one count per value from the lowest to the highest,
    // or nothing.
    const auto found = narrow_counts(v, n, max_span);
    if (n == 0) {
        CHECK(!found);
        return;
    }
    std::map<std::int64_t, std::int64_t> ref;
    for (std::size_t i = 0; i < n; ++i) ++ref[static_cast<std::int64_t>(v[i])];
    const std::int64_t low = ref.begin()->first, high = ref.rbegin()->first;
    // The spread is computed in unsigned arithmetic, so INT64_MIN to INT64_MAX gives 2^64 - 1
    // without overflow.
    const std::uint64_t spread = static_cast<std::uint64_t>(high) - static_cast<std::uint64_t>(low);
    // A result needs spread + 1 counts to be at most max_span. For example, {0, 1, 1} with a span
    // of 2 gives low 0 and counts {1, 2}, and {-1, 1} with a span of 2 gives nothing.
    if (spread >= max_span) {
        CHECK(!found);
        return;
    }
    CHECK(found.has_value());
    if (!found) return;
    CHECK(found->low == low);
    CHECK(found->counts.size() == spread + 1);
    for (std::size_t g = 0; g < found->counts.size(); ++g) {
        const auto it = ref.find(low + static_cast<std::int64_t>(g));
        CHECK(found->counts[g] == (it == ref.end() ? 0 : it->second));
    }
}

template <typename T>
void check_counts(const std::vector<T>& v, std::size_t max_span) {
    check_counts(v.data(), v.size(), max_span);
}

void group_counts() {
    // -128 and 127 span the whole int8 range, a spread of 255, so a span of 255 rejects them and
    // 256 accepts them.
    const std::vector<int> small = {-128, -1, 0, 1, 127};
    for (std::size_t n = 0; n <= 6; ++n) {
        for (std::size_t span : {0u, 1u, 2u, 128u, 255u, 256u, 10000u}) {
            each_array(small, n, [&](const std::vector<int>& v) {
                std::int8_t narrow[6] = {};
                for (std::size_t i = 0; i < n; ++i) narrow[i] = static_cast<std::int8_t>(v[i]);
                check_counts(narrow, n, span);
            });
        }
    }
    // The value 4294967295 widens to int64 without a sign change, so against 0 its spread is 2^32
    // - 1.
    const std::vector<std::uint32_t> wide = {0, 1, 2047, 2048, 2049, 4096, 4294967295u};
    for (std::size_t n = 0; n <= 4; ++n) {
        for (std::size_t span : {1u, 3u, 5000u, 100000u}) {
            each_array(wide, n, [&](const std::vector<std::uint32_t>& v) { check_counts(v, span); });
        }
    }
    // int64 values almost 2^64 apart must not count as neighbours.
    const std::int64_t lo = std::numeric_limits<std::int64_t>::min(),
                       hi = std::numeric_limits<std::int64_t>::max();
    // lo and hi give an unsigned spread of 2^64 - 1, which is not below 100, so no counts are
    // found.
    check_counts(std::vector<std::int64_t>{lo, hi, lo}, 100);
    // The values hi - 2 to hi give low hi - 2 and counts {1, 1, 4}.
    check_counts(std::vector<std::int64_t>{hi, hi - 1, hi - 2, hi, hi, hi}, 100);
    // Past the first window, past a lane-group of four, random.
    std::mt19937 rng(3);
    for (std::size_t n : {5u, 4097u, 20001u}) {
        std::vector<std::int16_t> v(n);
        // These values lie in [-4500, 4499], a spread of at most 8999, so a span of 9001 always
        // fits.
        for (auto& x : v) x = static_cast<std::int16_t>(static_cast<int>(rng() % 9000) - 4500);
        check_counts(v, 9001);
        check_counts(v, 50);
        std::vector<std::int32_t> near(n);
        // These values lie from 1000000 to 1000006, so a span of 7 always fits, while 6 fits only
        // when not all seven values appear.
        for (auto& x : near) x = static_cast<std::int32_t>(rng() % 7) + 1000000;
        check_counts(near, 7);
        check_counts(near, 6);
    }
    // A spread of 65535 fits within 65536, with counts of 1 at 0, 2 at 65535 and 0 in between.
    check_counts(std::vector<std::uint16_t>{65535, 0, 65535}, 65536);
}

// ---- packed codec ----

template <typename T>
void check_unpack(unsigned width) {
    // Each row is stored as width little-endian bytes; the expected value is fixed XOR (raw <<
    // low), cut to T. For example, width 1, raw 0xAB, low 4 and fixed 0x0F give 0xABF.
    std::mt19937_64 rng(11);
    for (unsigned low = 0; low < 8 * sizeof(T); ++low) {
        for (std::size_t n : {0u, 1u, 5u}) {
            std::vector<std::uint64_t> raw(n);
            for (auto& x : raw)
                x = rng() & (width == 8 ? ~std::uint64_t{0} : ((std::uint64_t{1} << (8 * width)) - 1));
            std::vector<unsigned char> bits(n * width);
            for (std::size_t i = 0; i < n; ++i) {
                for (unsigned b = 0; b < width; ++b)
                    bits[i * width + b] = static_cast<unsigned char>(raw[i] >> (8 * b));
            }
            const T fixed = static_cast<T>(rng());
            std::vector<T> out(n, 0);
            unpack_rows<T>(n == 0 ? bits.data() : bits.data(), width, out.data(), n, fixed, low);
            for (std::size_t i = 0; i < n; ++i)
                CHECK(out[i] == static_cast<T>(fixed ^ static_cast<T>(raw[i] << low)));
            std::vector<T> constant(n, 0);
            // With no data, every row is expected to be fixed.
            unpack_rows<T>(nullptr, width, constant.data(), n, fixed, low);
            for (std::size_t i = 0; i < n; ++i) CHECK(constant[i] == fixed);
        }
    }
}

void packed_codec() {
    for (unsigned width : {1u, 2u, 4u}) check_unpack<std::uint32_t>(width);
    for (unsigned width : {1u, 2u, 4u, 8u}) check_unpack<std::uint64_t>(width);
    std::uint32_t out[1];
    const std::uint64_t eight[1] = {1};
    const std::uint8_t one[1] = {1};
    // The cases required to throw are: width 8 into 32-bit rows, a shift of 32 for 32-bit rows,
    // and width 3.
    CHECK_THROWS(unpack_rows<std::uint32_t>(eight, 8, out, 1, 0u, 0), std::invalid_argument);
    CHECK_THROWS(unpack_rows<std::uint32_t>(one, 1, out, 1, 0u, 32), std::invalid_argument);
    CHECK_THROWS(unpack_rows<std::uint32_t>(one, 3, out, 1, 0u, 0), std::invalid_argument);
}

/// The steps a Deltas form keeps, in `width` bytes each, summed row by row.
std::vector<std::uint64_t> summed(const std::vector<std::uint64_t>& steps, std::uint64_t first,
                                  std::uint64_t offset, const std::vector<std::uint64_t>& jump_rows,
                                  const std::vector<std::uint64_t>& jump_steps) {
    // Row 0 is first, whatever its stored step. Every later step is the stored value minus offset,
    // wrapping in 64 bits, unless a jump row replaces it with its full jump step. For example,
    // steps {x, 3, 5} with first 10 and offset 0 give {10, 13, 18}.
    std::vector<std::uint64_t> out(steps.size());
    for (std::size_t i = 0; i < steps.size(); ++i) {
        std::uint64_t step = steps[i] - offset;
        for (std::size_t j = 0; j < jump_rows.size(); ++j)
            if (jump_rows[j] == i) step = jump_steps[j];
        out[i] = i == 0 ? first : out[i - 1] + step;
    }
    return out;
}

void check_steps(unsigned width) {
    std::mt19937_64 rng(17 + width);
    const std::uint64_t mask = width == 8 ? ~std::uint64_t{0} : (std::uint64_t{1} << (8 * width)) - 1;
    for (std::size_t n = 0; n <= 6; ++n) {
        // Every set of jump rows, each offset the packer uses.
        for (std::size_t set = 0; set < (std::size_t{1} << (n > 0 ? n - 1 : 0)); ++set) {
            // The second offset is half the width's range, for example 128 at width 1, so a stored
            // 130 steps by 2 and a stored 5 steps back by 123.
            for (std::uint64_t offset : {std::uint64_t{0}, (mask >> 1) + 1}) {
                std::vector<std::uint64_t> steps(n), rows, jumps;
                for (auto& x : steps) x = rng() & mask;
                for (std::size_t r = 1; r < n; ++r) {
                    if ((set >> (r - 1)) & 1) rows.push_back(r), jumps.push_back(rng());
                }
                std::vector<unsigned char> coded(n * width);
                for (std::size_t i = 0; i < n; ++i)
                    for (unsigned b = 0; b < width; ++b)
                        coded[i * width + b] = static_cast<unsigned char>(steps[i] >> (8 * b));
                const std::uint64_t first = rng();
                std::vector<std::uint64_t> out(n, 0);
                unpack_steps(coded.data(), width, n, first, offset, rows.data(), jumps.data(), rows.size(),
                             out.data());
                CHECK(out == summed(steps, first, offset, rows, jumps));
            }
        }
    }
}

/// Stretches of first + row found row by row, unbounded.
void reference_pieces(const std::vector<std::int64_t>& v, std::vector<std::int64_t>& starts,
                      std::vector<std::int64_t>& firsts) {
    for (std::size_t i = 0; i < v.size(); ++i) {
        // The next value is computed in unsigned arithmetic, so INT64_MAX followed by INT64_MIN
        // continues a piece. For example, {INT64_MAX, INT64_MIN, 0} gives starts {0, 2} and firsts
        // {INT64_MAX, 0}.
        const std::uint64_t want = i == 0 ? 0 : static_cast<std::uint64_t>(v[i - 1]) + 1;
        if (i == 0 || static_cast<std::uint64_t>(v[i]) != want) {
            starts.push_back(static_cast<std::int64_t>(i));
            firsts.push_back(v[i]);
        }
    }
}

void step_codes() {
    for (unsigned width : {1u, 2u, 4u, 8u}) check_steps(width);
    const std::uint8_t one[3] = {0, 1, 2};
    const std::uint64_t row0[1] = {0}, row3[1] = {3}, falling[2] = {2, 1}, step[2] = {5, 5};
    std::uint64_t out[3];
    // The cases required to throw are: width 3, a jump at row 0, a jump at row 3 out of 3 rows,
    // and jump rows that fall.
    CHECK_THROWS(unpack_steps(one, 3, 3, 0, 0, nullptr, nullptr, 0, out), std::invalid_argument);
    CHECK_THROWS(unpack_steps(one, 1, 3, 0, 0, row0, step, 1, out), std::invalid_argument);
    CHECK_THROWS(unpack_steps(one, 1, 3, 0, 0, row3, step, 1, out), std::invalid_argument);
    CHECK_THROWS(unpack_steps(one, 1, 3, 0, 0, falling, step, 2, out), std::invalid_argument);

    // Every array over values that meet, step across the sign bit and wrap.
    const std::vector<std::int64_t> values = {-1, 0, 1, 2, INT64_MAX, INT64_MIN};
    for (std::size_t n = 0; n <= 5; ++n) {
        each_array(values, n, [&](const std::vector<std::int64_t>& v) {
            std::vector<std::int64_t> want_starts, want_firsts;
            reference_pieces(v, want_starts, want_firsts);
            // affine_pieces must fit only when there is a row and the number of pieces is at most
            // limit; limit n + 1 goes past any possible piece count.
            for (std::size_t limit = 0; limit <= n + 1; ++limit) {
                // starts begins as {42}, so a result that appends instead of replacing fails the
                // comparison.
                std::vector<std::int64_t> starts{42}, firsts;
                const bool fits = affine_pieces(v.data(), n, limit, starts, firsts);
                CHECK(fits == (n > 0 && want_starts.size() <= limit));
                if (!fits) continue;
                CHECK(starts == want_starts && firsts == want_firsts);
                std::vector<std::int64_t> back(n, 7);
                fill_pieces(starts.data(), firsts.data(), starts.size(), back.data(), n);
                // fill_pieces, fed the pieces just found, must rebuild the original values.
                CHECK(back == v);
            }
        });
    }
    std::int64_t rows[3];
    const std::int64_t firsts[3] = {5, 9, 11}, late[2] = {1, 2}, flat[2] = {0, 0}, past[2] = {0, 3},
                       zero[2] = {0, 1};
    // The cases required to throw are: a first start that is not 0, a repeated start, a start
    // equal to the row count, zero pieces, and zero rows.
    CHECK_THROWS(fill_pieces(late, firsts, 2, rows, 3), std::invalid_argument);
    CHECK_THROWS(fill_pieces(flat, firsts, 2, rows, 3), std::invalid_argument);
    CHECK_THROWS(fill_pieces(past, firsts, 2, rows, 3), std::invalid_argument);
    CHECK_THROWS(fill_pieces(zero, firsts, 0, rows, 3), std::invalid_argument);
    CHECK_THROWS(fill_pieces(zero, firsts, 1, rows, 0), std::invalid_argument);
}

}  // namespace

// Every group runs, and check_exit_code gives the result once all of them have finished.
int main() {
    integer_hash();
    nan_scan();
    id_shapes();
    known_ids();
    row_filters();
    outer_join_fill();
    group_counts();
    packed_codec();
    step_codes();
    return corvane::testing::check_exit_code();
}
