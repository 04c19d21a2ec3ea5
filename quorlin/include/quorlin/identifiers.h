// User and channel identifiers: unsigned 64-bit numbers that hosts write as
// decimal strings.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorlin {

// Parses a decimal identifier: an optional single leading '+', then one or
// more ASCII digits whose value is at most 2^64 - 1. Leading zeros are
// allowed; nothing else is (no white space, no '-', no lone '+'). Inline:
// every frame received parses its sender's id, and an optional returned
// from a call goes through memory in pieces that a load must wait for.
inline std::optional<uint64_t> parse_decimal_id(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// The shortest decimal form ("0" for zero).
std::string format_decimal_id(uint64_t id);

}  // namespace quorlin
