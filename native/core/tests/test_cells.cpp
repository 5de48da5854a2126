// Unit tests of the captured-row lists and the numeric cell reader against
// scalar references: every NaN pattern of up to 12 rows, and every numeric
// kind and width at its extremes.
#include "corvane/cells.hpp"

#include "check.hpp"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

using namespace corvane::rows;

namespace {

/// Whether row i holds a record by the list's own rule.
bool holds(const CapturedRows& c, std::size_t i, std::size_t n) {
    const auto row = static_cast<std::int64_t>(i);
    if (c.count == 0) return false;
    if (!c.rows.empty()) {
        for (std::int64_t r : c.rows) {
            if (r == row) return true;
        }
        return false;
    }
    for (std::int64_t s : c.skips) {
        if (s == row) return false;
    }
    return i < n;
}

void every_nan_pattern() {
    for (std::size_t n = 0; n <= 12; ++n) {
        for (std::uint32_t mask = 0; mask < (1u << n); ++mask) {
            auto is_nan = [mask](std::size_t i) { return ((mask >> i) & 1u) != 0; };
            const CapturedRows c = CapturedRows::but_nan(n, is_nan);
            std::size_t nans = 0;
            for (std::size_t i = 0; i < n; ++i) {
                nans += is_nan(i) ? 1 : 0;
                CHECK(holds(c, i, n) == !is_nan(i));
            }
            CHECK(c.count == n - nans);
            // The shorter listing: skips while the NaN rows are at most half.
            if (nans * 2 > n) {
                CHECK(c.skips.empty());
                CHECK(c.rows.size() == c.count);
            } else {
                CHECK(c.rows.empty());
                CHECK(c.skips.size() == nans);
            }
            // Both lists ascending.
            for (std::size_t k = 1; k < c.rows.size(); ++k) CHECK(c.rows[k - 1] < c.rows[k]);
            for (std::size_t k = 1; k < c.skips.size(); ++k) CHECK(c.skips[k - 1] < c.skips[k]);
        }
    }
    const CapturedRows all = CapturedRows::every(5);
    CHECK(all.count == 5 && all.rows.empty() && all.skips.empty());
    // Nothing skipped: listing rows leaves the list as every row.
    CapturedRows none = CapturedRows::every(3);
    none.list_rows(3);
    CHECK(none.rows.empty() && none.skips.empty());
}

template <typename T>
void reads_as(char kind, std::vector<T> values) {
    for (T v : values) {
        double got = -12345.0;
        CHECK(read_number(&v, kind, sizeof(T), &got));
        CHECK(got == static_cast<double>(v) || (std::isnan(got) && std::isnan(static_cast<double>(v))));
    }
}

template <typename T>
void extremes(char kind) {
    reads_as<T>(kind, {T(0), T(1), std::numeric_limits<T>::min(), std::numeric_limits<T>::max(),
                       std::numeric_limits<T>::lowest()});
}

void numeric_cells() {
    extremes<std::int8_t>('i');
    extremes<std::int16_t>('i');
    extremes<std::int32_t>('i');
    extremes<std::int64_t>('i');
    extremes<std::uint8_t>('u');
    extremes<std::uint16_t>('u');
    extremes<std::uint32_t>('u');
    extremes<std::uint64_t>('u');
    extremes<float>('f');
    extremes<double>('f');
    reads_as<double>(
        'f', {std::numeric_limits<double>::quiet_NaN(), -0.0, std::numeric_limits<double>::infinity()});
    reads_as<float>('f', {std::numeric_limits<float>::quiet_NaN(), 1.5f});
    // Unaligned storage reads the same.
    unsigned char buf[16] = {};
    const std::int64_t big = -9007199254740993LL;
    std::memcpy(buf + 3, &big, sizeof big);
    double got = 0;
    CHECK(read_number(buf + 3, 'i', 8, &got) && got == static_cast<double>(big));
    // Booleans: any non-zero byte is true.
    for (int b = 0; b < 256; ++b) {
        const auto byte = static_cast<unsigned char>(b);
        CHECK(read_number(&byte, 'b', 1, &got) && got == (b != 0 ? 1.0 : 0.0));
    }
    // Kinds and sizes it does not read: refused, output untouched.
    const std::uint64_t zero = 0;
    const std::vector<std::pair<char, std::size_t>> refused = {
        {'f', 2}, {'f', 16}, {'i', 3}, {'u', 16}, {'c', 8}, {'O', 8}, {'M', 8}, {'m', 8}, {'U', 4}};
    for (auto [kind, size] : refused) {
        got = 7.0;
        CHECK(!read_number(&zero, kind, size, &got));
        CHECK(got == 7.0);
    }
}

}  // namespace

int main() {
    every_nan_pattern();
    numeric_cells();
    return corvane::testing::check_exit_code();
}
