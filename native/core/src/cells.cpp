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

}  // namespace

bool read_number(const void* p, char kind, std::size_t itemsize, double* out) noexcept {
    switch (kind) {
        case 'f':
            if (itemsize == 8) return *out = load<double>(p), true;
            if (itemsize == 4) return *out = load<float>(p), true;
            return false;
        case 'i':
            if (itemsize == 8) return *out = load<std::int64_t>(p), true;
            if (itemsize == 4) return *out = load<std::int32_t>(p), true;
            if (itemsize == 2) return *out = load<std::int16_t>(p), true;
            if (itemsize == 1) return *out = load<std::int8_t>(p), true;
            return false;
        case 'u':
            if (itemsize == 8) return *out = load<std::uint64_t>(p), true;
            if (itemsize == 4) return *out = load<std::uint32_t>(p), true;
            if (itemsize == 2) return *out = load<std::uint16_t>(p), true;
            if (itemsize == 1) return *out = load<std::uint8_t>(p), true;
            return false;
        case 'b': *out = (*static_cast<const char*>(p) != 0) ? 1.0 : 0.0; return true;
        default: return false;
    }
}

}  // namespace corvane::rows
