#include "quorlin/cryptor/codec_utils.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace quorlin::cryptor {

namespace {

// Start-code candidates are looked for in blocks of 128 bytes, read as 64
// words w_k = data[2k] | data[2k + 1] << 8. A start code 00 00 01 at an even
// offset 2k makes w_k = 0x0000; at an odd offset 2k - 1 it makes w_k =
// 0x0100. Both have (w_k & 0xFEFF) = 0, which random-looking data (encoded
// or encrypted) shows in about one word in 32768. A block without such a
// word holds no start code at offsets 0 to 126.
constexpr size_t kCandidateBlock = 128;
constexpr size_t kBlockSkip = kCandidateBlock - 1;
constexpr uint16_t kCandidateMask = 0xFEFF;

// The blocks of the x86-64 skippers (AVX2: 8 vectors of 32 bytes, AVX-512:
// 8 of 64), and how far past a candidate position chunks are looked at.
constexpr size_t kVector = 64;
constexpr size_t kAvx2Block = 256;
constexpr size_t kWideBlock = 8 * kVector;
constexpr size_t kChunkLimit = 2 * kCandidateBlock + kVector;
constexpr size_t kWideSearchMin = 1024;

// Eight 16-bit words as one of the compiler's generic vectors (SSE2 on
// x86-64, NEON on arm64).
using Words = uint16_t __attribute__((vector_size(16)));

bool block_may_hold_start_code(const uint8_t* block) {
  const Words mask = {kCandidateMask, kCandidateMask, kCandidateMask, kCandidateMask,
                      kCandidateMask, kCandidateMask, kCandidateMask, kCandidateMask};
  auto candidates = [block, &mask](size_t at) {
    Words words;
    std::memcpy(&words, block + at, sizeof words);
    return (words & mask) == 0;
  };
  const auto any = candidates(0) | candidates(16) | candidates(32) | candidates(48) | candidates(64) | candidates(80) |
                   candidates(96) | candidates(112);
  uint64_t halves[2];
  std::memcpy(halves, &any, sizeof halves);
  return (halves[0] | halves[1]) != 0;
}

// The same test on one vector of 16 bytes: no start code at offsets 0 to 14.
constexpr size_t kCandidateChunk = 16;
constexpr size_t kChunkSkip = kCandidateChunk - 1;

bool chunk_may_hold_start_code(const uint8_t* chunk) {
  const Words mask = {kCandidateMask, kCandidateMask, kCandidateMask, kCandidateMask,
                      kCandidateMask, kCandidateMask, kCandidateMask, kCandidateMask};
  Words words;
  std::memcpy(&words, chunk, sizeof words);
  const auto any = (words & mask) == 0;
  uint64_t halves[2];
  std::memcpy(halves, &any, sizeof halves);
  return (halves[0] | halves[1]) != 0;
}

// Narrows the search inside a block that may hold a start code, and in the
// last bytes, where no whole block is left. It stops by `limit`: a chunk
// reads its words from another offset than the block did, so a word that
// made the block a candidate (00 00 followed by anything) need not make any
// of its chunks one, and the chunks would go on far past the block.
size_t skip_chunks(const uint8_t* data, size_t p, size_t limit, size_t n) {
  while (p < limit && p + kCandidateChunk <= n && !chunk_may_hold_start_code(data + p)) p += kChunkSkip;
  return p;
}

// Each skipper (this one and the x86-64 ones below) returns the first
// position from `p` on whose block may hold a start code, or from which less
// than a whole block remains.
size_t skip_blocks_portable(const uint8_t* data, size_t p, size_t n) {
  while (p + kCandidateBlock <= n && !block_may_hold_start_code(data + p)) p += kBlockSkip;
  return p;
}

#if defined(__x86_64__)
// The x86-64 skippers test whole blocks at once: the words masked with
// kCandidateMask are folded by unsigned minimum into one vector, which
// holds a zero word exactly when the block has a candidate. Minimum and and
// run on more of the vector units than a test into a mask register does:
// on the processors measured, twice the bytes per cycle.

// 32-byte vectors, unaligned: a block without a candidate holds no start
// code at offsets 0 to kAvx2Block - 2.
__attribute__((target("avx2"))) size_t skip_blocks_avx2(const uint8_t* data, size_t p, size_t n) {
  const __m256i mask = _mm256_set1_epi16(static_cast<int16_t>(kCandidateMask));
  while (p + kAvx2Block <= n) {
    const uint8_t* block = data + p;
    auto words = [ block, &mask ](size_t at) __attribute__((target("avx2"))) {
      return _mm256_and_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(block + at)), mask);
    };
    const __m256i low = _mm256_min_epu16(_mm256_min_epu16(words(0), words(32)), _mm256_min_epu16(words(64), words(96)));
    const __m256i high =
        _mm256_min_epu16(_mm256_min_epu16(words(128), words(160)), _mm256_min_epu16(words(192), words(224)));
    const __m256i zero_words = _mm256_cmpeq_epi16(_mm256_min_epu16(low, high), _mm256_setzero_si256());
    if (!_mm256_testz_si256(zero_words, zero_words)) break;
    p += kAvx2Block - 1;
  }
  return p;
}

