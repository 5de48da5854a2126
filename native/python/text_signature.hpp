// Signatures for inspect and help(): pybind11 functions carry their argument
// names and defaults in the function record, but CPython reads a builtin's
// signature only from a "name(sig)\n--\n\n" prefix of its internal doc. This
// walks a module (and the classes defined in it) once, after every binding is
// in place, and writes that prefix from the record. `__doc__` is unchanged:
// CPython strips the prefix when it reads the doc.
#pragma once

#include "common.hpp"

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
    if (rec->next != nullptr) return "";
    const std::size_t named = rec->args.size();
    if (named != rec->nargs) {
        // Without py::arg names pybind11 records nothing; the signature is
        // still known when the arguments are only self, *args and **kwargs.
        if (named != 0) {
            // Named leading arguments and then *args/**kwargs, which pybind11
            // leaves unrecorded.
            const std::size_t extra = (rec->has_args ? 1 : 0) + (rec->has_kwargs ? 1 : 0);
            if (named + extra != rec->nargs || rec->nargs_pos != named) return "";
            std::string out;
            for (std::size_t i = 0; i < named; ++i) {
                const auto& arg = rec->args[i];
                if (i > 0) out += ", ";
                out += (i == 0 && rec->is_method) ? std::string("self")
                                                  : (arg.name != nullptr ? std::string(arg.name) : "arg" + std::to_string(i));
                if (arg.value) out += std::string("=") + (arg.descr != nullptr ? arg.descr : "...");
            }
            if (rec->has_args) out += ", *args";
            if (rec->has_kwargs) out += ", **kwargs";
            return "(" + out + ")";
        }
        const std::size_t implied = (rec->is_method ? 1 : 0) + (rec->has_args ? 1 : 0) + (rec->has_kwargs ? 1 : 0);
        if (implied != rec->nargs) return "";
        std::string out;
        if (rec->is_method) out += "self";
        if (rec->has_args) out += std::string(out.empty() ? "" : ", ") + "*args";
        if (rec->has_kwargs) out += std::string(out.empty() ? "" : ", ") + "**kwargs";
        return "(" + out + ")";
    }
    std::string out = "(";
    bool keyword_only_marked = false;
    for (std::size_t i = 0; i < named; ++i) {
        const auto& arg = rec->args[i];
        if (i > 0) out += ", ";
        const bool is_star = rec->has_args && i == rec->nargs_pos;
        const bool is_kwargs = rec->has_kwargs && i + 1 == named;
        if (!is_star && !is_kwargs && i >= rec->nargs_pos && !rec->has_args && !keyword_only_marked) {
            out += "*, ";
            keyword_only_marked = true;
        }
        // Plain "self", not "$self": inspect drops a "$self" from any builtin
        // bound to a capsule, and would then drop the next argument too when
        // the method is reached through an instance.
        if (i == 0 && rec->is_method) {
            out += "self";
        } else {
            out += is_star ? "*" : (is_kwargs ? "**" : "");
            out += arg.name != nullptr ? arg.name : "arg" + std::to_string(i);
        }
        if (!is_star && !is_kwargs && arg.value) {
            out += "=";
            out += arg.descr != nullptr ? arg.descr : "...";
        }
        if (rec->nargs_pos_only > 0 && i + 1 == rec->nargs_pos_only && i + 1 < named) out += ", /";
    }
    return out + ")";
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
            d::annotate(py::isinstance(attr, property_type) ? py::object(attr.attr("fget")) : py::reinterpret_borrow<py::object>(attr),
                        inspect_signature);
        }
        // inspect ignores a builtin __init__ when it reads a class's signature;
        // the class's __signature__ is the constructor's, less self.
        py::dict members(value.attr("__dict__"));
        py::handle init = members.contains("__init__") ? d::underlying_function(members["__init__"]) : py::handle();
        if (!init) continue;
        try {
            py::object sig = inspect_signature(init);
            py::list params(sig.attr("parameters").attr("values")());
            if (py::len(params) == 0) continue;
            params.attr("pop")(0);
            py::setattr(value, "__signature__", sig.attr("replace")(py::arg("parameters") = params));
        } catch (py::error_already_set&) {
        }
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
        if (!py::hasattr(m, name)) throw std::runtime_error(std::string("__all__ names a missing attribute: ") + name);
        all.append(name);
    }
    m.attr("__all__") = all;
}

}  // namespace corvane::pyb
