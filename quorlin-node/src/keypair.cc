// generateP256Keypair(): a new P-256 signing key pair from the operating
// system's random source, shaped like the constructor's SigningKeyPair.
#include "crypto/p256.h"
#include "session/members.h"

namespace qnode {

Result<napi_value> GenerateP256Keypair(napi_env env) {
  auto pair = TRY(operation_result("Failed to generate key pair: ", crypto::p256_generate()));
  napi_value object = TRY(make_object(env));
  napi_value private_key = TRY(make_buffer(env, std::move(pair.private_key)));
  napi_value public_key = TRY(make_buffer(env, std::move(pair.public_key)));
  TRY_VOID(set_property(env, object, "private", private_key));
  TRY_VOID(set_property(env, object, "public", public_key));
  return object;
}

}  // namespace qnode