// 64-byte vectors, kWideBlock bytes per round. The loads are aligned (an
// unaligned 64-byte load spans two cache lines): one unaligned vector at
// `p` clears start codes beginning at p to p + 62, and from the first
// aligned position q on, each round's words clear those beginning at q - 1
// to q + kWideBlock - 2, so that rounds follow each other without overlap.
__attribute__((target("avx512f,avx512bw"))) size_t skip_blocks_avx512(const uint8_t* data, size_t p, size_t n) {
  const __m512i mask = _mm512_set1_epi16(static_cast<int16_t>(kCandidateMask));
  if (_mm512_testn_epi16_mask(_mm512_loadu_si512(data + p), mask) != 0) return p;
  size_t q = p + ((kVector - reinterpret_cast<uintptr_t>(data + p) % kVector) % kVector);
  while (q + kWideBlock <= n) {
    const uint8_t* block = data + q;
    auto words = [ block, &mask ](size_t at) __attribute__((target("avx512f,avx512bw"))) {
      return _mm512_and_si512(_mm512_load_si512(block + at), mask);
    };
    const __m512i low = _mm512_min_epu16(_mm512_min_epu16(words(0), words(kVector)),
                                         _mm512_min_epu16(words(2 * kVector), words(3 * kVector)));
    const __m512i high = _mm512_min_epu16(_mm512_min_epu16(words(4 * kVector), words(5 * kVector)),
                                          _mm512_min_epu16(words(6 * kVector), words(7 * kVector)));
    const __m512i least = _mm512_min_epu16(low, high);
    if (_mm512_testn_epi16_mask(least, least) != 0) break;
    q += kWideBlock;
  }
  // Cleared so far: start codes beginning before q - 1.
  return q > p ? q - 1 : p;
}

// The exact search on x86-64: per vector, the masks of its 00 and 01 bytes
// give every 00 00 01 beginning at its first `Width - 2` offsets at once
// (vectors overlap by two bytes); `starts_at(at, bytes)` reads the last
// bytes (fewer than a vector) as a vector with zeros after them. Runs of at
// least SkipBefore bytes are first skipped block by block, then searched
// exactly over the SkipCovers bytes of the block the skipper stopped in.
// The result is the first start code at or after `p` followed by at least
// one byte; none is n.
template <size_t Width, size_t SkipBefore, size_t SkipCovers, class Starts, class Skip>
__attribute__((always_inline)) inline size_t find_exact(const uint8_t* data, size_t p, size_t n, Starts starts_at,
                                                        Skip skip) {
  constexpr size_t kStep = Width - 2;
  constexpr uint64_t kAll = ~uint64_t{0} >> (64 - Width);
  for (;;) {
    size_t steps = SIZE_MAX;
    if (n - p >= SkipBefore) {
      p = skip(data, p, n);
      steps = SkipCovers / kStep + 1;
    }
    for (; steps > 0; --steps) {
      const size_t rest = n - p;
      if (rest <= Width) {
        // A start code here must begin before rest - 3.
        if (rest < 4) return n;
        const uint64_t found = starts_at(data + p, rest) & (kAll >> (Width + 3 - rest));
        return found != 0 ? p + static_cast<size_t>(__builtin_ctzll(found)) : n;
      }
      const uint64_t found = starts_at(data + p, Width) & (kAll >> 2);
      if (found != 0) return p + static_cast<size_t>(__builtin_ctzll(found));
      p += kStep;
    }
  }
}

