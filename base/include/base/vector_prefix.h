// The length prefix of a variable-length vector (RFC 9420 §2.1.2): 1, 2 or 4
// bytes in big-endian order whose top two bits (00, 01, 10) give the prefix
// size, always in the shortest form that holds the length.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/bytes.h"

namespace quorlin::base {

// Largest length a prefix can carry (30 bits).
constexpr size_t kMaxVectorLength = (size_t{1} << 30) - 1;
// The longest prefix.
constexpr size_t kMaxVectorPrefixSize = 4;

// Writes the prefix of `length` to the front of `prefix` and returns its size,
// or 0 (writing nothing) when `length` exceeds kMaxVectorLength.
size_t vector_prefix(size_t length, uint8_t (&prefix)[kMaxVectorPrefixSize]);

// Appends `content` with its prefix; false, appending nothing, when it is too long.
bool append_vector(Bytes& out, ByteView content);

}  // namespace quorlin::base
