/*
 * Converts 64-bit ids to and from decimal text, accepting one leading plus sign.
 */
#include "quorlin/identifiers.h"

namespace quorlin {

bool parse_decimal_id_into(std::string_view text, uint64_t& value) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return false;
  value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    const auto digit = static_cast<uint64_t>(c - '0');
    // Tested before multiplying, so value never wraps; on failure it may hold a partial number.
    if (value > (UINT64_MAX - digit) / 10) return false;
    value = value * 10 + digit;
  }
  return true;
}

std::string format_decimal_id(uint64_t id) { return std::to_string(id); }

}  // namespace quorlin
