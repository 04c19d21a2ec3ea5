// HPKE base mode against RFC 9180 appendix A.3.1 (DHKEM(P-256, HKDF-SHA256),
// HKDF-SHA256, AES-128-GCM), DeriveKeyPair (as bytes and parsed) against the
// P-256 key pairs of A.3.1 to A.3.4, and the refusals of malformed keys and
// ciphertexts.
#include "mls/hpke.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace base = ::quorlin::base;
namespace crypto = ::quorlin::crypto;

namespace {

using base::Bytes;
using mls::MlsCryptoError;

Bytes hex(const std::string& text) { return base::from_hex(text); }

template <class Container>
std::string hex_of(const Container& bytes) {
  return base::to_hex(base::ByteView(bytes.data(), bytes.size()));
}

// RFC 9180 A.3.1.
const Bytes kInfo = hex("4f6465206f6e2061204772656369616e2055726e");
const Bytes kIkmE = hex("4270e54ffd08d79d5928020af4686d8f6b7d35dbe470265f1f5aa22816ce860e");
const Bytes kPkEm =
    hex("04a92719c6195d5085104f469a8b9814d5838ff72b60501e2c4466e5e67b325ac98536d7b61a1af4b78e5b7f951c0900be863c403ce6"
        "5c9bfcb9382657222d18c4");
const Bytes kPkRm =
    hex("04fe8c19ce0905191ebc298a9245792531f26f0cece2460639e8bc39cb7f706a826a779b4cf969b8a0e539c7f62fb3d30ad6aa8f80e3"
        "0f1d128aafd68a2ce72ea0");
const Bytes kSkRm = hex("f3ce7fdae57e1a310d87f1ebbde6f328be0a99cdbcadf4d6589cf29de4b8ffd2");
const Bytes kPlaintext = hex("4265617574792069732074727574682c20747275746820626561757479");

struct Encryption {
  uint64_t sequence_number;
  const char* aad;
  const char* ciphertext;
};
const Encryption kEncryptions[] = {
    {0, "436f756e742d30", "5ad590bb8baa577f8619db35a36311226a896e7342a6d836d8b7bcd2f20b6c7f9076ac232e3ab2523f39513434"},
    {1, "436f756e742d31", "fa6f037b47fc21826b610172ca9637e82d6e5801eb31cbd3748271affd4ecb06646e0329cbdf3c3cd655b28e82"},
    {2, "436f756e742d32", "895cabfac50ce6c6eb02ffe6c048bf53b7f7be9a91fc559402cbc5b8dcaeb52b2ccc93e466c28fb55fed7a7fec"},
    {4, "436f756e742d34", "8787491ee8df99bc99a246c4b3216d3d57ab5076e18fa27133f520703bc70ec999dd36ce042e44f0c3169a6a8f"},
    {255, "436f756e742d323535",
     "2ad71c85bf3f45c6eca301426289854b31448bcf8a8ccb1deef3ebd87f60848aa53c538c30a4dac71d619ee2cd"},
    {256, "436f756e742d323536",
     "10f179686aa2caec1758c8e554513f16472bd0a11e2a907dde0b212cbe87d74f367f8ffe5e41cd3e9962a6afb2"},
};

struct Export {
  const char* context;
  const char* value;
};
const Export kExports[] = {
    {"", "5e9bc3d236e1911d95e65b576a8a86d478fb827e8bdfe77b741b289890490d4d"},
    {"00", "6cff87658931bda83dc857e6353efe4987a201b849658d9b047aab4cf216e796"},
    {"54657374436f6e74657874", "d8f1ea7942adbba7412c6d431c62d01371ea476b823eb697e1f6e6cae1dab85a"},
};

crypto::P256PrivateKey recipient_key() { return crypto::P256PrivateKey::create(kSkRm).value(); }

TEST(HpkeDeriveKeyPair, MatchesRfc9180P256KeyPairs) {
  struct Case {
    const char* ikm;
    const char* private_key;
    const char* public_key;
  };
  const Case cases[] = {
      {"4270e54ffd08d79d5928020af4686d8f6b7d35dbe470265f1f5aa22816ce860e",
       "4995788ef4b9d6132b249ce59a77281493eb39af373d236a1fe415cb0c2d7beb",
       "04a92719c6195d5085104f469a8b9814d5838ff72b60501e2c4466e5e67b325ac98536d7b61a1af4b78e5b7f951c0900be863c403ce6"
       "5c9bfcb9382657222d18c4"},
      {"668b37171f1072f3cf12ea8a236a45df23fc13b82af3609ad1e354f6ef817550",
       "f3ce7fdae57e1a310d87f1ebbde6f328be0a99cdbcadf4d6589cf29de4b8ffd2",
       "04fe8c19ce0905191ebc298a9245792531f26f0cece2460639e8bc39cb7f706a826a779b4cf969b8a0e539c7f62fb3d30ad6aa8f80e3"
       "0f1d128aafd68a2ce72ea0"},
      {"d42ef874c1913d9568c9405407c805baddaffd0898a00f1e84e154fa787b2429",
       "438d8bcef33b89e0e9ae5eb0957c353c25a94584b0dd59c991372a75b43cb661",
       "040d97419ae99f13007a93996648b2674e5260a8ebd2b822e84899cd52d87446ea394ca76223b76639eccdf00e1967db10ade37db4e7"
       "db476261fcc8df97c5ffd1"},
      {"874baa0dcf93595a24a45a7f042e0d22d368747daaa7e19f80a802af19204ba8",
       "1120ac99fb1fccc1e8230502d245719d1b217fe20505c7648795139d177f0de9",
       "04a817a0902bf28e036d66add5d544cc3a0457eab150f104285df1e293b5c10eef8651213e43d9cd9086c80b309df22cf37609f58c11"
       "27f7607e85f210b2804f73"},
      {"abcc2da5b3fa81d8aabd91f7f800a8ccf60ec37b1b585a5d1d1ac77f258b6cca",
       "bdf4e2e587afdf0930644a0c45053889ebcadeca662d7c755a353d5b4e2a8394",
       "04d824d7e897897c172ac8a9e862e4bd820133b8d090a9b188b8233a64dfbc5f725aa0aa52c8462ab7c9188f1c4872f0c99087a867e8"
       "a773a13df48a627058e1b3"},
  };
  for (const auto& c : cases) {
    auto pair = mls::hpke::derive_key_pair(hex(c.ikm));
    ASSERT_TRUE(pair.has_value()) << c.ikm;
    EXPECT_EQ(hex_of(pair->private_key), c.private_key);
    EXPECT_EQ(hex_of(pair->public_key), c.public_key);
    auto parsed = mls::hpke::derive_parsed_key_pair(hex(c.ikm));
    ASSERT_TRUE(parsed.has_value()) << c.ikm;
    EXPECT_EQ(hex_of(parsed->private_key), c.private_key);
    EXPECT_EQ(hex_of(parsed->key.public_key()), c.public_key);
  }
}

TEST(HpkeBaseMode, SenderMatchesRfc9180Encryptions) {
  auto sender = mls::hpke::setup_base_s_derand(kPkRm, kInfo, kIkmE);
  ASSERT_TRUE(sender.has_value());
  EXPECT_EQ(sender->enc, kPkEm);
  uint64_t next = 0;
  for (const auto& e : kEncryptions) {
    // Seal (and discard) up to the vector's sequence number.
    for (; next < e.sequence_number; ++next) ASSERT_TRUE(sender->context.seal({}, kPlaintext).has_value());
    auto ciphertext = sender->context.seal(hex(e.aad), kPlaintext);
    ++next;
    ASSERT_TRUE(ciphertext.has_value());
    EXPECT_EQ(hex_of(*ciphertext), e.ciphertext) << "sequence number " << e.sequence_number;
  }
  for (const auto& x : kExports) {
    auto exported = sender->context.export_secret(hex(x.context), 32);
    ASSERT_TRUE(exported.has_value());
    EXPECT_EQ(hex_of(*exported), x.value);
  }
}

TEST(HpkeBaseMode, ReceiverOpensRfc9180Encryptions) {
  const crypto::P256PrivateKey key = recipient_key();
  auto receiver = mls::hpke::setup_base_r(kPkEm, key, kInfo);
  ASSERT_TRUE(receiver.has_value());
  // A sender in step supplies the ciphertexts of the sequence numbers
  // between the vector's. A failed open must not advance the number: each
  // vector ciphertext is first offered under a wrong aad.
  auto sender = mls::hpke::setup_base_s_derand(kPkRm, kInfo, kIkmE);
  ASSERT_TRUE(sender.has_value());
  uint64_t next = 0;
  for (const auto& e : kEncryptions) {
    for (; next < e.sequence_number; ++next) {
      auto filler = sender->context.seal({}, kPlaintext);
      ASSERT_TRUE(filler.has_value());
      ASSERT_TRUE(receiver->open({}, *filler).has_value()) << "sequence number " << next;
    }
    ASSERT_TRUE(sender->context.seal({}, kPlaintext).has_value());
    ++next;
    auto refused = receiver->open(hex("00"), hex(e.ciphertext));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), MlsCryptoError::DecryptionFailed);
    auto plaintext = receiver->open(hex(e.aad), hex(e.ciphertext));
    ASSERT_TRUE(plaintext.has_value()) << "sequence number " << e.sequence_number;
    EXPECT_EQ(base::to_bytes(*plaintext), kPlaintext);
  }
  for (const auto& x : kExports) {
    auto exported = receiver->export_secret(hex(x.context), 32);
    ASSERT_TRUE(exported.has_value());
    EXPECT_EQ(hex_of(*exported), x.value);
  }
}

