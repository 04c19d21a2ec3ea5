// The session step of the pairwise values on a session without a group:
// NoEstablishedGroup whatever the user identifier or version (the group check
// comes first), and the diagnostic texts of all three variants as the host
// sees them. Lookups among members are covered with the group operations.
#include "quorlin/session/key_fingerprint_pair.h"

#include <gtest/gtest.h>

#include "base/diag.h"
#include "quorlin/session/session.h"

namespace diag = ::quorlin::diag;

namespace quorlin::session {
namespace {

TEST(KeyFingerprintPair, NoGroupIsNoEstablishedGroupBeforeAnyOtherCheck) {
  auto session = TeskSession::create(kProtocolVersion, 1234, 5678, std::nullopt);
  ASSERT_TRUE(session.has_value());
  const struct {
    uint16_t version;
    uint64_t user_id;
  } cases[] = {{0, 1234}, {0, 42}, {1, 1234}};
  for (const auto& c : cases) {
    auto pair = get_key_fingerprint_pair(**session, c.version, c.user_id);
    ASSERT_FALSE(pair.has_value());
    EXPECT_EQ(diag::text(pair.error()), "NoEstablishedGroup");
  }
}

TEST(KeyFingerprintPair, ErrorTexts) {
  using namespace key_fingerprint_pair_error;
  EXPECT_EQ(diag::text(KeyFingerprintPairError(UserNotInGroup{})), "UserNotInGroup");
  EXPECT_EQ(
      diag::text(KeyFingerprintPairError(GeneratingKeyFingerprint{KeyFingerprintError::UnsupportedFormatVersion})),
      "GeneratingKeyFingerprint(UnsupportedFormatVersion)");
}

}  // namespace
}  // namespace quorlin::session
