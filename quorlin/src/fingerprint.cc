/*
 * Builds a fingerprint for one user's key, combines two of them into a pairwise fingerprint with
 * scrypt, and turns that into a verification code. The scrypt work has three stages: start checks
 * and prepares, each lane is run, and finish produces the bytes. run_pairwise_fingerprint does the
 * last two in sequence, while a caller holding the evaluation can run the lanes itself.
 */
#include "quorlin/fingerprint.h"

#include <algorithm>
#include <utility>

namespace quorlin {

base::Result<base::Bytes, KeyFingerprintError> generate_key_fingerprint(uint16_t version, base::ByteView key,
                                                                        uint64_t user_id) {
  if (version != KEY_FINGERPRINT_VERSION) return base::fail(KeyFingerprintError::UnsupportedFormatVersion);
  if (key.empty()) return base::fail(KeyFingerprintError::KeyIsEmpty);
  base::Bytes fingerprint;
  // Two version bytes, the key, and eight bytes of user id. Version and id have fixed widths, so
  // the layout needs no length field.
  fingerprint.reserve(2 + key.size() + 8);
  fingerprint.push_back(static_cast<uint8_t>(version >> 8));
  fingerprint.push_back(static_cast<uint8_t>(version));
  fingerprint.insert(fingerprint.end(), key.begin(), key.end());
  const base::Bytes user_id_bytes = base::u64_be(user_id);
  fingerprint.insert(fingerprint.end(), user_id_bytes.begin(), user_id_bytes.end());
  return fingerprint;
}

base::Result<ScryptEvaluation, PairwiseFingerprintError> start_pairwise_fingerprint(base::ByteView key_fingerprint_a,
                                                                                    base::ByteView key_fingerprint_b) {
  // Byte-wise lexicographic order (unsigned; a prefix sorts first).
  const bool b_first = std::lexicographical_compare(key_fingerprint_b.begin(), key_fingerprint_b.end(),
                                                    key_fingerprint_a.begin(), key_fingerprint_a.end());
  // Sorting makes the result independent of which side is called a, so both users reach the same
  // value. Equal fingerprints keep their order, which changes nothing.
  const base::ByteView smaller = b_first ? key_fingerprint_b : key_fingerprint_a;
  const base::ByteView larger = b_first ? key_fingerprint_a : key_fingerprint_b;
  base::Bytes password;
  password.reserve(smaller.size() + larger.size());
  password.insert(password.end(), smaller.begin(), smaller.end());
  password.insert(password.end(), larger.begin(), larger.end());
  return TRY_WRAP(ScryptEvaluation::start(password, PAIRWISE_FINGERPRINT_SALT, PAIRWISE_FINGERPRINT_SCRYPT,
                                          PAIRWISE_FINGERPRINT_SIZE),
                  HashingFailed);
}

base::Result<ScryptEvaluation, PairwiseFingerprintError> start_pairwise_fingerprint(
    uint16_t version, base::ByteView key_a, uint64_t user_id_a, base::ByteView key_b, uint64_t user_id_b) {
  // The version and empty-key checks run for each side before any scrypt work begins.
  base::Bytes fingerprint_a = TRY_WRAP(generate_key_fingerprint(version, key_a, user_id_a), GenerateKeyFingerprint);
  base::Bytes fingerprint_b = TRY_WRAP(generate_key_fingerprint(version, key_b, user_id_b), GenerateKeyFingerprint);
  return start_pairwise_fingerprint(fingerprint_a, fingerprint_b);
}

base::Result<base::Bytes, PairwiseFingerprintError> finish_pairwise_fingerprint(ScryptEvaluation&& evaluation) {
  // Uses up the evaluation. Every lane must have run before this, since finish hashes the lane
  // blocks as they stand and does not check.
  base::SecretBytes derived = TRY_WRAP(std::move(evaluation).finish(), HashingFailed);
  return base::Bytes(derived.begin(), derived.end());
}

namespace {

base::Result<base::Bytes, PairwiseFingerprintError> run_pairwise_fingerprint(ScryptEvaluation evaluation) {
  // Each lane works on its own part of the blocks, so their order does not matter; the first
  // failure ends the run without a result.
  for (uint32_t lane = 0; lane < evaluation.lane_count(); ++lane) {
    auto ran = evaluation.run_lane(lane);
    if (!ran.has_value()) return base::fail(pairwise_lane_error(ran.error()));
  }
  return finish_pairwise_fingerprint(std::move(evaluation));
}

}  // namespace

base::Result<base::Bytes, PairwiseFingerprintError> generate_pairwise_fingerprint_internal(
    base::ByteView key_fingerprint_a, base::ByteView key_fingerprint_b) {
  // Takes finished key fingerprints, so neither the version nor the keys are checked here.
  return run_pairwise_fingerprint(TRY(start_pairwise_fingerprint(key_fingerprint_a, key_fingerprint_b)));
}

base::Result<base::Bytes, PairwiseFingerprintError> generate_pairwise_fingerprint(
    uint16_t version, base::ByteView key_a, uint64_t user_id_a, base::ByteView key_b, uint64_t user_id_b) {
  return run_pairwise_fingerprint(TRY(start_pairwise_fingerprint(version, key_a, user_id_a, key_b, user_id_b)));
}

base::Result<std::string, DisplayableCodeError> generate_verification_code(base::ByteView pairwise_fingerprint) {
  // Skips the length check of the public function: a fingerprint that is too short fails with
  // OutOfBoundsDataIndex instead.
  return generate_displayable_code_internal(pairwise_fingerprint, VERIFICATION_CODE_LENGTH,
                                            VERIFICATION_CODE_GROUP_SIZE);
}

}  // namespace quorlin
