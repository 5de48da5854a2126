// Deduplication of the records storage keeps once per pipeline: a node by its
// fingerprint (the first record of a fingerprint wins) and an edge by (parent
// fingerprint, child fingerprint, input position). The write-through of a
// tracked operation collapses its per-row records with it before handing them
// to the writer, and the bulk write collapses the whole node log with it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_set>
#include <vector>

namespace corvane::dag {

/// An edge named by fingerprints: operand -> result at an input position.
struct FingerprintEdge {
    std::uint32_t parent;
    std::uint32_t child;
    std::int64_t position;
};

/// Keeps the first occurrence of each node fingerprint and of each edge, in
/// the order they were first added.
class RecordDedupe {
public:
    /// True when `fp` is new (it is then kept).
    bool add_node(std::uint32_t fp);
    bool has_node(std::uint32_t fp) const { return seen_nodes_.count(fp) != 0; }
    /// True when the edge is new (it is then kept).
    bool add_edge(std::uint32_t parent, std::uint32_t child, std::size_t position);
    /// Adds `count` rows of a run whose operand at each of `positions`
    /// positions is the same node on every row; `operand_fps[p]` is that
    /// node's fingerprint, or -1 when it is no longer held (no edge). A row
    /// whose fingerprint was added before is taken to have these edges
    /// already, so only new fingerprints are looked up: call it for the rows
    /// of one run (in parts, if need be) on a RecordDedupe that has seen
    /// nothing else. Returns the edges the rows stand for (held operands x rows).
    std::size_t add_constant_run(const std::uint32_t* fps, std::size_t count, const std::int64_t* operand_fps,
                                 std::size_t positions);
    /// Adds one row of any run: its fingerprint and one edge per held operand
    /// (`operand_fps[p]` -1: not held). Returns the edges the row stands for.
    std::size_t add_row(std::uint32_t fp, const std::int64_t* operand_fps, std::size_t positions);

    const std::vector<std::uint32_t>& nodes() const { return nodes_; }
    const std::vector<FingerprintEdge>& edges() const { return edges_; }

private:
    std::unordered_set<std::uint32_t> seen_nodes_;
    std::vector<std::unordered_set<std::uint64_t>> seen_edges_;  // per input position
    std::vector<std::uint32_t> nodes_;
    std::vector<FingerprintEdge> edges_;
};

}  // namespace corvane::dag
