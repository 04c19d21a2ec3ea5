#include "scrypt.h"

#include <cstring>
#include <memory>
#include <new>
#include <exception>
#include <thread>
#include <vector>

#include "crypto/hash.h"

namespace quorlin {

namespace {

// --- Salsa20/8 (RFC 7914 §3) -------------------------------------------------
//
// The 16 words of a 64-byte block are kept in diagonal order, four vectors of
// four words,
//   a = (x0, x5, x10, x15)   b = (x4, x9, x14, x3)
//   c = (x8, x13, x2, x7)    d = (x12, x1, x6, x11),
// so that each line of a Salsa20 column round works on four independent words
// at once, and a row round is the same four lines after rotating b, c and d by
// one, two and three lanes. The compiler maps the vector type onto the
// machine's SIMD registers. Every operation outside Salsa20/8 (XOR, copies) is
// word-wise, so BlockMix and ROMix work on blocks in this order throughout;
// bytes are converted only when a lane starts and ends.

using Vec = uint32_t __attribute__((vector_size(16)));

struct Block {
  Vec a, b, c, d;
};
static_assert(sizeof(Block) == 64);

// The word index (RFC 7914 little-endian word of the 64-byte block) at each
// position of the diagonal order.
constexpr int kDiagonalOrder[16] = {0, 5, 10, 15, 4, 9, 14, 3, 8, 13, 2, 7, 12, 1, 6, 11};

inline Vec rotl(Vec v, int n) { return (v << n) | (v >> (32 - n)); }

inline void xor_into(Block& x, const Block& y) {
  x.a ^= y.a;
  x.b ^= y.b;
  x.c ^= y.c;
  x.d ^= y.d;
}

inline void salsa20_8(Block& block) {
  Vec a = block.a, b = block.b, c = block.c, d = block.d;
  for (int round = 0; round < 8; round += 2) {
    // Column round.
    b ^= rotl(a + d, 7);
    c ^= rotl(b + a, 9);
    d ^= rotl(c + b, 13);
    a ^= rotl(d + c, 18);
    b = __builtin_shufflevector(b, b, 3, 0, 1, 2);
    c = __builtin_shufflevector(c, c, 2, 3, 0, 1);
    d = __builtin_shufflevector(d, d, 1, 2, 3, 0);
    // Row round.
    d ^= rotl(a + b, 7);
    c ^= rotl(d + a, 9);
    b ^= rotl(c + d, 13);
    a ^= rotl(b + c, 18);
    b = __builtin_shufflevector(b, b, 1, 2, 3, 0);
    c = __builtin_shufflevector(c, c, 2, 3, 0, 1);
    d = __builtin_shufflevector(d, d, 3, 0, 1, 2);
  }
  block.a += a;
  block.b += b;
  block.c += c;
  block.d += d;
}

// --- BlockMix (RFC 7914 §4) ----------------------------------------------------
//
// out = BlockMix(in), or BlockMix(in XOR mask) with kMasked, over 2 * r
// blocks; the output takes the even-indexed results first, then the odd ones.
// `out` must not overlap `in`.
template <bool kMasked>
inline void block_mix(const Block* in, const Block* mask, Block* out, uint32_t r) {
  const size_t blocks = 2 * static_cast<size_t>(r);
  Block x = in[blocks - 1];
  if constexpr (kMasked) xor_into(x, mask[blocks - 1]);
  for (size_t i = 0; i < blocks; ++i) {
    xor_into(x, in[i]);
    if constexpr (kMasked) xor_into(x, mask[i]);
    salsa20_8(x);
    out[(i & 1) * r + i / 2] = x;
  }
}

// Integerify (RFC 7914 §5): the first 8 bytes of the last block, little-endian.
// Words 0 and 1 sit at diagonal positions 0 (a[0]) and 13 (d[1]).
inline uint64_t integerify(const Block* x, uint32_t r) {
  const Block& last = x[2 * static_cast<size_t>(r) - 1];
  return static_cast<uint64_t>(last.a[0]) | static_cast<uint64_t>(last.d[1]) << 32;
}

inline uint32_t load_le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

inline void store_le32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

void load_blocks(const uint8_t* bytes, Block* blocks, size_t count) {
  for (size_t i = 0; i < count; ++i, bytes += 64) {
    uint32_t words[16];
    for (int pos = 0; pos < 16; ++pos) words[pos] = load_le32(bytes + 4 * kDiagonalOrder[pos]);
    std::memcpy(&blocks[i], words, sizeof words);
    base::secure_wipe(words, sizeof words);
  }
}

void store_blocks(const Block* blocks, uint8_t* bytes, size_t count) {
  for (size_t i = 0; i < count; ++i, bytes += 64) {
    uint32_t words[16];
    std::memcpy(words, &blocks[i], sizeof words);
    for (int pos = 0; pos < 16; ++pos) store_le32(bytes + 4 * kDiagonalOrder[pos], words[pos]);
    base::secure_wipe(words, sizeof words);
  }
}

// --- ROMix (RFC 7914 §5) -------------------------------------------------------
//
// One lane: B_i = ROMix(B_i, N) in place on its 128 * r bytes. The table V of
// N entries and the two scratch entries X and Y come from one allocation that
// is wiped before it is released. Returns false when the allocation fails.
bool romix_lane(uint8_t* lane, uint64_t n, uint32_t r) {
  const size_t entry = 2 * static_cast<size_t>(r);  // blocks per entry
  const size_t total = (static_cast<size_t>(n) + 2) * entry;
  std::unique_ptr<Block[]> memory(new (std::nothrow) Block[total]);
  if (!memory) return false;
  Block* v = memory.get();
  Block* x = v + static_cast<size_t>(n) * entry;
  Block* y = x + entry;

  load_blocks(lane, v, entry);  // V_0 = X
  for (uint64_t i = 0; i + 1 < n; ++i) block_mix<false>(v + i * entry, nullptr, v + (i + 1) * entry, r);
  block_mix<false>(v + (n - 1) * entry, nullptr, x, r);
  const uint64_t mask = n - 1;
  for (uint64_t i = 0; i < n; ++i) {
    const Block* vj = v + (integerify(x, r) & mask) * entry;
    block_mix<true>(x, vj, y, r);
    std::swap(x, y);
  }
  store_blocks(x, lane, entry);

  base::secure_wipe(memory.get(), total * sizeof(Block));
  return true;
}

// The largest dkLen and p * 128 * r of RFC 7914 §2: (2^32 - 1) * hLen.
constexpr uint64_t kMaxPbkdf2Output = 0xFFFFFFFFull * 32;

bool valid_params(const ScryptParams& params) {
  const uint64_t n = params.n;
  if (n < 2 || (n & (n - 1)) != 0 || params.r == 0 || params.p == 0) return false;
  // N < 2^(128 * r / 8) (RFC 7914 §2); always true for r >= 4.
  if (params.r < 4 && n >> (16 * params.r) != 0) return false;
  const uint64_t lane_bytes = 128 * static_cast<uint64_t>(params.r);
  if (static_cast<uint64_t>(params.p) * lane_bytes > kMaxPbkdf2Output) return false;
  // The table plus two scratch entries must be addressable.
  return n <= SIZE_MAX / lane_bytes - 2;
}

}  // namespace

base::Result<base::SecretBytes, ScryptError> scrypt(base::ByteView password, base::ByteView salt,
                                                    const ScryptParams& params, size_t dk_len,
                                                    LaneExecution execution) {
  if (!valid_params(params)) return base::fail(ScryptError::InvalidParams);
  if (dk_len == 0 || dk_len > kMaxPbkdf2Output) return base::fail(ScryptError::InvalidOutputLen);

  const size_t lane_bytes = 128 * static_cast<size_t>(params.r);
  base::SecretBytes b(lane_bytes * params.p);
  if (!crypto::pbkdf2_sha256(password, salt, 1, b).ok()) return base::fail(ScryptError::KeyDerivationFailed);

  // Each lane writes only its own flag and its own bytes of B.
  std::vector<char> lane_ok(params.p, 0);
  auto run_lane = [&](uint32_t lane) { lane_ok[lane] = romix_lane(b.data() + lane * lane_bytes, params.n, params.r); };

  std::vector<std::thread> workers;
  uint32_t first_inline = 1;  // lanes [first_inline, p) run on this thread after lane 0
  if (execution == LaneExecution::kParallel) {
    try {
      workers.reserve(params.p - 1);
      for (; first_inline < params.p; ++first_inline) workers.emplace_back(run_lane, first_inline);
    } catch (const std::exception&) {
      // No more threads to be had (std::system_error, std::bad_alloc): the
      // remaining lanes run here.
    }
  }
  run_lane(0);
  for (uint32_t lane = first_inline; lane < params.p; ++lane) run_lane(lane);
  for (std::thread& worker : workers) worker.join();

  for (char ok : lane_ok) {
    if (!ok) return base::fail(ScryptError::OutOfMemory);
  }
  base::SecretBytes derived(dk_len);
  if (!crypto::pbkdf2_sha256(password, b, 1, derived).ok()) return base::fail(ScryptError::KeyDerivationFailed);
  return derived;
}

}  // namespace quorlin
