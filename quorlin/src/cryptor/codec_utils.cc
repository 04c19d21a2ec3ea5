#include "cryptor/codec_utils.h"

#include <algorithm>

namespace quorlin::cryptor {

std::optional<StartCode> find_next_start_code(base::ByteView bytes, size_t from) {
  const size_t n = bytes.size();
  if (n < 3) return std::nullopt;
  size_t p = from;
  while (p < n - 3) {
    const uint8_t b2 = bytes[p + 2];
    if (b2 > 1) {
      p += 3;  // no 00 00 01 can end at or span p + 2
    } else if (bytes[p + 1] != 0) {
      p += 2;
    } else if (b2 == 1 && bytes[p] == 0) {
      const bool four = p > 0 && bytes[p - 1] == 0;
      return StartCode{p + 3, four ? size_t{4} : size_t{3}};
    } else {
      p += 1;
    }
  }
  return std::nullopt;
}

uint16_t bytes_covering_slice_header(base::ByteView payload) {
  constexpr int kValues = 3;      // first_mb_in_slice, slice_type, pic_parameter_set_id
  constexpr int kMaxZeros = 31;   // Exp-Golomb gives up on the 32nd leading zero
  const uint64_t bits = uint64_t{8} * payload.size();
  uint64_t bit = 0;
  uint64_t zeros = 0;
  int parsed = 0;
  while (bit < bits && parsed < kValues) {
    const size_t i = static_cast<size_t>(bit / 8);
    const unsigned k = static_cast<unsigned>(bit % 8);
    // An emulation prevention byte (00 00 03) is skipped when the scan
    // reaches it at a byte boundary.
    if (k == 0 && bit >= 16 && payload[i] == 0x03 && payload[i - 1] == 0x00 && payload[i - 2] == 0x00) {
      bit += 8;
      continue;
    }
    if ((payload[i] >> (7 - k)) & 1) {
      bit += zeros + 1;  // the 1 and the zeros-long suffix
      ++parsed;
      zeros = 0;
    } else {
      ++bit;
      if (zeros == kMaxZeros) return 0;
      ++zeros;
    }
  }
  const uint64_t covered = bit / 8 + 1;
  return covered <= 0xFFFF ? static_cast<uint16_t>(covered) : 0;
}

namespace {

bool window_contains_start_code(base::ByteView frame, size_t begin, size_t end) {
  return find_next_start_code(frame.subspan(begin, end - begin), 0).has_value();
}

}  // namespace

bool encrypted_sections_contain_start_code(base::ByteView protected_frame,
                                           std::span<const UnencryptedRange> ranges) {
  const size_t total = protected_frame.size();
  size_t prev = 0;
  for (const UnencryptedRange& range : ranges) {
    if (prev != range.offset) {
      const size_t begin = prev < 2 ? 0 : prev - 2;
      const size_t end = std::min<size_t>(size_t{range.offset} + 2, total);
      if (begin < end && window_contains_start_code(protected_frame, begin, end)) return true;
    }
    prev = size_t{range.offset} + range.size;
  }
  if (prev != total) {
    const size_t begin = prev < 2 ? 0 : prev - 2;
    if (begin < total && window_contains_start_code(protected_frame, begin, total)) return true;
  }
  return false;
}

}  // namespace quorlin::cryptor
