// Signatures for inspect and help(): pybind11 functions carry their argument
// names and defaults in the function record, but CPython reads a builtin's
// signature only from a "name(sig)\n--\n\n" prefix of its internal doc. This
// walks a module (and the classes defined in it) once, after every binding is
// in place, and writes that prefix from the record. `__doc__` is unchanged:
// CPython strips the prefix when it reads the doc.
#pragma once

#include "common.hpp"

#include "corvane/text.hpp"

#include <cstdlib>
#include <cstring>
#include <string>

namespace corvane::pyb {

namespace text_signature_detail {

/// The pybind11 function behind a module attribute or class member, if any
/// (instance methods, static methods and property getters included).
inline py::handle underlying_function(py::handle obj) {
    if (PyInstanceMethod_Check(obj.ptr())) obj = PyInstanceMethod_GET_FUNCTION(obj.ptr());
    if (py::isinstance(obj, py::module_::import("builtins").attr("staticmethod"))) {
        obj = obj.attr("__func__");
    }
    if (!PyCFunction_Check(obj.ptr())) return {};
    PyObject* self = PyCFunction_GET_SELF(obj.ptr());
    if (self == nullptr || !py::detail::is_function_record_PyObject(self)) return {};
    return obj;
}

/// "(a, b=1, *, c=None)" from the record, or "" when the record does not
/// name every argument (positional-only C++ arguments) or is overloaded.
inline std::string signature_of(const py::detail::function_record* rec) {
    text::SignatureRecord plain;
    plain.overloaded = rec->next != nullptr;
    plain.is_method = rec->is_method;
    plain.has_args = rec->has_args;
    plain.has_kwargs = rec->has_kwargs;
    plain.nargs = rec->nargs;
    plain.nargs_pos = rec->nargs_pos;
    plain.nargs_pos_only = rec->nargs_pos_only;
    plain.args.reserve(rec->args.size());
    for (const auto& arg : rec->args)
        plain.args.push_back({arg.name, static_cast<bool>(arg.value), arg.descr});
    return text::signature_text(plain);
}

inline void annotate(py::handle func, py::object inspect_signature) {
    py::handle fn = underlying_function(func);
    if (!fn) return;
    auto* rec = py::detail::function_record_ptr_from_PyObject(PyCFunction_GET_SELF(fn.ptr()));
    if (rec == nullptr || rec->def == nullptr) return;
    const char* old_doc = rec->def->ml_doc;
    if (old_doc != nullptr && std::strstr(old_doc, "\n--\n\n") != nullptr) return;  // already done
    std::string sig = signature_of(rec);
    if (sig.empty()) return;
    std::string text = std::string(rec->name) + sig + "\n--\n\n" + (old_doc != nullptr ? old_doc : "");
    char* new_doc = static_cast<char*>(std::malloc(text.size() + 1));
    if (new_doc == nullptr) return;
    std::memcpy(new_doc, text.c_str(), text.size() + 1);
    rec->def->ml_doc = new_doc;
    try {
        inspect_signature(fn);
        // pybind11 frees ml_doc with free() when the function goes away.
        std::free(const_cast<char*>(old_doc));
    } catch (py::error_already_set&) {
        // A default whose repr is no Python expression: keep the plain doc.
        rec->def->ml_doc = old_doc;
        std::free(new_doc);
    }
}

}  // namespace text_signature_detail

/// Gives every pybind11 function of module `m`, and every such method of the
/// classes the module defines, a signature that inspect.signature and help() read.
inline void add_text_signatures(py::module_ m) {
    namespace d = text_signature_detail;
    py::object inspect_signature = py::module_::import("inspect").attr("signature");
    py::object property_type = py::module_::import("builtins").attr("property");
    py::object module_name = m.attr("__name__");
    for (auto item : py::dict(m.attr("__dict__"))) {
        py::handle value = item.second;
        d::annotate(value, inspect_signature);
        if (!PyType_Check(value.ptr())) continue;
        if (!module_name.equal(py::getattr(value, "__module__", py::none()))) continue;
        for (auto member : py::dict(value.attr("__dict__"))) {
            py::handle attr = member.second;
            d::annotate(py::isinstance(attr, property_type) ? py::object(attr.attr("fget"))
                                                            : py::reinterpret_borrow<py::object>(attr),
                        inspect_signature);
        }
        // inspect ignores a builtin __init__ when it reads a class's signature;
        // the class's __signature__ is the constructor's, less self.
        py::dict members(value.attr("__dict__"));
        py::handle init =
            members.contains("__init__") ? d::underlying_function(members["__init__"]) : py::handle();
        if (!init) continue;
        try {
            py::object sig = inspect_signature(init);
            py::list params(sig.attr("parameters").attr("values")());
            if (py::len(params) == 0) continue;
            params.attr("pop")(0);
            py::setattr(value, "__signature__", sig.attr("replace")(py::arg("parameters") = params));
        } catch (py::error_already_set&) {}
    }
}

}  // namespace corvane::pyb

namespace corvane::pyb {

/// Sets the module's __all__: what `from module import *` takes and what
/// documentation tools list. The imports a module keeps in its namespace by
/// design (numpy, typing names, the native core's functions) stay out.
inline void set_public_names(py::module_ m, std::initializer_list<const char*> names) {
    py::list all;
    for (const char* name : names) {
        if (!py::hasattr(m, name))
            throw std::runtime_error(std::string("__all__ names a missing attribute: ") + name);
        all.append(name);
    }
    m.attr("__all__") = all;
}

}  // namespace corvane::pyb
