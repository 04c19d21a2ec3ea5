// The MLS crypto provider against the bare primitives it is built on.
//
//   SignWithLabel        vs  P256PrivateKey::sign of a message of the same size
//   VerifyWithLabel      vs  P256PublicKey::verify (both with a parsed key);
//                            and with the public key imported on every call
//   ImportPublicKey      parsing a P-256 point into a key: read it against
//                            VerifyBare (a joiner imports and checks every
//                            leaf's signature key once)
//   EncryptWithLabelParsedKey  the committer's case: the recipient's key
//                            parsed already (kept per tree node)
//   EncryptWithLabel     vs  key generation + ECDH with a parsed key + AES-128-GCM seal
//   DecryptWithLabel     vs  parsing the sender's point + ECDH + AES-128-GCM open
//   ExpandWithLabel      vs  HKDF-Expand with an info of the same size
//
// Read the ratios within one run: each pair is measured side by side.
#include <benchmark/benchmark.h>

#include "crypto/aead.h"
#include "crypto/hash.h"
#include "crypto/p256.h"
#include "mls/cipher_suite.h"

namespace base = ::quorlin::base;
namespace crypto = ::quorlin::crypto;

namespace {

using base::Bytes;

const Bytes kContent(200, 0x5a);    // about a LeafNodeTBS
const Bytes kPathSecret(32, 0x33);  // what TreeKEM encrypts
const Bytes kContext(120, 0x44);    // about a GroupContext
constexpr char kLabel[] = "LeafNodeTBS";
// SignContent: "MLS 1.0 " + label as a vector (1-byte prefix), the content
// as a vector (2-byte prefix).
const Bytes kSignMessage(1 + 8 + (sizeof(kLabel) - 1) + 2 + kContent.size(), 0x5a);

template <class T>
T must(mls::CryptoResult<T> result) {
  if (!result.has_value()) base::internal_fault("benchmark setup failed");
  return std::move(result).value();
}

template <class T>
T must(crypto::Result<T> result) {
  if (!result.has_value()) base::internal_fault("benchmark setup failed");
  return std::move(result).value();
}

void BM_SignWithLabel(benchmark::State& state) {
  const mls::SigningKey key = must(mls::SigningKey::generate());
  for (auto _ : state) benchmark::DoNotOptimize(key.sign_with_label(kLabel, kContent));
}
BENCHMARK(BM_SignWithLabel);

void BM_SignBare(benchmark::State& state) {
  const crypto::P256PrivateKey key = must(crypto::P256PrivateKey::create(must(crypto::p256_generate()).private_key));
  for (auto _ : state) benchmark::DoNotOptimize(key.sign(kSignMessage));
}
BENCHMARK(BM_SignBare);

void BM_VerifyWithLabel(benchmark::State& state) {
  const mls::SigningKey signer = must(mls::SigningKey::generate());
  const Bytes signature = must(signer.sign_with_label(kLabel, kContent));
  const mls::VerifyingKey key = must(mls::VerifyingKey::create(signer.public_key()));
  for (auto _ : state) {
    if (!key.verify_with_label(kLabel, kContent, signature)) state.SkipWithError("signature refused");
  }
}
BENCHMARK(BM_VerifyWithLabel);

void BM_VerifyWithLabelImportingKey(benchmark::State& state) {
  const mls::SigningKey signer = must(mls::SigningKey::generate());
  const Bytes signature = must(signer.sign_with_label(kLabel, kContent));
  for (auto _ : state) {
    const mls::VerifyingKey key = must(mls::VerifyingKey::create(signer.public_key()));
    if (!key.verify_with_label(kLabel, kContent, signature)) state.SkipWithError("signature refused");
  }
}
BENCHMARK(BM_VerifyWithLabelImportingKey);

void BM_VerifyBare(benchmark::State& state) {
  const crypto::P256PrivateKey signer = must(crypto::P256PrivateKey::create(must(crypto::p256_generate()).private_key));
  const Bytes signature = must(signer.sign(kSignMessage));
  const crypto::P256PublicKey key = must(crypto::P256PublicKey::create(signer.public_key()));
  for (auto _ : state) {
    if (!key.verify(kSignMessage, signature)) state.SkipWithError("signature refused");
  }
}
BENCHMARK(BM_VerifyBare);

void BM_ImportPublicKey(benchmark::State& state) {
  const Bytes point = must(crypto::p256_generate()).public_key;
  for (auto _ : state) benchmark::DoNotOptimize(crypto::P256PublicKey::create(point));
}
BENCHMARK(BM_ImportPublicKey);

void BM_EncryptWithLabelParsedKey(benchmark::State& state) {
  const mls::HpkePrivateKey recipient = must(mls::HpkePrivateKey::generate());
  const mls::EncryptionKey key = must(mls::EncryptionKey::create(recipient.public_key()));
  const mls::LabeledEncryption encryption = must(mls::LabeledEncryption::create("UpdatePathNode", kContext));
  for (auto _ : state) benchmark::DoNotOptimize(encryption.encrypt(key, kPathSecret));
}
BENCHMARK(BM_EncryptWithLabelParsedKey);

void BM_EncryptWithLabel(benchmark::State& state) {
  const mls::HpkePrivateKey recipient = must(mls::HpkePrivateKey::generate());
  for (auto _ : state) {
    benchmark::DoNotOptimize(mls::encrypt_with_label(recipient.public_key(), "UpdatePathNode", kContext, kPathSecret));
  }
}
BENCHMARK(BM_EncryptWithLabel);

void BM_EncryptBare(benchmark::State& state) {
  // The least an encryption to a parsed key needs: a fresh ephemeral key,
  // one ECDH, one seal.
  const crypto::P256PublicKey recipient = must(crypto::P256PublicKey::create(must(crypto::p256_generate()).public_key));
  const Bytes key(16, 1), iv(12, 2);
  for (auto _ : state) {
    const crypto::P256ParsedKeyPair ephemeral = must(crypto::p256_generate_parsed());
    benchmark::DoNotOptimize(ephemeral.key.agree(recipient));
    benchmark::DoNotOptimize(crypto::aes128gcm_seal(key, iv, {}, kPathSecret));
  }
}
BENCHMARK(BM_EncryptBare);

void BM_DecryptWithLabel(benchmark::State& state) {
  const mls::HpkePrivateKey recipient = must(mls::HpkePrivateKey::generate());
  const mls::HPKECiphertext sealed =
      must(mls::encrypt_with_label(recipient.public_key(), "UpdatePathNode", kContext, kPathSecret));
  for (auto _ : state) {
    auto opened = recipient.decrypt_with_label("UpdatePathNode", kContext, sealed.kem_output, sealed.ciphertext);
    if (!opened.has_value()) state.SkipWithError("ciphertext refused");
  }
}
BENCHMARK(BM_DecryptWithLabel);

void BM_DecryptBare(benchmark::State& state) {
  const crypto::P256PrivateKey recipient =
      must(crypto::P256PrivateKey::create(must(crypto::p256_generate()).private_key));
  const Bytes ephemeral = must(crypto::p256_generate()).public_key;
  const Bytes key(16, 1), iv(12, 2);
  const Bytes sealed = must(crypto::aes128gcm_seal(key, iv, {}, kPathSecret));
  for (auto _ : state) {
    // The sender's point is parsed (and so checked to lie on the curve) as
    // the receiver must, then used once.
    const crypto::P256PublicKey sender = must(crypto::P256PublicKey::create(ephemeral));
    benchmark::DoNotOptimize(recipient.agree(sender));
    if (!crypto::aes128gcm_open(key, iv, {}, sealed).has_value()) state.SkipWithError("ciphertext refused");
  }
}
BENCHMARK(BM_DecryptBare);

void BM_ExpandWithLabel(benchmark::State& state) {
  const Bytes secret(32, 0x77);
  for (auto _ : state) benchmark::DoNotOptimize(mls::expand_with_label(secret, "epoch", kContext, mls::kHashSize));
}
BENCHMARK(BM_ExpandWithLabel);

void BM_ExpandBare(benchmark::State& state) {
  const Bytes secret(32, 0x77);
  // KDFLabel: uint16 length, "MLS 1.0 epoch" as a vector, the context as a vector.
  const Bytes info(2 + 1 + 13 + 2 + kContext.size(), 0x44);
  for (auto _ : state) benchmark::DoNotOptimize(crypto::hkdf_expand(secret, info, mls::kHashSize));
}
BENCHMARK(BM_ExpandBare);

}  // namespace

BENCHMARK_MAIN();
