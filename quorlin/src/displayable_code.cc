/*
 * Turns bytes into a string of decimal digits, built group by group. Each group reads as many
 * bytes as it has digits, as one big-endian number, and keeps its lowest digits. The first
 * function checks the arguments; the internal one can also be called directly.
 */
#include "quorlin/displayable_code.h"

namespace quorlin {

base::Result<std::string, DisplayableCodeError> generate_displayable_code(base::ByteView data, uint32_t desired_length,
                                                                          uint32_t group_size) {
  if (data.size() < desired_length) return base::fail(DisplayableCodeError::DataLessThanDesiredLength);
  // Group size 0 passes only with length 0, and the modulo by zero is avoided.
  bool multiple = group_size == 0 ? desired_length == 0 : desired_length % group_size == 0;
  if (!multiple) return base::fail(DisplayableCodeError::DesiredLengthNotMultipleOfGroupSize);
  if (group_size > MAX_GROUP_SIZE) return base::fail(DisplayableCodeError::GroupSizeGreaterThanMaxGroupSize);
  return generate_displayable_code_internal(data, desired_length, group_size);
}

base::Result<std::string, DisplayableCodeError> generate_displayable_code_internal(base::ByteView data,
                                                                                   uint32_t desired_length,
                                                                                   uint32_t group_size) {
  if (desired_length == 0) return std::string();
  if (group_size == 0 || group_size > MAX_GROUP_SIZE) {
    base::internal_fault("displayable code group size outside 1..8");
  }
  uint64_t modulus = 1;
  for (uint32_t i = 0; i < group_size; ++i) modulus *= 10;
  // Rounds up: length 10 in groups of 4 gives 3 groups and 12 digits, so data may run out below
  // even if it holds 10 bytes.
  const size_t group_count = (static_cast<size_t>(desired_length) + group_size - 1) / group_size;

  std::string code(group_count * group_size, '0');
  for (size_t group = 0; group < group_count; ++group) {
    const size_t first = group * group_size;
    uint64_t value = 0;
    for (size_t k = first; k < first + group_size; ++k) {
      if (k >= data.size()) return base::fail(DisplayableCodeError::OutOfBoundsDataIndex);
      value = value << 8 | data[k];
    }
    // With group size 2, bytes 01 05 make 261 and give "61"; bytes 00 07 give "07".
    value %= modulus;
    // Digits from the right; the positions left untouched keep their '0'.
    for (size_t digit = first + group_size; value != 0; value /= 10) {
      code[--digit] = static_cast<char>('0' + value % 10);
    }
  }
  return code;
}

}  // namespace quorlin
