#include "corvane/cells.hpp"

#include <cstring>

namespace corvane::rows {

void CapturedRows::list_rows(std::size_t n) {
    if (skips.empty()) return;
    rows.reserve(count);
    std::size_t s = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (s < skips.size() && skips[s] == static_cast<std::int64_t>(i)) {
            ++s;
        } else {
            rows.push_back(static_cast<std::int64_t>(i));
        }
    }
    skips = std::vector<std::int64_t>();
}

namespace {

template <typename T>
double load(const void* p) noexcept {
    T v;
    std::memcpy(&v, p, sizeof v);
    return static_cast<double>(v);
}

/// The number of `itemsize` bytes read as the one of `Ts` that has that width
/// (one type per width), as a double; false for a width none of them has.
template <typename... Ts>
bool load_width(const void* p, std::size_t itemsize, double* out) noexcept {
    return ((itemsize == sizeof(Ts) && (*out = load<Ts>(p), true)) || ...);
}

}  // namespace

bool read_number(const void* p, char kind, std::size_t itemsize, double* out) noexcept {
    switch (kind) {
        case 'f': return load_width<float, double>(p, itemsize, out);
        case 'i': return load_width<std::int8_t, std::int16_t, std::int32_t, std::int64_t>(p, itemsize, out);
        case 'u':
            return load_width<std::uint8_t, std::uint16_t, std::uint32_t, std::uint64_t>(p, itemsize, out);
        case 'b': *out = (*static_cast<const char*>(p) != 0) ? 1.0 : 0.0; return true;
        default: return false;
    }
}

}  // namespace corvane::rows
