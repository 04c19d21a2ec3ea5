// Key and pairwise fingerprints: what two call participants compare out of
// band to confirm that each sees the other's real signature key.
//
//   key fingerprint  = version (u16 BE, 0) | signature public key | user id (u64 BE)
//   pairwise         = scrypt(P = min(fp_a, fp_b) | max(fp_a, fp_b),
//                             S = PAIRWISE_FINGERPRINT_SALT, N = 16384, r = 8, p = 2, dkLen = 64)
//   verification code = displayable code of the first 45 pairwise bytes, groups of 5
//
// The two key fingerprints are sorted before scrypt, so both participants get
// the same 64 bytes and the same code.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <variant>

#include "base/bytes.h"
#include "base/diag.h"
#include "base/result.h"
#include "quorlin/displayable_code.h"
#include "quorlin/scrypt.h"

namespace quorlin {

// The only key fingerprint format version.
constexpr uint16_t KEY_FINGERPRINT_VERSION = 0;

// The scrypt salt S of the pairwise fingerprint.
constexpr std::array<uint8_t, 16> PAIRWISE_FINGERPRINT_SALT = {0x5e, 0x19, 0xd3, 0x60, 0xc7, 0x48, 0x0f, 0xa2,
                                                               0xb5, 0x3d, 0x96, 0xe1, 0x08, 0x7c, 0x4f, 0xd6};
constexpr ScryptParams PAIRWISE_FINGERPRINT_SCRYPT = {.n = 16384, .r = 8, .p = 2};
constexpr size_t PAIRWISE_FINGERPRINT_SIZE = 64;

// The verification code: 45 digits in groups of 5.
constexpr uint32_t VERIFICATION_CODE_LENGTH = 45;
constexpr uint32_t VERIFICATION_CODE_GROUP_SIZE = 5;

DIAG_ENUM(KeyFingerprintError,
          UnsupportedFormatVersion,  // the format version is not 0
          KeyIsEmpty);               // the key has no bytes

// Building one of the two key fingerprints failed (free function only).
DIAG_WRAP(GenerateKeyFingerprint, KeyFingerprintError);
// scrypt rejected its parameters.
DIAG_WRAP(HashingFailed, ScryptError);

using PairwiseFingerprintError = std::variant<GenerateKeyFingerprint, HashingFailed>;

// version | key | user id (big-endian); version checked before the key.
base::Result<base::Bytes, KeyFingerprintError> generate_key_fingerprint(uint16_t version, base::ByteView key,
                                                                        uint64_t user_id);

// The 64-byte pairwise fingerprint of two key fingerprints, in either order.
base::Result<base::Bytes, PairwiseFingerprintError> generate_pairwise_fingerprint_internal(
    base::ByteView key_fingerprint_a, base::ByteView key_fingerprint_b);

// Both key fingerprints (A first), then the pairwise fingerprint. Swapping the
// two participants gives the same bytes.
base::Result<base::Bytes, PairwiseFingerprintError> generate_pairwise_fingerprint(
    uint16_t version, base::ByteView key_a, uint64_t user_id_a, base::ByteView key_b, uint64_t user_id_b);

// The same two computations in steps, for a caller that runs the scrypt lanes
// elsewhere (see ScryptEvaluation):
//
//   ScryptEvaluation evaluation = TRY(start_pairwise_fingerprint(fp_a, fp_b));
//   each lane i < evaluation.lane_count(), once: evaluation.run_lane(i)
//     (a failure is reported as HashingFailed(...), see pairwise_lane_error)
//   base::Bytes fingerprint = TRY(finish_pairwise_fingerprint(std::move(evaluation)));
base::Result<ScryptEvaluation, PairwiseFingerprintError> start_pairwise_fingerprint(base::ByteView key_fingerprint_a,
                                                                                    base::ByteView key_fingerprint_b);
// Both key fingerprints (A first), then start_pairwise_fingerprint.
base::Result<ScryptEvaluation, PairwiseFingerprintError> start_pairwise_fingerprint(
    uint16_t version, base::ByteView key_a, uint64_t user_id_a, base::ByteView key_b, uint64_t user_id_b);
inline PairwiseFingerprintError pairwise_lane_error(ScryptError error) { return HashingFailed{error}; }
base::Result<base::Bytes, PairwiseFingerprintError> finish_pairwise_fingerprint(ScryptEvaluation&& evaluation);

// The 45-digit verification code of a pairwise fingerprint (core form of the
// displayable code; fails only on fewer than 45 bytes).
base::Result<std::string, DisplayableCodeError> generate_verification_code(base::ByteView pairwise_fingerprint);

}  // namespace quorlin
