/*
 * Decodes LEB128, low seven bits first: AC 02 gives 300 and size 2, while input ending mid-number
 * gives nullopt.
 */
#include "quorlin/cryptor/leb128.h"

namespace quorlin::cryptor {

std::optional<Leb128Value> read_leb128(base::ByteView bytes) {
  uint64_t value = 0;
  for (size_t i = 0; i < bytes.size(); ++i) {
    value |= static_cast<uint64_t>(bytes[i] & 0x7f) << ((7 * i) % 64);
    if ((bytes[i] & 0x80) == 0) return Leb128Value{value, i + 1};
  }
  return std::nullopt;
}

}  // namespace quorlin::cryptor
