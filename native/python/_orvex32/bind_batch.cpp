// Whole-array functions. Inputs are converted (or used in place) with the GIL
// held; the kernels then run without it on the raw buffers, which the U32Input
// and result objects keep alive.
#include "common.hpp"

#include "convert.hpp"

#include "corvane/rows.hpp"
#include "corvane/worker.hpp"

#include <algorithm>
#include <exception>
#include <optional>
#include <string>
#include <type_traits>
#include <cstring>
#include <vector>

namespace corvane::pyb::orvex32 {

namespace {

/// Rows of a packed per-row array, into pooled storage (a received
/// partition's arrays have the sizes of the ones its worker just freed, so
/// they come back resident).
template <typename T>
py::array_t<T> unpack_into(py::object bits, std::size_t n, std::uint64_t fixed, unsigned low) {
    // Checked before any array is allocated: for a uint32 output low may be 0 to 31, for uint64 0
    // to 63, so the shift by low in the docstring's fixed ^ (bits << low) stays inside the
    // output's width.
    if (low >= 8 * sizeof(T)) throw py::value_error("low must be below the output's width in bits");
    py::array_t<T> out = pyb::pooled_array<T>(n);
    T* dst = out.mutable_data();
    // The conversion to T keeps only the low bits of fixed, so with a uint32 output a fixed of
    // 0x100000005 becomes 5.
    const T base = static_cast<T>(fixed);
    // With no bits the kernel gets a null source of width 0, and per the docstring every row is
    // fixed.
    if (bits.is_none()) {
        {
            ReleaseGil release;
            rows::unpack_rows<T>(nullptr, 0, dst, n, base, low);
        }
        return out;
    }
    // ensure gives a null handle for input it cannot turn into an array, which !arr catches. A
    // signed array is rejected even at a width that would fit.
    py::array arr = py::array::ensure(bits);
    if (!arr || arr.ndim() != 1 || static_cast<std::size_t>(arr.shape(0)) != n ||
        (arr.flags() & py::array::c_style) == 0 || arr.dtype().kind() != 'u') {
        throw py::value_error("bits must be a contiguous 1-d unsigned array of n rows");
    }
    // Pointer and item width are read while the GIL is still held; arr stays referenced in this
    // scope until the kernel is done.
    const void* src = arr.data();
    const auto width = arr.itemsize();
    // Narrower bits are allowed, e.g. uint16 bits into a uint32 output, but uint64 bits into
    // itemsize 4 are refused.
    if (static_cast<std::size_t>(width) > sizeof(T)) throw py::value_error("bits are wider than the output");
    {
        ReleaseGil release;
        rows::unpack_rows<T>(src, static_cast<unsigned>(width), dst, n, base, low);
    }
    return out;
}

/// Calls f(T{}) for the one of `Ts` whose numpy kind ('i' or 'u') and width
/// in bytes match; false when none does.
template <typename... Ts, typename F>
bool for_integer_type(char kind, py::ssize_t width, F&& f) {
    // A fold over ||: the comma expression turns the void call into true, and || stops at the
    // first match, so f is called at most once. For kind 'u' and width 2 with the list used below,
    // f gets a std::uint16_t.
    return ((kind == (std::is_signed_v<Ts> ? 'i' : 'u') && width == static_cast<py::ssize_t>(sizeof(Ts)) &&
             (f(Ts{}), true)) ||
            ...);
}

/// A new uint32 array of `n` rows, which `kernel(dst)` writes with the GIL
/// released (the array and the kernel's inputs stay referenced meanwhile).
template <typename Kernel>
py::array_t<uint32_t> written_u32(std::size_t n, Kernel&& kernel) {
    // The kernel, which captures its inputs by reference, runs inside the released section; the
    // array is handed back only once the GIL is held again.
    auto out = new_u32(n);
    uint32_t* dst = out.mutable_data();
    {
        ReleaseGil release;
        // The kernel must not touch Python objects, since it runs with the GIL released.
        kernel(dst);
    }
    return out;
}

/// The arguments of a kernel over one fingerprint array (native,
/// fingerprints, op), checked in that order.
struct FingerprintsArgs {
    // A reference to what tracker_arg returns, read by the kernel while the GIL is released.
    core::NativeTracker& tracker;
    U32Input in;
    uint32_t key;
    // Members are initialised in declaration order, which is also the argument order, so the first
    // bad argument among native, fingerprints, op is the one reported.
    FingerprintsArgs(py::handle native, py::handle fingerprints, py::handle op)
        : tracker(tracker_arg(native, "native")),
          in(fingerprints, "fingerprints", Fit::Check),
          key(static_cast<uint32_t>(low_bits_arg(op, "op"))) {}
};

/// The number of groups of a grouped fold.
std::size_t ngroups_arg(const py::object& ngroups) {
    // Goes through Python's int(), so an integer-valued float such as 3.0 is taken as 3.
    const py::ssize_t count = py::cast<py::ssize_t>(py::int_(ngroups));
    // Checked before the cast to size_t, where -1 would become a huge group count.
    if (count < 0) throw py::value_error("ngroups must not be negative");
    return static_cast<std::size_t>(count);
}

/// Each row's group (a converted copy unless already contiguous int64).
py::array_t<int64_t, py::array::c_style> group_codes_arg(const py::object& groups) {
    // forcecast lets numpy convert any numeric dtype to int64, floats included; an array that is
    // already contiguous int64 is used as it is.
    auto ids = py::array_t<int64_t, py::array::c_style | py::array::forcecast>::ensure(groups);
    // The group values are not range-checked here; rows outside 0..ngroups-1 are left to the
    // kernel, as the docstring of combine_groups_batch says.
    if (!ids || ids.ndim() != 1) throw py::type_error("groups must be a one-dimensional integer array");
    return ids;
}

}  // namespace

// Registers each whole-array function on m; each converts and checks its arguments with the GIL
// held before any kernel runs.
void register_batch(py::module_& m) {
    m.def(
        "narrow_group_counts",
        [](py::array values, py::ssize_t max_span) -> py::object {
            // Checked before the cast to size_t below.
            if (max_span < 0) throw py::value_error("max_span must not be negative");
            const char kind = values.dtype().kind();
            const auto width = values.itemsize();
            if (values.ndim() != 1 || (values.flags() & py::array::c_style) == 0 ||
                (kind != 'i' && kind != 'u') || (kind == 'u' && width == 8)) {
                throw py::type_error("values must be a contiguous 1-d integer array (not uint64)");
            }
            // Everything the released section reads is taken from the numpy object here, with the
            // GIL held.
            const auto n = static_cast<std::size_t>(values.shape(0));
            const auto span = static_cast<std::size_t>(max_span);
            const void* data = values.data();
            std::optional<rows::NarrowCounts> found;
            {
                ReleaseGil release;
                // Only the raw pointer and plain values are used inside, so this dispatch runs
                // without the GIL.
                for_integer_type<std::int8_t, std::int16_t, std::int32_t, std::int64_t, std::uint8_t,
                                 std::uint16_t, std::uint32_t>(kind, width, [&](auto zero) {
                    using T = decltype(zero);
                    found = rows::narrow_counts(static_cast<const T*>(data), n, span);
                });
            }
            // Empty either when no type matched or when narrow_counts found the column too wide or
            // empty.
            if (!found) return py::none();
            // The counts are copied into a new int64 array with the GIL held; the result is the
            // pair (low, counts).
            py::array_t<std::int64_t> counts(static_cast<py::ssize_t>(found->counts.size()));
            std::copy(found->counts.begin(), found->counts.end(), counts.mutable_data());
            return py::make_tuple(found->low, counts);
        },
        py::arg("values"), py::arg("max_span"),
        "(lowest value, rows per value from it up) of an integer column spanning fewer than max_span values; "
        "None when it spans more or is empty.");

    m.def(
        "combine_batch",
        [](py::object native, py::object a, py::object b, py::object op) {
            // Checks run in argument order: native, a, b, then lengths, then op.
            core::NativeTracker& tracker = tracker_arg(native, "native");
            U32Input xa(a, "a", Fit::Check);
            U32Input xb(b, "b", Fit::Check);
            require_same_length(xa, "a", xb, "b");
            const auto key = static_cast<uint32_t>(low_bits_arg(op, "op"));
            // xa and xb are captured by reference and stay alive until written_u32 returns.
            return written_u32(xa.size(), [&](uint32_t* dst) {
                tracker.combine_batch(xa.data(), xb.data(), dst, xa.size(), key);
            });
        },
        py::arg("native"), py::arg("a"), py::arg("b"), py::arg("op") = 1,
        "Element-wise combine of two equal-length fingerprint arrays; a new uint32 array.");

    m.def(
        "update_chain_batch",
        [](py::object native, py::object fingerprints, py::object op) {
            // Converts and checks native, fingerprints and op in that order.
            const FingerprintsArgs args(native, fingerprints, op);
            return written_u32(args.in.size(), [&](uint32_t* dst) {
                args.tracker.update_chain_batch(args.in.data(), dst, args.in.size(), args.key);
            });
        },
        py::arg("native"), py::arg("fingerprints"), py::arg("op"),
        "Element-wise update_chain; a new uint32 array.");

    m.def(
        "combine_groups_batch",
        [](py::object native, py::object fingerprints, py::object groups, py::object ngroups, py::object op) {
            core::NativeTracker& tracker = tracker_arg(native, "native");
            U32Input in(fingerprints, "fingerprints", Fit::Check);
            const std::size_t count = ngroups_arg(ngroups);
            // ids may be a converted copy; this local keeps it alive while the kernel reads it.
            auto ids = group_codes_arg(groups);
            // E.g. 5 fingerprints and 4 group codes give "fingerprints and groups differ in length
            // (5 and 4)".
            if (static_cast<std::size_t>(ids.shape(0)) != in.size()) {
                throw py::value_error("fingerprints and groups differ in length (" +
                                      std::to_string(in.size()) + " and " + std::to_string(ids.shape(0)) +
                                      ")");
            }
            // Read with the GIL held: the kernel runs without it.
            const auto key = static_cast<uint32_t>(low_bits_arg(op, "op"));
            // The result has ngroups rows, not one per input row.
            return written_u32(count, [&](uint32_t* dst) {
                // The zero fill gives an empty group its documented 0, and is done without the
                // GIL, so a large ngroups costs no GIL time.
                std::fill(dst, dst + count, 0u);
                tracker.combine_groups(in.data(), ids.data(), in.size(), dst, count, key);
            });
        },
        py::arg("native"), py::arg("fingerprints"), py::arg("groups"), py::arg("ngroups"), py::arg("op") = 11,
        "Per group, its members' fingerprints combined left to right in row order; 0 for an empty "
        "group. Rows whose group is outside 0..ngroups-1 take part in none.");

    m.def(
        "combine_groups_columns",
        [](py::object native, py::list columns, py::object keys, py::object groups, py::object ngroups,
           py::object op) {
            core::NativeTracker& tracker = tracker_arg(native, "native");
            // Columns and keys are all checked against the row count of groups.
            const std::size_t count = ngroups_arg(ngroups);
            auto ids = group_codes_arg(groups);
            const auto rows = static_cast<std::size_t>(ids.shape(0));
            auto same_rows = [&](const U32Input& in, const std::string& name) {
                if (in.size() != rows) {
                    throw py::value_error(name + " and groups differ in length (" +
                                          std::to_string(in.size()) + " and " + std::to_string(rows) + ")");
                }
            };
            std::vector<U32Input> inputs;
            // Sized once up front, so the vector never reallocates while columns are added.
            inputs.reserve(columns.size());
            for (std::size_t j = 0; j < columns.size(); ++j) {
                // Conversion errors name the argument "columns"; the length check that follows
                // names the index, e.g. "columns[2] and groups differ in length (3 and 4)".
                inputs.emplace_back(columns[j], "columns", Fit::Check);
                same_rows(inputs.back(), "columns[" + std::to_string(j) + "]");
            }
            std::optional<U32Input> key_input;
            // keys is optional; when given it must have one entry per row like every column.
            if (!keys.is_none()) {
                key_input.emplace(keys, "keys", Fit::Check);
                same_rows(*key_input, "keys");
            }
            const auto key = static_cast<uint32_t>(low_bits_arg(op, "op"));
            // Output arrays are created and zero-filled here, with the GIL held, because making
            // Python arrays needs it; the tasks then only write through the raw pointers in dst.
            std::vector<py::array_t<uint32_t>> outs;
            std::vector<uint32_t*> dst;
            for (std::size_t j = 0; j < inputs.size(); ++j) {
                outs.push_back(new_u32(count));
                dst.push_back(outs.back().mutable_data());
                std::fill(dst.back(), dst.back() + count, 0u);
            }
            {
                // outs keeps every output array referenced while the tasks write into it without
                // the GIL.
                ReleaseGil release;
                // One column per thread at a time: a fold is sequential within
                // a column, the columns are independent.
                run_tasks<std::vector<uint32_t>>(
                    inputs.size(), rows >= core::NativeTracker::parallel_threshold(),
                    [&](std::size_t j, std::vector<uint32_t>& scratch) {
                        // Each task writes only its own dst[j], so threads never write the same
                        // array.
                        const uint32_t* in = inputs[j].data();
                        if (key_input) {
                            // scratch belongs to the thread, not the task, so it is reused across
                            // the columns one thread handles and resized to rows each time.
                            scratch.resize(rows);
                            // Each row is first combined with its key under op 15, whatever op the
                            // grouped fold below uses; the fold then reads the scratch instead of
                            // the column.
                            tracker.combine_serial(in, key_input->data(), scratch.data(), rows, 15);
                            in = scratch.data();
                        }
                        tracker.combine_groups(in, ids.data(), rows, dst[j], count, key);
                    });
            }
            // One array per column, in the order of columns.
            py::list out;
            for (auto& a : outs) out.append(a);
            return out;
        },
        py::arg("native"), py::arg("columns"), py::arg("keys"), py::arg("groups"), py::arg("ngroups"),
        py::arg("op") = 11,
        "combine_groups_batch of each column (each first combined row by row with `keys` under op 15 "
        "when `keys` is not None); a list of uint32 arrays, one per column.");

    m.def(
        "fold_batch",
        [](py::object native, py::object fingerprints, py::object op) {
            const FingerprintsArgs args(native, fingerprints, op);
            // Unlike the other kernels here, fold runs with the GIL held and returns a single
            // value, not an array.
            return args.tracker.fold(args.in.data(), args.in.size(), args.key);
        },
        py::arg("native"), py::arg("fingerprints"), py::arg("op") = 15,
        "One fingerprint standing for all of them: pairs united, taint OR, depth max + 1, "
        "entity 0, chain of op; 0 for an empty array.");

    m.def(
        "encode_source_column",
        [](py::object native, py::object pair_id, py::object entities, py::object is_protected) {
            // Called only to check the native argument; the encoding below is a free function and
            // does not use the tracker.
            tracker_arg(native, "native");
            const uint32_t id = pair_id_arg(pair_id, "pair_id must be an integer");
            // Python truthiness, so True, 1 or a numpy bool all count; -1 means a Python error is
            // set, which error_already_set raises.
            int taint = PyObject_IsTrue(is_protected.ptr());
            if (taint < 0) throw py::error_already_set();
            // Unlike the other fingerprint inputs here, entities are converted with Fit::Truncate
            // rather than Fit::Check.
            U32Input in(entities, "entities", Fit::Truncate);
            return written_u32(in.size(), [&](uint32_t* dst) {
                core::encode_source_column(id, in.data(), dst, in.size(), taint != 0);
            });
        },
        py::arg("native"), py::arg("pair_id"), py::arg("entities"), py::arg("is_protected"),
        "Source fingerprints of a column: pair pair_id, entity from each row, depth 0, chain 0.");

    m.def(
        "unpack_bits",
        [](py::object bits, py::ssize_t n, std::uint64_t fixed, unsigned low, int itemsize) -> py::object {
            // Checked before the cast to size_t below.
            if (n < 0) throw py::value_error("n must not be negative");
            const auto rows = static_cast<std::size_t>(n);
            // itemsize picks the output type: 8 gives a uint64 array, where low may go up to 63.
            if (itemsize == 4) return unpack_into<std::uint32_t>(bits, rows, fixed, low);
            if (itemsize == 8) return unpack_into<std::uint64_t>(bits, rows, fixed, low);
            throw py::value_error("itemsize must be 4 or 8");
        },
        py::arg("bits"), py::arg("n"), py::arg("fixed"), py::arg("low"), py::arg("itemsize"),
        "fixed ^ (bits << low) per row (every row fixed when bits is None), as a new unsigned array of "
        "itemsize bytes per row.");

    m.def(
        "unpack_steps",
        [](py::object steps, py::ssize_t n, std::uint64_t first, std::uint64_t offset, py::object jump_rows,
           py::object jump_steps) -> py::object {
            // Row 0 is first, so at least one row is required.
            if (n < 1) throw py::value_error("n must be positive");
            const auto rows = static_cast<std::size_t>(n);
            // Same checks as for bits: contiguous, 1-d, unsigned, n rows; the item width is handed
            // to the kernel.
            py::array arr = py::array::ensure(steps);
            if (!arr || arr.ndim() != 1 || static_cast<std::size_t>(arr.shape(0)) != rows ||
                (arr.flags() & py::array::c_style) == 0 || arr.dtype().kind() != 'u') {
                throw py::value_error("steps must be a contiguous 1-d unsigned array of n rows");
            }
            using U64 = py::array_t<std::uint64_t, py::array::c_style | py::array::forcecast>;
            // Jump positions and steps are converted to contiguous uint64 and must pair up one to
            // one; their shared length is passed as the jump count.
            U64 at = U64::ensure(jump_rows), by = U64::ensure(jump_steps);
            if (!at || !by || at.ndim() != 1 || by.ndim() != 1 || at.size() != by.size()) {
                throw py::value_error("jump_rows and jump_steps must be 1-d and of one length");
            }
            py::array_t<std::uint64_t> out = pyb::pooled_array<std::uint64_t>(rows);
            std::uint64_t* dst = out.mutable_data();
            // The release lives inside the try block, so it ends before the handler runs; the
            // kernel's invalid_argument is then raised as a Python ValueError with its message.
            try {
                ReleaseGil release;
                rows::unpack_steps(arr.data(), static_cast<unsigned>(arr.itemsize()), rows, first, offset,
                                   at.data(), by.data(), static_cast<std::size_t>(at.size()), dst);
            } catch (const std::invalid_argument& e) {
                throw py::value_error(e.what());
            }
            return out;
        },
        py::arg("steps"), py::arg("n"), py::arg("first"), py::arg("offset"), py::arg("jump_rows"),
        py::arg("jump_steps"),
        "Rows of a step-coded array as a new uint64 array: row 0 is first, each later row the one before "
        "plus steps[i] - offset, or plus the jump step at the rows in jump_rows (modulo 2**64).");

    m.def(
        "affine_pieces",
        [](py::object values, py::ssize_t limit) -> py::object {
            using I64 = py::array_t<std::int64_t, py::array::c_style>;
            // isinstance checks dtype and contiguity without converting, so any other dtype is
            // rejected here, whereas fill_pieces converts its inputs.
            if (!py::isinstance<I64>(values))
                throw py::value_error("values must be a contiguous int64 array");
            // A new reference to the same array, no copy.
            I64 arr = py::reinterpret_borrow<I64>(values);
            if (arr.ndim() != 1) throw py::value_error("values must be 1-d");
            std::vector<std::int64_t> starts, firsts;
            bool fits = false;
            {
                ReleaseGil release;
                // A negative limit is treated as 0. The output vectors are plain C++ vectors, so
                // they can be filled without the GIL.
                fits = rows::affine_pieces(arr.data(), static_cast<std::size_t>(arr.size()),
                                           limit < 0 ? 0 : static_cast<std::size_t>(limit), starts, firsts);
            }
            // None when the values cannot be split into at most limit stretches.
            if (!fits) return py::none();
            // Constructing an array from a pointer with no base object copies the vector's
            // contents into a new numpy array.
            return py::make_tuple(
                py::array_t<std::int64_t>(static_cast<py::ssize_t>(starts.size()), starts.data()),
                py::array_t<std::int64_t>(static_cast<py::ssize_t>(firsts.size()), firsts.data()));
        },
        py::arg("values"), py::arg("limit"),
        "(starts, firsts) of the stretches in which values are first + row, or None when more than limit "
        "stretches (or none) would be needed.");

    m.def(
        "fill_pieces",
        [](py::ssize_t n, py::object starts, py::object firsts) -> py::object {
            if (n < 0) throw py::value_error("n must not be negative");
            using I64 = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>;
            // starts and firsts are converted to contiguous int64 if needed and must have one
            // length.
            I64 s = I64::ensure(starts), f = I64::ensure(firsts);
            if (!s || !f || s.ndim() != 1 || f.ndim() != 1 || s.size() != f.size()) {
                throw py::value_error("starts and firsts must be 1-d and of one length");
            }
            const auto rows = static_cast<std::size_t>(n);
            py::array_t<std::int64_t> out = pyb::pooled_array<std::int64_t>(rows);
            std::int64_t* dst = out.mutable_data();
            // As in unpack_steps, an invalid_argument from the kernel becomes a ValueError after
            // the release has ended.
            try {
                ReleaseGil release;
                rows::fill_pieces(s.data(), f.data(), static_cast<std::size_t>(s.size()), dst, rows);
            } catch (const std::invalid_argument& e) {
                throw py::value_error(e.what());
            }
            return out;
        },
        py::arg("n"), py::arg("starts"), py::arg("firsts"),
        "n int64 rows from stretches: row i of the stretch starting at starts[j] is firsts[j] + (i - "
        "starts[j]).");

    m.def(
        "is_tainted_batch",
        [](py::object fingerprints) {
            U32Input in(fingerprints, "fingerprints", Fit::Check);
            std::vector<py::ssize_t> shape{static_cast<py::ssize_t>(in.size())};
            // numpy bool takes one byte per element, so the kernel writes it through a uint8
            // pointer.
            py::array out(py::dtype("bool"), shape);
            auto* dst = static_cast<uint8_t*>(out.mutable_data());
            {
                ReleaseGil release;
                core::is_tainted_batch(in.data(), dst, in.size());
            }
            return out;
        },
        py::arg("fingerprints"), "Taint bit of each fingerprint, as a numpy bool array.");

    m.def(
        "risk_score_batch",
        [](py::object fingerprints) {
            U32Input in(fingerprints, "fingerprints", Fit::Check);
            // One float64 per fingerprint.
            py::array_t<double> out(static_cast<py::ssize_t>(in.size()));
            double* dst = out.mutable_data();
            {
                ReleaseGil release;
                core::risk_batch(in.data(), dst, in.size());
            }
            return out;
        },
        py::arg("fingerprints"),
        "risk = taint * 1/(1 + depth) of each fingerprint, as a numpy float64 array.");

    m.def(
        "explain_batch",
        [](py::object native, py::object fingerprints) {
            // Runs entirely with the GIL held, since each row builds a Python dict.
            core::NativeTracker& tracker = tracker_arg(native, "native");
            U32Input in(fingerprints, "fingerprints", Fit::Check);
            py::list out;
            for (std::size_t i = 0; i < in.size(); ++i)
                out.append(decoded_dict(tracker.decode(in.data()[i])));
            return out;
        },
        py::arg("native"), py::arg("fingerprints"), "decode_full of each fingerprint, as a list of dicts.");
}

}  // namespace corvane::pyb::orvex32
