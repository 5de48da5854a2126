// Unit tests of the group member lists: built per partition and joined, they
// give each group exactly the members a plain scalar pass over all rows in
// order gives, exhaustively over small inputs split at every row.
#include "corvane/group_members.hpp"

#include "check.hpp"

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <vector>

using namespace corvane::dag;
using corvane::testing::each_array;

namespace {

using Ids = std::vector<std::int64_t>;
// Codes run from -1 to 2, so three groups are enough for every code a test array can hold.
constexpr std::size_t kGroups = 3;

// Expected result per group: the node ids in row order, and a flag that stays 1 until some member
// of the group has no node.
struct Reference {
    std::vector<Ids> members;
    std::vector<char> complete;
};

/// Row by row: each group's node ids in row order; a member without a node
/// makes its group incomplete.
Reference scalar(const std::vector<std::int8_t>& codes, const Ids& ids,
                 const std::vector<std::int64_t>& target) {
    // Each group starts empty and complete, so a group that no row reaches stays complete.
    Reference r{std::vector<Ids>(kGroups), std::vector<char>(kGroups, 1)};
    for (std::size_t i = 0; i < codes.size(); ++i) {
        // A row is dropped when its code is negative or `target` maps the code to a negative
        // group; with target {2, -1, 0}, code-1 rows vanish and code-0 rows land in group 2.
        if (codes[i] < 0 || target[static_cast<std::size_t>(codes[i])] < 0) continue;
        const auto k = static_cast<std::size_t>(target[static_cast<std::size_t>(codes[i])]);
        // A negative id only clears the flag; later ids of the same group are still appended.
        if (ids[i] < 0) r.complete[k] = 0;
        else r.members[k].push_back(ids[i]);
    }
    return r;
}

// The view borrows pointers into `m` and `target`, so both must outlive and stay unchanged under
// every use of it; `offsets` holds ngroups + 1 entries.
MemberListsView view_of(const MemberLists& m, const std::vector<std::int64_t>& target) {
    MemberListsView v;
    v.bytes = m.bytes.data();
    v.nbytes = m.bytes.size();
    v.offsets = m.offsets.data();
    v.counts = m.counts.data();
    v.complete = m.complete.data();
    v.target = target.data();
    v.ngroups = m.counts.size();
    return v;
}

// Every row is split into a head partition [0, cut) and a tail [cut, n), each built alone and then
// joined; the result must equal one scalar pass with the same target.
void joined_as_one_pass() {
    const std::int64_t big = std::numeric_limits<std::int64_t>::max();
    // Patterns mix the int64 maximum, a missing node (-1) and repeated ids.
    const std::vector<Ids> id_patterns = {{3, 4, 5, 6, 7}, {big, 0, 9, -1, 1}, {7, 7, 2, big - 1, 40}};
    const std::vector<std::vector<std::int64_t>> targets = {{0, 1, 2}, {2, -1, 0}};
    for (std::size_t n = 0; n <= 5; ++n) {
        each_array(std::vector<std::int8_t>{-1, 0, 1, 2}, n, [&](const std::vector<std::int8_t>& codes) {
            for (const Ids& pattern : id_patterns) {
                const Ids ids(pattern.begin(), pattern.begin() + static_cast<std::ptrdiff_t>(n));
                for (const auto& target : targets) {
                    const Reference want = scalar(codes, ids, target);
                    for (std::size_t cut = 0; cut <= n; ++cut) {
                        MemberLists a =
                            member_lists(codes.data(), cut, kGroups, [&](std::size_t i) { return ids[i]; });
                        // With the cut at n the head holds every row, so its raw encoding can be
                        // compared with the identity target {0, 1, 2}, since `member_lists`
                        // applies no target.
                        if (cut == n) {
                            // Coded byte for byte as a list fed one id at a time.
                            const Reference all = scalar(codes, ids, {0, 1, 2});
                            for (std::size_t k = 0; k < kGroups; ++k) {
                                IdList ref;
                                for (std::int64_t id : all.members[k]) ref.push(id);
                                const std::vector<std::uint8_t> slice(a.bytes.begin() + a.offsets[k],
                                                                      a.bytes.begin() + a.offsets[k + 1]);
                                CHECK(slice == ref.coded() &&
                                      a.counts[k] == static_cast<std::int64_t>(ref.size()));
                            }
                        }
                        // Indices passed to the id callback restart at 0 for the tail, hence the
                        // `cut` offset.
                        MemberLists b = member_lists(codes.data() + cut, n - cut, kGroups,
                                                     [&](std::size_t i) { return ids[cut + i]; });
                        // Views go in partition order, which keeps the head's ids ahead of the
                        // tail's in each joined list.
                        auto got = join_member_lists({view_of(a, target), view_of(b, target)}, kGroups);
                        CHECK(got.has_value());
                        // An empty result must not be dereferenced.
                        if (!got) continue;
                        for (std::size_t k = 0; k < kGroups; ++k) {
                            Ids back;
                            got->first[k].decode(back);
                            CHECK(back == want.members[k]);
                            CHECK(got->second[k] == want.complete[k]);
                        }
                    }
                }
            }
        });
    }
}

// Each spoil breaks one consistency rule between counts, offsets, bytes and target; the join must
// then give no value. Group 0 holds ids 0 and 2000, group 1 holds 1000 and 3000.
void inconsistent_views_are_refused() {
    const std::vector<std::int8_t> codes = {0, 1, 0, 1};
    MemberLists m = member_lists(codes.data(), codes.size(), 2,
                                 [](std::size_t i) { return static_cast<std::int64_t>(1000 * i); });
    const std::vector<std::int64_t> target = {0, 1};
    CHECK(join_member_lists({view_of(m, target)}, 2).has_value());
    // Each spoil works on fresh copies, so the breakages do not pile up.
    auto refused = [&](auto&& spoil) {
        MemberLists bad = m;
        std::vector<std::int64_t> t = target;
        spoil(bad, t);
        MemberListsView v = view_of(bad, t);
        return !join_member_lists({v}, 2).has_value();
    };
    CHECK(refused([](MemberLists& b, std::vector<std::int64_t>&) { b.counts[0] += 1; }));
    // The last offset then points past the end of the bytes.
    CHECK(refused([](MemberLists& b, std::vector<std::int64_t>&) { b.offsets[2] += 1; }));
    // The offsets then run backwards.
    CHECK(refused([](MemberLists& b, std::vector<std::int64_t>&) { b.offsets[1] = b.offsets[2] + 1; }));
    CHECK(refused([](MemberLists& b, std::vector<std::int64_t>&) { b.bytes.back() |= 0x80; }));
    // Group 2 is out of range when there are two groups.
    CHECK(refused([](MemberLists&, std::vector<std::int64_t>& t) { t[1] = 2; }));
    // A target of -2 is refused, so not every negative target means a dropped row.
    CHECK(refused([](MemberLists&, std::vector<std::int64_t>& t) { t[0] = -2; }));
    // Code 1 does not fit in a single group, so building the lists fails.
    CHECK_THROWS(member_lists(codes.data(), codes.size(), 1, [](std::size_t) { return std::int64_t{0}; }),
                 std::out_of_range);
}

}  // namespace

int main() {
    joined_as_one_pass();
    inconsistent_views_are_refused();
    // The success message is printed only when no check failed.
    if (corvane::testing::check_exit_code() == 0) std::printf("group members: all checks passed\n");
    return corvane::testing::check_exit_code();
}
