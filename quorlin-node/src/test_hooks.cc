// The test hooks (test_hooks.h).
#include "test_hooks.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

#include "crypto/aead.h"
#include "session/members.h"

namespace qnode {

namespace {

// forceBufferCopy(on): result buffers are copied as if the runtime refused
// external buffers.
Result<napi_value> HookForceBufferCopy(napi_env env, napi_value on) {
  addon_data(env)->force_buffer_copy = TRY(read_bool(env, on));
  return make_undefined(env);
}

// resultBufferCounts(): { external, copied } result buffers made so far.
Result<napi_value> HookResultBufferCounts(napi_env env) {
  AddonData* data = addon_data(env);
  napi_value counts = TRY(make_object(env));
  napi_value external = nullptr, copied = nullptr;
  TRY_VOID(check(env, napi_create_double(env, static_cast<double>(data->external_buffers), &external),
                 "napi_create_double"));
  TRY_VOID(
      check(env, napi_create_double(env, static_cast<double>(data->copied_buffers), &copied), "napi_create_double"));
  TRY_VOID(set_property(env, counts, "external", external));
  TRY_VOID(set_property(env, counts, "copied", copied));
  return counts;
}

Result<double> read_double(napi_env env, napi_value value) {
  double out = 0;
  TRY_VOID(check(env, napi_get_value_double(env, value, &out), "napi_get_value_double"));
  return out;
}

std::shared_ptr<quorlin::ManualClock> manual_clock(AddonData& data) {
  if (!data.manual_clock) data.manual_clock = std::make_shared<quorlin::ManualClock>();
  return data.manual_clock;
}

// useManualClock(session): the session (its encryptor and the decryptors it
// creates from now on) reads the environment's manual clock.
Result<napi_value> HookUseManualClock(napi_env env, napi_value session) {
  TeskSession* record = TRY(unwrap_session(env, session));
  record->replace_clock(manual_clock(*addon_data(env)));
  return make_undefined(env);
}

// advanceClock(milliseconds): moves the manual clock forward.
Result<napi_value> HookAdvanceClock(napi_env env, napi_value milliseconds) {
  const double ms = TRY(read_double(env, milliseconds));
  manual_clock(*addon_data(env))
      ->advance(std::chrono::duration_cast<quorlin::Duration>(std::chrono::duration<double, std::milli>(ms)));
  return make_undefined(env);
}

// setWallClock(session, unixSeconds): the session reads the environment's
// manual calendar clock (lifetimes), set to `unixSeconds`.
Result<napi_value> HookSetWallClock(napi_env env, napi_value session, napi_value unix_seconds) {
  TeskSession* record = TRY(unwrap_session(env, session));
  const double seconds = TRY(read_double(env, unix_seconds));
  AddonData* data = addon_data(env);
  if (!data->manual_wall_clock) data->manual_wall_clock = std::make_shared<quorlin::ManualWallClock>();
  data->manual_wall_clock->set(quorlin::WallTime{} + std::chrono::duration_cast<quorlin::WallTime::duration>(
                                                         std::chrono::duration<double>(seconds)));
  record->replace_wall_clock(data->manual_wall_clock);
  return make_undefined(env);
}

// The floors: the least a native frame seal or open can cost through
// Node-API, one AES-128-GCM pass under a key expanded once (kFloorKeyByte
// repeated), from the argument straight into a new Buffer made as frame
// results are. The media benchmark measures the frame format's own work
// against them: encryptOpus against a seal, decrypt against an open.
constexpr uint8_t kFloorKeyByte = 0x42;

Result<crypto::Aes128Gcm*> floor_cipher(napi_env env) {
  AddonData* data = addon_data(env);
  if (!data->floor_cipher) {
    data->floor_cipher =
        TRY(operation_result("Failed to make the floor cipher: ",
                             crypto::Aes128Gcm::create(base::Bytes(crypto::Aes128Gcm::kKeySize, kFloorKeyByte))));
  }
  return &*data->floor_cipher;
}

// sealFloor(frame): frame sealed under the next of a counter's IVs, as
// ciphertext and tag.
Result<napi_value> HookSealFloor(napi_env env, napi_value frame_value) {
  const BufferArg frame_arg = TRY(read_buffer_arg(env, frame_value));
  frame_arg.prefetch();  // as decrypt asks for the frames it reads
  const base::ByteView frame = TRY(frame_arg.bytes());
  crypto::Aes128Gcm& cipher = *TRY(floor_cipher(env));
  // The result memory as frame results get it (napi_util.h).
  ResultBuffer result(env, ResultPool::kEncrypted);
  const auto room = result.reserve(frame.size() + crypto::Aes128Gcm::kTagSize);
  TRY_VOID(result.status());
  const base::MutableByteView out = *room;
  uint8_t iv[crypto::Aes128Gcm::kIvSize] = {};
  const uint32_t nonce = ++addon_data(env)->floor_counter;
  for (int i = 0; i < 4; ++i) iv[8 + i] = static_cast<uint8_t>(nonce >> (8 * i));
  auto sealed = cipher.begin(iv, {}, true);
  if (sealed.has_value()) sealed = cipher.update(frame, out.first(frame.size()));
  if (sealed.has_value()) {
    sealed = cipher.finish_seal(std::span<uint8_t, crypto::Aes128Gcm::kTagSize>(out.subspan(frame.size())));
  }
  TRY_VOID(operation_result("Failed to seal: ", std::move(sealed)));
  return result.buffer();
}

// openFloor(sealed): sealed = IV (12 bytes) || ciphertext || tag (16 bytes)
// under the floor key, opened into a new Buffer of the plaintext, made as
// decrypt's results are; refused when the tag does not match.
Result<napi_value> HookOpenFloor(napi_env env, napi_value sealed_value) {
  constexpr size_t kIv = crypto::Aes128Gcm::kIvSize;
  constexpr size_t kTag = crypto::Aes128Gcm::kTagSize;
  const BufferArg sealed_arg = TRY(read_buffer_arg(env, sealed_value));
  sealed_arg.prefetch();  // as decrypt asks for the frames it reads
  const base::ByteView sealed = TRY(sealed_arg.bytes());
  if (sealed.size() < kIv + kTag) return base::fail(invalid_arg("Failed to open: shorter than an IV and a tag"));
  crypto::Aes128Gcm& cipher = *TRY(floor_cipher(env));
  const base::ByteView ciphertext = sealed.subspan(kIv, sealed.size() - kIv - kTag);
  ResultBuffer result(env, ResultPool::kPlain);
  const auto room = result.reserve(ciphertext.size());
  TRY_VOID(result.status());
  auto opened = cipher.begin(sealed.first(kIv), {}, false);
  if (opened.has_value()) opened = cipher.update(ciphertext, *room);
  TRY_VOID(operation_result("Failed to open: ", std::move(opened)));
  if (!TRY(operation_result("Failed to open: ", cipher.finish_open(sealed.last(kTag))))) {
    return base::fail(HostError{"Failed to open: the tag does not match", napi_generic_failure});
  }
  return result.buffer();
}

// failPairwiseLanes(mask): the next pairwise fingerprint task of this
// environment fails lane i (bit i of mask) as if the lane's table could not be
// allocated; the other lanes run as usual.
Result<napi_value> HookFailPairwiseLanes(napi_env env, napi_value mask) {
  addon_data(env)->failing_pairwise_lanes = TRY(read_u32(env, mask));
  return make_undefined(env);
}

}  // namespace

Result<void> export_test_hooks(napi_env env, napi_value exports) {
  const char* enabled = std::getenv("QUORLIN_TEST_HOOKS");
  if (enabled == nullptr || std::strcmp(enabled, "1") != 0) return {};
  napi_value hooks = TRY(make_object(env));
  TRY_VOID(export_function(env, hooks, "forceBufferCopy", function_callback<HookForceBufferCopy>));
  TRY_VOID(export_function(env, hooks, "resultBufferCounts", function_callback<HookResultBufferCounts>));
  TRY_VOID(export_function(env, hooks, "useManualClock", function_callback<HookUseManualClock>));
  TRY_VOID(export_function(env, hooks, "sealFloor", function_callback<HookSealFloor>));
  TRY_VOID(export_function(env, hooks, "openFloor", function_callback<HookOpenFloor>));
  TRY_VOID(export_function(env, hooks, "advanceClock", function_callback<HookAdvanceClock>));
  TRY_VOID(export_function(env, hooks, "setWallClock", function_callback<HookSetWallClock>));
  TRY_VOID(export_function(env, hooks, "failPairwiseLanes", function_callback<HookFailPairwiseLanes>));
  return set_property(env, exports, "__testHooks", hooks);
}

}  // namespace qnode
