#include "quorlin/scrypt.h"

#include <bit>
#include <cstring>
#include <memory>
#include <new>

#include "crypto/hash.h"

namespace quorlin {

namespace {

// --- Salsa20/8 (RFC 7914 §3) -------------------------------------------------
//
// A 64-byte block is kept as its 16 little-endian words for the whole lane;
// bytes are converted only when a lane starts and ends. BlockMix is one long
// chain of Salsa20/8 calls, so what counts is the latency of one call: the
// four quarter-rounds of a round are independent, and as scalar code with
// single-instruction rotates they run side by side on the integer units.
// (Packing the 16 words into four SIMD vectors puts every rotate, shuffle
// and add of a round on one dependency chain and measured almost twice as
// slow.) The word-wise XOR, add and copy loops are left to the compiler's
// vectoriser.

struct Block {
  uint32_t w[16];
};
static_assert(sizeof(Block) == 64);

inline void xor_into(Block& x, const Block& y) {
  for (int i = 0; i < 16; ++i) x.w[i] ^= y.w[i];
}

inline void salsa20_8(Block& block) {
  uint32_t x[16];
  std::memcpy(x, block.w, sizeof x);
  // x[a] ^= (x[b] + x[c]) <<< n
  auto step = [&x](int a, int b, int c, int n) { x[a] ^= std::rotl(x[b] + x[c], n); };
  for (int round = 0; round < 8; round += 2) {
    // Columns.
    step(4, 0, 12, 7), step(8, 4, 0, 9), step(12, 8, 4, 13), step(0, 12, 8, 18);
    step(9, 5, 1, 7), step(13, 9, 5, 9), step(1, 13, 9, 13), step(5, 1, 13, 18);
    step(14, 10, 6, 7), step(2, 14, 10, 9), step(6, 2, 14, 13), step(10, 6, 2, 18);
    step(3, 15, 11, 7), step(7, 3, 15, 9), step(11, 7, 3, 13), step(15, 11, 7, 18);
    // Rows.
    step(1, 0, 3, 7), step(2, 1, 0, 9), step(3, 2, 1, 13), step(0, 3, 2, 18);
    step(6, 5, 4, 7), step(7, 6, 5, 9), step(4, 7, 6, 13), step(5, 4, 7, 18);
    step(11, 10, 9, 7), step(8, 11, 10, 9), step(9, 8, 11, 13), step(10, 9, 8, 18);
    step(12, 15, 14, 7), step(13, 12, 15, 9), step(14, 13, 12, 13), step(15, 14, 13, 18);
  }
  for (int i = 0; i < 16; ++i) block.w[i] += x[i];
}

// --- BlockMix (RFC 7914 §4) ----------------------------------------------------
//
// out = BlockMix(in), or BlockMix(in XOR mask) with kMasked, over 2 * r
// blocks; the even-indexed results go to the first half of `out`, the odd
// ones to the second. `out` must not overlap `in`.
template <bool kMasked>
inline void block_mix(const Block* in, const Block* mask, Block* out, uint32_t r) {
  auto next = [&](Block& x, size_t i) {
    xor_into(x, in[i]);
    if constexpr (kMasked) xor_into(x, mask[i]);
    salsa20_8(x);
  };
  Block x = in[2 * static_cast<size_t>(r) - 1];
  if constexpr (kMasked) xor_into(x, mask[2 * static_cast<size_t>(r) - 1]);
  for (size_t i = 0; i < r; ++i) {
    next(x, 2 * i);
    out[i] = x;
    next(x, 2 * i + 1);
    out[r + i] = x;
  }
}

// Integerify (RFC 7914 §5): the first 8 bytes of the last block, little-endian.
inline uint64_t integerify(const Block* x, uint32_t r) {
  const Block& last = x[2 * static_cast<size_t>(r) - 1];
  return static_cast<uint64_t>(last.w[0]) | static_cast<uint64_t>(last.w[1]) << 32;
}

void load_blocks(const uint8_t* bytes, Block* blocks, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    for (int k = 0; k < 16; ++k, bytes += 4) {
      blocks[i].w[k] = static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
                       static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
    }
  }
}

void store_blocks(const Block* blocks, uint8_t* bytes, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    for (int k = 0; k < 16; ++k, bytes += 4) {
      const uint32_t word = blocks[i].w[k];
      bytes[0] = static_cast<uint8_t>(word);
      bytes[1] = static_cast<uint8_t>(word >> 8);
      bytes[2] = static_cast<uint8_t>(word >> 16);
      bytes[3] = static_cast<uint8_t>(word >> 24);
    }
  }
}

// base::secure_wipe stores byte by byte through a volatile pointer, which
// costs milliseconds on a 16 MiB table; a plain memset that the compiler must
// assume is read afterwards is as unelidable and runs at memory speed.
void wipe_table(Block* table, size_t count) {
  std::memset(table, 0, count * sizeof(Block));
  asm volatile("" : : "r"(table) : "memory");
}

// --- ROMix (RFC 7914 §5) -------------------------------------------------------
//
// One lane: B_i = ROMix(B_i, N) in place on its 128 * r bytes. The table V of
// N entries and the two scratch entries X and Y come from one allocation that
// is wiped before it is released. Returns false when the allocation fails.
// Kept out of line: inlined into its caller, it measured a quarter slower
// (the loop's values then compete with the caller's for registers).
[[gnu::noinline]] bool romix_lane(uint8_t* lane, uint64_t n, uint32_t r) {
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

  wipe_table(memory.get(), total);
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

base::Result<ScryptEvaluation, ScryptError> ScryptEvaluation::start(base::ByteView password, base::ByteView salt,
                                                                    const ScryptParams& params, size_t dk_len) {
  if (!valid_params(params)) return base::fail(ScryptError::InvalidParams);
  if (dk_len == 0 || dk_len > kMaxPbkdf2Output) return base::fail(ScryptError::InvalidOutputLen);
  base::SecretBytes blocks(128 * static_cast<size_t>(params.r) * params.p);
  if (!crypto::pbkdf2_sha256(password, salt, 1, blocks).has_value())
    return base::fail(ScryptError::KeyDerivationFailed);
  return ScryptEvaluation(base::to_secret(password), std::move(blocks), params, dk_len);
}

base::Result<void, ScryptError> ScryptEvaluation::run_lane(uint32_t lane) {
  const size_t lane_bytes = 128 * static_cast<size_t>(params_.r);
  if (!romix_lane(blocks_.data() + lane * lane_bytes, params_.n, params_.r)) {
    return base::fail(ScryptError::OutOfMemory);
  }
  return {};
}

base::Result<base::SecretBytes, ScryptError> ScryptEvaluation::finish() && {
  base::SecretBytes derived(dk_len_);
  if (!crypto::pbkdf2_sha256(password_, blocks_, 1, derived).has_value()) {
    return base::fail(ScryptError::KeyDerivationFailed);
  }
  return derived;
}

base::Result<base::SecretBytes, ScryptError> scrypt(base::ByteView password, base::ByteView salt,
                                                    const ScryptParams& params, size_t dk_len) {
  ScryptEvaluation evaluation = TRY(ScryptEvaluation::start(password, salt, params, dk_len));
  for (uint32_t lane = 0; lane < evaluation.lane_count(); ++lane) TRY_VOID(evaluation.run_lane(lane));
  return std::move(evaluation).finish();
}

}  // namespace quorlin
