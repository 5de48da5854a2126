#include <pybind11/gil_safe_call_once.h>
#include "rowops.hpp"

namespace corvane::rowmap {

py::object super_of(py::handle cls, py::handle self) {
    return py::module_::import("builtins").attr("super")(cls, self);
}

bool method_is(py::handle method, std::initializer_list<const char*> names) {
    if (!PyUnicode_Check(method.ptr())) return false;
    const char* m = PyUnicode_AsUTF8(method.ptr());
    if (m == nullptr) {
        PyErr_Clear();
        return false;
    }
    for (const char* n : names) {
        if (std::strcmp(m, n) == 0) return true;
    }
    return false;
}

/// Operations that keep the rows where they are while replacing the labels.
bool relabels_rows(py::handle method) {
    return method_is(
        method, {"reset_index", "rename", "set_axis", "to_frame", "rename_axis", "droplevel", "swaplevel",
                 "reorder_levels", "to_timestamp", "to_period", "tz_localize", "tz_convert", "set_flags"});
}

/// Operations whose result rows summarise source rows in ways pandas does not
/// tell: each row stands for the whole source column.
bool summarises_rows(py::handle method) {
    return method_is(method, {"groupby", "value_counts", "mode", "describe", "resample", "melt", "pivot",
                              "pivot_table", "crosstab", "merge", "ordered_merge", "asof_merge", "cross"});
}

/// Combines `incoming` into the fingerprints already on `dst` (a second
/// source handed to the same result, as pandas does for binary operations).
py::object combined_u32(py::handle tracker, py::handle current, py::handle incoming) {
    if (!truthy(tracker) || length(current) != length(incoming))
        return py::reinterpret_borrow<py::object>(current);
    py::object a = contiguous(current, 'u'), b = contiguous(incoming, 'u'), native = tracker.attr("_native");
    if (py::object out = pyb::combine_direct(native, a, b, py::int_(15))) return out;
    return py::module_::import("corvane._orvex32").attr("combine_batch")(native, a, b, 15);
}

/// A frame's column labels, then the names of its index levels (keys moved
/// there by set_index), each once.
py::list own_labels(py::handle frame) {
    py::list out = py::list(frame.attr("columns").attr("unique")());
    for (py::handle name : frame.attr("index").attr("names")) {
        if (!name.is_none() && !out.contains(name)) out.append(name);
    }
    return out;
}

/// Per-row fold across the columns of a frame: row i stands for every cell of
/// row i (a row-wise reduction or apply).
py::object rowwise_fold(py::handle frame_src, const char* dict_name, py::ssize_t n) {
    py::object tracker = attr_or_none(frame_src, "_tracker");
    py::object d = attr_or_none(frame_src, dict_name);
    py::object acc;
    if (PyDict_Check(d.ptr())) {
        // The frame's own columns and the keys it moved into its index (an
        // index key stands for its frame's columns): a column selection's
        // dict may still hold the columns it was selected from, which the
        // row never saw.
        for (py::handle c : own_labels(frame_src)) {
            py::object arr = dict_get(d, c);
            if (arr.is_none()) continue;
            if (length(arr) != n) {
                py::array all = full(n, 'u', fold(tracker, arr));
                acc = acc ? combined_u32(tracker, acc, all) : py::object(all);
                continue;
            }
            acc = acc ? combined_u32(tracker, acc, arr) : arr;
        }
    }
    if (!acc) return full(n, 'u', 0);
    return acc;
}

/// The fold of a source frame's column `label` (by label, or by the first
/// level of a tuple label such as ("a", "mean")), or of all columns.
std::uint32_t column_fold(py::handle frame_src, const char* dict_name, py::handle label) {
    py::object tracker = attr_or_none(frame_src, "_tracker");
    py::object d = attr_or_none(frame_src, dict_name);
    if (!PyDict_Check(d.ptr())) return 0;
    py::dict dict = py::reinterpret_borrow<py::dict>(d);
    PyObject* hit = nullptr;
    if (PyObject_Hash(label.ptr()) != -1) {
        hit = PyDict_GetItemWithError(dict.ptr(), label.ptr());
        if (hit == nullptr && PyErr_Occurred()) PyErr_Clear();
        if (hit == nullptr && PyTuple_Check(label.ptr()) && PyTuple_GET_SIZE(label.ptr()) > 0) {
            hit = PyDict_GetItemWithError(dict.ptr(), PyTuple_GET_ITEM(label.ptr(), 0));
            if (hit == nullptr && PyErr_Occurred()) PyErr_Clear();
        }
    } else {
        PyErr_Clear();
    }
    if (hit != nullptr) return fold(tracker, hit);
    py::list parts;
    for (py::handle c : own_labels(frame_src)) {
        py::object arr = dict_get(dict, c);
        if (!arr.is_none()) parts.append(contiguous(arr, 'u'));
    }
    if (parts.empty()) return 0;
    return fold(tracker, np().attr("concatenate")(parts));
}

/// A column label's array in a per-column dict, or None.
py::object dict_get(py::handle d, py::handle key) {
    if (!PyDict_Check(d.ptr())) return py::none();
    if (PyObject_Hash(key.ptr()) == -1) {
        PyErr_Clear();
        return py::none();
    }
    PyObject* v = PyDict_GetItemWithError(d.ptr(), key.ptr());
    if (v == nullptr) {
        PyErr_Clear();
        return py::none();
    }
    return resolved(v);
}

// ---- one tracker per operation ------------------------------------------------------------

/// The tracker an object carries as its own attribute (None for an untracked
/// object: a plain pandas object, an array, a scalar).
py::object carried_tracker(py::handle o) {
    // Looked up once: this runs at the start of every binary operation.
    static PyObject* const ndframe =
        py::object(pd().attr("core").attr("generic").attr("NDFrame")).release().ptr();
    if (!isinstance_of(o, ndframe)) return py::none();
    return own_attr_or_none(o, "_tracker");
}

/// Whether objects of trackers `a` and `b` may meet in one operation: one
/// tracker, or copies of one tracker travelling with a Dask graph (one
/// registry, ids kept apart by namespace). A tracker of None tracks nothing.
bool one_tracker(py::handle a, py::handle b) {
    if (a.is(b) || a.is_none() || b.is_none()) return true;
    py::object ta = own_attr_or_none(a, "_travel_id"), tb = own_attr_or_none(b, "_travel_id");
    return !ta.is_none() && !tb.is_none() && ta.equal(tb);
}

std::string pipeline_label(py::handle tracker) {
    py::object name = own_attr_or_none(tracker, "_pipeline_name");
    std::string label = name.is_none() ? std::string("unnamed") : std::string(py::str(py::repr(name)));
    return label + " (" + std::string(py::str(py::type::of(tracker).attr("__name__"))) + ")";
}

/// ValueError when `other` carries a tracker other than `tracker`: a pair id
/// or node id of one tracker names something else, or nothing, in another,
/// so combining them would attribute lineage and taint to the wrong
/// columns.
void require_one_tracker(py::handle tracker, py::handle other, const char* operation) {
    py::object theirs = carried_tracker(other);
    if (one_tracker(tracker, theirs)) return;
    std::string a = pipeline_label(tracker), b = pipeline_label(theirs);
    if (a == b) b += ", another tracker object";
    throw py::value_error(
        std::string(operation) + " combines objects of two trackers: pipeline " + a + " and pipeline " + b +
        ". Pair and node ids of one tracker mean nothing in another, so the result's lineage would be wrong. "
        "Pass the same tracker to every wrap whose frames meet; an unpickled object (for example one "
        "returned "
        "by a joblib worker) carries its own copy of the tracker and combines only with objects unpickled "
        "with it.");
}

void require_operands_tracker(py::handle self, const py::args& args, const py::kwargs& kwargs,
                              const char* operation) {
    py::object mine = carried_tracker(self);
    for (py::handle a : args) require_one_tracker(mine, a, operation);
    for (auto item : kwargs) require_one_tracker(mine, item.second, operation);
}

/// require_one_tracker for every object in `objs` against the first tracked one.
void require_one_tracker_among(py::handle objs, const char* operation) {
    py::object first = py::none();
    for (py::handle o : objs) {
        py::object t = carried_tracker(o);
        if (t.is_none()) continue;
        if (first.is_none()) first = t;
        else require_one_tracker(first, o, operation);
    }
}

// ---- groupby ---------------------------------------------------------------------------

/// The grouper of the GroupBy whose method is finalising a result for `obj`:
/// pandas hands __finalize__ only the grouped object, so the GroupBy is found
/// as `self` of the calling pandas frames. None when there is none.
bool is_selection_step(py::handle code_name) {
    static const char* const names[] = {"_obj_with_exclusions", "_selected_obj", "_gotitem", "__getitem__"};
    if (!PyUnicode_Check(code_name.ptr())) return false;
    for (const char* n : names) {
        if (PyUnicode_CompareWithASCIIString(code_name.ptr(), n) == 0) return true;
    }
    return false;
}

/// Whether `code` is pandas' own (its file lies in the pandas package).
bool pandas_code(py::handle code) {
    // os.path.dirname is Python code: made once without a C++ initialisation
    // guard (a thread waiting for the guard would hold the GIL the maker needs).
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<std::string> dir_store;
    const std::string* dir = &dir_store
                                  .call_once_and_store_result([] {
                                      py::object os_path = py::module_::import("os.path");
                                      std::string d = py::str(os_path.attr("dirname")(pd().attr("__file__")));
                                      return d + std::string(py::str(py::module_::import("os").attr("sep")));
                                  })
                                  .get_stored();
    PyObject* file = PyObject_GetAttrString(code.ptr(), "co_filename");
    if (file == nullptr) {
        PyErr_Clear();
        return false;
    }
    Py_ssize_t len = 0;
    const char* text = PyUnicode_Check(file) ? PyUnicode_AsUTF8AndSize(file, &len) : nullptr;
    const bool inside = text != nullptr && static_cast<std::size_t>(len) > dir->size() &&
                        std::strncmp(text, dir->data(), dir->size()) == 0;
    if (text == nullptr) PyErr_Clear();
    Py_DECREF(file);
    return inside;
}

/// The locals of the nearest of the calling frames (at most `depth` up)
/// that runs pandas' own function `name`, or None. pandas implements some
/// of its in-place methods (which keep no wrapper of ours, since pandas
/// tells a chained call by the receiver's reference count) on the public
/// operators of the objects they work on: a step reached from such a
/// function is pandas' internal, not the caller's operation.
py::object pandas_caller_locals(std::initializer_list<const char*> names, int depth) {
    PyFrameObject* frame = PyEval_GetFrame();  // borrowed
    if (frame != nullptr) Py_INCREF(frame);
    py::object found = py::none();
    for (int d = 0; frame != nullptr && d < depth; ++d) {
        PyCodeObject* code = PyFrame_GetCode(frame);  // new reference
        py::object code_obj = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(code));
        bool named = false;
        PyObject* co_name = code->co_name;
        for (const char* n : names) {
            if (PyUnicode_Check(co_name) && PyUnicode_CompareWithASCIIString(co_name, n) == 0) named = true;
        }
        if (named && pandas_code(code_obj)) {
            PyObject* locals = PyFrame_GetLocals(frame);
            if (locals != nullptr) found = py::reinterpret_steal<py::object>(locals);
            else PyErr_Clear();
            Py_DECREF(frame);
            return found;
        }
        PyFrameObject* back = PyFrame_GetBack(frame);  // new reference
        Py_DECREF(frame);
        frame = back;
    }
    Py_XDECREF(frame);
    return found;
}

