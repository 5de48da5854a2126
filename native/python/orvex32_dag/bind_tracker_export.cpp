// DAGTracker's log between trackers and processes: the columnar runs another
// tracker imports (Dask's partitions), and the pickled copy of a tracker
// with its registry and node log.
#include "common.hpp"
#include "dag_module.hpp"
#include "tracker_support.hpp"

#include <unordered_map>
#include <unordered_set>

namespace corvane::dag_binding::tracker {

/// The nodes with ids in [lo, hi) as columnar runs, for another tracker's
/// `_import_runs`: (operation names, runs, extras, nodes). A run is
/// (first id, count, kind, operation index, fingerprints, inputs), an input
/// (0, id) for one node on every row, (1, id of row 0) for consecutive ids,
/// (2, ids) for one id a row, (4, count, coded bytes) for the many inputs of
/// a one-node run as the log keeps them (import also takes (3, ids) for
/// those, as earlier exports gave them). Nodes whose Python object is authoritative come whole, as the
/// arguments of `_merge_node` (they are few: handed out or with metadata).
py::object export_runs_method(py::object self, py::object lo_obj, py::object hi_obj) {
    const std::int64_t lo = id_arg(lo_obj, "lo");
    const std::int64_t hi = id_arg(hi_obj, "hi");
    DagState& st = dag_state_of(self);
    std::unordered_set<std::int64_t> skip;
    py::list objects;
    for (auto item : st.objects) {
        const std::int64_t id = py::cast<std::int64_t>(item.first);
        if (id < lo || id >= hi) continue;
        skip.insert(id);
        py::handle n = item.second;
        py::dict md = py::dict(n.attr("metadata"));
        objects.append(py::make_tuple(id, n.attr("node_type"), n.attr("operation"),
                                      py::list(n.attr("inputs")), n.attr("provenance"), n.attr("table"),
                                      n.attr("column"), n.attr("pair_id"), n.attr("is_protected"), md));
    }
    std::vector<core::Run> runs;
    {
        LockGuard guard(self.attr("_dag_lock"));
        runs = st.log.export_range(lo, hi, skip);
    }
    py::list ops, out_runs, extras;
    std::unordered_map<std::uint32_t, std::size_t> op_pos;
    for (const core::Run& run : runs) {
        auto found = op_pos.find(run.op);
        if (found == op_pos.end()) {
            found = op_pos.emplace(run.op, py::len(ops)).first;
            ops.append(st.op_string(run.op));
        }
        py::array_t<std::uint32_t> fps(static_cast<py::ssize_t>(run.count));
        std::copy(run.fps.begin(), run.fps.end(), fps.mutable_data());
        py::list inputs;
        auto id_array = [](const std::vector<std::int64_t>& ids) {
            py::array_t<std::int64_t> a(static_cast<py::ssize_t>(ids.size()));
            std::copy(ids.begin(), ids.end(), a.mutable_data());
            return a;
        };
        if (!run.wide.empty()) {
            // A group's members go as the log keeps them, about a byte each:
            // eight-byte ids would be the bulk of a grouped run's transfer.
            const std::vector<std::uint8_t>& coded = run.wide.coded();
            py::array_t<std::uint8_t> bytes(static_cast<py::ssize_t>(coded.size()));
            std::copy(coded.begin(), coded.end(), bytes.mutable_data());
            inputs.append(py::make_tuple(4, static_cast<std::int64_t>(run.wide.size()), std::move(bytes)));
        } else {
            for (const core::InputColumn& c : run.inputs) {
                switch (c.kind) {
                    case core::InputColumn::Kind::Constant:
                        inputs.append(py::make_tuple(0, c.base, py::none()));
                        break;
                    case core::InputColumn::Kind::Affine:
                        inputs.append(py::make_tuple(1, c.base, py::none()));
                        break;
                    default: inputs.append(py::make_tuple(2, 0, id_array(c.ids))); break;
                }
            }
        }
        out_runs.append(py::make_tuple(run.first_id, run.count, static_cast<int>(run.kind), found->second,
                                       std::move(fps), std::move(inputs)));
        // Extras belong to nodes logged one by one (sources mostly), and such
        // a node always starts a run of its own: only a run's first row can
        // have them.
        {
            const std::int64_t id = run.first_id;
            auto e = st.log.extra_of(id);
            if (!e) continue;
            auto opt = [](const auto& v) -> py::object { return v ? py::cast(*v) : py::none(); };
            extras.append(
                py::make_tuple(id, opt(e->table), opt(e->column), opt(e->pair_id), opt(e->is_protected)));
        }
    }
    return py::make_tuple(std::move(ops), std::move(out_runs), std::move(extras), std::move(objects));
}

/// Logs what `_export_runs` of another tracker gave, under the nodes' own
/// ids; ids held here already are kept. Nodes made elsewhere do not move
/// `_next_node_id`. Returns the number of nodes added.
py::object import_runs_method(py::object self, py::tuple payload) {
    if (py::len(payload) != 4) throw py::value_error("_import_runs takes what _export_runs returns");
    if (truthy(self.attr("_writer"))) {
        throw py::value_error(
            "_import_runs needs a tracker without persistence: merge such nodes one by one");
    }
    DagState& st = dag_state_of(self);
    py::list ops = payload[0];
    std::vector<std::uint32_t> op_index;
    for (py::handle op : ops) {
        pyb::require_str(py::reinterpret_borrow<py::object>(op), "operation");
        op_index.push_back(st.intern(op));
    }
    std::vector<core::Run> runs;
    for (py::handle item : py::list(payload[1])) {
        py::tuple t = py::reinterpret_borrow<py::tuple>(item);
        core::Run run;
        run.first_id = py::cast<std::int64_t>(t[0]);
        run.count = py::cast<std::size_t>(t[1]);
        const int kind = py::cast<int>(t[2]);
        const std::size_t op = py::cast<std::size_t>(t[3]);
        if (kind < 1 || kind > 8 || op >= op_index.size() || run.first_id < 0) {
            throw py::value_error("_import_runs: a run with an unknown kind, operation or a negative id");
        }
        run.kind = static_cast<core::NodeKind>(kind);
        run.op = op_index[op];
        auto fps = py::array_t<std::uint32_t, py::array::c_style | py::array::forcecast>::ensure(t[4]);
        if (!fps || static_cast<std::size_t>(fps.size()) != run.count) {
            throw py::value_error("_import_runs: a run needs one fingerprint per node");
        }
        run.fps.assign(fps.data(), fps.data() + run.count);
        for (py::handle in : py::list(t[5])) {
            py::tuple d = py::reinterpret_borrow<py::tuple>(in);
            const int code = py::cast<int>(d[0]);
            if (code == 0 || code == 1) {
                const std::int64_t base = py::cast<std::int64_t>(d[1]);
                run.inputs.push_back(code == 0 ? core::InputColumn::constant(base)
                                               : core::InputColumn::affine(base));
                continue;
            }
            if (code == 4) {
                auto bytes = py::array_t<std::uint8_t, py::array::c_style>::ensure(d[2]);
                const std::int64_t count = py::cast<std::int64_t>(d[1]);
                std::optional<core::IdList> list =
                    bytes && bytes.ndim() == 1 && count > 0
                        ? core::IdList::from_coded(bytes.data(), static_cast<std::size_t>(bytes.size()),
                                                   static_cast<std::size_t>(count))
                        : std::nullopt;
                if (!list) throw py::value_error("_import_runs: a coded input list is torn or miscounted");
                run.wide = std::move(*list);
                continue;
            }
            auto ids = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>::ensure(d[2]);
            if (!ids || code < 2 || code > 3) throw py::value_error("_import_runs: an unknown input form");
            if (code == 3) {
                for (py::ssize_t i = 0; i < ids.size(); ++i) run.wide.push(ids.data()[i]);
                run.wide.shrink();
            } else {
                if (static_cast<std::size_t>(ids.size()) != run.count) {
                    throw py::value_error("_import_runs: an input needs one id per node");
                }
                run.inputs.push_back(core::InputColumn::explicit_ids(
                    std::vector<std::int64_t>(ids.data(), ids.data() + ids.size())));
            }
        }
        runs.push_back(std::move(run));
    }
    std::unordered_map<std::int64_t, core::NodeExtra> extras;
    for (py::handle item : py::list(payload[2])) {
        py::tuple t = py::reinterpret_borrow<py::tuple>(item);
        core::NodeExtra e;
        if (!t[1].is_none()) e.table = py::cast<std::string>(t[1]);
        if (!t[2].is_none()) e.column = py::cast<std::string>(t[2]);
        if (!t[3].is_none()) e.pair_id = py::cast<std::int64_t>(t[3]);
        if (!t[4].is_none()) e.is_protected = py::cast<bool>(t[4]);
        extras[py::cast<std::int64_t>(t[0])] = std::move(e);
    }
    std::size_t added = 0;
    // Nodes whose objects came whole first, so that the bound below weighs
    // them with the rest.
    py::object merge = self.attr("_merge_node");
    for (py::handle item : py::list(payload[3])) {
        py::tuple t = py::reinterpret_borrow<py::tuple>(item);
        if (truthy(merge(t[0], t[1], t[2], t[3], t[4], py::arg("table") = t[5], py::arg("column") = t[6],
                         py::arg("pair_id") = t[7], py::arg("is_protected") = t[8],
                         py::arg("metadata") = t[9]))) {
            ++added;
        }
    }
    std::vector<std::int64_t> evicted;
    {
        LockGuard guard(self.attr("_dag_lock"));
        added += st.log.import_runs(std::move(runs), extras);
        const std::int64_t max_nodes = max_nodes_of(self);
        ObjectOverrides ov(st);
        while (static_cast<std::int64_t>(st.log.size()) > max_nodes) {
            if (st.log.evict_oldest(st.log.size() / 10, &ov, &evicted) == 0) break;
        }
    }
    st.forget_objects(evicted);
    return py::int_(added);
}

namespace {

/// The registry part of a tracker: what a copy in another process needs to
/// encode, decode and combine exactly like the original.
constexpr const char* kRegistryState[] = {"_dense",   "_id_to_name",        "_name_to_id",      "_native",
                                          "_next_id", "_protected_columns", "_protected_tables"};

/// How an exported run names one operand position: as the log does (one id
/// for every row, base + row, explicit ids) or, for a single node with many
/// operands (a group aggregate), as a list of ids.
constexpr std::int64_t kColConstant = 0, kColAffine = 1, kColExplicit = 2, kColList = 3;

/// Whether a handed-out node still says what the log says of it (nobody
/// edited it, no metadata): then it travels in the columns like the rest.
bool as_logged(py::handle node, const core::NodeRecord& rec, DagState& st) {
    const core::NodeExtra& ex = rec.extra;
    auto same = [](py::handle a, py::object b) {
        const int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
        if (r < 0) throw py::error_already_set();
        return r == 1;
    };
    py::object metadata = node.attr("metadata");
    if (!PyDict_CheckExact(metadata.ptr()) || PyDict_Size(metadata.ptr()) != 0) return false;
    py::list inputs(rec.inputs.size());
    for (std::size_t i = 0; i < rec.inputs.size(); ++i) inputs[i] = py::int_(rec.inputs[i]);
    const bool prot = ex.is_protected ? *ex.is_protected : core::protected_by_fingerprint(rec.fp);
    py::object type = node.attr("node_type"), flag = node.attr("is_protected");
    return type.is(state().node_types[static_cast<std::size_t>(rec.kind) - 1]) &&
           same(node.attr("operation"), st.op_string(rec.op)) && same(node.attr("inputs"), inputs) &&
           same(node.attr("provenance"), py::int_(rec.fp)) &&
           same(node.attr("table"), ex.table ? py::object(py::str(*ex.table)) : py::object(py::none())) &&
           same(node.attr("column"), ex.column ? py::object(py::str(*ex.column)) : py::object(py::none())) &&
           same(node.attr("pair_id"),
                ex.pair_id ? py::object(py::int_(*ex.pair_id)) : py::object(py::none())) &&
           flag.ptr() == (prot ? Py_True : Py_False);
}

/// The node log as a pickle carries it: columns, never a Python object per
/// node. Consecutive nodes of one kind, operation and arity form a run whose
/// operands are compacted as the log stores them, so a pickled log costs
/// about the fingerprints (4 bytes a node) plus the ids of operands that do
/// not follow the rows. Nodes whose Python object was handed out travel as
/// that object's fields (it is authoritative, and may carry metadata).
py::tuple export_log(py::handle tracker, DagState& st) {
    LockGuard guard(tracker.attr("_dag_lock"));
    std::vector<std::int64_t> runs;  // first_id, count, kind, op, arity (5 per run)
    std::vector<std::int64_t> cols;  // kind, base, offset (3 per operand of a run)
    std::vector<std::uint32_t> fps;
    std::vector<std::int64_t> ids;  // explicit operand ids, wide inputs
    py::list extras, objects, ops;
    std::unordered_map<std::uint32_t, std::int64_t> op_local;
    auto local_op = [&](std::uint32_t op) {
        auto it = op_local.find(op);
        if (it != op_local.end()) return it->second;
        const auto k = static_cast<std::int64_t>(py::len(ops));
        ops.append(st.op_string(op));
        op_local.emplace(op, k);
        return k;
    };
    // The run being built: its records, flushed as one run.
    std::vector<core::NodeRecord> pending;
    auto flush = [&]() {
        if (pending.empty()) return;
        const core::NodeRecord& head = pending.front();
        const std::size_t n = pending.size();
        const std::size_t arity = head.inputs.size();
        const bool wide = n == 1 && arity > 4;
        runs.insert(runs.end(), {head.id, static_cast<std::int64_t>(n), static_cast<std::int64_t>(head.kind),
                                 local_op(head.op), wide ? -1 : static_cast<std::int64_t>(arity)});
        if (wide) {
            cols.insert(cols.end(),
                        {kColList, static_cast<std::int64_t>(arity), static_cast<std::int64_t>(ids.size())});
            ids.insert(ids.end(), head.inputs.begin(), head.inputs.end());
        } else {
            std::vector<std::int64_t> per_row(n);
            for (std::size_t p = 0; p < arity; ++p) {
                for (std::size_t r = 0; r < n; ++r) per_row[r] = pending[r].inputs[p];
                core::InputColumn c = core::InputColumn::compact(per_row.data(), n);
                if (c.kind == core::InputColumn::Kind::Explicit) {
                    cols.insert(cols.end(), {kColExplicit, 0, static_cast<std::int64_t>(ids.size())});
                    ids.insert(ids.end(), c.ids.begin(), c.ids.end());
                } else {
                    cols.insert(
                        cols.end(),
                        {c.kind == core::InputColumn::Kind::Constant ? kColConstant : kColAffine, c.base, 0});
                }
            }
        }
        for (const core::NodeRecord& r : pending) fps.push_back(r.fp);
        pending.clear();
    };
    for (std::int64_t id : st.log.ids()) {
        std::optional<core::NodeRecord> rec = st.log.get(id);
        if (!rec) continue;
        if (rec->materialized) {
            py::object node =
                py::reinterpret_borrow<py::object>(PyDict_GetItem(st.objects.ptr(), py::int_(id).ptr()));
            if (node && !as_logged(node, *rec, st)) {
                flush();
                objects.append(py::make_tuple(py::int_(id), node.attr("node_type"), node.attr("operation"),
                                              py::list(node.attr("inputs")), node.attr("provenance"),
                                              node.attr("table"), node.attr("column"), node.attr("pair_id"),
                                              node.attr("is_protected"), py::dict(node.attr("metadata"))));
                continue;
            }
        }
        const core::NodeExtra& ex = rec->extra;
        const bool has_extra = ex.table || ex.column || ex.pair_id || ex.is_protected;
        if (has_extra) {
            flush();
            extras.append(py::make_tuple(
                py::int_(id), ex.table ? py::object(py::str(*ex.table)) : py::object(py::none()),
                ex.column ? py::object(py::str(*ex.column)) : py::object(py::none()),
                ex.pair_id ? py::object(py::int_(*ex.pair_id)) : py::object(py::none()),
                ex.is_protected ? py::object(py::bool_(*ex.is_protected)) : py::object(py::none())));
        }
        const bool continues = !pending.empty() && !has_extra && rec->kind != core::NodeKind::Source &&
                               pending.back().id + 1 == id && pending.front().kind == rec->kind &&
                               pending.front().op == rec->op &&
                               pending.front().inputs.size() == rec->inputs.size() && rec->inputs.size() <= 4;
        if (!continues) flush();
        pending.push_back(std::move(*rec));
        if (has_extra || pending.back().kind == core::NodeKind::Source) flush();
    }
    flush();
    auto i64 = [](const std::vector<std::int64_t>& v) {
        py::array_t<std::int64_t> a(static_cast<py::ssize_t>(v.size()));
        std::copy(v.begin(), v.end(), a.mutable_data());
        return a;
    };
    py::array_t<std::uint32_t> fp_arr(static_cast<py::ssize_t>(fps.size()));
    std::copy(fps.begin(), fps.end(), fp_arr.mutable_data());
    return py::make_tuple(py::int_(1), ops, i64(runs), i64(cols), fp_arr, i64(ids), extras, objects);
}

/// Takes an exported log into `tracker` (a fresh copy): runs are appended as
/// runs; a node the log already holds is kept; nodes at or above `limit`
/// (made in another namespace) are kept beside the runs, so the copy's own
/// counter goes on from `limit`.
void import_log(py::handle tracker, DagState& st, py::tuple payload, std::int64_t limit) {
    if (payload.size() != 8 || pyb::to_int(payload[0]).cast<long long>() != 1) {
        throw py::value_error("unsupported pickled node log (made by another version of corvane)");
    }
    using I64 = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>;
    py::list ops = payload[1];
    I64 runs = I64::ensure(payload[2]), cols = I64::ensure(payload[3]), ids = I64::ensure(payload[5]);
    auto fps = py::array_t<std::uint32_t, py::array::c_style | py::array::forcecast>::ensure(payload[4]);
    if (!runs || !cols || !ids || !fps || runs.size() % 5 != 0 || cols.size() % 3 != 0) {
        throw py::value_error("corrupt pickled node log");
    }
    std::vector<std::uint32_t> op_ids;
    for (py::handle op : ops) op_ids.push_back(st.intern(op));
    std::unordered_map<std::int64_t, core::NodeExtra> extra_of;
    for (py::handle e : py::list(payload[6])) {
        py::tuple t = py::reinterpret_borrow<py::tuple>(e);
        core::NodeExtra ex;
        if (!t[1].is_none()) ex.table = t[1].cast<std::string>();
        if (!t[2].is_none()) ex.column = t[2].cast<std::string>();
        if (!t[3].is_none()) ex.pair_id = t[3].cast<std::int64_t>();
        if (!t[4].is_none()) ex.is_protected = t[4].cast<bool>();
        extra_of[t[0].cast<std::int64_t>()] = ex;
    }
    const std::int64_t* rd = runs.data();
    const std::int64_t* cd = cols.data();
    const std::int64_t* idd = ids.data();
    const std::uint32_t* fd = fps.data();
    const auto n_runs = static_cast<std::size_t>(runs.size() / 5);
    const auto n_cols = static_cast<std::size_t>(cols.size() / 3);
    const auto n_ids = static_cast<std::size_t>(ids.size());
    const auto n_fps = static_cast<std::size_t>(fps.size());
    const std::size_t n_kinds = state().node_types.size();
    std::size_t col = 0, fp_at = 0;
    LockGuard guard(tracker.attr("_dag_lock"));
    for (std::size_t r = 0; r < n_runs; ++r) {
        const std::int64_t first = rd[5 * r], kind_v = rd[5 * r + 2], op_v = rd[5 * r + 3],
                           arity = rd[5 * r + 4];
        const auto count = static_cast<std::size_t>(rd[5 * r + 1]);
        const std::size_t ncol = arity < 0 ? 1 : static_cast<std::size_t>(arity);
        if (rd[5 * r + 1] <= 0 || kind_v < 1 || static_cast<std::size_t>(kind_v) > n_kinds || op_v < 0 ||
            static_cast<std::size_t>(op_v) >= op_ids.size() || col + ncol > n_cols || fp_at + count > n_fps ||
            (arity < 0 && count != 1)) {
            throw py::value_error("corrupt pickled node log");
        }
        const auto kind = static_cast<core::NodeKind>(kind_v);
        const std::uint32_t op = op_ids[static_cast<std::size_t>(op_v)];
        std::vector<core::InputColumn> inputs;
        for (std::size_t p = 0; p < ncol; ++p, ++col) {
            const std::int64_t ck = cd[3 * col], base = cd[3 * col + 1], off = cd[3 * col + 2];
            const std::size_t want = ck == kColList ? static_cast<std::size_t>(base) : count;
            if ((ck == kColExplicit || ck == kColList) &&
                (off < 0 || base < 0 || static_cast<std::size_t>(off) + want > n_ids)) {
                throw py::value_error("corrupt pickled node log");
            }
            if (ck == kColConstant) inputs.push_back(core::InputColumn::constant(base));
            else if (ck == kColAffine) inputs.push_back(core::InputColumn::affine(base));
            else if (ck == kColExplicit || ck == kColList)
                inputs.push_back(
                    core::InputColumn::explicit_ids(std::vector<std::int64_t>(idd + off, idd + off + want)));
            else throw py::value_error("corrupt pickled node log");
        }
        const std::uint32_t* run_fps = fd + fp_at;
        fp_at += count;
        const bool whole = count > 1 && kind != core::NodeKind::Source && first >= st.log.id_high_water() &&
                           first + static_cast<std::int64_t>(count) <= limit;
        if (whole) {
            st.log.append_run(first, kind, op, std::move(inputs), run_fps, count,
                              std::numeric_limits<std::int64_t>::max(), nullptr, nullptr);
            continue;
        }
        for (std::size_t row = 0; row < count; ++row) {
            const std::int64_t id = first + static_cast<std::int64_t>(row);
            if (st.log.contains(id)) continue;
            std::vector<std::int64_t> in;
            if (arity < 0) in = inputs[0].ids;
            else
                for (const core::InputColumn& c : inputs) in.push_back(c.at(row));
            auto ex = extra_of.find(id);
            const core::NodeExtra* extra = ex == extra_of.end() ? nullptr : &ex->second;
            if (id >= st.log.id_high_water() && id < limit) {
                st.log.append_node(id, kind, op, in, run_fps[row], extra, false);
            } else {
                st.log.insert_foreign(id, kind, op, in, run_fps[row], extra, false);
            }
        }
    }
    if (fp_at != n_fps || col != n_cols) throw py::value_error("corrupt pickled node log");
}

}  // namespace

/// A DAGTracker pickles as a detached, memory-only copy (no persistence,
/// never the API key, fresh locks) that carries its registry and its node
/// log, so that objects pickled with it keep their lineage. The copy's
/// counter goes on from the original's: every id an object of the pickle
/// carries is below it, so the copy never hands one out again. A tracker
/// enrolled for Dask travels as a token instead, and its copies carry only
/// what they logged themselves (corvane.dask), so it is pickled without its
/// log here.
py::object tracker_reduce(py::object self) {
    py::dict st;
    for (const char* name : kRegistryState) st[name] = self.attr(name);
    st["_max_nodes"] = self.attr("_max_nodes");
    st["_pipeline_name"] = self.attr("_pipeline_name");
    py::object travel_id = getattr_or_null(self, "_travel_id");
    if (!travel_id || travel_id.is_none()) {
        DagState& ds = dag_state_of(self);
        st["_next_node_id"] = self.attr("_next_node_id");
        st["_source_nodes"] = py::dict(self.attr("_source_nodes"));
        st["_node_log"] = export_log(self, ds);
    }
    return py::make_tuple(state().ns.get("_restore_dag_tracker"), py::make_tuple(py::type::of(self), st));
}

py::object restore_tracker(py::object cls, py::dict st) {
    py::object t = cls();
    py::object log = py::none();
    for (auto item : st) {
        if (py::str(item.first).cast<std::string>() == "_node_log")
            log = py::reinterpret_borrow<py::object>(item.second);
        else py::setattr(t, item.first, item.second);
    }
    if (!log.is_none()) {
        DagState& ds = dag_state_of(t);
        const std::int64_t limit = as_i64(t.attr("_next_node_id"));
        import_log(t, ds, py::reinterpret_borrow<py::tuple>(log), limit);
        if (ds.log.id_high_water() > limit) t.attr("_next_node_id") = py::int_(ds.log.id_high_water());
        for (py::handle o : py::list(log[py::int_(7)])) {
            py::tuple n = py::reinterpret_borrow<py::tuple>(o);
            if (ds.log.contains(n[0].cast<std::int64_t>())) continue;
            py::dict kw;
            kw["table"] = n[5];
            kw["column"] = n[6];
            kw["pair_id"] = n[7];
            kw["is_protected"] = n[8];
            kw["metadata"] = n[9];
            merge_node_method(t, n[0], n[1], n[2], n[3], n[4], py::kwargs(kw));
        }
    }
    return t;
}

}  // namespace corvane::dag_binding::tracker
