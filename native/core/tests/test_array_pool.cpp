// Unit tests of the array pool against a plain model of its rule: a buffer
// given back is kept (newest last) while the spares fit the bound, the oldest
// dropped first; take() hands back the newest spare of exactly the asked
// size. Every short sequence of takes and gives over a few sizes is run.
#include "corvane/array_pool.hpp"

#include "check.hpp"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <utility>
#include <vector>

using namespace corvane;

namespace {

constexpr std::size_t kMiB = std::size_t{1} << 20;

/// The rule, with buffers named by the order they were first allocated.
struct Model {
    std::deque<std::pair<std::size_t, int>> spare;  // (bytes, buffer), oldest first
    std::size_t bytes = 0;
    int next_fresh = 0;

    /// The buffer take(b) hands out: a spare's name, or a new one.
    int take(std::size_t b) {
        for (auto it = spare.rbegin(); it != spare.rend(); ++it) {
            if (it->first == b) {
                const int name = it->second;
                spare.erase(std::next(it).base());
                bytes -= b;
                return name;
            }
        }
        return next_fresh++;
    }
    void give(std::size_t b, int name) {
        if (b > ArrayPool::kMaxSpareBytes) return;
        spare.emplace_back(b, name);
        bytes += b;
        while (bytes > ArrayPool::kMaxSpareBytes) {
            bytes -= spare.front().first;
            spare.pop_front();
        }
    }
};

struct Out {
    std::size_t bytes;
    void* data;
    int name;
};

/// Runs one sequence: op >= 0 takes sizes[op], op < 0 gives back the
/// (-op - 1)-th buffer still out. Checks every take against the model.
void run(const std::vector<std::size_t>& sizes, const std::vector<int>& ops) {
    ArrayPool pool;
    Model model;
    std::vector<Out> out;
    std::vector<void*> by_name;  // the pointer each model name was first given
    for (int op : ops) {
        if (op >= 0) {
            const std::size_t b = sizes[static_cast<std::size_t>(op)];
            void* p = pool.take(b);
            CHECK(reinterpret_cast<std::uintptr_t>(p) % ArrayPool::kAlign == 0);
            // The first and last asked bytes are usable (all of them would
            // cost a page fault per page on every sequence).
            static_cast<unsigned char*>(p)[0] = 0xAB;
            static_cast<unsigned char*>(p)[b - 1] = 0xAB;
            const int name = model.take(b);
            if (name == static_cast<int>(by_name.size())) {
                by_name.push_back(p);
            } else {
                CHECK(by_name[static_cast<std::size_t>(name)] == p);  // the spare the rule picks
            }
            out.push_back({b, p, name});
        } else {
            const auto k = static_cast<std::size_t>(-op - 1);
            if (k >= out.size()) continue;
            pool.give(out[k].data);
            model.give(out[k].bytes, out[k].name);
            out.erase(out.begin() + static_cast<std::ptrdiff_t>(k));
        }
        CHECK(pool.spare_bytes() == model.bytes);
        CHECK(pool.spare_count() == model.spare.size());
        CHECK(pool.spare_bytes() <= ArrayPool::kMaxSpareBytes);
    }
    for (const Out& o : out) pool.give(o.data);
}

void every_short_sequence() {
    // Sizes that fill the bound in one, two and several buffers, one over
    // it, and the smallest.
    const std::vector<std::size_t> sizes = {ArrayPool::kMaxSpareBytes / 2 + kMiB, 12 * kMiB, 1,
                                            ArrayPool::kMaxSpareBytes + 1};
    const std::vector<int> alphabet = {0, 1, 2, 3, -1, -2, -3};
    for (std::size_t len = 1; len <= 5; ++len) {
        std::size_t total = 1;
        for (std::size_t i = 0; i < len; ++i) total *= alphabet.size();
        for (std::size_t code = 0; code < total; ++code) {
            std::vector<int> ops;
            for (std::size_t i = 0, rest = code; i < len; ++i, rest /= alphabet.size()) {
                ops.push_back(alphabet[rest % alphabet.size()]);
            }
            run(sizes, ops);
        }
    }
}

void newest_spare_of_the_size_comes_back() {
    ArrayPool pool;
    void* a = pool.take(kMiB);
    void* b = pool.take(kMiB);
    void* c = pool.take(2 * kMiB);
    pool.give(a);
    pool.give(c);
    pool.give(b);
    CHECK(pool.take(kMiB) == b);
    CHECK(pool.take(kMiB) == a);
    CHECK(pool.take(2 * kMiB) == c);
    CHECK(pool.spare_count() == 0);
    pool.give(a);
    pool.give(b);
    pool.give(c);
    // Past the bound the oldest go first, whatever their size: a and b
    // (1 MiB each) make room for big, c (2 MiB) stays.
    void* big = pool.take(ArrayPool::kMaxSpareBytes - 2 * kMiB);
    pool.give(big);
    CHECK(pool.spare_count() == 2);
    CHECK(pool.spare_bytes() == ArrayPool::kMaxSpareBytes);
    CHECK(pool.take(2 * kMiB) == c);
    CHECK(pool.take(ArrayPool::kMaxSpareBytes - 2 * kMiB) == big);
    pool.give(big);
    pool.give(c);
}

}  // namespace

int main() {
    every_short_sequence();
    newest_spare_of_the_size_comes_back();
    return corvane::testing::check_exit_code();
}
