// Displayable codes: short strings of decimal digits that users read aloud or
// compare on screen to verify a call (the privacy code) or one another (the
// verification code).
//
//   data:  | g0 g0 g0 g0 g0 | g1 g1 g1 g1 g1 | ... | (bytes past desired_length unread)
//              big-endian        big-endian
//              mod 10^5          mod 10^5
//   code:  "ddddd"           "ddddd"          ...
//
// Each group of `group_size` bytes is read as a big-endian number, reduced
// modulo 10^group_size and written as exactly `group_size` digits (leading
// zeros kept).
#pragma once

#include <cstdint>
#include <string>

#include "base/bytes.h"
#include "base/diag.h"
#include "base/result.h"

namespace quorlin {

// A group of up to 8 bytes always fits an unsigned 64-bit number.
constexpr uint32_t MAX_GROUP_SIZE = 8;

DIAG_ENUM(DisplayableCodeError,
          DataLessThanDesiredLength,            // the data is shorter than the desired length
          DesiredLengthNotMultipleOfGroupSize,  // desired length % group size != 0 (group size 0: unless both are 0)
          GroupSizeGreaterThanMaxGroupSize,     // group size above MAX_GROUP_SIZE
          OutOfBoundsDataIndex);                // a group reaches past the end of the data

// The validating form, for host-supplied arguments: checks the data length,
// the multiple and the group size (in that order), then runs the core form.
base::Result<std::string, DisplayableCodeError> generate_displayable_code(base::ByteView data, uint32_t desired_length,
                                                                          uint32_t group_size);

// The core form, for callers with fixed arguments (privacy and verification
// codes): no argument checks beyond the data bounds. A group size of 0 with a
// non-zero desired length, or above MAX_GROUP_SIZE, is an internal fault.
base::Result<std::string, DisplayableCodeError> generate_displayable_code_internal(base::ByteView data,
                                                                                   uint32_t desired_length,
                                                                                   uint32_t group_size);

}  // namespace quorlin
