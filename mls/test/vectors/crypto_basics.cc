// crypto-basics.json: checks every field of every case for ciphersuite 2:
//   ref_hash            out == RefHash(label, value)
//   expand_with_label   out == ExpandWithLabel(secret, label, context, length)
//   derive_secret       out == DeriveSecret(secret, label)
//   derive_tree_secret  out == DeriveTreeSecret(secret, label, generation, length)
//   sign_with_label     VerifyWithLabel(pub, label, content, signature), and a
//                       fresh SignWithLabel(priv, ...) verifies under pub;
//                       priv's public key is pub
//   encrypt_with_label  DecryptWithLabel(priv, label, context, kem_output,
//                       ciphertext) == plaintext, and a fresh
//                       EncryptWithLabel(pub, ...) decrypts to plaintext;
//                       priv's public key is pub
// A case of another cipher suite fails: this implementation has only 2.
#include <string>

#include "mls/cipher_suite.h"
#include "suite_cases.h"

namespace base = ::quorlin::base;

namespace {

using base::Bytes;
using mls_vectors::hex_field;

// Turns a failed operation into empty bytes, so that it shows up as a mismatch in expect_bytes and
// the remaining checks of the case still run.
template <class T>
Bytes bytes_of(const mls::CryptoResult<T>& result) {
  return result.has_value() ? base::to_bytes(*result) : Bytes{};
}

// Each block reads its inputs and expected output from one object of the case. `at` throws when a
// field is missing, so an incomplete case is not skipped unnoticed.
void check_derivations(const nlohmann::json& test, mls_vectors::Checker& check) {
  const auto& ref = test.at("ref_hash");
  check.expect_bytes(bytes_of(mls::ref_hash(ref.at("label").get<std::string>(), hex_field(ref, "value"))),
                     hex_field(ref, "out"), "ref_hash");

  // The output length comes from the vector as a 16-bit number, so the comparison covers the
  // length as well as the bytes.
  const auto& expand = test.at("expand_with_label");
  check.expect_bytes(
      bytes_of(mls::expand_with_label(hex_field(expand, "secret"), expand.at("label").get<std::string>(),
                                      hex_field(expand, "context"), expand.at("length").get<uint16_t>())),
      hex_field(expand, "out"), "expand_with_label");

  // Unlike expand_with_label, this takes neither a context nor a length from the vector.
  const auto& derive = test.at("derive_secret");
  check.expect_bytes(bytes_of(mls::derive_secret(hex_field(derive, "secret"), derive.at("label").get<std::string>())),
                     hex_field(derive, "out"), "derive_secret");

  const auto& tree = test.at("derive_tree_secret");
  // The generation is read as a 32-bit number and the length as a 16-bit one, the widths these
  // inputs have in the protocol.
  check.expect_bytes(
      bytes_of(mls::derive_tree_secret(hex_field(tree, "secret"), tree.at("label").get<std::string>(),
                                       tree.at("generation").get<uint32_t>(), tree.at("length").get<uint16_t>())),
      hex_field(tree, "out"), "derive_tree_secret");
}

void check_signature(const nlohmann::json& sign, mls_vectors::Checker& check) {
  const std::string label = sign.at("label").get<std::string>();
  const Bytes content = hex_field(sign, "content");
  auto verifier = mls::VerifyingKey::create(hex_field(sign, "pub"));
  auto signer = mls::SigningKey::create(hex_field(sign, "priv"));
  check.expect(verifier.has_value(), "sign_with_label: pub parses");
  check.expect(signer.has_value(), "sign_with_label: priv parses");
  // Both keys are dereferenced from here on. The failure is already recorded by the checks above,
  // so returning loses nothing.
  if (!verifier.has_value() || !signer.has_value()) return;
  // Shows that the two keys are a pair. Without this, a failure of the fresh signature below could
  // also come from mismatched keys.
  check.expect_bytes(signer->public_key(), hex_field(sign, "pub"), "sign_with_label: public key of priv");
  check.expect(verifier->verify_with_label(label, content, hex_field(sign, "signature")),
               "sign_with_label: signature verifies");
  // Suite 2 signs with ECDSA, where one message can have many valid signatures, so the fresh one
  // is verified and not compared with the vector's bytes.
  auto signature = signer->sign_with_label(label, content);
  // The check for a value comes first, because the signature is dereferenced in the second half.
  check.expect(signature.has_value() && verifier->verify_with_label(label, content, *signature),
               "sign_with_label: own signature verifies");
}

void check_encryption(const nlohmann::json& encrypt, mls_vectors::Checker& check) {
  const std::string label = encrypt.at("label").get<std::string>();
  const Bytes context = hex_field(encrypt, "context");
  const Bytes plaintext = hex_field(encrypt, "plaintext");
  auto key = mls::HpkePrivateKey::create(hex_field(encrypt, "priv"));
  check.expect(key.has_value(), "encrypt_with_label: priv parses");
  // Everything below needs the private key, even the fresh encryption, whose result is decrypted
  // with it.
  if (!key.has_value()) return;
  check.expect_bytes(key->public_key(), hex_field(encrypt, "pub"), "encrypt_with_label: public key of priv");
  // Decrypting the given ciphertext shows agreement with other implementations, which a round trip
  // through this code alone could not.
  check.expect_bytes(bytes_of(key->decrypt_with_label(label, context, hex_field(encrypt, "kem_output"),
                                                      hex_field(encrypt, "ciphertext"))),
                     plaintext, "encrypt_with_label: vector ciphertext decrypts");
  // Each encryption uses a new ephemeral key, so kem_output and ciphertext differ from the
  // vector's and only the decrypted plaintext can be compared. The public key is taken from the
  // vector, not from `key`.
  auto sealed = mls::encrypt_with_label(hex_field(encrypt, "pub"), label, context, plaintext);
  check.expect(sealed.has_value(), "encrypt_with_label: encryption succeeds");
  if (!sealed.has_value()) return;
  check.expect_bytes(bytes_of(key->decrypt_with_label(label, context, sealed->kem_output, sealed->ciphertext)),
                     plaintext, "encrypt_with_label: own ciphertext decrypts");
}

std::vector<mls_vectors::CaseResult> run_crypto_basics(const nlohmann::json& document) {
  return mls_vectors::run_suite_cases(
      document,
      [](const nlohmann::json& test, mls_vectors::Checker& check) {
        // An early return in one of these helpers ends only that helper, so a key that does not
        // parse still leaves the other groups of the case checked.
        check_derivations(test, check);
        check_signature(test.at("sign_with_label"), check);
        check_encryption(test.at("encrypt_with_label"), check);
      },
      [](const nlohmann::json&) { return std::string(); });
}

}  // namespace

// Pairs the vector file's name with the function that takes its parsed document.
MLS_VECTOR_HANDLER("crypto-basics.json", run_crypto_basics)
