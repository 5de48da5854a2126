#include "rowops.hpp"

namespace corvane::rowmap {

/// An accessor (`.dt`, `.cat`) whose answers stay tracked: pandas builds them
/// as plain Series on the receiver's rows.
py::object accessor_proxy_class() {
    static py::object* cls = nullptr;
    if (cls != nullptr) return *cls;
    py::object object_type =
        py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyBaseObject_Type));
    py::dict ns;
    ns["__doc__"] = "A pandas accessor whose results keep the series' provenance.";
    ns["__module__"] = "corvane";
    py::object type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type));
    py::object c = type("TrackedAccessor", py::make_tuple(object_type), ns);
    cls = new py::object(c);
    return c;
}

py::object wrap_accessor(const Flavour& fl, py::object source, py::object accessor) {
    py::object proxy = accessor_proxy_class()();
    set_plain(proxy, "_accessor", accessor);
    set_plain(proxy, "_source", source);
    set_plain(proxy, "_flavour", py::capsule(const_cast<Flavour*>(&fl)));
    return proxy;
}

/// An answer of the accessor: pandas objects adopted, further accessors
/// (a window's column) wrapped again, anything else as it is.
py::object proxy_answer(const Flavour* fl, py::object source, py::object value) {
    if (isinstance_of(value, pd().attr("core").attr("generic").attr("NDFrame")))
        return adopt_plain(*fl, source, value);
    py::object window = pd().attr("core").attr("window").attr("rolling").attr("BaseWindow");
    if (isinstance_of(value, window)) return wrap_accessor(*fl, source, value);
    return value;
}

py::object proxy_getattr(py::object self, py::str name) {
    const auto* fl = static_cast<const Flavour*>(py::capsule(self.attr("_flavour")).get_pointer());
    py::object source = self.attr("_source");
    py::object value = self.attr("_accessor").attr(name);
    if (PyCallable_Check(value.ptr()) &&
        !isinstance_of(value, pd().attr("core").attr("generic").attr("NDFrame"))) {
        return py::cpp_function([fl, source, value](py::args args, py::kwargs kwargs) {
            return proxy_answer(fl, source, value(*args, **kwargs));
        });
    }
    return proxy_answer(fl, source, value);
}

void install_accessors(const Flavour* fl) {
    py::object proxy = accessor_proxy_class();
    if (!py::hasattr(proxy, "__getattr__")) {
        py::setattr(
            proxy, "__getattr__",
            py::reinterpret_steal<py::object>(PyInstanceMethod_New(py::cpp_function(&proxy_getattr).ptr())));
        py::setattr(proxy, "__getitem__",
                    py::reinterpret_steal<py::object>(PyInstanceMethod_New(
                        py::cpp_function([](py::object self, py::object key) {
                            const auto* fl =
                                static_cast<const Flavour*>(py::capsule(self.attr("_flavour")).get_pointer());
                            return proxy_answer(fl, self.attr("_source"), self.attr("_accessor")[key]);
                        }).ptr())));
        py::setattr(
            proxy, "__iter__",
            py::reinterpret_steal<py::object>(PyInstanceMethod_New(
                py::cpp_function([](py::object self) { return py::iter(self.attr("_accessor")); }).ptr())));
        py::setattr(
            proxy, "__repr__",
            py::reinterpret_steal<py::object>(PyInstanceMethod_New(
                py::cpp_function([](py::object self) { return py::repr(self.attr("_accessor")); }).ptr())));
        py::setattr(proxy, "__dir__",
                    py::reinterpret_steal<py::object>(PyInstanceMethod_New(
                        py::cpp_function([](py::object self) {
                            return py::module_::import("builtins").attr("dir")(self.attr("_accessor"));
                        }).ptr())));
    }
    // Window results are built from arrays, without the source: the windows
    // hand their answers back through the proxy too.
    for (py::object cls : {fl->series_cls, fl->frame_cls}) {
        py::object own = cls;
        for (const char* name : {"rolling", "expanding", "ewm"}) {
            py::object fn =
                py::cpp_function([fl, own, name](py::object self, py::args args, py::kwargs kwargs) {
                    return wrap_accessor(*fl, self, super_of(own, self).attr(name)(*args, **kwargs));
                });
            py::setattr(cls, name, py::reinterpret_steal<py::object>(PyInstanceMethod_New(fn.ptr())));
        }
    }
    py::object property = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyProperty_Type));
    for (const char* name : {"dt", "cat"}) {
        py::object base = pd().attr("Series").attr("__dict__")[name];
        py::object getter = py::cpp_function([fl, base](py::object self) {
            return wrap_accessor(*fl, self, base.attr("__get__")(self, py::type::of(self)));
        });
        // pandas 2 caches an accessor on the instance through its name: nothing to keep.
        py::object setter = py::cpp_function([](py::object, py::object) {});
        py::setattr(fl->series_cls, name, property(getter, setter, py::none(), base.attr("__doc__")));
    }
}

/// Frame reductions (sum(axis=1), mean(), ...): pandas may answer with a plain
/// Series; its rows are the frame's rows or its columns.
py::object frame_reduce(const Flavour& fl, py::handle own_cls, py::object self, py::args args,
                        py::kwargs kwargs) {
    py::object result = super_of(own_cls, self).attr("_reduce")(*args, **kwargs);
    try {
        return adopt_plain(fl, self, result);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
    return result;
}

/// Attributes of ours on an object pandas made without our constructor
/// (some pandas versions build results with __new__): the defaults a
/// construction without arrays would give, stored on first read.
py::object getattr_default(const Flavour& fl, py::handle own_cls, py::object self, py::str name) {
    const std::string n = name;
    if (n == "_tracker") {
        set_plain(self, "_tracker", py::none());
        return py::none();
    }
    if (is_series(fl, self)) {
        for (const auto& [field, kind] : fl.fields.series) {
            if (n == field) {
                py::object v = full(length(self), kind, 0);
                set_plain(self, field, v);
                return v;
            }
        }
    } else {
        for (const auto& [field, kind] : fl.fields.frame) {
            (void)kind;
            if (n == field) {
                py::dict v;
                set_plain(self, field, v);
                return std::move(v);
            }
        }
    }
    return super_of(own_cls, self).attr("__getattr__")(name);
}

/// pandas' own result, made one of ours when pandas built it plain.
py::object adopting_method(const Flavour& fl, py::handle own_cls, const char* name, py::object self,
                           py::args args, py::kwargs kwargs) {
    py::object result = super_of(own_cls, self).attr(name)(*args, **kwargs);
    try {
        return adopt_plain(fl, self, result);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
    return result;
}

}  // namespace corvane::rowmap
