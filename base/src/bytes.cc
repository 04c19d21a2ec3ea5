/*
 * Wipes memory and converts byte strings to and from hex text and big-endian integers. The
 * functions share no state. Text from to_hex is lower case, while from_hex takes both cases, so a
 * round trip from text may change its case but not its bytes.
 */
#include "base/bytes.h"

#include <algorithm>
#include <cstring>

namespace quorlin::base {

void secure_wipe(void* data, size_t size) {
  if (data == nullptr || size == 0) return;
  volatile auto* p = static_cast<volatile uint8_t*>(data);
  for (size_t i = 0; i < size; ++i) p[i] = 0;
  // Keep the stores even when the memory is freed right after.
  asm volatile("" : : "r"(data) : "memory");
}

std::string to_hex(ByteView bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

Bytes from_hex(std::string_view hex, bool* ok) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  Bytes out;
  if (hex.size() % 2 != 0) {
    if (ok) *ok = false;
    return out;
  }
  out.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    int hi = nibble(hex[i]);
    int lo = nibble(hex[i + 1]);
    // One bad digit discards what was decoded so far, so no partial result is returned.
    if (hi < 0 || lo < 0) {
      if (ok) *ok = false;
      return {};
    }
    out.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  if (ok) *ok = true;
  return out;
}

Bytes u64_be(uint64_t value) {
  Bytes out(8);
  // Fills from the last byte, taking the low 8 bits each round: 258 becomes six zeros, then 01 02.
  for (int i = 7; i >= 0; --i) {
    out[i] = static_cast<uint8_t>(value);
    value >>= 8;
  }
  return out;
}

uint64_t read_u64_be(ByteView eight_bytes) {
  uint64_t value = 0;
  // A shorter view is read whole, so 01 02 alone gives 258; bytes past the eighth are ignored.
  for (uint8_t b : eight_bytes.first(std::min<size_t>(8, eight_bytes.size()))) value = value << 8 | b;
  return value;
}

}  // namespace quorlin::base
