// Fork safety of DAG trackers. A child forked while other threads are inside
// tracked operations would inherit the tracker's locks (and the native
// mutexes of its node log, row-value store and provenance core) held by
// threads that do not exist there, and hang at its first tracked operation.
// Before fork() every live tracker's `_dag_lock` and `_value_buffer_lock` are
// taken (waiting a bounded time for operations in progress), so no node-log or
// row-value mutation is half done in the child; the parent releases them
// afterwards, and the child gets fresh locks and fresh native mutexes. The
// native mutexes are not held across fork(): other threads take them while
// holding the GIL, and the at-fork hooks of other libraries run Python code
// after ours, which hands the GIL to such a thread that would then wait for
// us forever. The child's writer restarts on its own (see AsyncWriter), so it
// goes on persisting with its own thread and queue.
#include <pybind11/gil_safe_call_once.h>
#include "common.hpp"
#include "dag_module.hpp"

#include "corvane/orvex32.hpp"

#include <new>

namespace corvane::dag_binding {

namespace {

/// Seconds the parent waits for one lock before forking without it.
constexpr double kForkWait = 5.0;
const char* const kLockNames[] = {"_dag_lock", "_value_buffer_lock"};

/// The type of the locks the tracker makes (threading.Lock is a factory).
PyTypeObject* lock_class() {
    // Made once without a C++ guard: making it may run Python code (see
    // row_identity.hpp's module()).
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<PyTypeObject*> cls;
    return cls.call_once_and_store_result([] { return Py_TYPE(state().lock_type().ptr()); }).get_stored();
}

py::object& registry() {
    // A WeakSet's constructor is Python code: no C++ initialisation guard around it.
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<py::object> trackers;
    return trackers
        .call_once_and_store_result([] { return py::module_::import("weakref").attr("WeakSet")(); })
        .get_stored();
}

struct Held {
    std::vector<py::object> locks;  // threading locks acquired before fork
};

Held& held() {
    static auto* h = new Held();
    return *h;
}

std::vector<std::mutex*> native_mutexes(py::handle tracker) {
    std::vector<std::mutex*> out;
    py::object native = getattr_or_null(tracker, "_native");
    if (native &&
        Py_TYPE(native.ptr()) == reinterpret_cast<PyTypeObject*>(state().native_tracker_type.ptr())) {
        for (std::mutex* m : native.cast<corvane::orvex32::NativeTracker&>().fork_mutexes()) out.push_back(m);
    }
    py::object nodes = getattr_or_null(tracker, "_nodes");
    if (nodes && py::isinstance<NodeTable>(nodes)) {
        DagState& st = *nodes.cast<NodeTable&>().st;
        out.push_back(&st.log.fork_mutex());
        out.push_back(&st.values.fork_mutex());
    }
    return out;
}

void before_fork() {
    Held& h = held();
    try {
        for (py::handle tracker : py::list(registry())) {
            for (const char* name : kLockNames) {
                py::object lock = getattr_or_null(tracker, name);
                if (!lock || Py_TYPE(lock.ptr()) != lock_class()) continue;
                if (truthy(lock.attr("acquire")(py::arg("timeout") = kForkWait))) h.locks.push_back(lock);
            }
        }
    } catch (py::error_already_set&) {
        PyErr_Clear();  // fork goes ahead; the child still gets fresh locks
    }
}

void after_in_parent() {
    Held& h = held();
    for (auto it = h.locks.rbegin(); it != h.locks.rend(); ++it) {
        swallow_exceptions([&] { it->attr("release")(); });
    }
    h.locks.clear();
}

void after_in_child() {
    held().locks.clear();
    swallow_exceptions([&] {
        for (py::handle tracker : py::list(registry())) {
            // A mutex another thread held at fork() stays locked here for good.
            for (std::mutex* m : native_mutexes(tracker)) new (m) std::mutex();
            for (const char* name : kLockNames) {
                py::object lock = getattr_or_null(tracker, name);
                if (lock && Py_TYPE(lock.ptr()) == lock_class()) {
                    py::setattr(tracker, name, state().lock_type());
                }
            }
        }
    });
}

}  // namespace

void track_for_fork(py::handle tracker) {
    PyObject* r = PyObject_CallMethod(registry().ptr(), "add", "O", tracker.ptr());
    if (r == nullptr) {
        PyErr_Clear();  // a tracker that cannot be weakly referenced is not made fork-safe
        return;
    }
    Py_DECREF(r);
}

void bind_fork(py::module_ m) {
    (void)m;
    py::object os = py::module_::import("os");
    if (!getattr_or_null(os, "register_at_fork")) return;
    os.attr("register_at_fork")(py::arg("before") = py::cpp_function(&before_fork),
                                py::arg("after_in_parent") = py::cpp_function(&after_in_parent),
                                py::arg("after_in_child") = py::cpp_function(&after_in_child));
}

}  // namespace corvane::dag_binding
