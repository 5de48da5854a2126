// corvane.utilities.orvex32_dag: the computation DAG. This file fixes the
// order in which the module binds its attributes; every area lives in its own
// bind_*.cpp.
#include "array_pool.hpp"
#include "common.hpp"
#include "dag_module.hpp"
#include "rowmap.hpp"
#include "pandas_step.hpp"
#include "text_signature.hpp"

using corvane::rowmap::bind_pandas_step;
using corvane::rowmap::install_frame_arith;

namespace db = corvane::dag_binding;

static const char* const kModuleDoc =
    "Computation DAG on top of ORVEX-32 fingerprints.\n"
    "\n"
    "A DAGTracker logs every tracked operation, row by row, as a node of a\n"
    "computation DAG, so that the lineage of any single result value can be\n"
    "rebuilt (get_dag, get_dag_for_series) and exported as a dict, JSON text or\n"
    "Graphviz DOT text. DAGTrackedSeries and DAGTrackedDataFrame are pandas\n"
    "subclasses that carry a fingerprint and a node id per row.\n";

PYBIND11_MODULE(orvex32_dag, m) {
    // While this options object lives, pybind11 leaves its generated signatures out of the
    // docstrings of every function bound below.
    pybind11::options options;
    options.disable_function_signatures();
    m.doc() = kModuleDoc;
    corvane::pyb::share_array_pool(m, false);
    db::init_state(m);
    db::bind_imports(m);
    db::bind_records(m);
    db::bind_log(m);
    db::bind_tracker(m);
    db::bind_persistence(m);
    db::bind_series(m);
    db::bind_frame(m);
    db::bind_rows(m);
    // Defines _pandas_step and _require_one_tracker on the module, which install_frame_arith later
    // looks up by name.
    bind_pandas_step(m);
    corvane::pyb::add_text_signatures(m);
    // The list names eleven attributes that the binders above must already have added.
    corvane::pyb::set_public_names(m, {"NodeType", "DAGNode", "DAGEdge", "ComputationDAG", "DAGTracker",
                                       "DAGTrackedSeries", "DAGTrackedDataFrame", "wrap_dataframe_dag",
                                       "get_dag_for_series", "combine_provenances", "dag_audit"});
    db::bind_fork(m);
    // This call must come last among the shown steps: it reads the DAGTrackedSeries and
    // DAGTrackedDataFrame attributes and the two helpers from the module and passes them to
    // corvane._frame_arith and corvane._cell_assign.
    install_frame_arith(m, "DAGTrackedSeries", "DAGTrackedDataFrame");
}
