// Unit tests of RecordDedupe: what storage keeps once, in first-seen order,
// and the shortcut for runs over constant operands against the row-by-row path.
#include "corvane/dag_dedupe.hpp"

#include "check.hpp"

#include <random>
#include <vector>

using namespace corvane::dag;

namespace {

// Edges are compared in order, field by field, so the same edges in a different first-seen order
// count as different.
bool same_edges(const std::vector<FingerprintEdge>& a, const std::vector<FingerprintEdge>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i].parent != b[i].parent || a[i].child != b[i].child || a[i].position != b[i].position) {
            return false;
        }
    }
    return true;
}

void first_occurrences_in_order() {
    RecordDedupe d;
    // add_node reports true only the first time it sees a fingerprint.
    CHECK(d.add_node(7));
    CHECK(!d.add_node(7));
    CHECK(d.add_node(3));
    CHECK((d.nodes() == std::vector<std::uint32_t>{7, 3}));
    CHECK(d.add_edge(1, 7, 0));
    CHECK(!d.add_edge(1, 7, 0));
    CHECK(d.add_edge(1, 7, 1));  // another position is another edge
    CHECK(d.add_edge(7, 1, 0));  // and so is the other direction
    CHECK(d.edges().size() == 3 && d.edges()[1].position == 1 && d.edges()[2].parent == 7);
}

void extreme_fingerprints_do_not_collide() {
    RecordDedupe d;
    // Each field holds its maximum while the other is zero, so keys that mixed the fields together
    // would clash here.
    CHECK(d.add_edge(0xFFFFFFFFu, 0, 0));
    CHECK(d.add_edge(0, 0xFFFFFFFFu, 0));
    CHECK(d.add_edge(0, 0, 0));
    CHECK(!d.add_edge(0xFFFFFFFFu, 0, 0));
    CHECK(d.edges().size() == 3);
}

void constant_run_matches_rows() {
    std::mt19937 rng(5);
    for (int trial = 0; trial < 200; ++trial) {
        // n can be 0, in which case both halves are empty runs.
        const std::size_t n = rng() % 50;
        std::vector<std::uint32_t> fps(n);
        for (auto& fp : fps) fp = rng() % 8;  // many repeats
        // The middle operand, -1, gives no edge (as operand_not_held_gives_no_edge shows), so each
        // row yields two edges and a run of n rows yields 2 * n.
        const std::int64_t operands[3] = {static_cast<std::int64_t>(rng() % 4), -1,
                                          static_cast<std::int64_t>(rng() % 4)};
        RecordDedupe fast, slow;
        // Splitting the run checks that the first-seen state carries over from one call to the
        // next.
        const std::size_t half = n / 2;  // a run handed over in two parts
        const std::size_t fast_edges = fast.add_constant_run(fps.data(), half, operands, 3) +
                                       fast.add_constant_run(fps.data() + half, n - half, operands, 3);
        std::size_t slow_edges = 0;
        for (std::uint32_t fp : fps) slow_edges += slow.add_row(fp, operands, 3);
        CHECK(fast_edges == slow_edges && fast_edges == 2 * n);
        CHECK(fast.nodes() == slow.nodes());
        CHECK(same_edges(fast.edges(), slow.edges()));
    }
}

void operand_not_held_gives_no_edge() {
    RecordDedupe d;
    const std::int64_t gone[2] = {-1, -1};
    // The node is still recorded even though neither operand produces an edge.
    CHECK(d.add_row(9, gone, 2) == 0);
    CHECK(d.edges().empty() && d.nodes().size() == 1);
}

}  // namespace

int main() {
    first_occurrences_in_order();
    extreme_fingerprints_do_not_collide();
    constant_run_matches_rows();
    operand_not_held_gives_no_edge();
    return corvane::testing::check_exit_code();
}
