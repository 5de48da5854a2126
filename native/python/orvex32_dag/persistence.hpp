// Internal declarations shared by the persistence binding files of
// corvane.utilities.orvex32_dag: bind_persistence.cpp (shared helpers and the
// registration), bind_handoff.cpp (write-through and columnar hand-off to the
// writer), bind_bulk.cpp (the deduplicated bulk writes) and
// bind_lifecycle.cpp (enable, flush, run boundaries, dashboard, exit).
#pragma once

#include "common.hpp"
#include "dag_module.hpp"

#include <string>
#include <utility>
#include <vector>

namespace corvane::dag_binding::persist {

py::object module_logger();
/// The exception as a log argument, without the API key.
py::object log_arg(py::handle tracker, const py::error_already_set& e);
py::object persistence_module();
py::object storage_module();
py::object hosted_module();
py::object writer_module();
double monotonic();

/// Runs `fn` with every request of this thread to our hosted storage ending
/// by the monotonic time `at`.
template <typename Fn>
void within_deadline(double at, Fn&& fn) {
    py::object ctx = hosted_module().attr("deadline")(at);
    ctx.attr("__enter__")();
    try {
        fn();
    } catch (py::error_already_set&) {
        ctx.attr("__exit__")(py::none(), py::none(), py::none());  // only restores the outer deadline
        throw;
    }
    ctx.attr("__exit__")(py::none(), py::none(), py::none());
}

py::object plain_pipeline_id(py::handle pid);
py::dict key_kwargs(py::handle storage, py::handle key);
py::cpp_function completion_call(py::object storage, py::object pipeline_id, const char* status);
bool writer_running(py::handle writer);
/// `x or default` of Python.
py::object or_default(py::handle x, const char* dflt);
py::object counter(py::handle tracker, const char* name);
std::vector<std::pair<std::string, py::object>>& own_methods();
bool method_is_own(py::handle obj, const char* name, py::handle original);

// ---- hand-off (bind_handoff.cpp) ----
py::object persist_node(py::object self, py::object node);
/// Hands the whole row-value buffer to the writer; `_value_buffer_lock` held.
void hand_over_buffer(py::handle tracker, DagState& st);
void bind_batches(py::module_ m);

// ---- bulk writes (bind_bulk.cpp) ----
py::object persist_dag_to_storage(py::object self);
py::object persist_to_storage(py::object self, py::object storage, py::object pipeline_id);
py::object persist_results(py::object storage, py::object pipeline_id, py::object row_keys,
                           py::object outputs, py::object source_df);

// ---- lifecycle (bind_lifecycle.cpp) ----
py::object enable_persistence(py::object self);
py::object disable_persistence(py::object self);
py::object flush(py::object self, py::object timeout);
py::object get_persistence_stats(py::object self);
py::object start_new_pipeline(py::object self);
py::object sync_to_dashboard(py::object self);
py::object tracker_enter(py::object self);
py::object tracker_exit(py::object self, py::object exc_type, py::object, py::object);
py::object tracker_del(py::object self);

}  // namespace corvane::dag_binding::persist
