// Rows and their provenance: the machinery both tracked flavours use so that
// a row's per-row arrays (fingerprints, node ids) travel with the row through
// whatever pandas does to the rows, and so that taint is never lost where the
// row of origin cannot be known.
//
// A flavour names its per-row arrays (`Fields`); everything here is written
// against those names, so the fingerprint and the DAG classes share it.
#pragma once

#include "array_pool.hpp"
#include "common.hpp"
#include "fingerprint_batch.hpp"
#include "row_fields.hpp"
#include "row_identity.hpp"

#include <cstdint>
#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace corvane::rowmap {

/// A row mapping from a source object's rows to a result's rows.
struct RowMap {
    enum Kind { Identity, Indexer, Unknown } kind = Unknown;
    py::array_t<std::int64_t> indexer;  // Indexer: source position per result row, -1: none
};

inline RowMap identity_map() { return RowMap{RowMap::Identity, {}}; }
inline RowMap unknown_map() { return RowMap{RowMap::Unknown, {}}; }
inline RowMap indexer_map(py::handle positions) {
    py::object arr = np().attr("ascontiguousarray")(positions, py::arg("dtype") = "int64");
    return RowMap{RowMap::Indexer, py::reinterpret_steal<py::array_t<std::int64_t>>(arr.release())};
}

/// Whether some result row has no source row (-1) in an indexer map.
inline bool has_missing(const RowMap& map) {
    if (map.kind != RowMap::Indexer) return false;
    return rows::any_missing(map.indexer.data(), static_cast<std::size_t>(map.indexer.shape(0)));
}

/// How the rows labelled `dst` relate to the rows labelled `src`: the same
/// object (or an equal index) keeps positions; a unique source index maps by
/// label; anything else is unknown. Never raises.
inline RowMap map_by_labels(py::handle src, py::handle dst) {
    if (src.is(dst)) return identity_map();
    try {
        const py::ssize_t ns = length(src), nd = length(dst);
        if (truthy(src.attr("is_unique"))) {
            if (ns == nd && truthy(src.attr("equals")(dst))) return identity_map();
            return indexer_map(src.attr("get_indexer")(dst));
        }
        if (ns == nd && truthy(src.attr("equals")(dst))) return identity_map();
    } catch (py::error_already_set&) {
        // Labels pandas cannot compare or look up: the rows are not known.
    }
    return unknown_map();
}

