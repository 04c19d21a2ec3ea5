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
// allowed; nothing else is (no white space, no '-', no lone '+').
std::optional<uint64_t> parse_decimal_id(std::string_view text);

// The shortest decimal form ("0" for zero).
std::string format_decimal_id(uint64_t id);

}  // namespace quorlin
