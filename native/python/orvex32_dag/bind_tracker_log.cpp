// DAGTracker's logging entry points (log_unary, log_binary, log_merge,
// log_aggregate, the group and row runs) and the run logging the pandas
// classes call.
#include "common.hpp"
#include "dag_module.hpp"
#include "tracker_support.hpp"

#include "corvane/group_members.hpp"

#include <algorithm>

namespace corvane::dag_binding {

namespace tracker {

namespace {

// Converts the fingerprint before checking the metadata type, so a bad result_prov raises first.
// Metadata counts as given only when it is a non-empty dict; None or {} becomes a fresh empty
// dict. If `_create_node` is the tracker's own, the node is built straight from the DagState.
// Otherwise the possibly overridden Python method is called with keywords.
py::object log_simple(py::object self, const char* member, py::object op_name, py::list inputs,
                      py::object result_prov, py::object metadata) {
    const std::uint32_t fp = as_fingerprint(result_prov, "result_prov");
    pyb::require_exact_or_none(metadata, &PyDict_Type, "metadata");
    const bool caller_md = !metadata.is_none() && py::len(metadata) > 0;
    py::dict md = caller_md ? py::reinterpret_borrow<py::dict>(metadata) : py::dict();
    // Looks up the NodeType member by name on every call, e.g. "UNARY" or "BINARY".
    py::object node_type = state().ns.get("NodeType").attr(member);
    if (is_own(self, "_create_node")) {
        DagState& st = dag_state_of(self);
        py::dict kw;
        kw["metadata"] = md;
        // The last field is true exactly when the caller supplied no metadata or an empty dict.
        NodeCall c{node_type, op_name, inputs, py::int_(fp), fp, kw, !caller_md};
        return py::int_(create_node(self, st, c));
    }
    return self.attr("_create_node")(py::arg("node_type") = node_type, py::arg("operation") = op_name,
                                     py::arg("inputs") = inputs, py::arg("provenance") = py::int_(fp),
                                     py::arg("metadata") = md);
}

}  // namespace

// One input, the node id that id_arg reads from input_node, logged as a UNARY node.
py::object log_unary(py::object self, py::object op_name, py::object input_node, py::object result_prov,
                     py::object metadata) {
    pyb::require_str(op_name, "op_name");
    py::list inputs;
    inputs.append(py::int_(id_arg(input_node, "input_node")));
    return log_simple(self, "UNARY", op_name, inputs, result_prov, metadata);
}

// Two inputs kept in left-then-right order, so the node's first input is always the left operand.
py::object log_binary(py::object self, py::object op_name, py::object left_node, py::object right_node,
                      py::object result_prov, py::object metadata) {
    pyb::require_str(op_name, "op_name");
    py::list inputs;
    inputs.append(py::int_(id_arg(left_node, "left_node")));
    inputs.append(py::int_(id_arg(right_node, "right_node")));
    return log_simple(self, "BINARY", op_name, inputs, result_prov, metadata);
}

// Always goes through self._create_node, even on a tracker whose methods are its own. The inputs
// are the left list followed by the right list.
py::object log_merge(py::object self, py::object left_nodes, py::object right_nodes, py::object result_prov,
                     py::object merge_type, py::object metadata) {
    pyb::require_list(left_nodes, "left_nodes");
    pyb::require_list(right_nodes, "right_nodes");
    const std::uint32_t fp = as_fingerprint(result_prov, "result_prov");
    pyb::require_str(merge_type, "merge_type");
    pyb::require_exact_or_none(metadata, &PyDict_Type, "metadata");
    // List concatenation keeps order, e.g. [1, 2] + [3] gives inputs [1, 2, 3].
    py::object inputs = left_nodes + right_nodes;
    py::dict md;
    md["merge_type"] = merge_type;
    // The caller's metadata is applied after merge_type is set, so a "merge_type" key in it wins.
    if (!metadata.is_none()) md.attr("update")(metadata);
    // The operation name is prefixed, e.g. merge_type "inner" gives "merge_inner".
    return self.attr("_create_node")(py::arg("node_type") = state().ns.get("NodeType").attr("MERGE"),
                                     py::arg("operation") = py::str("merge_") + merge_type,
                                     py::arg("inputs") = inputs, py::arg("provenance") = py::int_(fp),
                                     py::arg("metadata") = md);
}

// Takes input_nodes as a list of ids and always creates the node through self._create_node.
py::object log_aggregate(py::object self, py::object op_name, py::object input_nodes, py::object result_prov,
                         py::object metadata) {
    pyb::require_str(op_name, "op_name");
    pyb::require_list(input_nodes, "input_nodes");
    const std::uint32_t fp = as_fingerprint(result_prov, "result_prov");
    pyb::require_exact_or_none(metadata, &PyDict_Type, "metadata");
    // Non-empty caller metadata is passed on as the same object; None or an empty dict becomes a
    // fresh dict.
    py::object md = (!metadata.is_none() && py::len(metadata) > 0) ? metadata : py::dict();
    return self.attr("_create_node")(py::arg("node_type") = state().ns.get("NodeType").attr("AGGREGATE"),
                                     py::arg("operation") = op_name, py::arg("inputs") = input_nodes,
                                     py::arg("provenance") = py::int_(fp), py::arg("metadata") = md);
}

namespace {

/// The group nodes once each group's members are gathered: one aggregate node
/// per group with members, all of them with a node (-1 otherwise). A tracker
/// whose logging is its own appends straight to the log; an overridden
/// `log_aggregate` or `_create_node` is called per group.
py::object log_member_lists(py::object self, py::object op_name, std::vector<core::IdList>& members,
                            const std::vector<char>& complete, const std::uint32_t* fp) {
    const auto count = static_cast<py::ssize_t>(members.size());
    py::array_t<std::int64_t> out(count);
    std::int64_t* on = out.mutable_data();
    // Every slot starts at -1, so a group that is skipped below keeps -1 in the answer.
    std::fill(on, on + count, std::int64_t{-1});
    // If either method is overridden, each group goes through the Python-level log_aggregate, so
    // the override sees every node. Only when both are the tracker's own does the direct log path
    // below run.
    if (!is_own(self, "log_aggregate") || !is_own(self, "_create_node")) {
        py::object log = self.attr("log_aggregate");
        std::vector<std::int64_t> m;
        for (py::ssize_t k = 0; k < count; ++k) {
            // An empty group, or one where some member row had no node, gets no node.
            if (members[static_cast<std::size_t>(k)].empty() || !complete[static_cast<std::size_t>(k)])
                continue;
            // One id buffer is reused across groups; clearing it keeps the previous group's ids
            // out.
            m.clear();
            members[static_cast<std::size_t>(k)].decode(m);
            py::list inputs;
            for (std::int64_t id : m) inputs.append(py::int_(id));
            // Whatever log_aggregate returns must convert to an int64, or the cast raises.
            on[k] = py::cast<std::int64_t>(log(op_name, inputs, py::int_(fp[k])));
        }
        return std::move(out);
    }
    DagState& st = dag_state_of(self);
    // The log's kind is AGGREGATE's member index plus one. For example, index 3 gives kind 4.
    const auto kind =
        static_cast<core::NodeKind>(*member_index(state().ns.get("NodeType").attr("AGGREGATE")) + 1);
    // The DAG lock is held across the whole loop, so the groups' ids and log entries are taken as
    // one uninterrupted batch.
    LockGuard guard(self.attr("_dag_lock"));
    // Interned once, and every group's node shares the same operation index.
    const std::uint32_t op = st.intern(op_name);
    for (py::ssize_t k = 0; k < count; ++k) {
        core::IdList& m = members[static_cast<std::size_t>(k)];
        if (m.empty() || !complete[static_cast<std::size_t>(k)]) continue;
        // Takes one fresh id per group, in group order.
        const std::int64_t id = take_ids(self, st, 1);
        core::NodeExtra extra;
        const bool prot = fp[k] != 0 && tainted(self, fp[k]);
        // Extra data is stored only when the taint result differs from what the fingerprint alone
        // implies. In the common case no extra record is written.
        const bool has_extra = prot != core::protected_by_fingerprint(fp[k]);
        if (has_extra) extra.is_protected = prot;
        // The member list is moved into the log, so members[k] must not be read afterwards.
        st.log.append_wide_node(id, kind, op, std::move(m), fp[k], has_extra ? &extra : nullptr, false);
        // With a writer attached, each node is persisted as soon as it is appended.
        if (truthy(self.attr("_writer"))) self.attr("_persist_node")(node_object(st, id));
        // Eviction is checked after every node rather than once at the end.
        evict_if_needed(self, st);
        on[k] = id;
    }
    return std::move(out);
}

using Fingerprints = py::array_t<std::uint32_t, py::array::c_style | py::array::forcecast>;

// Forces the fingerprints to a contiguous uint32 array. It must have exactly one entry per group,
// and a negative group count is refused.
Fingerprints group_fingerprints(py::object fingerprints, py::ssize_t count) {
    auto fps = Fingerprints::ensure(fingerprints);
    if (!fps || fps.ndim() != 1) throw py::type_error("fingerprints must be a one-dimensional integer array");
    if (count < 0 || fps.shape(0) != count)
        throw py::value_error("fingerprints must hold one entry per group");
    return fps;
}

using I64 = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>;

// Copies a vector into a new one-dimensional numpy array of the same length.
template <typename T>
py::array_t<T> to_array(const std::vector<T>& v) {
    py::array_t<T> a(static_cast<py::ssize_t>(v.size()));
    std::copy(v.begin(), v.end(), a.mutable_data());
    return a;
}

// Reads the codes as the given integer width. A row's node id comes either from the ids array or
// as first plus the row index, e.g. first = 100 makes row 2's id 102.
template <typename Code>
core::MemberLists lists_of(const void* codes, std::size_t n, std::size_t ngroups, const std::int64_t* ids,
                           std::int64_t first) {
    const auto* c = static_cast<const Code*>(codes);
    if (ids) return core::member_lists(c, n, ngroups, [ids](std::size_t i) { return ids[i]; });
    return core::member_lists(c, n, ngroups,
                              [first](std::size_t i) { return first + static_cast<std::int64_t>(i); });
}

}  // namespace

/// One aggregate node per group over its members' nodes (row order), with the
/// group's fingerprint; -1 for an empty group or one with a member that has
/// no node.
py::object log_group_aggregates(py::object self, py::object op_name, py::object node_ids, py::object groups,
                                py::object ngroups, py::object fingerprints) {
    pyb::require_str(op_name, "op_name");
    // Both arrays are forced to contiguous int64, so other integer dtypes are converted rather
    // than refused.
    I64 nodes = I64::ensure(node_ids), ids = I64::ensure(groups);
    if (!nodes || !ids || nodes.ndim() != 1 || ids.ndim() != 1) {
        throw py::type_error("node_ids, groups and fingerprints must be one-dimensional integer arrays");
    }
    const py::ssize_t count = py::cast<py::ssize_t>(pyb::to_int(ngroups));
    auto fps = group_fingerprints(fingerprints, count);
    // node_ids and groups must have the same length, one entry per row.
    if (nodes.shape(0) != ids.shape(0)) {
        throw py::value_error("node_ids and groups must have one entry per row, fingerprints one per group");
    }
    // Each group's members as a coded list (about a byte a member), filled in
    // one pass over the rows: no list of 8-byte ids per group first.
    std::vector<core::IdList> members(static_cast<std::size_t>(count));
    // Every group starts complete; one member row without a node clears its flag.
    std::vector<char> complete(static_cast<std::size_t>(count), 1);
    const std::int64_t* nd = nodes.data();
    const std::int64_t* g = ids.data();
    {
        // Sized for a byte a member up front: growing by doubling would copy
        // each list about once more.
        std::vector<std::size_t> sizes(static_cast<std::size_t>(count), 0);
        for (py::ssize_t i = 0; i < nodes.shape(0); ++i) {
            // Rows whose group code is negative or not below ngroups belong to no group and are
            // skipped here and in the fill pass.
            if (g[i] >= 0 && g[i] < count) ++sizes[static_cast<std::size_t>(g[i])];
        }
        // Reserves the member count plus 16 bytes per group, matching the roughly one byte each
        // member takes.
        for (std::size_t k = 0; k < sizes.size(); ++k) members[k].reserve(sizes[k] + 16);
    }
    for (py::ssize_t i = 0; i < nodes.shape(0); ++i) {
        if (g[i] < 0 || g[i] >= count) continue;
        const auto k = static_cast<std::size_t>(g[i]);
        // A negative node id is not stored but marks its group incomplete. For example, groups [0,
        // 0, 1] with nodes [5, -1, 7] give -1 for group 0 and an aggregate over [7] for group 1.
        if (nd[i] < 0) complete[k] = 0;
        else members[k].push(nd[i]);
    }
    return log_member_lists(self, op_name, members, complete, fps.data());
}

/// One partition's members by group, where its rows are: each row's group
/// `codes` (signed integers; -1: none) and node `ids` (int64, or `(first, n)`
/// for consecutive ones) as (coded bytes, offsets, counts, complete); what
/// `_log_group_lists` joins.
py::object member_lists_of(py::object codes_obj, py::object ngroups_obj, py::object ids_obj) {
    // The codes keep their own dtype, forced only to be contiguous. The width switch below reads
    // them in place.
    py::array codes = py::array::ensure(codes_obj, py::array::c_style);
    if (!codes || codes.ndim() != 1 || codes.dtype().kind() != 'i') {
        throw py::type_error("codes must be a one-dimensional signed integer array");
    }
    const py::ssize_t ngroups = py::cast<py::ssize_t>(pyb::to_int(ngroups_obj));
    if (ngroups < 0) throw py::value_error("ngroups must not be negative");
    I64 ids;
    std::int64_t first = 0;
    // A tuple means consecutive ids: its second element must equal the number of codes.
    const bool consecutive = py::isinstance<py::tuple>(ids_obj);
    if (consecutive) {
        py::tuple run = py::reinterpret_borrow<py::tuple>(ids_obj);
        if (py::len(run) != 2) throw py::type_error("consecutive ids must be (first, n)");
        first = py::cast<std::int64_t>(pyb::to_int(run[0]));
        if (first < 0 || py::cast<py::ssize_t>(pyb::to_int(run[1])) != codes.shape(0)) {
            throw py::value_error("consecutive ids must start at 0 or above and cover the codes");
        }
    } else {
        ids = I64::ensure(ids_obj);
        if (!ids || ids.ndim() != 1 || ids.shape(0) != codes.shape(0)) {
            throw py::value_error("ids must hold one node id per code");
        }
    }
    // A null id pointer makes lists_of number rows from first instead of reading an array.
    const std::int64_t* id_data = consecutive ? nullptr : ids.data();
    const auto g = static_cast<std::size_t>(ngroups);
    const void* code_data = codes.data();
    const auto n = static_cast<std::size_t>(codes.shape(0));
    const auto width = codes.itemsize();
    // Only 1-, 2-, 4- and 8-byte signed codes have a decoder below.
    if (width != 1 && width != 2 && width != 4 && width != 8) {
        throw py::type_error("codes must be a one-dimensional signed integer array");
    }
    core::MemberLists m;
    try {
        // A worker's event loop (its transfers) goes on while a partition's
        // members are coded: the arrays read stay alive in this frame.
        pyb::ReleaseGil release;
        switch (width) {
            case 1: m = lists_of<std::int8_t>(code_data, n, g, id_data, first); break;
            case 2: m = lists_of<std::int16_t>(code_data, n, g, id_data, first); break;
            case 4: m = lists_of<std::int32_t>(code_data, n, g, id_data, first); break;
            default: m = lists_of<std::int64_t>(code_data, n, g, id_data, first); break;
        }
    } catch (const std::out_of_range&) {
        throw py::value_error("a group code is past ngroups");
    }
    // Returns four arrays in a fixed order: coded bytes, per-group offsets, per-group counts, and
    // per-group complete flags.
    return py::make_tuple(to_array(m.bytes), to_array(m.offsets), to_array(m.counts), to_array(m.complete));
}

/// The ids of a coded member list (an export's input form 4), as the log
/// reads its own; a torn or miscounted list is refused.
py::object coded_ids(py::object coded, py::object count_obj) {
    // Forced to a contiguous uint8 array; a non-array or a value that will not convert leaves
    // `bytes` empty.
    auto bytes = py::array_t<std::uint8_t, py::array::c_style | py::array::forcecast>::ensure(coded);
    const py::ssize_t count = py::cast<py::ssize_t>(pyb::to_int(count_obj));
    // A wrong shape or a negative count gets the same refusal as a list that fails to decode to
    // exactly `count` ids.
    std::optional<core::IdList> list =
        bytes && bytes.ndim() == 1 && count >= 0
            ? core::IdList::from_coded(bytes.data(), static_cast<std::size_t>(bytes.shape(0)),
                                       static_cast<std::size_t>(count))
            : std::nullopt;
    if (!list) throw py::value_error("a coded input list is torn or miscounted");
    std::vector<std::int64_t> ids;
    list->decode(ids);
    return to_array(ids);
}

/// One aggregate node per joined group over its members in every partition,
/// in the order `parts` gives them: each part is (target, bytes, offsets,
/// counts, complete), `member_lists_of`'s answer with where each of its groups
/// goes (-1: elsewhere). The new ids (-1: none). An inconsistent part is
/// refused before anything is logged.
py::object log_group_lists(py::object self, py::object op_name, py::object parts_obj, py::object ngroups,
                           py::object fingerprints) {
    pyb::require_str(op_name, "op_name");
    pyb::require_list(parts_obj, "parts");
    const py::ssize_t count = py::cast<py::ssize_t>(pyb::to_int(ngroups));
    auto fps = group_fingerprints(fingerprints, count);
    // The views below hold raw pointers, and ensure may have made converted copies. Keeping every
    // array here keeps that memory alive until the join is done.
    std::vector<py::object> held;
    std::vector<core::MemberListsView> views;
    for (py::handle entry : parts_obj) {
        if (!py::isinstance<py::tuple>(entry) || py::len(entry) != 5) {
            throw py::type_error("each part must be (target, bytes, offsets, counts, complete)");
        }
        py::tuple t = py::reinterpret_borrow<py::tuple>(entry);
        // Target, offsets and counts are forced to int64; bytes and complete are forced to uint8.
        I64 target = I64::ensure(t[0]), offsets = I64::ensure(t[2]), counts = I64::ensure(t[3]);
        auto bytes = py::array_t<std::uint8_t, py::array::c_style | py::array::forcecast>::ensure(t[1]);
        auto complete = py::array_t<std::uint8_t, py::array::c_style | py::array::forcecast>::ensure(t[4]);
        if (!target || !offsets || !counts || !bytes || !complete) {
            throw py::type_error("a part's fields must be integer arrays");
        }
        // The group count of a part is taken from its target array, and the other fields are
        // checked against it.
        const py::ssize_t g = target.shape(0);
        // Offsets hold one more entry than groups, e.g. 3 groups need 4 offsets, so each group's
        // bytes lie between two neighbours.
        if (target.ndim() != 1 || offsets.ndim() != 1 || counts.ndim() != 1 || bytes.ndim() != 1 ||
            complete.ndim() != 1 || offsets.shape(0) != g + 1 || counts.shape(0) != g ||
            complete.shape(0) != g) {
            throw py::value_error("a part needs one target, count and flag per group and one offset more");
        }
        core::MemberListsView v;
        v.bytes = bytes.data();
        v.nbytes = static_cast<std::size_t>(bytes.shape(0));
        v.offsets = offsets.data();
        v.counts = counts.data();
        v.complete = complete.data();
        v.target = target.data();
        v.ngroups = static_cast<std::size_t>(g);
        views.push_back(v);
        held.insert(held.end(), {target, bytes, offsets, counts, complete});
    }
    // All parts are checked and joined before anything is logged, so a bad part leaves the log
    // unchanged.
    auto joined = core::join_member_lists(views, static_cast<std::size_t>(count));
    if (!joined) throw py::value_error("a part's member lists are torn or point past the groups");
    // The joined lists arrive as (members, complete) and go through the same per-group logging as
    // log_group_aggregates.
    return log_member_lists(self, op_name, joined->first, joined->second, fps.data());
}

/// One node per row, its inputs that row's id in each of `node_columns` (in
/// order), logged as one run: a column naming one node on every row, or
/// consecutive ones, is stored as such, so a wrapped column costs nothing a
/// row. None when it cannot be logged that way (a tracker whose logging is
/// not its own, a row some column has no node for): the caller then logs
/// row by row.
py::object log_rows(py::object self, py::object op_name, py::object node_columns, py::object fingerprints) {
    pyb::require_str(op_name, "op_name");
    pyb::require_list(node_columns, "node_columns");
    using I64 = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>;
    auto fps = py::array_t<std::uint32_t, py::array::c_style | py::array::forcecast>::ensure(fingerprints);
    if (!fps || fps.ndim() != 1) throw py::type_error("fingerprints must be a one-dimensional integer array");
    // The row count comes from the fingerprints; every column must match it.
    const auto n = static_cast<std::size_t>(fps.shape(0));
    std::vector<I64> cols;
    for (py::handle c : node_columns) {
        I64 a = I64::ensure(c);
        if (!a || a.ndim() != 1 || static_cast<std::size_t>(a.shape(0)) != n) {
            throw py::value_error("every node column must hold one id per fingerprint");
        }
        cols.push_back(std::move(a));
    }
    // Shapes are validated first, so malformed input raises even when the answer would be None.
    if (cols.empty() || n == 0 || !tracker_is_plain(self)) return py::none();
    std::vector<core::InputColumn> inputs;
    inputs.reserve(cols.size());
    for (const I64& a : cols) {
        const std::int64_t* p = a.data();
        // One missing node (a negative id) in any column makes the whole batch fall back to
        // row-by-row logging.
        if (std::any_of(p, p + n, [](std::int64_t id) { return id < 0; })) return py::none();
        inputs.push_back(core::InputColumn::compact(p, n));
    }
    DagState& st = dag_state_of(self);
    // Rows are logged with the AGGREGATE kind, derived the same way as in log_member_lists.
    const auto kind =
        static_cast<core::NodeKind>(*member_index(state().ns.get("NodeType").attr("AGGREGATE")) + 1);
    const std::int64_t first = log_run(self, st, kind, op_name, std::move(inputs), fps.data(), n);
    py::array_t<std::int64_t> out(static_cast<py::ssize_t>(n));
    std::int64_t* o = out.mutable_data();
    // The run's ids are consecutive, e.g. first = 40 and n = 3 give [40, 41, 42].
    for (std::size_t i = 0; i < n; ++i) o[i] = first + static_cast<std::int64_t>(i);
    return std::move(out);
}

}  // namespace tracker

using namespace tracker;

// ---- used by the pandas classes ---------------------------------------------------------

bool tracker_is_plain(py::handle tracker) {
    // Returns false at the first failed check. The run paths may bypass the Python methods only if
    // all of them pass.
    ModuleState& s = state();
    if (!PyObject_TypeCheck(tracker.ptr(), reinterpret_cast<PyTypeObject*>(s.tracker_cls.ptr()))) {
        return false;
    }
    // Any method in kOverridable that is overridden by the tracker's class rules out the direct
    // path.
    for (const char* name : kOverridable) {
        if (!is_own(tracker, name)) return false;
    }
    // The module-level `_hash_entity` must still be the original function object, compared by
    // identity.
    if (s.orvex32_ns_dict.attr("get")("_hash_entity").ptr() != s.own_hash_entity.ptr()) return false;
    py::object native = getattr_or_null(tracker, "_native");
    // `_native` must be exactly the native tracker type; a subclass does not pass.
    if (!native || Py_TYPE(native.ptr()) != reinterpret_cast<PyTypeObject*>(s.native_tracker_type.ptr())) {
        return false;
    }
    // A writer is allowed only when it accepts columnar batches, the only form log_run hands a
    // writer.
    if (truthy(tracker.attr("_writer")) && !columnar_writer(tracker)) return false;
    py::object nodes = getattr_or_null(tracker, "_nodes");
    py::object buffer = getattr_or_null(tracker, "_value_buffer");
    if (!nodes || !buffer || !py::isinstance<NodeTable>(nodes) || !py::isinstance<ValueBuffer>(buffer)) {
        return false;
    }
    // The node table and value buffer must share one DagState, or the run would be written to one
    // state and read from another.
    return nodes.cast<NodeTable&>().st == buffer.cast<ValueBuffer&>().st;
}

std::int64_t log_run(py::handle tracker, DagState& st, core::NodeKind kind, py::handle op_name,
                     std::vector<core::InputColumn> inputs, const std::uint32_t* fps, std::size_t count) {
    // The operation is interned before the DAG lock is taken.
    const std::uint32_t op = st.intern(op_name);
    std::vector<std::int64_t> evicted;
    std::int64_t first = 0;
    {
        LockGuard guard(tracker.attr("_dag_lock"));
        // Reserves `count` consecutive ids under the lock; the first of them is returned.
        first = take_ids(tracker, st, static_cast<std::int64_t>(count));
        if (truthy(tracker.attr("_writer"))) {
            // tracker_is_plain let a writer through only when it takes columnar batches
            return log_run_persisted(tracker, st, kind, op_name, std::move(inputs), fps, count, first,
                                     max_nodes_of(tracker));
        }
        ObjectOverrides ov(st);
        // Nodes evicted to stay within the tracker's maximum are collected in `evicted`.
        st.log.append_run(first, kind, op, std::move(inputs), fps, count, max_nodes_of(tracker), &ov,
                          &evicted);
    }
    // Their cached objects are dropped only after the DAG lock is released.
    st.forget_objects(evicted);
    return first;
}

// Adds up the positive `nbytes` of the values and fingerprint arrays. A missing attribute, a
// non-int value or a conversion error counts as zero and leaves no Python error set. For example,
// values with nbytes 800 and fps without the attribute give 800.
std::size_t pinned_bytes(py::handle values, py::handle fps) {
    std::size_t total = 0;
    for (py::handle arr : {values, fps}) {
        PyObject* nb = PyObject_GetAttrString(arr.ptr(), "nbytes");
        if (nb == nullptr) {
            PyErr_Clear();
            continue;
        }
        const long long v = PyLong_Check(nb) ? PyLong_AsLongLong(nb) : 0;
        Py_DECREF(nb);
        if (v == -1 && PyErr_Occurred()) PyErr_Clear();
        else if (v > 0) total += static_cast<std::size_t>(v);
    }
    return total;
}

// Each thread has its own flag, starting false. Callers set or read it through the returned
// reference.
bool& row_values_suppressed() {
    thread_local bool flag = false;
    return flag;
}

py::tuple run_source(py::handle tracker, py::handle values, py::handle fps, py::handle op_name,
                     py::handle column, py::handle owner) {
    py::object pid = tracker.attr("_pipeline_id");
    // A falsy pipeline id such as None is recorded as 0.
    if (!truthy(pid)) pid = py::int_(0);
    if (owner) {
        // With an owner the tuple has nine fields: a literal 0 and the owner follow the tenant id.
        // Without one it ends at the tenant id, with seven fields.
        return py::make_tuple("run", values, fps, op_name, column, pid, tracker.attr("_tenant_id"), 0, owner);
    }
    return py::make_tuple("run", values, fps, op_name, column, pid, tracker.attr("_tenant_id"));
}

void capture_values(py::handle tracker, DagState& st, py::handle values, py::handle fps, py::handle op_name,
                    py::handle column, CapturedRows rows, std::size_t n, py::handle owner) {
    const std::size_t count = rows.count;
    // With no captured rows, nothing is registered or buffered.
    if (count == 0) return;
    if (truthy(tracker.attr("_writer"))) {
        // The hand-off to a writer reads listed rows.
        rows.list_rows(n);
        // If the columnar hand-off declines, the rows fall through to the in-memory buffer path
        // below.
        if (capture_values_columnar(tracker, st, values, fps, op_name, column, rows.rows, 0, count, owner))
            return;
    }
    // Handles are taken by post-increment, so each capture in this state gets a distinct handle.
    const std::uint64_t h = st.next_handle++;
    // The source is registered under its handle before the buffer entry that refers to it is
    // appended.
    st.value_sources[py::int_(h)] = run_source(tracker, values, fps, op_name, column, owner);
    // Measured before the lock: reading nbytes may run Python code.
    const std::size_t bytes = pinned_bytes(values, fps);
    std::vector<std::uint64_t> released;
    {
        LockGuard guard(tracker.attr("_value_buffer_lock"));
        // Rows given as skips use append_skipping, otherwise the row list is used. Either way the
        // rows are moved into the buffer, which returns handles it no longer holds.
        released = rows.skips.empty() ? st.values.append(h, 0, std::move(rows.rows), count, bytes)
                                      : st.values.append_skipping(h, 0, std::move(rows.skips), count, bytes);
    }
    // Released handles are processed after the value buffer lock is dropped.
    st.release_values(released);
}

}  // namespace corvane::dag_binding
