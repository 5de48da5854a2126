// Unit tests of the row-label entity loops against a scalar reference: the
// label computed in wide arithmetic, hashed one at a time (the integer hash
// itself is checked against the interpreter's algorithm in test_rows).
#include "corvane/entities.hpp"

#include "corvane/rows.hpp"

#include "check.hpp"

#include <cstdint>
#include <limits>
#include <random>
#include <vector>

using namespace corvane::rows;

namespace {

constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

void range_labels_are_exact() {
    // Every label that fits int64 is exact, however i * step overflows.
    const std::vector<std::int64_t> starts = {0, 1, -1, 7, kMin, kMax, kMin / 2, kMax - 5};
    const std::vector<std::int64_t> steps = {1, -1, 2, -3, 1000003, kMax / 4, kMin / 4, kMax, kMin + 1};
    for (std::int64_t start : starts) {
        for (std::int64_t step : steps) {
            for (std::int64_t i = 0; i < 6; ++i) {
                const __int128 wide = static_cast<__int128>(start) + static_cast<__int128>(i) * step;
                if (wide < kMin || wide > kMax) continue;
                CHECK(range_label(start, step, i) == static_cast<std::int64_t>(wide));
            }
        }
    }
}

void range_entities_match_label_by_label() {
    const std::vector<std::uint32_t> masks = {0u, 0xFFu, 0xFFFF0000u, 0xFFFFFFFFu};
    const std::vector<std::pair<std::int64_t, std::int64_t>> ranges = {
        {0, 1}, {-50, 1}, {10, -1}, {(std::int64_t{1} << 61) - 40, 1}, {kMax - 100, 1}, {kMin, 3}};
    for (auto [start, step] : ranges) {
        for (std::uint32_t mask : masks) {
            for (std::size_t n : {0u, 1u, 2u, 100u}) {
                std::vector<std::uint32_t> out(n + 1, 0xDEADBEEFu);
                range_entities(start, step, out.data(), n, mask);
                for (std::size_t i = 0; i < n; ++i) {
                    const auto wide = static_cast<__int128>(start) + static_cast<__int128>(i) * step;
                    const auto want = static_cast<std::uint32_t>(static_cast<std::uint64_t>(
                                          int_hash(static_cast<std::int64_t>(wide)))) &
                                      mask;
                    CHECK(out[i] == want);
                }
                CHECK(out[n] == 0xDEADBEEFu);  // nothing written past n
            }
        }
    }
}

void int_entities_match_label_by_label() {
    std::vector<std::int64_t> signed_labels = {0,
                                               1,
                                               -1,
                                               -2,
                                               kMin,
                                               kMax,
                                               (std::int64_t{1} << 61) - 1,
                                               -((std::int64_t{1} << 61) - 1),
                                               std::int64_t{1} << 61};
    std::mt19937_64 rng(11);
    for (int i = 0; i < 2000; ++i) signed_labels.push_back(static_cast<std::int64_t>(rng()));
    std::vector<std::uint64_t> unsigned_labels;
    for (std::int64_t v : signed_labels) unsigned_labels.push_back(static_cast<std::uint64_t>(v));
    for (std::uint32_t mask : {0xFFFFFFFFu, 0x00FF00FFu, 0u}) {
        std::vector<std::uint32_t> out(signed_labels.size());
        int_entities(signed_labels.data(), out.data(), out.size(), mask);
        for (std::size_t i = 0; i < out.size(); ++i)
            CHECK(out[i] == (low32(int_hash(signed_labels[i])) & mask));
        int_entities(unsigned_labels.data(), out.data(), out.size(), mask);
        for (std::size_t i = 0; i < out.size(); ++i)
            CHECK(out[i] == (low32(uint_hash(unsigned_labels[i])) & mask));
    }
    // The hash's sign reaches the high bits: -1 hashes to -2, all ones but one.
    CHECK(low32(int_hash(-1)) == 0xFFFFFFFEu);
    // An unsigned label past int64 reduces modulo 2^61 - 1 like the big
    // integer it is, not like its int64 bit pattern.
    CHECK(uint_hash(std::numeric_limits<std::uint64_t>::max()) == 7);
}

}  // namespace

int main() {
    range_labels_are_exact();
    range_entities_match_label_by_label();
    int_entities_match_label_by_label();
    return corvane::testing::check_exit_code();
}
