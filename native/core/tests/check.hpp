// Minimal test support: CHECK records a failure and goes on, so one run shows
// every broken case; main returns check_exit_code().
#pragma once

#include <cstddef>
#include <cstdio>
#include <vector>

namespace corvane::testing {

/// Every array of length `n` over `values`, in turn: the exhaustive inputs
/// the scalar references are checked on.
template <typename T, typename Fn>
void each_array(const std::vector<T>& values, std::size_t n, Fn&& fn) {
    std::size_t total = 1;
    // total is values.size() to the power n. With n = 0 there is one call on an empty array; with
    // empty values and n > 0 there are no calls.
    for (std::size_t i = 0; i < n; ++i) total *= values.size();
    for (std::size_t code = 0; code < total; ++code) {
        std::vector<T> arr;
        arr.reserve(n);
        // code is read as a number in base values.size(), lowest digit first; for values {a, b}
        // and n = 3, code 6 gives {a, b, b}.
        for (std::size_t i = 0, rest = code; i < n; ++i, rest /= values.size())
            arr.push_back(values[rest % values.size()]);
        fn(arr);
    }
}

// A function-local static inside an inline function gives the whole program one counter, shared by
// every file that includes this header.
inline int& failure_count() {
    static int count = 0;
    return count;
}

// A run fails as a whole if any CHECK failed anywhere in it.
inline int check_exit_code() {
    if (failure_count() != 0) {
        std::fprintf(stderr, "%d check(s) failed\n", failure_count());
        return 1;
    }
    return 0;
}

}  // namespace corvane::testing

// Every failure is counted, but only the first 50 are printed, which keeps output short when a
// loop fails many times; the total still comes from check_exit_code.
#define CHECK(cond)                                                                           \
    do {                                                                                      \
        if (!(cond)) {                                                                        \
            ++::corvane::testing::failure_count();                                            \
            if (::corvane::testing::failure_count() <= 50)                                    \
                std::fprintf(stderr, "%s:%d: CHECK failed: %s\n", __FILE__, __LINE__, #cond); \
        }                                                                                     \
    } while (0)

// The string literal is always true, so the condition reduces to caught_, and a failure prints the
// expression and the expected type; an exception of any other type passes through uncaught.
#define CHECK_THROWS(expr, exc_type)                  \
    do {                                              \
        bool caught_ = false;                         \
        try {                                         \
            (void)(expr);                             \
        } catch (const exc_type&) {                   \
            caught_ = true;                           \
        }                                             \
        CHECK(caught_ && #expr " throws " #exc_type); \
    } while (0)
