// Decimal identifiers as hosts write them, and the session identity built
// from them.
#include "quorlin/identifiers.h"

#include <gtest/gtest.h>

#include "base/diag.h"
#include "quorlin/session/session.h"

namespace base = ::quorlin::base;
namespace diag = ::quorlin::diag;

namespace {

TEST(DecimalIdentifiers, AcceptsExactlyTheDocumentedForms) {
  struct Case {
    const char* text;
    // std::nullopt marks a text the parser must refuse, so accepted and refused forms share one
    // table and one comparison.
    std::optional<uint64_t> value;
  };
  // Leading zeros do not count toward the size limit: the long padded form of the maximum still
  // parses, because the value decides and not the number of digits. One above the maximum has the
  // same 20 digits as the maximum and must be refused, not wrapped to 0.
  const Case cases[] = {
      {"0", 0},
      {"1234", 1234},
      {"+42", 42},
      {"0042", 42},
      {"007", 7},
      {"18446744073709551615", UINT64_MAX},
      {"00000000000000000000018446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"++1", std::nullopt},
      {"-1", std::nullopt},
      {"-0", std::nullopt},
      {" 42", std::nullopt},
      {"42 ", std::nullopt},
      {"4e3", std::nullopt},
      {"0x10", std::nullopt},
      {"１２", std::nullopt},  // full-width digits are not ASCII digits
  };
  // The quotes around the text keep empty input and leading or trailing spaces visible in a
  // failure message.
  for (const auto& c : cases) EXPECT_EQ(quorlin::parse_decimal_id(c.text), c.value) << '"' << c.text << '"';
}

TEST(DecimalIdentifiers, FormatsShortestForm) {
  EXPECT_EQ(quorlin::format_decimal_id(0), "0");
  EXPECT_EQ(quorlin::format_decimal_id(7), "7");
  EXPECT_EQ(quorlin::format_decimal_id(UINT64_MAX), "18446744073709551615");
}

using quorlin::session::TeskSession;

TEST(SessionIdentity, CreateBuildsIdentityFromIdentifiers) {
  auto created = TeskSession::create(1, 1234, 5678, std::nullopt);
  ASSERT_TRUE(created.has_value());
  // The first dereference opens the result, the second the owning pointer inside it, so this
  // reference is valid only while `created` lives.
  const TeskSession& s = **created;
  EXPECT_EQ(s.user_id(), 1234u);
  EXPECT_EQ(s.channel_id(), 5678u);
  // Each identifier becomes eight big-endian bytes: 1234 is 0x04d2 and 5678 is 0x162e, padded with
  // zeros on the left.
  EXPECT_EQ(base::to_hex(s.identity().credential_identity), "00000000000004d2");
  EXPECT_EQ(base::to_hex(s.identity().group_id), "000000000000162e");
  EXPECT_EQ(s.ciphersuite(), 0x0002);
  EXPECT_EQ(s.status(), quorlin::session::SessionStatus::INACTIVE);
  EXPECT_FALSE(s.ready());
  EXPECT_EQ(s.privacy_code(), "");
  EXPECT_EQ(s.identity().signing_key.private_key.size(), 32u);
  // An assertion that stops the test, because the next line indexes into the key.
  ASSERT_EQ(s.identity().signing_key.public_key.size(), 65u);
  EXPECT_EQ(s.identity().signing_key.public_key[0], 0x04);
  EXPECT_EQ(s.identity().signing_key.signature_scheme, 0x0403);
  // Every session gets its own fresh key pair.
  auto other = TeskSession::create(1, 1234, 5678, std::nullopt);
  ASSERT_TRUE(other.has_value());
  EXPECT_NE((*other)->identity().signing_key.public_key, s.identity().signing_key.public_key);
}

TEST(SessionIdentity, ExtremeIdentifiersAndGivenKeysAreKeptUnchanged) {
  quorlin::session::SigningKeyPair pair;
  pair.private_key = base::SecretBytes(32, 0);  // not a usable scalar: refused when signing, not here
  // Three bytes instead of the 65 of a generated key: create stores a given pair without checking
  // its length.
  pair.public_key = base::Bytes{1, 2, 3};
  auto created = TeskSession::create(1, 0, UINT64_MAX, pair);
  ASSERT_TRUE(created.has_value());
  EXPECT_EQ(base::to_hex((*created)->identity().credential_identity), "0000000000000000");
  EXPECT_EQ(base::to_hex((*created)->identity().group_id), "ffffffffffffffff");
  EXPECT_EQ((*created)->user_id(), 0u);
  EXPECT_EQ((*created)->channel_id(), UINT64_MAX);
  // Compared inside EXPECT_TRUE, so a failure prints the expression and not the private key bytes.
  EXPECT_TRUE((*created)->identity().signing_key.private_key == pair.private_key);
  EXPECT_EQ((*created)->identity().signing_key.public_key, pair.public_key);
}

TEST(SessionIdentity, UnsupportedProtocolVersionCarriesTheVersion) {
  // Apart from the version, these are ordinary identifiers, so the version alone causes the
  // refusal.
  auto created = TeskSession::create(2, 1, 2, std::nullopt);
  ASSERT_FALSE(created.has_value());
  EXPECT_EQ(diag::text(created.error()), "UnsupportedProtocolVersion(2)");
}

}  // namespace
