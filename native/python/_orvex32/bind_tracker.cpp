// NativeProvenanceTracker: registry, scalar packing/decoding/algebra, copy and
// pickle support.
#include "common.hpp"

#include "convert.hpp"

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace corvane::pyb::orvex32 {

namespace {

// Version tag written first in the pickled tuple. from_state refuses any state whose first element
// differs, so a change to the tuple layout needs a new value here.
constexpr int kStateVersion = 1;

// Used for every table and column name, both in Python calls and when the tracker is rebuilt from
// pickled state. The object goes through require_str under argname before the cast.
std::string str_arg(py::handle obj, const char* argname) {
    require_str(obj, argname);
    return obj.cast<std::string>();
}

// Uses Python truthiness, so any object is accepted: for example 0, "" and [] are false. If
// __bool__ raises, PyObject_IsTrue returns -1 and the error is rethrown.
bool truth(py::handle obj) {
    int r = PyObject_IsTrue(obj.ptr());
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

/// Depth argument: any integer; negative is refused, large values saturate.
int64_t depth_arg(py::handle obj) {
    // PyNumber_Index accepts anything with __index__ but not floats or strings. Its own error is
    // cleared and replaced by a TypeError that names depth.
    PyObject* r = PyNumber_Index(obj.ptr());
    if (r == nullptr) {
        PyErr_Clear();
        PyErr_Format(PyExc_TypeError, "depth must be an integer, got %.200s", Py_TYPE(obj.ptr())->tp_name);
        throw py::error_already_set();
    }
    py::object value = py::reinterpret_steal<py::object>(r);
    int overflow = 0;
    // Values outside long long do not raise here. They set overflow to +1 (too big) or -1 (too
    // small), so -1 together with a set error is the only real failure.
    long long v = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    // Negative overflow and ordinary negatives are both refused: -1 and -2**70 each raise
    // ValueError.
    if (overflow < 0 || (overflow == 0 && v < 0)) {
        throw py::value_error("depth must not be negative, got " + std::string(py::str(value)));
    }
    // Only positive overflow saturates, so 10**30 becomes kMaxDepth. In-range values such as 10
    // are returned unchanged.
    return overflow > 0 ? int64_t{core::kMaxDepth} : static_cast<int64_t>(v);
}

std::vector<uint32_t> pair_ids_arg(py::handle obj) {
    // str and bytes are iterable, so they are refused before iteration. Iterating b"\x01\x02"
    // would otherwise yield the ints 1 and 2 and pass as pair ids.
    if (PyUnicode_Check(obj.ptr()) || PyBytes_Check(obj.ptr())) {
        PyErr_Format(PyExc_TypeError, "pair_ids must be a list of integers, got %.200s",
                     Py_TYPE(obj.ptr())->tp_name);
        throw py::error_already_set();
    }
    std::vector<uint32_t> ids;
    // Any other iterable is accepted, including lists, tuples, generators and numpy arrays. Each
    // item must be a pair id below kMaxPairs. Duplicates and order reach encode unchanged.
    for (py::handle item : py::iter(obj)) ids.push_back(pair_id_arg(item, "pair_ids must hold integers"));
    return ids;
}

// Keeps the low 32 bits of the two's-complement value: -1 becomes 0xFFFFFFFF and 2**32+5 becomes
// 5.
uint32_t op_arg(py::handle obj) { return static_cast<uint32_t>(low_bits_arg(obj, "op")); }

// The state is (version, registrations, protected tables, dense entries). from_state replays the
// registrations in list order, and ids follow first registration, so the order kept here fixes the
// ids after unpickling.
py::tuple get_state(const core::NativeTracker& self) {
    py::list regs;
    for (const auto& r : self.registrations()) {
        regs.append(py::make_tuple(r.table, r.column, r.is_protected));
    }
    py::list tables;
    for (const auto& t : self.protected_tables()) tables.append(t);
    py::list dense;
    for (const auto& [sig, set] : self.dense_entries()) {
        // Each pair set is stored as the raw bytes of its words array, so the bytes follow the
        // host's byte order.
        std::string bytes(reinterpret_cast<const char*>(set.words.data()), sizeof(set.words));
        dense.append(py::make_tuple(sig, py::bytes(bytes)));
    }
    return py::make_tuple(kStateVersion, regs, tables, dense);
}

core::NativeTracker from_state(const py::tuple& state) {
    // The length and version are checked before any other element is read. A first element that
    // cannot be made an int raises from py::int_ itself.
    if (state.size() != 4 || py::int_(state[0]).cast<int>() != kStateVersion) {
        throw py::value_error("unsupported NativeProvenanceTracker state");
    }
    core::NativeTracker t;
    // State is rebuilt through the same methods the Python API uses: registrations first, then
    // protected tables, then dense entries. Every name therefore passes the same str checks as a
    // direct call.
    for (py::handle item : py::list(state[1])) {
        auto reg = py::tuple(py::reinterpret_borrow<py::object>(item));
        if (reg.size() != 3) throw py::value_error("malformed registration in state");
        t.register_pair(str_arg(reg[0], "table"), str_arg(reg[1], "column"), truth(reg[2]));
    }
    for (py::handle item : py::list(state[2])) t.mark_table_protected(str_arg(item, "table"));
    for (py::handle item : py::list(state[3])) {
        auto entry = py::tuple(py::reinterpret_borrow<py::object>(item));
        if (entry.size() != 2) throw py::value_error("malformed dense entry in state");
        // fingerprint_arg only bounds sig to 0..2^32-1. The kPayloadMask test below narrows it
        // further.
        uint32_t sig = fingerprint_arg(entry[0], "signature");
        std::string bytes = py::bytes(entry[1]);
        core::PairSet set;
        // A signature above kPayloadMask is refused before memcpy. So is a byte string of any
        // length other than sizeof(words), which means the copy never writes past the words array.
        if (sig > core::kPayloadMask || bytes.size() != sizeof(set.words)) {
            throw py::value_error("malformed dense entry in state");
        }
        std::memcpy(set.words.data(), bytes.data(), bytes.size());
        t.record_dense(sig, set);
    }
    return t;
}

}  // namespace

void register_tracker(py::module_& m) {
    // Local to this module: std::out_of_range from tracker calls reaches Python as ValueError
    // instead of pybind11's default IndexError. Other exception types fall through to the
    // remaining translators.
    py::register_local_exception_translator([](std::exception_ptr p) {
        try {
            if (p) std::rethrow_exception(p);
        } catch (const std::out_of_range& e) {
            PyErr_SetString(PyExc_ValueError, e.what());
        }
    });

    py::class_<core::NativeTracker>(m, "NativeProvenanceTracker",
                                    "Native ORVEX-32 core of one provenance tracker: pair registry,\n"
                                    "payload packing and decoding, and the dense side table.")
        .def(py::init<>())
        .def(
            "register",
            [](core::NativeTracker& self, py::object table, py::object column, py::object is_protected) {
                // Arguments arrive as py::object and are converted by hand so each error names its
                // argument. The Python keyword is "protected", which maps to is_protected here.
                return self.register_pair(str_arg(table, "table"), str_arg(column, "column"),
                                          truth(is_protected));
            },
            py::arg("table"), py::arg("column"), py::arg("protected") = false,
            "Record a (table, column) pair; returns its pair id (ids follow first registration).")
        .def(
            "mark_table_protected",
            [](core::NativeTracker& self, py::object table) {
                self.mark_table_protected(str_arg(table, "table"));
            },
            py::arg("table"), "Record a wholly protected table.")
        .def(
            "encode",
            [](core::NativeTracker& self, py::object pair_ids, py::object entity, py::object chain,
               py::object taint, py::object depth) {
                // Conversions run in parameter order, so when several arguments are bad, the
                // earliest in the signature raises. ids stays alive until encode returns, which
                // keeps ids.data() valid.
                std::vector<uint32_t> ids = pair_ids_arg(pair_ids);
                uint64_t e = low_bits_arg(entity, "entity");
                uint64_t c = low_bits_arg(chain, "chain");
                bool t = truth(taint);
                int64_t d = depth_arg(depth);
                return self.encode(ids.data(), ids.size(), e, c, t, d);
            },
            py::arg("pair_ids"), py::arg("entity") = 0, py::arg("chain") = 0, py::arg("taint") = false,
            py::arg("depth") = 0,
            "Pack a fingerprint: mode by pair count, entity/chain truncated to the mode, depth "
            "saturated at 7.")
        .def(
            "decode_full",
            [](const core::NativeTracker& self, py::object fingerprint) {
                return decoded_dict(self.decode(fingerprint_arg(fingerprint, "fingerprint")));
            },
            py::arg("fingerprint"), "Decode to a dict with pairs, entity, chain, taint, depth and mode.")
        .def(
            "combine",
            [](core::NativeTracker& self, py::object a, py::object b, py::object op) {
                // Both operands must be fingerprints in 0..2^32-1. op defaults to 1 and is cut to
                // its low 32 bits.
                return self.combine(fingerprint_arg(a, "a"), fingerprint_arg(b, "b"), op_arg(op));
            },
            py::arg("a"), py::arg("b"), py::arg("op") = 1,
            "pairs = union, entity = XOR, chain mixed with op, taint = OR, depth = max + 1.")
        .def(
            "update_chain",
            [](const core::NativeTracker& self, py::object fingerprint, py::object op) {
                return self.update_chain(fingerprint_arg(fingerprint, "fingerprint"), op_arg(op));
            },
            py::arg("fingerprint"), py::arg("op"),
            "Same pairs, entity and taint; chain advanced with op; depth + 1.")
        .def_property_readonly(
            "registered_pairs", [](const core::NativeTracker& self) { return self.registered_count(); },
            "Number of distinct (table, column) pairs registered.")
        .def_property_readonly(
            "dense_entries", [](const core::NativeTracker& self) { return self.dense_size(); },
            "Number of dense signatures whose exact pair set is known.")
        .def("__copy__", [](const core::NativeTracker& self) { return core::NativeTracker(self); })
        .def(
            "__deepcopy__",
            [](const core::NativeTracker& self, py::object) { return core::NativeTracker(self); },
            py::arg("memo"))
        .def(py::pickle([](const core::NativeTracker& self) { return get_state(self); },
                        [](py::tuple state) { return from_state(state); }));
}

}  // namespace corvane::pyb::orvex32
