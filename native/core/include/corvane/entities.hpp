// The entity bits of a frame's rows: the interpreter's hash of each row
// label, cut to the tracker's entity width. Labels that are machine integers
// (a range, an int64 or uint64 index) are hashed here in one pass, without
// making a Python object per row.
#pragma once

#include <cstddef>
#include <cstdint>

namespace corvane::rows {

/// Label i of a range start, start + step, ...: computed modulo 2^64, which
/// is exact whenever the label itself is an int64, even where i * step alone
/// would overflow.
std::int64_t range_label(std::int64_t start, std::int64_t step, std::int64_t i) noexcept;

/// out[i] = low 32 bits of int_hash(range_label(start, step, i)) & mask.
void range_entities(std::int64_t start, std::int64_t step, std::uint32_t* out, std::size_t n,
                    std::uint32_t mask) noexcept;

/// out[i] = low 32 bits of the hash of labels[i] & mask (int_hash, uint_hash).
void int_entities(const std::int64_t* labels, std::uint32_t* out, std::size_t n, std::uint32_t mask) noexcept;
void int_entities(const std::uint64_t* labels, std::uint32_t* out, std::size_t n,
                  std::uint32_t mask) noexcept;

/// The low 32 bits of a hash value, as the entity bits take them.
inline std::uint32_t low32(std::int64_t h) noexcept {
    return static_cast<std::uint32_t>(static_cast<std::uint64_t>(h));
}

}  // namespace corvane::rows
