#include "rowops.hpp"

namespace corvane::rowmap {

/// Sets the rows of `result` from `self` through `map` (both flavours, both shapes).
void realign(const Flavour& fl, py::handle result, py::handle self, const RowMap& map) {
    if (is_series(fl, result)) {
        realign_series(result, self, map, fl.fields);
    } else if (is_frame(fl, result)) {
        realign_frame(result, self, map, fl.fields);
    }
    set_plain(result, "_tracker", attr_or_none(self, "_tracker"));
}

/// pandas' `name` on `self` (its own rows set by us, not by __finalize__),
/// then the result's rows from `self` through `map_of(args, kwargs)`; rows
/// that cannot be followed stand for their whole source column.
template <typename MapOf>
py::object with_rows(const Flavour& fl, py::handle own_cls, const char* name, py::object self,
                     const py::args& args, const py::kwargs& kwargs, MapOf&& map_of) {
    identity::OperationScope op(name);
    py::object result;
    {
        Quiet q;
        result = super_of(own_cls, self).attr(name)(*args, **kwargs);
    }
    try {
        realign(fl, result, self, map_of());
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        realign(fl, result, self, unknown_map());
    }
    return result;
}

/// take(indices, axis=0, **kwargs): rows by position.
py::object take(const Flavour& fl, py::handle own_cls, py::object self, py::args args, py::kwargs kwargs) {
    return with_rows(fl, own_cls, "take", self, args, kwargs, [&] {
        py::object indices = args.size() > 0 ? py::object(args[0]) : kwarg_or_none(kwargs, "indices");
        py::object axis = args.size() > 1 ? py::object(args[1]) : kwarg_or_none(kwargs, "axis");
        return row_axis(axis) ? map_by_positions(length(self), np().attr("asarray")(indices))
                              : identity_map();
    });
}

/// _slice(slobj, axis=0, ...): rows by a positional slice.
py::object slice_rows(const Flavour& fl, py::handle own_cls, py::object self, py::args args,
                      py::kwargs kwargs) {
    return with_rows(fl, own_cls, "_slice", self, args, kwargs, [&] {
        py::object slobj = args.size() > 0 ? py::object(args[0]) : py::object(kwargs["slobj"]);
        py::object axis = args.size() > 1 ? py::object(args[1]) : kwarg_or_none(kwargs, "axis");
        return row_axis(axis) || is_series(fl, self) ? map_by_positions(length(self), slobj) : identity_map();
    });
}

/// _get_rows_with_mask(mask): rows of a boolean mask (Series).
py::object rows_with_mask(const Flavour& fl, py::handle own_cls, py::object self, py::object mask) {
    py::args args = py::reinterpret_steal<py::args>(py::make_tuple(mask).release());
    return with_rows(fl, own_cls, "_get_rows_with_mask", self, args, py::kwargs(), [&] {
        return map_by_positions(length(self), np().attr("asarray")(mask, py::arg("dtype") = "bool"));
    });
}

/// _reindex_with_indexers({axis: [labels, indexer]}, ...): pandas' label
/// lookups (loc with lists, reindex) hand over the row indexer itself.
py::object reindex_rows(const Flavour& fl, py::handle own_cls, py::object self, py::args args,
                        py::kwargs kwargs) {
    identity::OperationScope op("reindex");
    py::object result;
    {
        Quiet q;
        result = super_of(own_cls, self).attr("_reindex_with_indexers")(*args, **kwargs);
    }
    try {
        py::object reindexers = args.size() > 0 ? py::object(args[0]) : kwarg_or_none(kwargs, "reindexers");
        RowMap map = identity_map();
        const py::ssize_t n = length(result);
        if (PyDict_Check(reindexers.ptr())) {
            PyObject* entry = PyDict_GetItem(reindexers.ptr(), py::int_(0).ptr());
            if (entry != nullptr) {
                py::object pair = py::reinterpret_borrow<py::object>(entry);
                py::object indexer = pair[py::int_(1)];
                if (!pair[py::int_(0)].is_none()) {
                    map = indexer.is_none() ? identity_map() : indexer_map(indexer);
                }
            }
        }
        if (map.kind == RowMap::Identity && n != length(self)) map = unknown_map();
        realign(fl, result, self, map);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        realign(fl, result, self, unknown_map());
    }
    return result;
}

/// A plain pandas object with self's data and the row positions as labels.
py::object positional_twin(py::handle self, bool frame) {
    py::object plain = frame ? pd().attr("DataFrame")(self, py::arg("copy") = false)
                             : pd().attr("Series")(self, py::arg("copy") = false);
    py::object twin = plain.attr("copy")(py::arg("deep") = false);
    twin.attr("index") = pd().attr("RangeIndex")(length(self));
    return twin;
}

}  // namespace corvane::rowmap
