// Conversions of Python arguments for the _orvex32 binding.
#include "common.hpp"

#include "convert.hpp"

namespace corvane::pyb::orvex32 {

namespace {

/// operator.index(obj), with a TypeError that names the argument.
py::object index_of(py::handle obj, const char* argname) {
    // Same conversion as operator.index. Its original error, for a float or str for instance, is
    // replaced so the message names the argument.
    PyObject* r = PyNumber_Index(obj.ptr());
    if (r == nullptr) {
        PyErr_Clear();
        PyErr_Format(PyExc_TypeError, "%.200s must be an integer, got %.200s", argname,
                     Py_TYPE(obj.ptr())->tp_name);
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::object>(r);
}

// numpy is imported at call time, and only when an input must go through numpy.asarray.
py::module_ numpy() { return py::module_::import("numpy"); }

}  // namespace

uint32_t fingerprint_arg(py::handle obj, const char* argname) {
    py::object value = index_of(obj, argname);
    int overflow = 0;
    // Example: 2**32 gives v = 4294967296 > 0xFFFFFFFF and raises OverflowError. So does -1.
    // Values beyond long long set overflow and fail the same way.
    long long v = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow != 0 || v < 0 || v > 0xFFFFFFFFLL) {
        std::string text = py::str(value);
        PyErr_Format(PyExc_OverflowError,
                     "%.200s %.200s is out of range for an ORVEX-32 fingerprint (0..4294967295)", argname,
                     text.c_str());
        throw py::error_already_set();
    }
    return static_cast<uint32_t>(v);
}

uint64_t low_bits_arg(py::handle obj, const char* argname) {
    py::object value = index_of(obj, argname);
    // The mask conversion cannot overflow: -1 gives 0xFFFFFFFFFFFFFFFF and 2**64+3 gives 3.
    // Because -1 is also a valid result, only a set error marks failure.
    unsigned long long v = PyLong_AsUnsignedLongLongMask(value.ptr());
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw py::error_already_set();
    return v;
}

uint32_t pair_id_arg(py::handle obj, const char* type_error) {
    PyObject* r = PyNumber_Index(obj.ptr());
    if (r == nullptr) {
        PyErr_Clear();
        PyErr_Format(PyExc_TypeError, "%s, got %.200s", type_error, Py_TYPE(obj.ptr())->tp_name);
        throw py::error_already_set();
    }
    py::object value = py::reinterpret_steal<py::object>(r);
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    // Ids must lie in 0..kMaxPairs-1. The message quotes 0..511 as that range.
    if (overflow != 0 || v < 0 || v >= static_cast<long long>(core::kMaxPairs)) {
        throw py::value_error("pair id " + std::string(py::str(value)) + " out of range 0..511");
    }
    return static_cast<uint32_t>(v);
}

core::NativeTracker& tracker_arg(py::handle obj, const char* argname) {
    if (!py::isinstance<core::NativeTracker>(obj)) {
        py::object expected = py::type::of<core::NativeTracker>();
        raise_arg_type(argname, reinterpret_cast<PyTypeObject*>(expected.ptr()), obj.ptr());
    }
    return obj.cast<core::NativeTracker&>();
}

U32Input::U32Input(py::handle obj, const char* argname, Fit fit) {
    py::array arr;
    // An ndarray is used as it is. str, bytes and bytearray are refused before numpy.asarray,
    // which would otherwise turn them into character or byte arrays rather than raise.
    if (py::isinstance<py::array>(obj)) {
        arr = py::reinterpret_borrow<py::array>(obj);
    } else {
        if (PyUnicode_Check(obj.ptr()) || PyBytes_Check(obj.ptr()) || PyByteArray_Check(obj.ptr())) {
            PyErr_Format(PyExc_TypeError, "%.200s must be an array of integers, got %.200s", argname,
                         Py_TYPE(obj.ptr())->tp_name);
            throw py::error_already_set();
        }
        arr = numpy().attr("asarray")(obj);
    }
    // Scalars become 0-d arrays through asarray and are refused here, as are 2-D inputs.
    if (arr.ndim() != 1) {
        PyErr_Format(PyExc_ValueError, "%.200s must be a 1-D array, got %d dimensions", argname,
                     static_cast<int>(arr.ndim()));
        throw py::error_already_set();
    }
    size_ = static_cast<std::size_t>(arr.size());
    if (size_ == 0) {
        // np.asarray([]) is float64; an empty input of any dtype is just empty.
        array_ = new_u32(0);
        data_ = static_cast<const uint32_t*>(array_.data());
        return;
    }
    const char kind = arr.dtype().kind();
    // Object dtype: each element must be an exact int, and bool is refused even though it
    // subclasses int. Elements are converted one by one, so with Truncate 2**40+7 becomes 7, while
    // with Check it raises OverflowError.
    if (kind == 'O') {
        // Python ints too large for any numpy integer type end up here.
        py::array_t<uint32_t> converted(static_cast<py::ssize_t>(size_));
        uint32_t* out = converted.mutable_data();
        py::list items = arr.attr("tolist")();
        for (std::size_t i = 0; i < size_; ++i) {
            py::handle item = items[i];
            if (!PyLong_Check(item.ptr()) || PyBool_Check(item.ptr())) {
                PyErr_Format(PyExc_TypeError,
                             "%.200s must be an array of integers, got an element of type %.200s", argname,
                             Py_TYPE(item.ptr())->tp_name);
                throw py::error_already_set();
            }
            out[i] = fit == Fit::Check ? fingerprint_arg(item, argname)
                                       : static_cast<uint32_t>(low_bits_arg(item, argname));
        }
        array_ = converted;
        data_ = converted.data();
        return;
    }
    // Only signed ('i') and unsigned ('u') integer kinds pass. Bool ('b'), float, complex and
    // string dtypes raise TypeError.
    if (kind != 'i' && kind != 'u') {
        std::string dtype = py::str(arr.dtype());
        PyErr_Format(PyExc_TypeError, "%.200s must be an array of integers, got dtype %.200s", argname,
                     dtype.c_str());
        throw py::error_already_set();
    }
    // Byte order matters as well as dtype: a big-endian '>u4' array shares the uint32 type number
    // but is not native, so it is not exact and gets converted.
    const bool exact =
        arr.dtype().is(py::dtype::of<uint32_t>()) ||
        (arr.dtype().num() == py::dtype::of<uint32_t>().num() && arr.dtype().attr("isnative").cast<bool>());
    const int flags = py::detail::array_proxy(arr.ptr())->flags;
    // Only a C-contiguous, aligned array of exact dtype is read in place. array_ then holds the
    // caller's array, and since data_ is const, read-only arrays are accepted too.
    const bool in_place = exact && (flags & py::detail::npy_api::NPY_ARRAY_C_CONTIGUOUS_) != 0 &&
                          (flags & py::detail::npy_api::NPY_ARRAY_ALIGNED_) != 0;
    if (in_place) {
        array_ = arr;
        data_ = static_cast<const uint32_t*>(arr.data());
        return;
    }
    // Exact uint32 input that is strided or misaligned skips this check, because its values
    // already fit.
    if (fit == Fit::Check && !exact) {
        // Range check before the wrapping cast: a negative or too large value
        // is an error, not a different fingerprint.
        py::int_ lo(arr.attr("min")());
        // min and max scan the whole array. For int64 [5, -3], lo is -3 and -3 is reported; when
        // both ends are bad, the negative one wins.
        py::int_ hi(arr.attr("max")());
        const bool negative = lo < py::int_(0);
        if (negative || hi > py::int_(0xFFFFFFFFLL)) {
            py::object bad = negative ? lo : hi;
            std::string text = py::str(bad);
            PyErr_Format(PyExc_OverflowError,
                         "%.200s holds %.200s, out of range for an ORVEX-32 fingerprint "
                         "(0..4294967295)",
                         argname, text.c_str());
            throw py::error_already_set();
        }
    }
    // astype with order "C" always yields a fresh contiguous uint32 copy. Under Truncate, values
    // that do not fit wrap in numpy's cast instead of raising.
    py::array converted = arr.attr("astype")(py::dtype::of<uint32_t>(), "C");
    array_ = converted;
    data_ = static_cast<const uint32_t*>(converted.data());
}

void require_same_length(const U32Input& a, const char* name_a, const U32Input& b, const char* name_b) {
    if (a.size() != b.size()) {
        PyErr_Format(PyExc_ValueError, "%.200s and %.200s must have the same length (got %zu and %zu)",
                     name_a, name_b, a.size(), b.size());
        throw py::error_already_set();
    }
}

py::dict decoded_dict(const core::Decoded& d) {
    py::list pairs;
    // Pair ids are listed in the order PairSet::ids() yields them.
    for (uint32_t id : d.pairs.ids()) pairs.append(py::int_(id));
    py::dict out;
    out["pairs"] = pairs;
    out["entity"] = py::int_(d.entity);
    out["chain"] = py::int_(d.chain);
    out["taint"] = py::bool_(d.taint);
    out["depth"] = py::int_(d.depth);
    out["mode"] = py::str(d.mode_name);
    return out;
}

}  // namespace corvane::pyb::orvex32
