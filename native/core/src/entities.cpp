#include "corvane/entities.hpp"

#include "corvane/rows.hpp"

namespace corvane::rows {

namespace {

// The label arithmetic for the per-row loop: range_label itself is an
// exported function of a position-independent library, which the compiler
// does not inline even within this file, and a call a row is most of the
// loop's own cost.
inline std::int64_t label_at(std::int64_t start, std::int64_t step, std::int64_t i) noexcept {
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(start) +
                                     static_cast<std::uint64_t>(i) * static_cast<std::uint64_t>(step));
}

}  // namespace

std::int64_t range_label(std::int64_t start, std::int64_t step, std::int64_t i) noexcept {
    return label_at(start, step, i);
}

void range_entities(std::int64_t start, std::int64_t step, std::uint32_t* out, std::size_t n,
                    std::uint32_t mask) noexcept {
    for (std::size_t i = 0; i < n; ++i) {
        out[i] = low32(int_hash(label_at(start, step, static_cast<std::int64_t>(i)))) & mask;
    }
}

void int_entities(const std::int64_t* labels, std::uint32_t* out, std::size_t n,
                  std::uint32_t mask) noexcept {
    for (std::size_t i = 0; i < n; ++i) out[i] = low32(int_hash(labels[i])) & mask;
}

void int_entities(const std::uint64_t* labels, std::uint32_t* out, std::size_t n,
                  std::uint32_t mask) noexcept {
    for (std::size_t i = 0; i < n; ++i) out[i] = low32(uint_hash(labels[i])) & mask;
}

}  // namespace corvane::rows
