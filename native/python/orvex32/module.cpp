// corvane.utilities.orvex32: fingerprint constants, the provenance tracker,
// tracked pandas classes and audits. This file only fixes the order in which
// the module binds its attributes; every area lives in its own bind_*.cpp.
#include "array_pool.hpp"
#include "common.hpp"
#include "orvex32_module.hpp"
#include "rowmap.hpp"
#include "pandas_step.hpp"
#include "text_signature.hpp"

using corvane::rowmap::bind_pandas_step;
using corvane::rowmap::install_frame_arith;

namespace ob = corvane::orvex32_binding;

// Becomes the module docstring. Its bit table matches the tracker's masks: 3 for the 2-bit mode, 1
// for taint, 7 for depth, and 1023 after a 16-bit shift for the 10-bit pair_data.
static const char* const kModuleDoc =
    "ORVEX-32: 32-bit Provenance Encoding with Gradient Taint Model.\n"
    "\n"
    "Every tracked value carries a 32-bit fingerprint:\n"
    "\n"
    "    bits 31-30  mode   payload layout, chosen by the number of source pairs\n"
    "    bit  29     taint  1 = derived from a protected attribute\n"
    "    bits 28-26  depth  derivation distance from the sources, 0-7, saturating\n"
    "    bits 25-0   payload\n"
    "\n"
    "The six header bits are read with a shift and a mask, without decoding.\n"
    "Payload layouts:\n"
    "\n"
    "    00  0 or 1 pair   pair_data 10 | entity 8 | chain 8   (EXACT-0 / EXACT-1)\n"
    "    01  2 pairs       pair_index 17 | entity 5 | chain 4  (EXACT-2)\n"
    "    10  3 pairs       pair_combo 25 | reserved 1          (EXACT-3)\n"
    "    11  4+ pairs      signature 26                        (DENSE)\n"
    "\n"
    "A pair is a registered (table, column) source, numbered 0-511. Algebra:\n"
    "combining two fingerprints takes the union of the pairs, XOR of the\n"
    "entities, a hash of the chains with the operation code, OR of the taint and\n"
    "max(depth) + 1; a unary operation advances the chain and adds 1 to the depth.\n"
    "Gradient taint model: risk = taint * 1 / (1 + depth).\n";

// Declared ahead because the exec function below calls it before its definition.
static void init_orvex32(pybind11::module_& m);

// The entry point is PYBIND11_MODULE's, but the module body runs in an exec
// function of our own: pybind11's wraps every error of the body into
// ImportError("initialization failed"), while importing this module must
// raise our own ImportError when the native core is missing and let every
// other error through unchanged.
PYBIND11_MODULE_PYINIT(orvex32)

static int pybind11_exec_orvex32(PyObject* pm) {
    try {
        pybind11::detail::ensure_internals();
        auto m = pybind11::reinterpret_borrow<pybind11::module_>(pm);
        // The body is skipped when a module with this spec name has already completed
        // initialisation. Otherwise the module is cached only after init_orvex32 returns without
        // throwing.
        if (!pybind11::detail::get_cached_module(m.attr("__spec__").attr("name"))) {
            init_orvex32(m);
            pybind11::detail::cache_completed_module(m);
        }
        return 0;
    } catch (pybind11::error_already_set& e) {
        e.restore();
    } catch (pybind11::builtin_exception& e) {
        e.set_error();
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_ImportError, e.what());
    }
    return -1;
}

static void init_orvex32(pybind11::module_& m) {
    corvane::pyb::share_array_pool(m, false);
    // Docstrings are exact texts; no generated signature line in front.
    pybind11::options options;
    options.disable_function_signatures();

    m.doc() = kModuleDoc;
    // The order of these calls matters. init_state comes first because the binders read
    // state().ns. bind_tracker reads m.attr("OpCode") at bind time, so it must come after
    // whichever call adds OpCode.
    ob::init_state(m);
    ob::bind_imports(m);
    ob::bind_constants(m);
    ob::bind_records(m);
    ob::bind_tracker(m);
    ob::bind_series(m);
    ob::bind_dataframe(m);
    ob::bind_rows(m);
    ob::bind_wrap(m);
    ob::bind_audit(m);
    bind_pandas_step(m);
    corvane::pyb::add_text_signatures(m);
    corvane::pyb::set_public_names(m, {"MAX_PAIRS",
                                       "MODE_01",
                                       "MODE_2",
                                       "MODE_3",
                                       "MODE_DENSE",
                                       "HEADER_BITS",
                                       "PAYLOAD_BITS",
                                       "MODE_SHIFT",
                                       "TAINT_SHIFT",
                                       "DEPTH_SHIFT",
                                       "PAYLOAD_MASK",
                                       "MODE_01_PAIR_BITS",
                                       "MODE_01_ENTITY_BITS",
                                       "MODE_01_CHAIN_BITS",
                                       "MODE_2_PAIR_BITS",
                                       "MODE_2_ENTITY_BITS",
                                       "MODE_2_CHAIN_BITS",
                                       "MODE_3_PAIR_BITS",
                                       "MODE_DENSE_SIG_BITS",
                                       "MAX_DEPTH",
                                       "OpCode",
                                       "ProvenanceInfo",
                                       "ProvenanceTracker",
                                       "TrackedSeries",
                                       "TrackedDataFrame",
                                       "wrap_dataframe",
                                       "audit",
                                       "audit_series_diversity",
                                       "provenance_entropy",
                                       "column_risk_report"});
    // Runs last, after the TrackedSeries and TrackedDataFrame classes it receives by name have
    // been bound.
    install_frame_arith(m, "TrackedSeries", "TrackedDataFrame");
}
