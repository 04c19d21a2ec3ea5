// scrypt, the memory-hard key derivation function of RFC 7914.
//
//   B = PBKDF2-HMAC-SHA256(P, S, 1, p * 128 * r)
//   B = B_0 | B_1 | ... | B_{p-1}          p lanes of 128 * r bytes
//   B_i = ROMix(B_i, N)                    independent: one thread per lane
//   DK = PBKDF2-HMAC-SHA256(P, B, 1, dkLen)
//
// ROMix (RFC 7914 §5) fills and then reads back a table of N BlockMix outputs
// (128 * r * N bytes per lane); BlockMix (§4) chains Salsa20/8 (§3) over 2 * r
// 64-byte blocks. Every lane allocates its own table for the evaluation and
// wipes and releases it at the end.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/bytes.h"
#include "base/diag.h"
#include "base/result.h"

namespace quorlin {

struct ScryptParams {
  uint64_t n = 0;  // CPU/memory cost, a power of two above 1
  uint32_t r = 0;  // block size factor, at least 1
  uint32_t p = 0;  // parallelization, at least 1
};

DIAG_ENUM(ScryptError,
          InvalidParams,         // N not a power of two above 1, r or p zero, or the sizes overflow
          InvalidOutputLen,      // dkLen zero or above (2^32 - 1) * 32
          OutOfMemory,           // the 128 * r * N table of a lane could not be allocated
          KeyDerivationFailed);  // PBKDF2-HMAC-SHA256 failed

// How the p lanes of one evaluation are run. Both give the same bytes.
enum class LaneExecution {
  kParallel,    // one thread per lane, lane 0 on the calling thread
  kSequential,  // all lanes one after the other on the calling thread
};

// scrypt(P, S, N, r, p, dkLen) per RFC 7914 §6.
base::Result<base::SecretBytes, ScryptError> scrypt(base::ByteView password, base::ByteView salt,
                                                    const ScryptParams& params, size_t dk_len,
                                                    LaneExecution execution = LaneExecution::kParallel);

}  // namespace quorlin