/// The rows of both operands of a binary operation pandas aligned on the
/// outer join of their labels (as its own alignment does), for a result of `n`
/// rows; unknown maps when the join does not give that many rows.
inline std::pair<RowMap, RowMap> outer_join_maps(py::handle left_index, py::handle right_index,
                                                 py::ssize_t n) {
    try {
        py::tuple joined =
            left_index.attr("join")(right_index, py::arg("how") = "outer", py::arg("return_indexers") = true);
        if (length(joined[0]) == n) {
            return {joined[1].is_none() ? identity_map() : indexer_map(joined[1]),
                    joined[2].is_none() ? identity_map() : indexer_map(joined[2])};
        }
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
    return {unknown_map(), unknown_map()};
}

/// Positions 0..n-1 selected by `key` (a slice, a boolean mask, integer
/// positions, negative ones counted from the end).
inline RowMap map_by_positions(py::ssize_t n, py::handle key) {
    // Integer positions (take's indices) are the indexer itself once negative
    // ones are counted from the end: no n-row range to build and index.
    if (py::isinstance<py::array>(key)) {
        auto arr = py::reinterpret_borrow<py::array>(key);
        const char kind = arr.dtype().kind();
        if (arr.ndim() == 1 && (kind == 'i' || kind == 'u')) {
            RowMap map = indexer_map(key);
            if (rows::all_within(map.indexer.data(), static_cast<std::size_t>(map.indexer.shape(0)), n))
                return map;
        }
    }
    py::object positions = np().attr("arange")(n, py::arg("dtype") = "int64");
    py::object selected = positions[key];
    return indexer_map(selected);
}

// ---- conservative summaries ------------------------------------------------------------

/// The tracker's whole-array fold: one fingerprint for rows whose origin is
/// unknown (pairs united, taint OR, depth max + 1, entity 0, chain CUSTOM).
inline std::uint32_t fold(py::handle tracker, py::handle fps) {
    if (fps.is_none() || length(fps) == 0) return 0;
    if (!truthy(tracker)) {
        // No algebra without a tracker; keep the taint bit of any row at least.
        py::object any_taint = (contiguous(fps, 'u').attr("__and__")(py::int_(1u << 29))).attr("any")();
        return truthy(any_taint) ? (1u << 29) : 0u;
    }
    py::object native = tracker.attr("_native");
    py::array rows = contiguous(fps, 'u');
    // Our own engine folds the array in place; anything else is handed to
    // corvane._orvex32.fold_batch, which reports what it cannot take.
    std::size_t n = 0;
    if (orvex32::NativeTracker* engine = pyb::native_engine(native)) {
        if (const std::uint32_t* p = pyb::u32_rows(rows, &n)) return engine->fold(p, n, 15);
    }
    py::object fn = py::module_::import("corvane._orvex32").attr("fold_batch");
    return fn(native, rows, 15).cast<std::uint32_t>();
}

/// `src` read through `map` for `n` result rows: positions outside the array
/// or marked -1 get `fill_of()`, which is asked only when such a row exists
/// (a fold over the whole source is not free).
template <typename Elem, typename FillFn>
inline py::array gather_as(const py::array& a, const RowMap& map, py::ssize_t n, FillFn&& fill_of) {
    const py::ssize_t len = a.shape(0);
    py::array_t<Elem> out = pyb::pooled_array<Elem>(static_cast<std::size_t>(std::max<py::ssize_t>(n, 0)));
    Elem* d = out.mutable_data();
    const auto* s = static_cast<const Elem*>(a.data());
    if (map.kind == RowMap::Identity) {
        const py::ssize_t m = std::max<py::ssize_t>(0, std::min(n, len));
        if (m > 0) std::memcpy(d, s, static_cast<std::size_t>(m) * sizeof(Elem));
        if (m < n) std::fill(d + m, d + n, static_cast<Elem>(fill_of()));
        return std::move(out);
    }
    if (map.kind != RowMap::Indexer) {
        std::fill(d, d + n, static_cast<Elem>(fill_of()));
        return std::move(out);
    }
    const std::int64_t* idx = map.indexer.data();
    const py::ssize_t count = std::max<py::ssize_t>(0, std::min<py::ssize_t>(n, map.indexer.shape(0)));
    const auto taken = static_cast<std::size_t>(count), src_rows = static_cast<std::size_t>(len);
    bool missing = count < n;
    missing |= rows::take(s, src_rows, idx, taken, d);
    if (missing) {
        const auto fill = static_cast<Elem>(fill_of());
        rows::fill_unmatched(idx, taken, src_rows, fill, d);
        std::fill(d + count, d + n, fill);
    }
    return std::move(out);
}

/// The one id a zero-stride int64 array repeats (a wrapped column's node ids).
inline bool repeated_id(py::handle src, std::int64_t* value) {
    if (!py::isinstance<py::array>(src)) return false;
    auto a = py::reinterpret_borrow<py::array>(src);
    if (a.ndim() != 1 || a.shape(0) == 0 || a.strides(0) != 0 || a.dtype().kind() != 'i' ||
        a.itemsize() != static_cast<py::ssize_t>(sizeof(std::int64_t))) {
        return false;
    }
    *value = *static_cast<const std::int64_t*>(a.data());
    return true;
}

/// Whether every one of the `n` result rows of `map` reads a row of a
/// `len`-row source (no fill anywhere).
inline bool map_covers(const RowMap& map, py::ssize_t len, py::ssize_t n) {
    if (map.kind == RowMap::Identity) return n <= len;
    if (map.kind != RowMap::Indexer || map.indexer.shape(0) < n) return false;
    return rows::all_within(map.indexer.data(), static_cast<std::size_t>(std::max<py::ssize_t>(n, 0)), len);
}

template <typename FillFn>
inline py::array gather_with(py::handle src, const RowMap& map, py::ssize_t n, char kind, FillFn&& fill_of) {
    // Node ids that are one source node on every row stay one read-only
    // broadcast value: gathering them would write n copies of it (and
    // making the source contiguous first n more).
    std::int64_t id = 0;
    if (kind == 'i' && n > 0 && repeated_id(src, &id) && map_covers(map, length(src), n)) {
        py::object one = np().attr("int64")(py::int_(id));
        return py::reinterpret_steal<py::array>(np().attr("broadcast_to")(one, py::int_(n)).release());
    }
    py::array a = contiguous(kind == 'i' ? id_array(src) : py::reinterpret_borrow<py::object>(src), kind);
    if (kind == 'u') return gather_as<std::uint32_t>(a, map, n, fill_of);
    return gather_as<std::int64_t>(a, map, n, fill_of);
}

inline py::array gather(py::handle src, const RowMap& map, py::ssize_t n, char kind, long long fill) {
    return gather_with(src, map, n, kind, [fill] { return fill; });
}

/// The positions arrays made while moving one frame's rows, by the source
/// run's positions (null: none): columns that shared them share the result.
struct RunRows {
    std::vector<std::pair<PyObject*, py::object>> made;
};

/// The run `r` read through `map` for n result rows, as a run: null when the
/// map is one a run cannot follow (the caller gathers the ids).
inline py::object gather_run(py::handle src, const NodeRun& r, const RowMap& map, py::ssize_t n,
                             RunRows* cache) {
    if (map.kind == RowMap::Identity) {
        if (n == r.n) return py::reinterpret_borrow<py::object>(src);
        if (n < r.n && !r.rows) return r.constant ? make_constant_run(r.first, n) : make_run(r.first, n);
        return py::object();
    }
    if (map.kind != RowMap::Indexer) return full(n, 'i', -1);
    if (r.constant) {
        // Every row read is the one node; a row read from nowhere is not.
        return map_covers(map, r.n, n) ? make_constant_run(r.first, n) : py::object();
    }
    PyObject* key = r.rows ? r.rows.ptr() : nullptr;
    if (cache != nullptr) {
        for (const auto& [k, made] : cache->made) {
            if (k == key && length(made) == n) return make_run(r.first, n, made);
        }
    }
    py::array_t<std::int64_t> out =
        pyb::pooled_array<std::int64_t>(static_cast<std::size_t>(std::max<py::ssize_t>(n, 0)));
    std::int64_t* d = out.mutable_data();
    const py::ssize_t count = std::max<py::ssize_t>(0, std::min<py::ssize_t>(n, map.indexer.shape(0)));
    rows::take_positions(r.positions(), static_cast<std::size_t>(std::max<py::ssize_t>(r.n, 0)),
                         map.indexer.data(), static_cast<std::size_t>(count), d);
    std::fill(d + std::max<py::ssize_t>(count, 0), d + std::max<py::ssize_t>(n, 0), std::int64_t{-1});
    out.attr("setflags")(py::arg("write") = false);
    if (cache != nullptr) cache->made.emplace_back(key, out);
    return make_run(r.first, n, std::move(out));
}

/// Node ids of `src` (an array or a run) read through `map`; a run stays a run.
inline py::object gather_ids(py::handle src, const RowMap& map, py::ssize_t n, RunRows* cache = nullptr) {
    if (const NodeRun* r = as_node_run(src)) {
        py::object out = gather_run(src, *r, map, n, cache);
        if (out) return out;
    }
    return gather(src, map, n, 'i', -1);
}

/// One per-row array of a result of `n` rows from the source's array `src`
/// (whose rows are `src_rows`): shared when the rows are the same, gathered
/// when they are known, the conservative fold (node id -1) where not.
inline py::object realigned(py::handle src, py::ssize_t src_rows, const RowMap& map, py::ssize_t n, char kind,
                            py::handle tracker, RunRows* cache = nullptr) {
    if (src.is_none()) return full(n, kind, kind == 'u' ? 0 : -1);
    const py::ssize_t len = length(src);
    if (map.kind == RowMap::Identity && len == n && len == src_rows) {
        return py::reinterpret_borrow<py::object>(src);
    }
    auto fill = [&]() -> long long { return kind == 'u' ? static_cast<long long>(fold(tracker, src)) : -1; };
    if (len != src_rows) return full(n, kind, fill());  // the source's own rows were already unknown
    if (kind == 'i') return gather_ids(src, map, n, cache);
    return gather_with(src, map, n, kind, fill);
}

/// The source-row identity of `dst` from `src` through `map`.
inline void follow_identity(py::handle dst, py::handle src, const RowMap& map, py::ssize_t n,
                            py::ssize_t src_rows) {
    const int kind = map.kind == RowMap::Identity ? 0 : map.kind == RowMap::Indexer ? 1 : 2;
    identity::follow(dst, src, kind, kind == 1 ? py::handle(map.indexer) : py::handle(py::none()), n,
                     src_rows);
}

/// Sets every per-row array of the Series `dst` from the Series `src`.
inline void realign_series(py::handle dst, py::handle src, const RowMap& map, const Fields& f) {
    const py::ssize_t n = length(dst), src_rows = length(src);
    py::object tracker = attr_or_none(src, "_tracker");
    for (const auto& [name, kind] : f.series) {
        set_plain(dst, name, realigned(field_or_none(src, name), src_rows, map, n, kind, tracker));
    }
    follow_identity(dst, src, map, n, src_rows);
}

/// Sets every per-column dict of the DataFrame `dst` from the DataFrame `src`:
/// each column's array is realigned; the dict is the result's own.
inline void realign_frame(py::handle dst, py::handle src, const RowMap& map, const Fields& f) {
    const py::ssize_t n = length(dst), src_rows = length(src);
    py::object tracker = attr_or_none(src, "_tracker");
    RunRows runs;
    for (const auto& [name, kind] : f.frame) {
        py::object d = field_or_none(src, name);
        py::dict out;
        if (PyDict_Check(d.ptr())) {
            for (auto item : py::reinterpret_borrow<py::dict>(d)) {
                out[item.first] = realigned(resolved(item.second), src_rows, map, n, kind, tracker, &runs);
            }
        }
        set_plain(dst, name, out);
    }
    follow_identity(dst, src, map, n, src_rows);
}

/// Series `dst` whose every row stands for all of `src`'s rows (a groupby
/// result, an unknown reshaping): the fold of the source's fingerprints.
inline void conservative_series(py::handle dst, py::handle src, const Fields& f) {
    const py::ssize_t n = length(dst);
    py::object tracker = attr_or_none(src, "_tracker");
    for (const auto& [name, kind] : f.series) {
        long long fill = -1;
        if (kind == 'u') fill = static_cast<long long>(fold(tracker, attr_or_none(src, name)));
        set_plain(dst, name, full(n, kind, fill));
    }
    identity::lose(dst, src, "a summary of its rows");
}

/// Concatenates the arrays of `parts` (each already `rows` long) in order.
inline py::object concat_arrays(const std::vector<py::object>& parts, char kind) {
    if (parts.empty()) return full(0, kind, 0);
    py::list l;
    for (const auto& p : parts) l.append(p);
    return np().attr("concatenate")(l).attr("astype")(dtype_name(kind), py::arg("copy") = false);
}

/// Node ids of `parts` (arrays or runs) stacked in order. When every part is
/// one node on every row (a wrapped column's source node, however many pieces
/// it was cut into), so is the result, in the first part's form (a read-only
/// broadcast value, as a gather keeps it, or a constant run): nothing per
/// row. Else one array, each run written straight from its description: no
/// array per part is made (and kept on the part) only to be copied once more.
inline py::object stack_ids(const std::vector<py::object>& parts) {
    py::ssize_t n = 0;
    const py::object* first = nullptr;  // the first part with rows
    std::vector<rows::StackPart> shapes(parts.size());
    for (std::size_t k = 0; k < parts.size(); ++k) {
        const py::object& p = parts[k];
        const py::ssize_t part_rows = length(p);
        n += part_rows;
        rows::StackPart& s = shapes[k];
        s.rows = static_cast<std::size_t>(std::max<py::ssize_t>(part_rows, 0));
        if (s.rows == 0) continue;
        const NodeRun* r = as_node_run(p);
        s.constant = r != nullptr ? (s.id = r->first, r->constant) : repeated_id(resolved(p), &s.id);
        if (first == nullptr) first = &p;
    }
    if (const std::optional<std::int64_t> id = rows::common_node(shapes)) {
        if (as_node_run(*first) != nullptr) return make_constant_run(*id, n);
        py::object one = np().attr("int64")(py::int_(*id));
        return np().attr("broadcast_to")(one, py::int_(n));
    }
    py::array_t<std::int64_t> out = pyb::pooled_array<std::int64_t>(static_cast<std::size_t>(n));
    std::int64_t* dst = out.mutable_data();
    for (const py::object& p : parts) {
        if (const NodeRun* r = as_node_run(p)) {
            run_ids(*r, dst);
            dst += r->n;
            continue;
        }
        py::array a = contiguous(resolved(p), 'i');
        const auto rows = static_cast<std::size_t>(a.shape(0));
        if (rows > 0) std::memcpy(dst, a.data(), rows * sizeof(std::int64_t));
        dst += rows;
    }
    return std::move(out);
}

}  // namespace corvane::rowmap

