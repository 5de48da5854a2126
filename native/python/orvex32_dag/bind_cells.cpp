// Row values of any column, captured without a Python object per cell.
//
// The per-cell capture of a wrap reads each cell as the column's
// `to_numpy(dtype=object)` gives it and records it unless it is None or a float
// NaN. Here a wrap captures a column as one run instead: a reference to the
// column's own array (numbers, an object array, or pandas' array for text,
// categories, dates and nullable numbers) and the rows that hold a record,
// found with one vectorised test. The cells are made (by the same
// `to_numpy(dtype=object)`, a block at a time) only when records are: on the
// writer thread, or when Python reads the buffer.
#include <pybind11/gil_safe_call_once.h>
#include "common.hpp"
#include "dag_module.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace corvane::dag_binding {

void split_cell(py::handle cell, py::object& number, py::object& text) {
    number = py::none();
    text = py::none();
    if (cell.is_none()) return;
    PyObject* f = PyNumber_Float(cell.ptr());
    if (f != nullptr) {
        number = py::reinterpret_steal<py::object>(f);
        return;
    }
    if (!PyErr_ExceptionMatches(PyExc_ValueError) && !PyErr_ExceptionMatches(PyExc_TypeError) &&
        !PyErr_ExceptionMatches(PyExc_OverflowError)) {
        throw py::error_already_set();
    }
    PyErr_Clear();
    text = PyUnicode_CheckExact(cell.ptr()) ? py::reinterpret_borrow<py::object>(cell)
                                            : py::object(py::str(cell));
}

bool read_number(const py::array& arr, std::int64_t row, double* out) {
    if (arr.ndim() != 1 || row < 0 || row >= arr.shape(0)) return false;
    if (arr.dtype().byteorder() == '>') return false;  // foreign byte order: the generic route
    const char* p = static_cast<const char*>(arr.data()) + row * arr.strides(0);
    return rows::read_number(p, arr.dtype().kind(), static_cast<std::size_t>(arr.itemsize()), out);
}

namespace {

bool numeric_kind(char kind) { return kind == 'b' || kind == 'i' || kind == 'u' || kind == 'f'; }

PyObject* object_at(const py::array& arr, std::int64_t at) {
    const char* p = static_cast<const char*>(arr.data()) + at * arr.strides(0);
    PyObject* o = nullptr;
    std::memcpy(&o, p, sizeof o);
    return o;
}

}  // namespace

RunCells::RunCells(py::object values, std::size_t block)
    : values_(std::move(values)), block_(std::max<std::size_t>(block, 1)) {
    if (py::isinstance<py::array>(values_)) {
        arr_ = py::reinterpret_borrow<py::array>(values_);
        const char kind = arr_.dtype().kind();
        if (numeric_kind(kind)) kind_ = Kind::Number;
        else if (kind == 'O' && arr_.ndim() == 1) kind_ = Kind::Objects;
    } else if (getattr_or_null(values_, "to_numpy")) {
        kind_ = Kind::Column;
    }
}

void RunCells::split(std::int64_t at, py::object& number, py::object& text) {
    switch (kind_) {
        case Kind::Number: {
            double v = 0;
            if (read_number(arr_, at, &v)) {
                number = py::float_(v);
                text = py::none();
                return;
            }
            break;
        }
        case Kind::Objects:
            if (at < 0 || at >= arr_.shape(0)) throw py::index_error("row value no longer held");
            split_cell(object_at(arr_, at), number, text);
            return;
        case Kind::Column: {
            if (at < lo_ || at >= hi_) {
                const auto len = static_cast<std::int64_t>(py::len(values_));
                if (at < 0 || at >= len) throw py::index_error("row value no longer held");
                const std::int64_t hi = std::min<std::int64_t>(len, at + static_cast<std::int64_t>(block_));
                // What the per-cell capture reads: the column's cells as objects.
                py::object part =
                    values_.attr("__getitem__")(py::slice(py::int_(at), py::int_(hi), py::none()));
                py::object cells =
                    part.attr("to_numpy")(py::arg("dtype") = py::module_::import("builtins").attr("object"));
                auto arr = py::reinterpret_borrow<py::array>(cells);
                if (!py::isinstance<py::array>(cells) || arr.ndim() != 1 || arr.dtype().kind() != 'O' ||
                    arr.shape(0) != hi - at) {
                    throw py::type_error("a captured column's cells did not come back as objects");
                }
                cells_ = arr;
                lo_ = at;
                hi_ = hi;
            }
            split_cell(object_at(cells_, at - lo_), number, text);
            return;
        }
        case Kind::Other: break;
    }
    split_cell(values_[py::int_(at)], number, text);
}

