// Unit tests of the text the bindings write for other programs: DOT labels
// (every byte against a scalar reference, and the pairs that could end a
// string together), and signature lines for each shape of recorded
// parameters the interpreter must read back.
#include "corvane/text.hpp"

#include "check.hpp"

#include <cstdio>
#include <string>

using namespace corvane::text;

namespace {

/// What one byte becomes in a DOT label.
std::string reference_escape(unsigned char u) {
    if (u == '\\') return "\\\\";
    if (u == '"') return "\\\"";
    if (u == '\n') return "\\n";
    if (u == '\r') return "\\r";
    if (u < 0x20 || u == 0x7F) {
        char buf[8];
        std::snprintf(buf, sizeof buf, "\\\\x%02X", u);
        return buf;
    }
    return std::string(1, static_cast<char>(u));
}

void dot_labels() {
    // Every byte and every pair of bytes, against the byte-by-byte reference.
    for (int a = 0; a < 256; ++a) {
        const auto ua = static_cast<unsigned char>(a);
        CHECK(dot_escape(std::string(1, static_cast<char>(ua))) == reference_escape(ua));
        for (int b = 0; b < 256; ++b) {
            const auto ub = static_cast<unsigned char>(b);
            const std::string in{static_cast<char>(ua), static_cast<char>(ub)};
            CHECK(dot_escape(in) == reference_escape(ua) + reference_escape(ub));
        }
    }
    CHECK(dot_escape("") == "");
    CHECK(dot_escape(std::string("a\0b", 3)) == "a\\\\x00b");
    // No input leaves an unescaped quote: a label cannot end early.
    const std::string tricky = "\\\"\n\"\\";
    const std::string out = dot_escape(tricky);
    for (std::size_t i = 0; i < out.size(); ++i) {
        if (out[i] != '"') continue;
        std::size_t slashes = 0;
        for (std::size_t k = i; k > 0 && out[k - 1] == '\\'; --k) ++slashes;
        CHECK(slashes % 2 == 1);
    }
}

SignatureArg arg(const char* name, const char* descr = nullptr, bool has_default = false) {
    return SignatureArg{name, has_default || descr != nullptr, descr};
}

void signatures() {
    struct Case {
        SignatureRecord rec;
        const char* want;
    };
    auto rec = [](std::size_t nargs, std::size_t pos, std::vector<SignatureArg> args) {
        SignatureRecord r;
        r.nargs = nargs;
        r.nargs_pos = pos;
        r.args = std::move(args);
        return r;
    };
    std::vector<Case> cases;
    // Plain positional-or-keyword arguments, a default shown by its text.
    cases.push_back({rec(2, 2, {arg("a"), arg("b", "1")}), "(a, b=1)"});
    // A default without text.
    cases.push_back({rec(1, 1, {arg("a", nullptr, true)}), "(a=...)"});
    // An unnamed argument among named ones.
    cases.push_back({rec(2, 2, {arg("a"), arg(nullptr)}), "(a, arg1)"});
    // Keyword-only past the positional count.
    cases.push_back({rec(3, 1, {arg("a"), arg("b", "None"), arg("c")}), "(a, *, b=None, c)"});
    {
        // A method: self, then positional-only up to nargs_pos_only.
        SignatureRecord r = rec(3, 3, {arg("self"), arg("x"), arg("y", "2")});
        r.is_method = true;
        r.nargs_pos_only = 2;
        cases.push_back({r, "(self, x, /, y=2)"});
    }
    {
        // Positional-only up to the last argument: no trailing slash.
        SignatureRecord r = rec(2, 2, {arg("a"), arg("b")});
        r.nargs_pos_only = 2;
        cases.push_back({r, "(a, b)"});
    }
    {
        // *args and **kwargs recorded by name: no keyword-only marker needed.
        SignatureRecord r = rec(4, 1, {arg("a"), arg("args"), arg("k", "3"), arg("kwargs")});
        r.has_args = r.has_kwargs = true;
        cases.push_back({r, "(a, *args, k=3, **kwargs)"});
    }
    {
        // Named leading arguments, *args/**kwargs unrecorded.
        SignatureRecord r = rec(4, 2, {arg("self"), arg("n", "0")});
        r.is_method = r.has_args = r.has_kwargs = true;
        cases.push_back({r, "(self, n=0, *args, **kwargs)"});
    }
    {
        // The same with a count that does not add up: unknown.
        SignatureRecord r = rec(5, 2, {arg("self"), arg("n")});
        r.is_method = r.has_args = r.has_kwargs = true;
        cases.push_back({r, ""});
    }
    {
        // Nothing recorded: only self, *args, **kwargs can be told.
        SignatureRecord r = rec(3, 1, {});
        r.is_method = r.has_args = r.has_kwargs = true;
        cases.push_back({r, "(self, *args, **kwargs)"});
        SignatureRecord k = rec(1, 0, {});
        k.has_kwargs = true;
        cases.push_back({k, "(**kwargs)"});
        cases.push_back({rec(0, 0, {}), "()"});
        cases.push_back({rec(2, 2, {}), ""});  // two unnamed C++ arguments
    }
    {
        SignatureRecord r = rec(1, 1, {arg("a")});
        r.overloaded = true;
        cases.push_back({r, ""});
    }
    for (const Case& c : cases) {
        const std::string got = signature_text(c.rec);
        if (got != c.want) std::fprintf(stderr, "signature: got %s, want %s\n", got.c_str(), c.want);
        CHECK(got == c.want);
    }
}

}  // namespace

int main() {
    dot_labels();
    signatures();
    return corvane::testing::check_exit_code();
}
