// Text the bindings write for other programs to read: DOT labels for the
// graph drawing, and the "(a, b=1, *, c=None)" signature line the interpreter
// reads from a builtin's doc. Both are made from plain data here, so every
// odd input (control bytes, unnamed or keyword-only arguments) is tested
// without an interpreter.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::text {

/// Text of a label for DOT: quotes and backslashes escaped, raw newlines and
/// carriage returns as DOT's escapes, so that no name can end the string or
/// the statement; NUL and the other control characters (which `dot` refuses
/// or mangles) are shown as the visible text \xHH.
std::string dot_escape(std::string_view s);

/// One argument of a bound function as its binding records it.
struct SignatureArg {
    const char* name = nullptr;  ///< null: unnamed, shown as argN
    bool has_default = false;
    const char* descr = nullptr;  ///< the default's text; null shows "..."
};

/// What a binding records of a function's parameters.
struct SignatureRecord {
    bool overloaded = false;
    bool is_method = false;          ///< the first argument is self
    bool has_args = false;           ///< takes *args
    bool has_kwargs = false;         ///< takes **kwargs
    std::size_t nargs = 0;           ///< every parameter, *args and **kwargs included
    std::size_t nargs_pos = 0;       ///< positional parameters
    std::size_t nargs_pos_only = 0;  ///< positional-only ones among them
    std::vector<SignatureArg> args;  ///< the recorded (named) arguments
};

/// "(a, b=1, *, c=None)" for the record, or "" when it cannot be told: an
/// overloaded function, or one whose positional C++ arguments carry no names.
std::string signature_text(const SignatureRecord& rec);

}  // namespace corvane::text