namespace {

// ---- capture -----------------------------------------------------------------------

CapturedRows every_row(std::size_t n) { return CapturedRows::every(n); }

/// Rows of n whose `skip` entry is false.
CapturedRows rows_but(py::handle skip, std::size_t n) {
    auto mask = py::array_t<bool, py::array::c_style | py::array::forcecast>::ensure(skip);
    if (!mask || mask.ndim() != 1 || static_cast<std::size_t>(mask.shape(0)) != n) {
        throw py::value_error("a column's missing-value mask does not match its length");
    }
    const bool* m = mask.data();
    if (n == 0 || std::memchr(m, 1, n) == nullptr) return every_row(n);
    return CapturedRows::but_nan(n, [m](std::size_t i) { return m[i]; });
}

/// Numbers: every row but NaN.
CapturedRows number_rows(const py::array& arr, std::size_t n) {
    if (arr.dtype().kind() != 'f') return every_row(n);
    auto d = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(arr);
    if (!d) throw py::error_already_set();
    const double* v = d.data();
    if (nan_free(v, n)) return every_row(n);
    return CapturedRows::but_nan(n, [v](std::size_t i) { return std::isnan(v[i]); });
}

/// Cell types whose value cannot change once made and whose float() and str()
/// are plain functions of it: an object column holding only these can have its
/// records made later, from the same cells, with the same result.
const std::vector<PyTypeObject*>& stable_cell_types() {
    // Imports (decimal may be new to the process) run Python code: no C++
    // initialisation guard around them (see row_identity.hpp's module()).
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<std::vector<PyTypeObject*>*> store;
    std::vector<PyTypeObject*>* types =
        store
            .call_once_and_store_result([] {
                auto* out = new std::vector<PyTypeObject*>{&PyUnicode_Type, &PyLong_Type, &PyFloat_Type,
                                                           &PyBool_Type};
                auto add = [out](const char* module, std::initializer_list<const char*> names) {
                    py::object mod = py::module_::import(module);
                    for (const char* name : names) {
                        py::object t = mod.attr(name);
                        if (!PyType_Check(t.ptr())) continue;
                        out->push_back(
                            reinterpret_cast<PyTypeObject*>(t.release().ptr()));  // kept for the process
                    }
                };
                add("numpy", {"float64", "float32", "float16", "int64", "int32", "int16", "int8", "uint64",
                              "uint32", "uint16", "uint8", "bool_"});
                add("pandas", {"Timestamp", "Timedelta", "Period"});
                add("datetime", {"datetime", "date", "time", "timedelta"});
                add("decimal", {"Decimal"});
                for (const char* name : {"NA", "NaT"}) {
                    py::object v = py::module_::import("pandas").attr(name);
                    out->push_back(Py_TYPE(v.ptr()));
                }
                return out;
            })
            .get_stored();
    return *types;
}

/// The rows of an object array that hold a record (not None, not a float
/// NaN), or false when a cell is of a type whose record must be made now.
bool object_rows(const py::array& arr, std::size_t n, CapturedRows* out) {
    const std::vector<PyTypeObject*>& stable = stable_cell_types();
    std::vector<std::int64_t> skips;
    // What the last type seen was: cells of one column mostly share a type.
    PyTypeObject* last = nullptr;
    bool last_float = false, last_stable = false;
    const char* base = static_cast<const char*>(arr.data());
    const py::ssize_t stride = arr.strides(0);
    for (std::size_t i = 0; i < n; ++i) {
        PyObject* o = nullptr;
        std::memcpy(&o, base + static_cast<py::ssize_t>(i) * stride, sizeof o);
        if (o == nullptr) return false;
        if (o == Py_None) {
            skips.push_back(static_cast<std::int64_t>(i));
            continue;
        }
        PyTypeObject* t = Py_TYPE(o);
        if (t != last) {
            last = t;
            last_float = PyType_IsSubtype(t, &PyFloat_Type) != 0;
            last_stable = std::find(stable.begin(), stable.end(), t) != stable.end();
        }
        if (last_float && std::isnan(PyFloat_AS_DOUBLE(o))) {
            skips.push_back(static_cast<std::int64_t>(i));
            continue;
        }
        if (!last_stable) return false;
    }
    CapturedRows rows;
    rows.count = n - skips.size();
    rows.skips = std::move(skips);
    if (rows.skips.size() * 2 > n) rows.list_rows(n);
    *out = std::move(rows);
    return true;
}

/// The rows of a pandas array that hold a record. Its missing cells are all
/// one value as cells (NaN for the default text dtype and categories of text,
/// NaT for dates and categories of dates, NA for the nullable text dtype):
/// skipped when that value is None or NaN, else recorded as its text.
CapturedRows missing_rows(const py::object& arr, std::size_t n) {
    py::object missing = arr.attr("isna")();
    if (!truthy(missing.attr("any")())) return every_row(n);
    const std::int64_t first = missing.attr("argmax")().cast<std::int64_t>();
    py::object cell =
        arr.attr("__getitem__")(py::slice(py::int_(first), py::int_(first + 1), py::none()))
            .attr("to_numpy")(py::arg("dtype") = py::module_::import("builtins").attr("object"))[py::int_(0)];
    const bool skipped =
        cell.is_none() || (PyFloat_Check(cell.ptr()) && std::isnan(PyFloat_AS_DOUBLE(cell.ptr())));
    return skipped ? rows_but(missing, n) : every_row(n);
}

bool float_kind(const py::object& dtype) { return py::str(dtype.attr("kind")).cast<std::string>() == "f"; }

/// The rows of a nullable float array that hold a record: a missing value is
/// NA, recorded as its text; a NaN that is not missing is skipped.
CapturedRows nullable_float_rows(const py::object& arr, std::size_t n) {
    // pandas' masked arrays: their values and mask read in place.
    py::object values = getattr_or_null(arr, "_data"), mask = getattr_or_null(arr, "_mask");
    if (values && mask) {
        auto v = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(values);
        auto m = py::array_t<bool, py::array::c_style | py::array::forcecast>::ensure(mask);
        if (!v || !m) throw py::error_already_set();
        if (v.ndim() == 1 && m.ndim() == 1 && static_cast<std::size_t>(v.shape(0)) == n &&
            static_cast<std::size_t>(m.shape(0)) == n) {
            const double* d = v.data();
            const bool* missing = m.data();
            if (nan_free(d, n)) return every_row(n);
            return CapturedRows::but_nan(
                n, [d, missing](std::size_t i) { return !missing[i] && std::isnan(d[i]); });
        }
    }
    py::object data = arr.attr("to_numpy")(py::arg("dtype") = "float64", py::arg("na_value") = 0.0);
    return rows_but(py::module_::import("numpy").attr("isnan")(data), n);
}

/// Text held as Python str objects: its `to_numpy(dtype=object)` is the
/// array of those objects, read in place (a scan of their types finds the
/// missing ones faster than the array's own isna()).
bool python_strings(const py::object& series, std::size_t n, py::object* values, CapturedRows* rows) {
    py::object cells =
        series.attr("to_numpy")(py::arg("dtype") = py::module_::import("builtins").attr("object"));
    auto arr = py::reinterpret_borrow<py::array>(cells);
    if (!py::isinstance<py::array>(cells) || arr.ndim() != 1 || arr.dtype().kind() != 'O' ||
        static_cast<std::size_t>(arr.shape(0)) != n || !object_rows(arr, n, rows)) {
        return false;
    }
    *values = cells;
    return true;
}

/// An Arrow-backed dtype of scalars: its cells, made afresh from immutable
/// Arrow data, are the same whenever they are made. (Nested types give
/// arrays as cells, which are left to the per-cell capture.)
bool flat_arrow(const py::object& dtype) {
    py::object arrow_dtype = getattr_or_null(py::module_::import("pandas"), "ArrowDtype");
    if (!arrow_dtype || !py::isinstance(dtype, arrow_dtype)) return false;
    py::object types = py::module_::import("pyarrow").attr("types");
    return !truthy(types.attr("is_nested")(dtype.attr("pyarrow_dtype")));
}

}  // namespace