TEST(HpkeBaseMode, SingleShotRoundTripAndWrongRecipient) {
  const crypto::P256PrivateKey key = recipient_key();
  auto sealed = mls::hpke::seal_base(kPkRm, kInfo, hex("aa"), kPlaintext);
  ASSERT_TRUE(sealed.has_value());
  EXPECT_EQ(sealed->enc.size(), mls::hpke::kEncSize);
  EXPECT_EQ(sealed->ciphertext.size(), kPlaintext.size() + mls::hpke::kTagSize);
  auto opened = mls::hpke::open_base(sealed->enc, key, kInfo, hex("aa"), sealed->ciphertext);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(base::to_bytes(*opened), kPlaintext);

  // Fresh ephemeral keys: the same message seals differently each time.
  auto again = mls::hpke::seal_base(kPkRm, kInfo, hex("aa"), kPlaintext);
  ASSERT_TRUE(again.has_value());
  EXPECT_NE(again->enc, sealed->enc);

  // To the recipient key parsed once, with the info hashed once.
  const crypto::P256PublicKey parsed = crypto::P256PublicKey::create(kPkRm).value();
  auto info = mls::hpke::hash_info(kInfo);
  ASSERT_TRUE(info.has_value());
  auto to_parsed = mls::hpke::seal_base(parsed, *info, hex("aa"), kPlaintext);
  ASSERT_TRUE(to_parsed.has_value());
  auto opened_parsed = mls::hpke::open_base(to_parsed->enc, key, kInfo, hex("aa"), to_parsed->ciphertext);
  ASSERT_TRUE(opened_parsed.has_value());
  EXPECT_EQ(base::to_bytes(*opened_parsed), kPlaintext);

  const crypto::P256PrivateKey other =
      crypto::P256PrivateKey::create(mls::hpke::generate_key_pair()->private_key).value();
  const std::pair<const char*, mls::CryptoResult<base::SecretBytes>> refusals[] = {
      {"other recipient", mls::hpke::open_base(sealed->enc, other, kInfo, hex("aa"), sealed->ciphertext)},
      {"other info", mls::hpke::open_base(sealed->enc, key, hex("00"), hex("aa"), sealed->ciphertext)},
      {"other aad", mls::hpke::open_base(sealed->enc, key, kInfo, hex("ab"), sealed->ciphertext)},
      {"shorter than a tag", mls::hpke::open_base(sealed->enc, key, kInfo, hex("aa"), Bytes(15, 0))},
  };
  for (const auto& [what, result] : refusals) {
    ASSERT_FALSE(result.has_value()) << what;
    EXPECT_EQ(result.error(), MlsCryptoError::DecryptionFailed) << what;
  }
}