// Flattened: the vector test is inlined into the loop.
__attribute__((target("avx2"), flatten)) size_t find_exact_avx2(const uint8_t* data, size_t p, size_t n) {
  constexpr size_t kWidth = 32;
  auto starts_at = [](const uint8_t* at, size_t bytes) __attribute__((target("avx2"))) {
    __m256i v;
    if (bytes == kWidth) {
      v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
    } else {
      uint8_t tail[kWidth] = {};
      std::memcpy(tail, at, bytes);
      v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(tail));
    }
    const uint64_t zeros = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(v, _mm256_setzero_si256())));
    const uint64_t ones = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(v, _mm256_set1_epi8(1))));
    return zeros & zeros >> 1 & ones >> 2;
  };
  return find_exact<kWidth, 2 * kAvx2Block, kAvx2Block>(data, p, n, starts_at, skip_blocks_avx2);
}

__attribute__((target("avx512f,avx512bw"), flatten)) size_t find_exact_avx512(const uint8_t* data, size_t p, size_t n) {
  auto starts_at = [](const uint8_t* at, size_t bytes) __attribute__((target("avx512f,avx512bw"))) {
    const __m512i v = bytes == kVector ? _mm512_loadu_si512(at)
                                       : _mm512_maskz_loadu_epi8(_cvtu64_mask64(~uint64_t{0} >> (kVector - bytes)), at);
    const uint64_t zeros = _mm512_testn_epi8_mask(v, v);
    const uint64_t ones = _mm512_cmpeq_epi8_mask(v, _mm512_set1_epi8(1));
    return zeros & zeros >> 1 & ones >> 2;
  };
  return find_exact<64, kWideSearchMin, kWideBlock + kVector>(data, p, n, starts_at, skip_blocks_avx512);
}
#endif

// The search on 16-byte vectors: blocks without a candidate are skipped at
// once; in a block with one (and in the last bytes) 16-byte chunks without
// one are skipped, and a chunk with one is scanned step by step. This keeps
// the search far cheaper than the cipher on the data it usually sees, long
// NAL units or short.
size_t find_portable(const uint8_t* data, size_t p, size_t n) {
  size_t stepwise_until = 0;
  while (p < n - 3) {
    if (p >= stepwise_until) {
      const size_t candidate = skip_blocks_portable(data, p, n);
      p = skip_chunks(data, candidate, candidate + kChunkLimit, n);
      stepwise_until = p + kChunkSkip;
      if (p >= n - 3) break;
    }
    const uint8_t b2 = data[p + 2];
    if (b2 > 1) {
      p += 3;  // no 00 00 01 can end at or span p + 2
    } else if (data[p + 1] != 0) {
      p += 2;
    } else if (b2 == 1 && data[p] == 0) {
      return p;
    } else {
      p += 1;
    }
  }
  return n;
}

// Each finder returns the position of the first 00 00 01 at or after `p`
// that is followed by at least one byte, or n; n >= 4 and p <= n - 4.
using Finder = size_t (*)(const uint8_t* data, size_t p, size_t n);

Finder finder(StartCodeScan scan) {
#if defined(__x86_64__)
  if (scan == StartCodeScan::kAvx512) return find_exact_avx512;
  if (scan == StartCodeScan::kAvx2) return find_exact_avx2;
#endif
  (void)scan;
  return find_portable;
}

StartCodeScan fastest_scan() {
  for (StartCodeScan scan : {StartCodeScan::kAvx512, StartCodeScan::kAvx2}) {
    if (start_code_scan_supported(scan)) return scan;
  }
  return StartCodeScan::kPortable;
}

size_t choose_and_find(const uint8_t* data, size_t p, size_t n);

// The fastest finder, chosen by the first search (long after start-up, when
// the processor's features are known) and called directly from then on;
// atomic, as sessions on several threads search.
std::atomic<Finder> fastest_finder{choose_and_find};

size_t choose_and_find(const uint8_t* data, size_t p, size_t n) {
  const Finder chosen = finder(fastest_scan());
  fastest_finder.store(chosen, std::memory_order_relaxed);
  return chosen(data, p, n);
}

