// scrypt, the memory-hard key derivation function of RFC 7914.
//
//   B = PBKDF2-HMAC-SHA256(P, S, 1, p * 128 * r)
//   B = B_0 | B_1 | ... | B_{p-1}          p lanes of 128 * r bytes
//   B_i = ROMix(B_i, N)                    independent of each other
//   DK = PBKDF2-HMAC-SHA256(P, B, 1, dkLen)
//
// ROMix (RFC 7914 §5) fills and then reads back a table of N BlockMix outputs
// (128 * r * N bytes per lane); BlockMix (§4) chains Salsa20/8 (§3) over 2 * r
// 64-byte blocks. Every lane allocates its own table when it runs and wipes
// and releases it at its end.
//
// scrypt() runs the lanes one after the other on the calling thread. A caller
// that has somewhere else to run them (the add-on: one task per lane on the
// host's worker pool) uses ScryptEvaluation, which exposes the three steps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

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

// One evaluation in its three steps:
//
//   auto evaluation = TRY(ScryptEvaluation::start(P, S, params, dkLen));  // checks, first PBKDF2
//   for each lane i < lane_count(): TRY(evaluation.run_lane(i));          // ROMix, each lane once
//   auto derived = TRY(std::move(evaluation).finish());                   // second PBKDF2
//
// run_lane(i) reads the parameters and writes only the bytes of lane i and
// its own table, so distinct lanes may run at the same time on different
// threads; the caller makes sure every lane has run (and that those runs
// happen before finish()).
class ScryptEvaluation {
 public:
  // Checks the parameters and dkLen, then B = PBKDF2-HMAC-SHA256(P, S, 1, p * 128 * r).
  static base::Result<ScryptEvaluation, ScryptError> start(base::ByteView password, base::ByteView salt,
                                                           const ScryptParams& params, size_t dk_len);

  uint32_t lane_count() const { return params_.p; }

  // B_lane = ROMix(B_lane, N); fails with OutOfMemory when the lane's table
  // cannot be allocated. `lane` < lane_count().
  base::Result<void, ScryptError> run_lane(uint32_t lane);

  // DK = PBKDF2-HMAC-SHA256(P, B, 1, dkLen), once every lane has run.
  base::Result<base::SecretBytes, ScryptError> finish() &&;

 private:
  ScryptEvaluation(base::SecretBytes password, base::SecretBytes blocks, const ScryptParams& params, size_t dk_len)
      : password_(std::move(password)), blocks_(std::move(blocks)), params_(params), dk_len_(dk_len) {}

  base::SecretBytes password_;
  base::SecretBytes blocks_;  // B: p lanes of 128 * r bytes
  ScryptParams params_;
  size_t dk_len_;
};

// scrypt(P, S, N, r, p, dkLen) per RFC 7914 §6, every lane on the calling thread.
base::Result<base::SecretBytes, ScryptError> scrypt(base::ByteView password, base::ByteView salt,
                                                    const ScryptParams& params, size_t dk_len);

}  // namespace quorlin