TEST(HpkeBaseMode, RefusesMalformedPublicKeys) {
  Bytes compressed(kPkRm.begin(), kPkRm.begin() + 33);
  compressed[0] = 0x02 | (kPkRm.back() & 1);
  Bytes off_curve = kPkRm;
  off_curve.back() ^= 1;
  const std::pair<const char*, Bytes> keys[] = {
      {"empty", {}},
      {"compressed form", compressed},
      {"not on the curve", off_curve},
      {"one byte short", Bytes(kPkRm.begin(), kPkRm.end() - 1)},
  };
  const crypto::P256PrivateKey key = recipient_key();
  for (const auto& [what, bad] : keys) {
    auto sender = mls::hpke::setup_base_s(bad, kInfo);
    ASSERT_FALSE(sender.has_value()) << what;
    EXPECT_EQ(sender.error(), MlsCryptoError::InvalidPublicKey) << what;
    auto receiver = mls::hpke::setup_base_r(bad, key, kInfo);
    ASSERT_FALSE(receiver.has_value()) << what;
    EXPECT_EQ(receiver.error(), MlsCryptoError::InvalidPublicKey) << what;
  }
}

TEST(HpkeBaseMode, ExportLengthIsBounded) {
  auto sender = mls::hpke::setup_base_s(kPkRm, kInfo);
  ASSERT_TRUE(sender.has_value());
  auto longest = sender->context.export_secret({}, mls::hpke::kMaxExportSize);
  ASSERT_TRUE(longest.has_value());
  EXPECT_EQ(longest->size(), mls::hpke::kMaxExportSize);
  auto too_long = sender->context.export_secret({}, mls::hpke::kMaxExportSize + 1);
  ASSERT_FALSE(too_long.has_value());
  EXPECT_EQ(too_long.error(), MlsCryptoError::OutputTooLong);
}

}  // namespace
