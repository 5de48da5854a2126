// Each group's members as coded id lists, built where the rows are and joined
// where the groups meet: a group aggregate's inputs are every member's node,
// and at millions of members an array of each member's group and node (16
// bytes a member) would be the bulk of the work and of every transfer.
#pragma once

#include "corvane/dag_log.hpp"

#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

namespace corvane::dag {

/// One partition's members by group: group g's ids are the coded bytes
/// [offsets[g], offsets[g + 1]) of `bytes` (`counts[g]` ids);
/// `complete[g]` is 0 when a member of g has no node (id < 0).
struct MemberLists {
    std::vector<std::uint8_t> bytes;
    std::vector<std::int64_t> offsets;  // ngroups + 1
    std::vector<std::int64_t> counts;
    std::vector<std::uint8_t> complete;
};

/// The members of `ngroups` groups from each row's group code (-1 or any
/// code outside [0, ngroups): no group) and node id (`id_of(row)`), in row
/// order, coded as `IdList` codes them. Two passes over the rows, the first
/// sizing each group's bytes, the second writing them in place: no list per
/// group that grows and is then copied. Throws std::out_of_range for a code
/// past the groups (before anything is written).
template <typename Code, typename IdOf>
MemberLists member_lists(const Code* codes, std::size_t n, std::size_t ngroups, IdOf&& id_of) {
    MemberLists out;
    out.complete.assign(ngroups, 1);
    out.counts.assign(ngroups, 0);
    out.offsets.assign(ngroups + 1, 0);
    std::vector<std::int64_t> last(ngroups, 0);
    for (std::size_t i = 0; i < n; ++i) {
        const auto c = static_cast<std::int64_t>(codes[i]);
        if (c < -1 || c >= static_cast<std::int64_t>(ngroups))
            throw std::out_of_range("a group code past the groups");
        if (c < 0) continue;
        const auto g = static_cast<std::size_t>(c);
        const std::int64_t id = id_of(i);
        if (id < 0) {
            out.complete[g] = 0;
            continue;
        }
        out.offsets[g + 1] += static_cast<std::int64_t>(IdList::code_size(IdList::step_code(id, last[g])));
        last[g] = id;
        ++out.counts[g];
    }
    for (std::size_t g = 0; g < ngroups; ++g) out.offsets[g + 1] += out.offsets[g];
    out.bytes.resize(static_cast<std::size_t>(out.offsets[ngroups]));
    std::vector<std::int64_t> at(out.offsets.begin(), out.offsets.end() - 1);
    std::fill(last.begin(), last.end(), 0);
    std::uint8_t* bytes = out.bytes.data();
    for (std::size_t i = 0; i < n; ++i) {
        const auto c = static_cast<std::int64_t>(codes[i]);
        if (c < 0) continue;
        const auto g = static_cast<std::size_t>(c);
        const std::int64_t id = id_of(i);
        if (id < 0) continue;
        const std::uint64_t z = IdList::step_code(id, last[g]);
        last[g] = id;
        std::uint8_t* w = IdList::write_code(z, bytes + at[g]);
        at[g] = w - bytes;
    }
    return out;
}

/// A view of one partition's `MemberLists` (as arrays that crossed a process)
/// and where its groups go among the joined ones (`target[g]`, -1: elsewhere).
struct MemberListsView {
    const std::uint8_t* bytes = nullptr;
    std::size_t nbytes = 0;
    const std::int64_t* offsets = nullptr;  // ngroups + 1
    const std::int64_t* counts = nullptr;
    const std::uint8_t* complete = nullptr;
    const std::int64_t* target = nullptr;
    std::size_t ngroups = 0;
};

/// Each of `ngroups` joined groups' members: the partitions' lists in the
/// order given, each group's in row order. Empty when a view is
/// inconsistent (offsets out of order or past the bytes, a torn list, a
/// target past the groups): the caller refuses it as a whole.
inline std::optional<std::pair<std::vector<IdList>, std::vector<char>>> join_member_lists(
    const std::vector<MemberListsView>& parts, std::size_t ngroups) {
    std::vector<std::size_t> sizes(ngroups, 0);
    for (const MemberListsView& p : parts) {
        if (p.offsets[0] != 0) return std::nullopt;
        for (std::size_t g = 0; g < p.ngroups; ++g) {
            const std::int64_t lo = p.offsets[g], hi = p.offsets[g + 1], t = p.target[g];
            if (lo > hi || hi < 0 || static_cast<std::uint64_t>(hi) > p.nbytes || p.counts[g] < 0)
                return std::nullopt;
            if (t < -1 || t >= static_cast<std::int64_t>(ngroups)) return std::nullopt;
            if (t >= 0) sizes[static_cast<std::size_t>(t)] += static_cast<std::size_t>(hi - lo);
        }
    }
    std::pair<std::vector<IdList>, std::vector<char>> out{std::vector<IdList>(ngroups),
                                                          std::vector<char>(ngroups, 1)};
    for (std::size_t k = 0; k < ngroups; ++k) out.first[k].reserve(sizes[k] + 16);
    for (const MemberListsView& p : parts) {
        for (std::size_t g = 0; g < p.ngroups; ++g) {
            const std::int64_t t = p.target[g];
            if (t < 0) continue;
            const auto k = static_cast<std::size_t>(t);
            if (!p.complete[g]) out.second[k] = 0;
            const std::int64_t lo = p.offsets[g], hi = p.offsets[g + 1];
            if (!out.first[k].splice(p.bytes + lo, static_cast<std::size_t>(hi - lo),
                                     static_cast<std::size_t>(p.counts[g]))) {
                return std::nullopt;
            }
        }
    }
    return out;
}

}  // namespace corvane::dag