std::optional<StartCode> start_code_at(base::ByteView bytes, size_t p) {
  if (p == bytes.size()) return std::nullopt;
  return StartCode{p + 3, p > 0 && bytes[p - 1] == 0 ? size_t{4} : size_t{3}};
}

}  // namespace

bool start_code_scan_supported(StartCodeScan scan) {
  if (scan == StartCodeScan::kPortable) return true;
#if defined(__x86_64__)
  if (scan == StartCodeScan::kAvx512) return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw");
  return __builtin_cpu_supports("avx2");
#else
  return false;
#endif
}

size_t start_code_position(base::ByteView bytes, size_t from) {
  const size_t n = bytes.size();
  if (n < 4 || from > n - 4) return n;
  return fastest_finder.load(std::memory_order_relaxed)(bytes.data(), from, n);
}

std::optional<StartCode> find_next_start_code(base::ByteView bytes, size_t from) {
  return start_code_at(bytes, start_code_position(bytes, from));
}

std::optional<StartCode> find_next_start_code(base::ByteView bytes, size_t from, StartCodeScan scan) {
  const size_t n = bytes.size();
  if (n < 4 || from > n - 4) return std::nullopt;
  return start_code_at(bytes, finder(scan)(bytes.data(), from, n));
}

namespace {

constexpr int kMaxZeros = 31;  // Exp-Golomb gives up on the 32nd leading zero
constexpr size_t kWindowBytes = 8;

// 0x80 in every byte of x that is 00, 0 in the others.
constexpr uint64_t zero_bytes(uint64_t x) {
  constexpr uint64_t kLow7 = 0x7F7F7F7F7F7F7F7F;
  return ~(((x & kLow7) + kLow7) | x | kLow7);
}

// The fields read from one 64-bit big-endian window over the first 8 payload
// bytes, when that gives what the bit-by-bit scan below gives: no emulation
// prevention byte among those bytes (the scan would skip it), every field
// inside the window and no run of leading zeros that the scan gives up on.
// 0 otherwise (a count is never 0).
uint16_t fields_in_window(base::ByteView payload, std::span<const HeaderField> fields) {
  if (payload.size() < kWindowBytes) return 0;
  uint64_t window = 0;
  std::memcpy(&window, payload.data(), kWindowBytes);
  if constexpr (std::endian::native == std::endian::little) window = __builtin_bswap64(window);
  // Byte k sits 8 bits above byte k + 1: an 03 whose two bytes before are
  // 00 is an emulation prevention byte.
  const uint64_t zeros = zero_bytes(window);
  if ((zero_bytes(window ^ 0x0303030303030303) & zeros >> 8 & zeros >> 16) != 0) return 0;
  unsigned bit = 0;
  for (const HeaderField field : fields) {
    if (field == HeaderField::kFlag) {
      ++bit;
    } else {
      const uint64_t rest = bit < 64 ? window << bit : 0;
      if (rest == 0) return 0;
      const auto leading = static_cast<unsigned>(__builtin_clzll(rest));
      if (leading > kMaxZeros) return 0;
      bit += 2 * leading + 1;
    }
    if (bit > 64) return 0;
  }
  return static_cast<uint16_t>(bit / 8 + 1);
}

}  // namespace