bool capture_column_run(py::handle tracker, DagState& st, py::object series, py::handle fps,
                        py::handle operation, py::handle column) {
    const std::size_t n = py::len(series);
    py::object dtype = series.attr("dtype");
    py::object values;
    CapturedRows rows;
    if (py::isinstance<py::dtype>(dtype)) {
        const char kind = py::reinterpret_borrow<py::dtype>(dtype).kind();
        if (numeric_kind(kind) || kind == 'O') {
            values = series.attr("to_numpy")();
            auto arr = py::reinterpret_borrow<py::array>(values);
            if (!py::isinstance<py::array>(values) || arr.ndim() != 1) return false;
            if (kind == 'O') {
                if (!object_rows(arr, n, &rows)) return false;
            } else {
                rows = number_rows(arr, n);
            }
        } else if (kind == 'M' || kind == 'm') {
            // A missing date is NaT, which the per-cell capture records as text.
            values = series.attr("array");
            rows = every_row(n);
        } else {
            return false;
        }
    } else {
        py::object pd = py::module_::import("pandas");
        py::object masked = py::module_::import("pandas.core.dtypes.dtypes").attr("BaseMaskedDtype");
        py::object arr = series.attr("array");
        if (py::isinstance(dtype, masked)) {
            py::object na = arr.attr("isna")();
            if (!truthy(na.attr("any")())) {
                // Without a missing value, the numbers as the column holds them.
                values = series.attr("to_numpy")();
                auto num = py::reinterpret_borrow<py::array>(values);
                if (!py::isinstance<py::array>(values) || num.ndim() != 1 ||
                    !numeric_kind(num.dtype().kind())) {
                    return false;
                }
                rows = number_rows(num, n);
            } else {
                // A missing value is NA, recorded as text; only a float NaN
                // that is not missing is skipped.
                values = arr;
                rows = float_kind(dtype) ? nullable_float_rows(arr, n) : every_row(n);
            }
        } else if (py::isinstance(dtype, pd.attr("StringDtype")) &&
                   py::str(dtype.attr("storage")).cast<std::string>() == "python" &&
                   python_strings(series, n, &values, &rows)) {
            // the column's own array of str objects
        } else if (py::isinstance(dtype, pd.attr("StringDtype")) ||
                   py::isinstance(dtype, pd.attr("CategoricalDtype")) ||
                   py::isinstance(dtype, pd.attr("DatetimeTZDtype")) ||
                   py::isinstance(dtype, pd.attr("PeriodDtype")) ||
                   py::isinstance(dtype, pd.attr("IntervalDtype")) || flat_arrow(dtype)) {
            values = arr;
            rows =
                flat_arrow(dtype) && float_kind(dtype) ? nullable_float_rows(arr, n) : missing_rows(arr, n);
        } else {
            return false;
        }
    }
    // The run reads the frame's own data: the column holds pandas' reference
    // to it, so a later change of a cell in place copies first.
    capture_values(tracker, st, values, fps, operation, column, std::move(rows), n, series);
    return true;
}

}  // namespace corvane::dag_binding
