/*
 * Escapes text for a double-quoted string and renders a SignatureRecord as a parenthesized
 * parameter list. The list can include self, defaults, *args, **kwargs, a keyword-only "*" and a
 * positional-only "/". signature_text returns an empty string when the record is overloaded or its
 * counts fit none of the shapes it renders.
 */
#include "corvane/text.hpp"

namespace corvane::text {

std::string dot_escape(std::string_view s) {
    std::string out;
    // The extra 8 bytes leave room for a few escapes before the string has to grow.
    out.reserve(s.size() + 8);
    static const char* const kHex = "0123456789ABCDEF";
    for (char c : s) {
        // Converting to unsigned matters where char is signed: bytes above 0x7F then compare as
        // large, so they are copied as they are instead of matching the < 0x20 test.
        const auto u = static_cast<unsigned char>(c);
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '"': out += "\\\""; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            default:
                // Any other control byte, and DEL, becomes two backslashes, an x and two uppercase
                // hex digits; for example tab (0x09) becomes two backslashes followed by x09.
                if (u < 0x20 || u == 0x7F) {
                    out += "\\\\x";
                    out += kHex[u >> 4];
                    out += kHex[u & 0xF];
                } else {
                    out += c;
                }
        }
    }
    return out;
}

namespace {

std::string arg_name(const SignatureArg& arg, std::size_t i) {
    // An argument without a name gets a placeholder from its index, so index 2 gives arg2.
    return arg.name != nullptr ? std::string(arg.name) : "arg" + std::to_string(i);
}

std::string default_text(const SignatureArg& arg) { return arg.descr != nullptr ? arg.descr : "..."; }

}  // namespace

std::string signature_text(const SignatureRecord& rec) {
    // An overloaded record has no single signature, so it yields an empty string.
    if (rec.overloaded) return "";
    const std::size_t named = rec.args.size();
    if (named != rec.nargs) {
        // Without argument names nothing is recorded; the signature is
        // still known when the arguments are only self, *args and **kwargs.
        if (named != 0) {
            // Named leading arguments and then *args/**kwargs, which are
            // left unrecorded.
            const std::size_t extra = (rec.has_args ? 1 : 0) + (rec.has_kwargs ? 1 : 0);
            // Example: a method with names for self and b (b has a default), plus has_args and
            // has_kwargs, nargs 4 and nargs_pos 2, gives (self, b=..., *args, **kwargs).
            if (named + extra != rec.nargs || rec.nargs_pos != named) return "";
            std::string out;
            for (std::size_t i = 0; i < named; ++i) {
                const auto& arg = rec.args[i];
                if (i > 0) out += ", ";
                out += (i == 0 && rec.is_method) ? std::string("self") : arg_name(arg, i);
                if (arg.has_default) out += "=" + default_text(arg);
            }
            if (rec.has_args) out += ", *args";
            if (rec.has_kwargs) out += ", **kwargs";
            return "(" + out + ")";
        }
        const std::size_t implied =
            (rec.is_method ? 1 : 0) + (rec.has_args ? 1 : 0) + (rec.has_kwargs ? 1 : 0);
        // For example, a method whose only other argument is *args needs nargs 2 and gives (self,
        // *args).
        if (implied != rec.nargs) return "";
        std::string out;
        if (rec.is_method) out += "self";
        if (rec.has_args) out += std::string(out.empty() ? "" : ", ") + "*args";
        if (rec.has_kwargs) out += std::string(out.empty() ? "" : ", ") + "**kwargs";
        return "(" + out + ")";
    }
    std::string out = "(";
    bool keyword_only_marked = false;
    for (std::size_t i = 0; i < named; ++i) {
        const auto& arg = rec.args[i];
        if (i > 0) out += ", ";
        // The *args entry sits at index nargs_pos, and the **kwargs entry is always the last name.
        const bool is_star = rec.has_args && i == rec.nargs_pos;
        const bool is_kwargs = rec.has_kwargs && i + 1 == named;
        // A bare "*" goes before the first argument past nargs_pos only when there is no *args,
        // because a *args entry already makes the arguments after it keyword-only.
        if (!is_star && !is_kwargs && i >= rec.nargs_pos && !rec.has_args && !keyword_only_marked) {
            out += "*, ";
            keyword_only_marked = true;
        }
        // Plain "self", not "$self": inspect drops a "$self" from any builtin
        // bound to a capsule, and would then drop the next argument too when
        // the method is reached through an instance.
        if (i == 0 && rec.is_method) {
            out += "self";
        } else {
            out += is_star ? "*" : (is_kwargs ? "**" : "");
            out += arg_name(arg, i);
        }
        if (!is_star && !is_kwargs && arg.has_default) out += "=" + default_text(arg);
        // The "/" follows the last positional-only argument, but not the final argument; with
        // nargs_pos_only 2 and three names a, b, c the output is (a, b, /, c).
        if (rec.nargs_pos_only > 0 && i + 1 == rec.nargs_pos_only && i + 1 < named) out += ", /";
    }
    return out + ")";
}

}  // namespace corvane::text
