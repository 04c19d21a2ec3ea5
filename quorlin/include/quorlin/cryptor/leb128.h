// Unsigned LEB128: 7 value bits per byte, least significant group first, bit 7
// set on every byte but the last. Used for the frame nonce and the clear byte
// ranges in the trailer of a protected frame.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "base/bytes.h"

namespace quorlin::cryptor {

// Bytes needed for `value`: 1 for 0..127, 2 for 128..16383, ... (at most 10).
inline size_t leb128_size(uint64_t value) {
  // One byte per started group of 7 significant bits.
  const int bits = value == 0 ? 1 : 64 - __builtin_clzll(value);
  return static_cast<size_t>((bits + 6) / 7);
}

// Writes `value` into `out`, which holds exactly leb128_size(value) bytes;
// returns the number of bytes written.
inline size_t write_leb128(uint64_t value, base::MutableByteView out) {
  size_t i = 0;
  while (value >= 0x80) {
    out[i++] = static_cast<uint8_t>(value | 0x80);
    value >>= 7;
  }
  out[i++] = static_cast<uint8_t>(value);
  return i;
}

struct Leb128Value {
  uint64_t value = 0;
  size_t size = 0;  // bytes consumed
};

// Reads one number from the front of `bytes`; none when the bytes end before
// a byte with bit 7 clear. Groups beyond the 64th bit wrap around (bit
// position 7 * i mod 64); there is no other length limit.
inline std::optional<Leb128Value> read_leb128(base::ByteView bytes) {
  uint64_t value = 0;
  for (size_t i = 0; i < bytes.size(); ++i) {
    value |= static_cast<uint64_t>(bytes[i] & 0x7f) << ((7 * i) % 64);
    if ((bytes[i] & 0x80) == 0) return Leb128Value{value, i + 1};
  }
  return std::nullopt;
}

}  // namespace quorlin::cryptor
