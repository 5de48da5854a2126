#include "rowops.hpp"

namespace corvane::rowmap {

/// sort_values / sort_index: pandas sorts; the positions come from the same
/// sort of a twin whose labels are positions (sort_values), or whose one
/// column holds them (sort_index, which sorts by the labels themselves).
py::object sort_rows(const Flavour& fl, py::handle own_cls, const char* name, py::object self, py::args args,
                     py::kwargs kwargs) {
    const bool frame = is_frame(fl, self);
    // The step's label names the sort key where the caller gave one.
    std::string label = name;
    if (frame && std::strcmp(name, "sort_values") == 0) {
        py::object by = kwargs.contains("by") ? py::object(kwargs["by"])
                        : args.size() > 0     ? py::object(args[0])
                                              : py::object();
        if (by) label += " by " + py::str(by).cast<std::string>();
    }
    identity::OwnedOperationScope op(std::move(label));
    const bool inplace = kwargs.contains("inplace") && truthy(kwargs["inplace"]);
    // Columns sorted (axis=1) leave the rows alone.
    py::object axis = kwargs.contains("axis") ? py::object(kwargs["axis"]) : py::object(py::none());
    if (frame && std::strcmp(name, "sort_values") == 0 && args.size() > 1) axis = args[1];
    RowMap map = unknown_map();
    bool known = false;
    if (row_axis(axis)) {
        try {
            py::object sorted;
            if (std::strcmp(name, "sort_values") == 0) {
                sorted = positional_twin(self, frame).attr(name)(*args, **plain_kwargs(kwargs));
                map = indexer_map(sorted.attr("index"));
            } else {
                py::dict data;
                data["p"] = np().attr("arange")(length(self), py::arg("dtype") = "int64");
                py::object twin = pd().attr("DataFrame")(data, py::arg("index") = self.attr("index"));
                sorted = twin.attr("sort_index")(*args, **plain_kwargs(kwargs));
                map = indexer_map(sorted["p"].attr("to_numpy")());
            }
            known = true;
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
        }
    } else {
        map = identity_map();
        known = true;
    }
    if (inplace) {
        // Keep the pre-sort arrays: the sort replaces self's rows in place.
        py::object snapshot = super_of(own_cls, self).attr("copy")(py::arg("deep") = false);
        for (const auto& [n1, k1] : fl.fields.series) {
            (void)k1;
            if (!frame) set_plain(snapshot, n1, attr_or_none(self, n1));
        }
        for (const auto& [n2, k2] : fl.fields.frame) {
            (void)k2;
            if (frame) set_plain(snapshot, n2, attr_or_none(self, n2));
        }
        py::object r;
        {
            Quiet q;
            r = super_of(own_cls, self).attr(name)(*args, **kwargs);
        }
        if (!known && truthy(snapshot.attr("index").attr("is_unique"))) {
            map = map_by_labels(snapshot.attr("index"), self.attr("index"));
        }
        realign(fl, self, snapshot, map);
        return r;
    }
    py::object result;
    {
        Quiet q;
        result = super_of(own_cls, self).attr(name)(*args, **kwargs);
    }
    if (!known) map = map_by_labels(self.attr("index"), result.attr("index"));
    if (length(result) != length(self)) map = unknown_map();
    realign(fl, result, self, map);
    return result;
}

}  // namespace corvane::rowmap