namespace corvane::rowmap {

// ---- the constructor hint ------------------------------------------------------------------
// pandas builds some results with `obj._constructor(values, index=obj.index)`
// and never hands them `obj` (cut, rolling windows, string accessors). The
// `_constructor` getter notes `obj` (weakly); the next construction on this
// thread that gets exactly `obj`'s index object takes `obj`'s rows.

inline PyObject*& hint_slot() {
    thread_local PyObject* ref = nullptr;  // a weak reference, owned
    return ref;
}

inline void note_constructor_source(py::handle obj) {
    PyObject* ref = PyWeakref_NewRef(obj.ptr(), nullptr);
    if (ref == nullptr) PyErr_Clear();
    PyObject* old = hint_slot();
    hint_slot() = ref;
    Py_XDECREF(old);
}

/// The noted source (or None), forgetting it.
inline py::object take_constructor_source() {
    PyObject* ref = hint_slot();
    hint_slot() = nullptr;
    if (ref == nullptr) return py::none();
    PyObject* obj = PyWeakref_GetObject(ref);  // borrowed
    py::object out =
        obj == nullptr || obj == Py_None ? py::object(py::none()) : py::reinterpret_borrow<py::object>(obj);
    Py_DECREF(ref);
    return out;
}

}  // namespace corvane::rowmap
