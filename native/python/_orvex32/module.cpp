// corvane._orvex32: the native ORVEX-32 provenance core.
#include "array_pool.hpp"
#include "common.hpp"

#include "convert.hpp"
#include "text_signature.hpp"

PYBIND11_MODULE(_orvex32, m) {
    m.doc() = "Native ORVEX-32 provenance core: payload packing, decoding and whole-array kernels.";
    // true makes this module the owner: it publishes its own pool as the _array_pool capsule,
    // which the other native modules import to share one pool per process.
    corvane::pyb::share_array_pool(m, true);
    corvane::pyb::orvex32::register_tracker(m);
    corvane::pyb::orvex32::register_batch(m);
    corvane::pyb::add_text_signatures(m);
    corvane::pyb::set_public_names(
        m, {"NativeProvenanceTracker", "combine_batch", "update_chain_batch", "fold_batch",
            "combine_groups_batch", "combine_groups_columns", "encode_source_column", "is_tainted_batch",
            "risk_score_batch", "explain_batch", "unpack_bits", "unpack_steps", "affine_pieces",
            "fill_pieces", "narrow_group_counts"});
}