uint16_t bytes_covering_fields(base::ByteView payload, std::span<const HeaderField> fields) {
  if (const uint16_t covered = fields_in_window(payload, fields); covered != 0) return covered;
  const uint64_t bits = uint64_t{8} * payload.size();
  uint64_t bit = 0;
  uint64_t zeros = 0;
  size_t parsed = 0;
  while (bit < bits && parsed < fields.size()) {
    const size_t i = static_cast<size_t>(bit / 8);
    const unsigned k = static_cast<unsigned>(bit % 8);
    // An emulation prevention byte (00 00 03) is skipped when the scan
    // reaches it at a byte boundary.
    if (k == 0 && bit >= 16 && payload[i] == 0x03 && payload[i - 1] == 0x00 && payload[i - 2] == 0x00) {
      bit += 8;
      continue;
    }
    if (fields[parsed] == HeaderField::kFlag) {
      ++bit;
      ++parsed;
    } else if ((payload[i] >> (7 - k)) & 1) {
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

uint16_t bytes_covering_slice_header(base::ByteView payload) {
  // first_mb_in_slice, slice_type, pic_parameter_set_id
  constexpr HeaderField kFields[] = {HeaderField::kExpGolomb, HeaderField::kExpGolomb, HeaderField::kExpGolomb};
  return bytes_covering_fields(payload, kFields);
}

uint16_t bytes_covering_h265_slice_header(base::ByteView payload, bool irap) {
  // first_slice_segment_in_pic_flag, no_output_of_prior_pics_flag (IRAP
  // pictures only), slice_pic_parameter_set_id: what can be read without
  // the parameter sets.
  constexpr HeaderField kIrapFields[] = {HeaderField::kFlag, HeaderField::kFlag, HeaderField::kExpGolomb};
  constexpr HeaderField kFields[] = {HeaderField::kFlag, HeaderField::kExpGolomb};
  return irap ? bytes_covering_fields(payload, kIrapFields) : bytes_covering_fields(payload, kFields);
}

size_t h264_clear_prefix(base::ByteView unit) {
  if (!is_h264_slice(unit[0])) return 0;
  return 1 + size_t{bytes_covering_slice_header(unit.subspan(1))};
}

size_t h265_clear_prefix(base::ByteView unit) {
  const uint8_t type = h265_nal_type(unit[0]);
  if (!is_h265_vcl(type)) return 0;
  if (unit.size() < kH265NalHeaderSize) return kH265NalHeaderSize;  // runs past the unit
  return kH265NalHeaderSize +
         size_t{bytes_covering_h265_slice_header(unit.subspan(kH265NalHeaderSize), is_h265_irap(type))};
}

base::Status<FrameProcessingError> process_annex_b_frame(OutgoingFrameProcessor& processor, base::ByteView frame,
                                                         ClearPrefix clear_prefix) {
  const size_t n = frame.size();
  if (n < 4) {
    processor.add_encrypted(frame);
    return {};
  }
  // Bytes before the first start code are dropped, and so is a NAL unit
  // whose first byte is the frame's last byte.
  size_t code = start_code_position(frame, 0);
  while (code < n && code + 3 < n - 1) {
    const size_t nal_start = code + 3;
    processor.add_unencrypted(kAnnexBStartCode);
    const size_t next = start_code_position(frame, nal_start);
    // A 00 before the next 00 00 01 belongs to its start code.
    const size_t nal_end = next < n && frame[next - 1] == 0 ? next - 1 : next;
    // The slice header is parsed up to the end of the frame; a prefix that
    // does not fit inside its own NAL unit means a truncated slice.
    const size_t prefix = clear_prefix(frame.subspan(nal_start));
    if (prefix != 0) {
      if (nal_start + prefix > nal_end) return base::fail(FrameProcessingError::SlicePrefixPastNalUnit);
      processor.add_unencrypted(frame.subspan(nal_start, prefix));
      processor.add_encrypted(frame.subspan(nal_start + prefix, nal_end - nal_start - prefix));
    } else {
      processor.add_unencrypted(frame.subspan(nal_start, nal_end - nal_start));
    }
    code = next;
  }
  return {};
}

namespace {

bool window_contains_start_code(base::ByteView frame, size_t begin, size_t end) {
  return start_code_position(frame.subspan(begin, end - begin), 0) < end - begin;
}

// Whether the encrypted run ending at `end` ends its NAL unit in 00: a NAL
// unit never ends in 00, so byte-stream parsers take such a byte for
// trailing zero padding before the next start code and drop it.
bool run_ends_nal_unit_in_zero(base::ByteView frame, size_t end) {
  return frame[end - 1] == 0x00 && frame.size() - end >= kAnnexBStartCode.size() &&
         base::equal(frame.subspan(end, kAnnexBStartCode.size()), kAnnexBStartCode);
}

}  // namespace

bool encrypted_sections_break_nal_units(base::ByteView protected_frame, std::span<const UnencryptedRange> ranges) {
  const size_t total = protected_frame.size();
  size_t prev = 0;
  for (const UnencryptedRange& range : ranges) {
    if (prev != range.offset) {
      const size_t begin = prev < 2 ? 0 : prev - 2;
      const size_t end = std::min<size_t>(size_t{range.offset} + 2, total);
      if (begin < end && window_contains_start_code(protected_frame, begin, end)) return true;
      if (run_ends_nal_unit_in_zero(protected_frame, range.offset)) return true;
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
