/*
 * Encodes a length in the shortest of three big-endian forms and puts it before appended content.
 * append_vector relies on vector_prefix returning 0 for too large a length, and checks that before
 * it touches the output.
 */
#include "base/vector_prefix.h"

namespace quorlin::base {

size_t vector_prefix(size_t length, uint8_t (&prefix)[kMaxVectorPrefixSize]) {
  if (length < (size_t{1} << 6)) {
    prefix[0] = static_cast<uint8_t>(length);
    return 1;
  }
  if (length < (size_t{1} << 14)) {
    // The range check keeps the shifted length below 0x40, clear of the size bits: 16383 (0x3fff)
    // gives 7f ff.
    prefix[0] = static_cast<uint8_t>(0x40 | (length >> 8));
    prefix[1] = static_cast<uint8_t>(length);
    return 2;
  }
  if (length <= kMaxVectorLength) {
    prefix[0] = static_cast<uint8_t>(0x80 | (length >> 24));
    prefix[1] = static_cast<uint8_t>(length >> 16);
    prefix[2] = static_cast<uint8_t>(length >> 8);
    prefix[3] = static_cast<uint8_t>(length);
    return 4;
  }
  return 0;
}

bool append_vector(Bytes& out, ByteView content) {
  uint8_t prefix[kMaxVectorPrefixSize];
  const size_t prefix_size = vector_prefix(content.size(), prefix);
  if (prefix_size == 0) return false;
  // `content` must not view `out` itself, since this insertion may reallocate it.
  out.insert(out.end(), prefix, prefix + prefix_size);
  out.insert(out.end(), content.begin(), content.end());
  return true;
}

}  // namespace quorlin::base
