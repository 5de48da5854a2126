// DAGTracker persistence: the helpers the persistence binding files share,
// which writer counts as our own, and the registration of the tracker's
// persistence methods. The work itself is split by area:
//   bind_handoff.cpp    write-through of nodes, columnar hand-off of whole
//                       operations and row values to the writer;
//   bind_bulk.cpp       the deduplicated bulk writes (flush's, and to a
//                       caller's storage) and the result rows;
//   bind_lifecycle.cpp  enable/disable, flush and its deadline, run
//                       boundaries, the dashboard report, leaving `with`,
//                       __del__.
#include "persistence.hpp"

namespace corvane::dag_binding {

namespace persist {

const char* const kModuleName = "corvane.utilities.orvex32_dag";

py::object module_logger() { return state().ns.get("logging").attr("getLogger")(kModuleName); }

/// The exception as a log argument; its text without the API key when the
/// key shows up in it (a collaborator may echo request details).
py::object log_arg(py::handle tracker, const py::error_already_set& e) {
    py::object exc = e.value();
    py::object key = getattr_or_null(tracker, "_api_key");
    if (!key || !PyUnicode_Check(key.ptr()) || py::len(key) == 0) return exc;
    py::str text(exc);
    if (!PySequence_Contains(text.ptr(), key.ptr())) return exc;
    return text.attr("replace")(key, "***");
}

py::object persistence_module() { return py::module_::import("corvane.utilities.persistence"); }
py::object storage_module() { return py::module_::import("corvane.utilities.persistence.storage"); }
py::object hosted_module() { return py::module_::import("corvane.utilities.persistence.hosted"); }
py::object writer_module() { return py::module_::import("corvane.utilities.persistence.writer"); }

double monotonic() {
    static auto* clock = new py::object(py::module_::import("time").attr("monotonic"));
    return (*clock)().cast<double>();
}

/// A pipeline id as a plain int for JSON: a PipelineRef gives its id (None
/// while pending).
py::object plain_pipeline_id(py::handle pid) {
    if (pid.is_none() || PyLong_Check(pid.ptr())) return py::reinterpret_borrow<py::object>(pid);
    py::object id = getattr_or_null(pid, "id");
    return id ? id : py::reinterpret_borrow<py::object>(pid);
}

/// Keyword arguments carrying an idempotency key when the storage takes one.
py::dict key_kwargs(py::handle storage, py::handle key) {
    py::dict kw;
    py::object supports = getattr_or_null(storage, "supports_idempotency_keys");
    if (supports && truthy(supports)) kw["idempotency_key"] = key;
    return kw;
}

/// A writer call completing `pipeline_id` with `status` (nothing for a
/// pipeline whose creation never succeeded).
py::cpp_function completion_call(py::object storage, py::object pipeline_id, const char* status) {
    std::string st(status);
    return py::cpp_function([storage, pipeline_id, st](py::object) {
        py::object pid = plain_pipeline_id(pipeline_id);
        if (pid.is_none()) return;
        storage.attr("complete_pipeline")(pid, py::arg("status") = st);
    });
}

bool writer_running(py::handle writer) {
    py::object running = getattr_or_null(writer, "running");
    return !running || truthy(running);
}

/// `x or default` of Python.
py::object or_default(py::handle x, const char* dflt) {
    if (truthy(x)) return py::reinterpret_borrow<py::object>(x);
    return py::str(dflt);
}

py::object counter(py::handle tracker, const char* name) {
    py::object v = getattr_or_null(tracker, name);
    return v ? v : py::int_(0);
}

/// Methods of ours a subclass or instance could replace; the columnar
/// hand-off stands in for them only while they are untouched.
std::vector<std::pair<std::string, py::object>>& own_methods() {
    static auto* methods = new std::vector<std::pair<std::string, py::object>>();
    return *methods;
}

bool method_is_own(py::handle obj, const char* name, py::handle original) {
    py::str key(name);
    PyObject* found = _PyType_Lookup(Py_TYPE(obj.ptr()), key.ptr());
    if (found != original.ptr()) return false;
    PyObject* dict = PyObject_GenericGetDict(obj.ptr(), nullptr);
    if (dict == nullptr) {
        PyErr_Clear();
        return true;  // no instance dict: nothing can shadow the method
    }
    const bool shadowed = PyDict_GetItem(dict, key.ptr()) != nullptr;
    Py_DECREF(dict);
    return !shadowed;
}

}  // namespace persist

using namespace persist;

bool own_writer(py::handle writer) {
    if (!writer || writer.is_none()) return false;
    PyObject* mod = PyImport_GetModule(py::str("corvane.utilities.persistence.writer").ptr());
    if (mod == nullptr) {
        PyErr_Clear();
        return false;
    }
    py::object writer_cls = getattr_or_null(py::reinterpret_steal<py::object>(mod), "AsyncWriter");
    return writer_cls && Py_TYPE(writer.ptr()) == reinterpret_cast<PyTypeObject*>(writer_cls.ptr());
}

bool columnar_writer(py::handle tracker) {
    py::object writer = getattr_or_null(tracker, "_writer");
    if (!writer || writer.is_none()) return false;
    PyObject* mod = PyImport_GetModule(py::str("corvane.utilities.persistence.writer").ptr());
    if (mod == nullptr) {
        PyErr_Clear();
        return false;
    }
    py::object writer_mod = py::reinterpret_steal<py::object>(mod);
    py::object writer_cls = getattr_or_null(writer_mod, "AsyncWriter");
    if (!writer_cls || Py_TYPE(writer.ptr()) != reinterpret_cast<PyTypeObject*>(writer_cls.ptr())) {
        return false;
    }
    py::dict cls_dict = writer_cls.attr("__dict__");
    PyObject* wdict = PyObject_GenericGetDict(writer.ptr(), nullptr);
    if (wdict == nullptr) {
        PyErr_Clear();
        return false;
    }
    py::object wd = py::reinterpret_steal<py::object>(wdict);
    for (const char* name : {"write_node", "write_edges", "write_row_values", "write_columnar"}) {
        if (!cls_dict.contains(name) || PyDict_GetItemString(wd.ptr(), name) != nullptr) return false;
    }
    for (const auto& m : own_methods()) {
        if (!method_is_own(tracker, m.first.c_str(), m.second)) return false;
    }
    return true;
}

void bind_persistence(py::module_ m) {
    ModuleState& s = state();
    py::object cls = s.tracker_cls;

    bind_batches(m);

    method(cls, "enable_persistence", &enable_persistence,
           py::doc("Enable persistence to the hosted service.\n\n"
                   "Starts a background writer thread that batches writes."));
    method(cls, "disable_persistence", &disable_persistence,
           py::doc("Disable persistence and close connections."));
    method(cls, "flush", &flush, py::arg("timeout") = 30.0,
           py::doc("Flush all pending writes. Call before exit."));
    method(cls, "_sync_to_dashboard", &sync_to_dashboard,
           py::doc("Sync pipeline results to dashboard tables via the API."));
    method(cls, "_persist_dag_to_storage", &persist_dag_to_storage,
           py::doc("Persist deduplicated nodes and edges to storage."));
    method(cls, "get_persistence_stats", &get_persistence_stats,
           py::doc("Get statistics about persistence operations."));
    method(cls, "persist_to_storage", &persist_to_storage, py::arg("storage"),
           py::arg("pipeline_id") = py::none(),
           py::doc("Persist the deduplicated DAG to a storage backend in bulk.\n\n"
                   "Call after the pipeline completes: tracking stays in memory during the\n"
                   "computation and the database is written in optimised batches. Works with\n"
                   "any storage backend. Returns the pipeline id used."));
    pyb::add_static_method(cls, "persist_results", &persist_results, py::arg("storage"),
                           py::arg("pipeline_id"), py::arg("row_keys"), py::arg("outputs"),
                           py::arg("source_df") = py::none(),
                           py::doc("Persist per-row outputs: the audit link.\n\n"
                                   "From a business identifier of a row (an applicant id, say) one\n"
                                   "finds the fingerprint, and so the DAG, that produced its output.\n"
                                   "With source rows given, a SHA-256 hash of each row's source\n"
                                   "values is stored beside the result, so later changes to the\n"
                                   "source data can be detected by rehashing."));
    method(cls, "__enter__", &tracker_enter);
    method(cls, "__exit__", &tracker_exit, py::arg("exc_type"), py::arg("exc_val"), py::arg("exc_tb"));
    method(cls, "__del__", &tracker_del);
    method(cls, "_persist_node", &persist_node, py::arg("node"),
           py::doc("Write one node and its edges through to the background writer."));
    method(cls, "_start_new_pipeline", &start_new_pipeline,
           py::doc("Start a new pipeline for the next run after a flush/sync cycle."));

    auto& own = own_methods();
    own.clear();
    for (const char* name : {"_persist_node", "decode_full", "record_row_value", "is_tainted"}) {
        PyObject* found = _PyType_Lookup(reinterpret_cast<PyTypeObject*>(cls.ptr()), py::str(name).ptr());
        if (found == nullptr) throw std::runtime_error(std::string("the tracker has no method ") + name);
        own.emplace_back(name, py::reinterpret_borrow<py::object>(found));
    }
}

}  // namespace corvane::dag_binding