/// Whether the operator or method now running was called by pandas' own
/// function of one of `names` (see `pandas_caller_locals`).
bool called_by_pandas(std::initializer_list<const char*> names, int depth) {
    return !pandas_caller_locals(names, depth).is_none();
}

// ---- positional primitives ------------------------------------------------------------

py::object kwarg_or_none(const py::kwargs& kwargs, const char* name) {
    if (kwargs.contains(name)) return kwargs[name];
    return py::none();
}

bool row_axis(py::handle axis) {
    if (axis.is_none()) return true;
    if (PyUnicode_Check(axis.ptr())) {
        std::string a = py::str(axis);
        return a == "index" || a == "rows";
    }
    PyObject* r = PyNumber_Index(axis.ptr());
    if (r == nullptr) {
        PyErr_Clear();
        return true;
    }
    long v = PyLong_AsLong(r);
    Py_DECREF(r);
    return v == 0;
}

/// A copy of kwargs without in-place and index-dropping flags.
py::dict plain_kwargs(const py::kwargs& kwargs) {
    py::dict kw;
    for (auto item : kwargs) kw[item.first] = item.second;
    // Only the flags the caller gave: passing even their defaults warns on
    // pandas versions that deprecate them.
    if (kw.contains("inplace")) kw["inplace"] = false;
    if (kw.contains("ignore_index")) kw["ignore_index"] = false;
    return kw;
}

}  // namespace corvane::rowmap
