/*
 * Keeps each node fingerprint and each (parent, child, position) edge once, in first-seen order,
 * with sets for membership and vectors for the order.
 */
#include "corvane/dag_dedupe.hpp"

namespace corvane::dag {

bool RecordDedupe::add_node(std::uint32_t fp) {
    if (!seen_nodes_.insert(fp).second) return false;
    nodes_.push_back(fp);
    return true;
}

bool RecordDedupe::add_edge(std::uint32_t parent, std::uint32_t child, std::size_t position) {
    if (seen_edges_.size() <= position) seen_edges_.resize(position + 1);
    // Parent in the high 32 bits, child in the low; one set per operand position keeps a pair seen
    // at two positions as two edges.
    const std::uint64_t packed = (static_cast<std::uint64_t>(parent) << 32) | child;
    if (!seen_edges_[position].insert(packed).second) return false;
    edges_.push_back({parent, child, static_cast<std::int64_t>(position)});
    return true;
}

std::size_t RecordDedupe::add_constant_run(const std::uint32_t* fps, std::size_t count,
                                           const std::int64_t* operand_fps, std::size_t positions) {
    // A negative operand fingerprint means none; the return, held * count, counts edges whether
    // new or not, and a row with an already seen fingerprint adds no edges.
    std::size_t held = 0;
    for (std::size_t p = 0; p < positions; ++p) held += operand_fps[p] >= 0 ? 1 : 0;
    for (std::size_t r = 0; r < count; ++r) {
        if (!add_node(fps[r])) continue;
        for (std::size_t p = 0; p < positions; ++p) {
            if (operand_fps[p] >= 0) add_edge(static_cast<std::uint32_t>(operand_fps[p]), fps[r], p);
        }
    }
    return held * count;
}

std::size_t RecordDedupe::add_row(std::uint32_t fp, const std::int64_t* operand_fps, std::size_t positions) {
    add_node(fp);
    std::size_t edges = 0;
    for (std::size_t p = 0; p < positions; ++p) {
        if (operand_fps[p] < 0) continue;
        ++edges;
        add_edge(static_cast<std::uint32_t>(operand_fps[p]), fp, p);
    }
    return edges;
}

}  // namespace corvane::dag
