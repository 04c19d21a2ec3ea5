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
// allowed; nothing else is (no white space, no '-', no lone '+'). False,
// with `value` unspecified, for anything else.
bool parse_decimal_id_into(std::string_view text, uint64_t& value);

// The same as an optional. Inline, so that the optional is made in
// registers: every frame received parses its sender's id, and an optional
// returned from a call went through memory in pieces that a load waited for.
inline std::optional<uint64_t> parse_decimal_id(std::string_view text) {
  uint64_t value = 0;
  if (!parse_decimal_id_into(text, value)) return std::nullopt;
  return value;
}

// The shortest decimal form ("0" for zero).
std::string format_decimal_id(uint64_t id);

}  // namespace quorlin
