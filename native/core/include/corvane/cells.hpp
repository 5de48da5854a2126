// Row values captured for a run of results: which rows hold a record (NaN
// results hold none), and a numeric cell read straight from an array's bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace corvane::rows {

/// Which of a run's rows hold a record: none when `count` is 0, else every
/// row when nothing is listed, exactly `rows`, or every row but the
/// ascending `skips`.
struct CapturedRows {
    std::vector<std::int64_t> rows, skips;
    std::size_t count = 0;

    /// Every one of n rows.
    static CapturedRows every(std::size_t n) {
        CapturedRows c;
        c.count = n;
        return c;
    }

    /// The rows of n results whose value is not NaN, listed the shorter way:
    /// the NaN rows when they are at most half (a column's missing values),
    /// else the others.
    template <class IsNan>
    static CapturedRows but_nan(std::size_t n, IsNan is_nan) {
        CapturedRows c;
        for (std::size_t i = 0; i < n; ++i) {
            if (is_nan(i)) c.skips.push_back(static_cast<std::int64_t>(i));
        }
        c.count = n - c.skips.size();
        if (c.skips.size() * 2 > n) c.list_rows(n);
        return c;
    }

    /// Turns skips into the listed record rows (of n rows from row 0).
    void list_rows(std::size_t n);
};

/// float(cell) of one numeric array element at `p`, in native byte order:
/// numpy kind 'f' (4 or 8 bytes), 'i' and 'u' (1, 2, 4 or 8), 'b' (1).
/// False for any other kind or size (the caller then takes the generic route).
bool read_number(const void* p, char kind, std::size_t itemsize, double* out) noexcept;

}  // namespace corvane::rows
