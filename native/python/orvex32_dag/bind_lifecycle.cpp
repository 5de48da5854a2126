// The persistence lifecycle of a tracker: enabling it (with a short bound on
// the constructor's requests), flush with one deadline for the drain, the
// bulk write and the dashboard report, run boundaries and completions handed
// to the writer (no request on a tracked operation's thread), leaving a
// `with` block without raising for a service failure (unless strict), and a
// __del__ bounded by the writer's exit time-out.
#include "persistence.hpp"

#include <algorithm>

namespace corvane::dag_binding::persist {

/// At interpreter exit the writer completes the tracker's current pipeline
/// before its exit drain, so a script without a `with` block closes its run
/// within the exit bound (the tracker's own __del__ comes after the writer
/// has stopped and sends nothing).
void set_exit_call(py::handle tracker) {
    py::object writer = tracker.attr("_writer");
    if (!own_writer(writer)) return;
    py::object ref = py::module_::import("weakref").attr("ref")(tracker);
    writer.attr("set_exit_call")("completion of the pipeline", py::cpp_function([ref](py::object) {
                                     py::object t = ref();
                                     if (t.is_none()) return;
                                     py::object storage = t.attr("_storage");
                                     py::object pid = plain_pipeline_id(t.attr("_pipeline_id"));
                                     if (!truthy(storage) || pid.is_none()) return;
                                     storage.attr("complete_pipeline")(pid, py::arg("status") = "completed");
                                 }));
}

py::object enable_persistence(py::object self) {
    py::object mod = persistence_module();
    py::object hosted_cls = mod.attr("HostedStorage");
    py::object writer_cls = mod.attr("AsyncWriter");
    py::object config_cls = mod.attr("WriterConfig");
    self.attr("_storage") =
        hosted_cls(py::arg("api_url") = self.attr("_service_url"), py::arg("api_key") = self.attr("_api_key"),
                   py::arg("tenant_id") = or_default(self.attr("_tenant_id"), "default"));
    try {
        py::object storage = self.attr("_storage");
        // The constructor waits for these two requests: our storage's health
        // check is bounded by its connect_timeout, and the pipeline's creation
        // by as much again, so an endpoint that accepts and never answers
        // costs seconds, not the general request time-out.
        py::object connect_timeout = getattr_or_null(storage, "_connect_timeout");
        const double bound = connect_timeout && PyFloat_Check(connect_timeout.ptr())
                                 ? 2 * connect_timeout.cast<double>()
                                 : 0.0;
        auto start = [&] {
            storage.attr("connect")();
            self.attr("_pipeline_id") = storage.attr("create_pipeline")(
                py::arg("pipeline_name") = or_default(self.attr("_pipeline_name"), "unnamed_pipeline"),
                py::arg("config") = py::none(), py::arg("git_commit") = py::none(),
                py::arg("tenant_id") = self.attr("_tenant_id"));
        };
        if (bound > 0) {
            within_deadline(monotonic() + bound, start);
        } else {
            start();
        }
        py::object config = config_cls(py::arg("batch_size") = 100, py::arg("flush_interval") = 1.0,
                                       py::arg("queue_size") = 10000);
        self.attr("_writer") = writer_cls(storage, config);
        self.attr("_writer").attr("start")();
        set_exit_call(self);
        py::object names = self.attr("_id_to_name");
        for (py::handle item : names.attr("items")()) {
            py::tuple kv = py::reinterpret_borrow<py::tuple>(item);
            py::object pair_id = kv[0];
            py::object name = kv[1];
            py::object table = name[py::int_(0)], column = name[py::int_(1)];
            py::object is_prot = self.attr("is_protected")(table, column);
            self.attr("_writer").attr("register_source")(pair_id, table, column, is_prot);
        }
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        py::object text = log_arg(self, e);
        py::object warnings = py::module_::import("warnings");
        warnings.attr("warn")(py::str("Persistence initialization failed: ") + py::str(text) +
                                  py::str("\nContinuing in memory-only mode."),
                              py::handle(PyExc_UserWarning), py::arg("stacklevel") = 2);
    }
    return py::none();
}

/// The completion goes through the writer, behind the records it still
/// holds, and the writer's stop bounds the whole (stop_timeout, or
/// `stop_timeout` given). Without a writer the storage is asked directly.
void disable_impl(py::object self, py::object stop_timeout) {
    bool completed = false;
    py::object writer = self.attr("_writer");
    if (truthy(writer)) {
        py::object storage = self.attr("_storage");
        py::object pid = self.attr("_pipeline_id");
        const bool ours = own_writer(writer);
        if (ours) writer.attr("set_exit_call")("", py::none());
        if (truthy(storage) && !pid.is_none() && ours) {
            // a writer already stopped (at interpreter exit) sends nothing more
            if (writer_running(writer)) {
                writer.attr("call")("completion of the pipeline", completion_call(storage, pid, "completed"));
            }
            completed = true;
        }
        if (stop_timeout.is_none()) {
            writer.attr("stop")();
        } else {
            writer.attr("stop")(py::arg("timeout") = stop_timeout);
        }
        self.attr("_writer") = py::none();
    }
    if (truthy(self.attr("_storage"))) {
        py::object storage = self.attr("_storage");
        if (!completed && !self.attr("_pipeline_id").is_none()) {
            storage.attr("complete_pipeline")(self.attr("_pipeline_id"), py::arg("status") = "completed");
        }
        storage.attr("disconnect")();
        self.attr("_storage") = py::none();
    }
    self.attr("_pipeline_id") = py::none();
}

py::object disable_persistence(py::object self) {
    disable_impl(self, py::none());
    return py::none();
}

double timeout_arg(py::handle timeout) {
    if (!PyNumber_Check(timeout.ptr()) || PyUnicode_Check(timeout.ptr())) {
        pyb::raise_arg_type("timeout", &PyFloat_Type, timeout.ptr());
    }
    PyObject* f = PyNumber_Float(timeout.ptr());
    if (f == nullptr) throw py::error_already_set();
    const double v = PyFloat_AS_DOUBLE(f);
    Py_DECREF(f);
    return v;
}

/// The end of the running flush's time budget on this thread (0: none): the
/// bulk write and the dashboard report share flush's `timeout`.
thread_local double flush_deadline = 0;

py::object flush(py::object self, py::object timeout) {
    const double seconds = timeout_arg(timeout);
    if (!truthy(self.attr("_writer"))) return py::bool_(true);
    const double outer = flush_deadline;
    const double at = monotonic() + std::max(0.0, seconds);
    flush_deadline = outer > 0 ? std::min(outer, at) : at;
    struct Restore {
        double v;
        ~Restore() { flush_deadline = v; }
    } restore{outer};
    {
        LockGuard guard(self.attr("_value_buffer_lock"));
        py::object buffer = self.attr("_value_buffer");
        if (truthy(buffer)) {
            if (py::isinstance<ValueBuffer>(buffer) && columnar_writer(self)) {
                hand_over_buffer(self, *buffer.cast<ValueBuffer&>().st);
            } else {
                py::list copy;
                for (py::handle r : buffer) copy.append(r);
                self.attr("_writer").attr("write_row_values")(copy);
                buffer.attr("clear")();
            }
        }
    }
    self.attr("_writer").attr("flush")(py::arg("timeout") = py::float_(seconds));
    if (!truthy(self.attr("_nodes_persisted")) && truthy(self.attr("_storage")) &&
        truthy(self.attr("_pipeline_id"))) {
        within_deadline(flush_deadline, [&] { self.attr("_persist_dag_to_storage")(); });
        self.attr("_nodes_persisted") = true;
    }
    if (!truthy(self.attr("_dashboard_synced"))) {
        self.attr("_sync_to_dashboard")();
        self.attr("_dashboard_synced") = true;
    }
    return py::bool_(true);
}

py::object get_persistence_stats(py::object self) {
    if (!truthy(self.attr("_writer"))) return py::none();
    py::object stats = self.attr("_writer").attr("get_stats")();
    if (!stats.is_none() && !PyDict_Check(stats.ptr())) {
        PyErr_Format(PyExc_TypeError, pyb::kExpectedFormat, "dict", Py_TYPE(stats.ptr())->tp_name);
        throw py::error_already_set();
    }
    if (truthy(stats)) {
        stats["nodes_written"] = counter(self, "_nodes_written");
        stats["edges_written"] = counter(self, "_edges_written");
    }
    return stats;
}

/// The run boundary's two requests as one writer call: the old pipeline is
/// completed and the new one created on the writer thread, behind the
/// records of the old run; `ref` receives the new id, and the tracker's
/// `_pipeline_id` becomes that int once known.
py::cpp_function boundary_call(py::object tracker, py::object storage, py::object old_id, py::object ref) {
    py::object weak = py::module_::import("weakref").attr("ref")(tracker);
    py::object name = or_default(tracker.attr("_pipeline_name"), "unnamed_pipeline");
    py::object tenant = tracker.attr("_tenant_id");
    return py::cpp_function([weak, storage, old_id, ref, name, tenant](py::object key) {
        py::object old = plain_pipeline_id(old_id);
        if (!old.is_none()) storage.attr("complete_pipeline")(old, py::arg("status") = "completed");
        py::dict kw = key_kwargs(storage, key);
        kw["pipeline_name"] = name;
        kw["config"] = py::none();
        kw["git_commit"] = py::none();
        kw["tenant_id"] = tenant;
        py::object pid = storage.attr("create_pipeline")(**kw);
        ref.attr("id") = pyb::to_int(pid);
        py::object t = weak();
        if (!t.is_none() && t.attr("_pipeline_id").ptr() == ref.ptr())
            t.attr("_pipeline_id") = ref.attr("id");
    });
}

py::object start_new_pipeline(py::object self) {
    if (!truthy(self.attr("_storage")) || !truthy(self.attr("_pipeline_id"))) return py::none();
    py::object storage = self.attr("_storage");
    py::object writer = self.attr("_writer");
    if (own_writer(writer)) {
        // No request on the thread of a tracked operation: the writer sends them.
        py::object ref = writer_module().attr("PipelineRef")();
        writer.attr("call")("run boundary", boundary_call(self, storage, self.attr("_pipeline_id"), ref));
        self.attr("_pipeline_id") = ref;
    } else {
        storage.attr("complete_pipeline")(self.attr("_pipeline_id"), py::arg("status") = "completed");
        self.attr("_pipeline_id") = storage.attr("create_pipeline")(
            py::arg("pipeline_name") = or_default(self.attr("_pipeline_name"), "unnamed_pipeline"),
            py::arg("config") = py::none(), py::arg("git_commit") = py::none(),
            py::arg("tenant_id") = self.attr("_tenant_id"));
    }
    self.attr("_dashboard_synced") = false;
    self.attr("_nodes_persisted") = false;
    self.attr("_source_nodes").attr("clear")();
    self.attr("_nodes_written") = py::int_(0);
    self.attr("_edges_written") = py::int_(0);
    return py::none();
}

/// Distinct "table.column" texts of the protected nodes that name both.
py::list protected_columns(py::handle tracker) {
    py::list out;
    py::set seen;
    py::object table = tracker.attr("_nodes");
    auto consider = [&](py::handle prot, py::handle t, py::handle c) {
        if (!truthy(prot) || !truthy(t) || !truthy(c)) return;
        py::str text = py::str("{}.{}").format(t, c);
        if (!seen.contains(text)) {
            seen.add(text);
            out.append(text);
        }
    };
    if (!py::isinstance<NodeTable>(table)) {
        for (py::handle id : table) {
            py::object node = table[id];
            consider(node.attr("is_protected"), node.attr("table"), node.attr("column"));
        }
        return out;
    }
    DagState& st = *table.cast<NodeTable&>().st;
    for (std::int64_t id : st.log.ids()) {
        py::int_ key(id);
        if (PyObject* obj = PyDict_GetItem(st.objects.ptr(), key.ptr())) {
            py::object node = py::reinterpret_borrow<py::object>(obj);
            consider(node.attr("is_protected"), node.attr("table"), node.attr("column"));
            continue;
        }
        std::optional<core::NodeRecord> rec = st.log.get(id);
        if (!rec || !rec->extra.table || !rec->extra.column) continue;
        const bool prot =
            rec->extra.is_protected ? *rec->extra.is_protected : core::protected_by_fingerprint(rec->fp);
        consider(py::bool_(prot), py::str(*rec->extra.table), py::str(*rec->extra.column));
    }
    return out;
}

py::object sync_to_dashboard(py::object self) {
    py::object url = self.attr("_service_url");
    py::object key = self.attr("_api_key");
    if (!truthy(url) || !truthy(key)) return py::none();
    py::object post_document = hosted_module().attr("post_document");
    py::object nodes_written = counter(self, "_nodes_written");
    py::object edges_written = counter(self, "_edges_written");
    py::object name = self.attr("_pipeline_name");
    py::dict pipeline;
    pipeline["pipeline_name"] = or_default(name, "unnamed_pipeline");
    pipeline["status"] = "completed";
    pipeline["node_count"] = nodes_written;
    pipeline["edge_count"] = edges_written;
    pipeline["provenance_pipeline_id"] = plain_pipeline_id(self.attr("_pipeline_id"));
    py::dict model;
    model["model_id"] = or_default(name, "unnamed_pipeline");
    model["name"] = or_default(name, "Unnamed Pipeline");
    model["version"] = "1.0";
    model["status"] = "production";
    model["domain"] = "credit";
    py::list attributes = protected_columns(self);
    py::list sources(attributes);
    py::dict details;
    details["node_count"] = nodes_written;
    details["edge_count"] = edges_written;
    details["protected_sources"] = sources;
    py::dict fairness;
    fairness["model_id"] = or_default(name, "unnamed_pipeline");
    fairness["has_disparate_impact"] = py::bool_(py::len(attributes) > 0);
    fairness["protected_attributes"] = attributes;
    fairness["details"] = details;
    py::dict document;
    document["pipeline"] = pipeline;
    document["model"] = model;
    document["fairness"] = fairness;
    py::object body = state().ns.get("json").attr("dumps")(document).attr("encode")("utf-8");
    py::object endpoint = py::str(url).attr("rstrip")("/") + py::str("/v1/dashboard/sync");
    // 10 s, or what is left of the running flush's budget
    double seconds = 10.0;
    if (flush_deadline > 0) seconds = std::min(seconds, flush_deadline - monotonic());
    try {
        if (seconds <= 0) {
            PyErr_SetString(PyExc_TimeoutError, "the flush time-out has passed");
            throw py::error_already_set();
        }
        // no redirect is followed: the key goes to the service's origin only
        post_document(endpoint, py::str(key), body, seconds);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        module_logger().attr("warning")("Dashboard sync failed (non-fatal): %s", log_arg(self, e));
    }
    return py::none();
}

py::object tracker_enter(py::object self) { return self; }

/// What the writer did not store, for the strict error and the warning.
py::str loss_report(py::handle writer, py::handle flush_error) {
    py::str text("");
    if (own_writer(writer)) {
        py::object stats = writer.attr("get_stats")();
        if (PyDict_Check(stats.ptr())) {
            text = py::str("{} of {} records written, dropped {}, pending {}, calls {}")
                       .format(stats["written"], stats["accepted"], stats["dropped"], stats["pending"],
                               stats.attr("get")("calls"));
        }
    }
    if (flush_error && !flush_error.is_none()) {
        text = py::str("{}; flush failed: {}").format(text, flush_error);
    }
    return text;
}

bool run_lost_something(py::handle writer, py::handle flush_error) {
    if (flush_error && !flush_error.is_none()) return true;
    if (!own_writer(writer)) return false;
    py::object stats = writer.attr("get_stats")();
    if (!PyDict_Check(stats.ptr())) return false;
    py::object calls = stats.attr("get")("calls");
    const bool calls_lost =
        calls && PyDict_Check(calls.ptr()) &&
        (truthy(calls.attr("get")("failed", 0)) || truthy(calls.attr("get")("dropped", 0)));
    return truthy(stats["dropped_total"]) || truthy(stats["pending"]) || calls_lost;
}

/// Leaving a `with` block never raises for a service failure: what was lost
/// is logged. With `strict_persistence` set on the tracker it raises
/// PersistenceIncompleteError naming it instead.
py::object tracker_exit(py::object self, py::object exc_type, py::object, py::object) {
    py::object strict_attr = getattr_or_null(self, "strict_persistence");
    const bool strict = strict_attr && truthy(strict_attr);
    py::object flush_error = py::none();
    try {
        // `exit_flush_timeout` on the tracker bounds this flush (default: flush's own 30 s)
        py::object budget = getattr_or_null(self, "exit_flush_timeout");
        if (budget && !budget.is_none()) {
            self.attr("flush")(py::arg("timeout") = budget);
        } else {
            self.attr("flush")();
        }
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        flush_error = py::str(log_arg(self, e));
    }
    if (!exc_type.is_none() && truthy(self.attr("_storage")) && truthy(self.attr("_pipeline_id"))) {
        py::object writer = self.attr("_writer");
        py::object storage = self.attr("_storage");
        if (own_writer(writer)) {
            writer.attr("call")("failed status of the pipeline",
                                completion_call(storage, self.attr("_pipeline_id"), "failed"));
        } else {
            swallow_exceptions([&] {
                storage.attr("complete_pipeline")(self.attr("_pipeline_id"), py::arg("status") = "failed");
            });
        }
        // A failed run stays failed: closing the tracker must not report
        // the same pipeline as completed afterwards.
        self.attr("_pipeline_id") = py::none();
    }
    py::object writer = self.attr("_writer");
    try {
        self.attr("disable_persistence")();
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        if (flush_error.is_none()) flush_error = py::str(log_arg(self, e));
    }
    if (run_lost_something(writer, flush_error)) {
        py::str report = loss_report(writer, flush_error);
        if (strict) {
            PyErr_SetObject(writer_module().attr("PersistenceIncompleteError").ptr(),
                            (py::str("run not fully persisted: ") + report).ptr());
            throw py::error_already_set();
        }
        module_logger().attr("warning")("Run not fully persisted (non-fatal): %s", report);
    }
    return py::bool_(false);
}

/// A collected tracker closes within the writer's exit bound; at interpreter
/// exit the writer has stopped already and nothing is sent from here.
py::object tracker_del(py::object self) {
    swallow_exceptions([&] {
        py::object writer = getattr_or_null(self, "_writer");
        py::object timeout = py::none();
        if (writer && truthy(writer)) {
            py::object config = getattr_or_null(writer, "_config");
            py::object exit_timeout = config ? getattr_or_null(config, "exit_timeout") : py::object();
            if (exit_timeout) timeout = exit_timeout;
        }
        const double bound = timeout.is_none() ? 5.0 : timeout.cast<double>();
        within_deadline(monotonic() + bound, [&] { disable_impl(self, timeout); });
    });
    return py::none();
}

}  // namespace corvane::dag_binding::persist
