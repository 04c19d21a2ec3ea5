// The module entry: enumerations, constants, free functions and the
// TESKSession class on the exports object. Each environment (the main thread
// and every worker) gets its own instance data; nothing here is global.
#include <cstdlib>
#include <cstring>
#include <utility>

#include "crypto/aead.h"

#include "server/server_call.h"
#include "session/members.h"

namespace qnode {

namespace {

constexpr uint32_t kTeskProtocolVersion = 1;
constexpr const char* kVersion = "0.1.7";

Result<napi_value> make_enum(napi_env env, std::initializer_list<std::pair<const char*, int32_t>> members) {
  napi_value object = TRY(make_object(env));
  for (const auto& [name, value] : members) TRY_VOID(set_property(env, object, name, TRY(make_i32(env, value))));
  return object;
}

Result<void> export_function(napi_env env, napi_value exports, const char* name, napi_callback callback) {
  napi_value fn = nullptr;
  TRY_VOID(
      check(env, napi_create_function(env, name, NAPI_AUTO_LENGTH, callback, nullptr, &fn), "napi_create_function"));
  return set_property(env, exports, name, fn);
}

void release_addon_data(napi_env, void* data, void*) { delete static_cast<AddonData*>(data); }

// --- test hooks (exported only when QUORLIN_TEST_HOOKS=1) --------------------

napi_value HookForceBufferCopy(napi_env env, napi_callback_info info) {
  return respond(env, [&]() -> Result<napi_value> {
    Call call = TRY(get_call(env, info, 1));
    addon_data(env)->force_buffer_copy = TRY(read_bool(env, call.arg(0)));
    return make_undefined(env);
  });
}

// resultBufferCounts(): { external, copied } result buffers made so far.
napi_value HookResultBufferCounts(napi_env env, napi_callback_info info) {
  return respond(env, [&]() -> Result<napi_value> {
    TRY_VOID(get_call(env, info, 0));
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
  });
}

// useManualClock(session): the session (its encryptor and the decryptors it
// creates from now on) reads the environment's manual clock.
napi_value HookUseManualClock(napi_env env, napi_callback_info info) {
  return respond(env, [&]() -> Result<napi_value> {
    Call call = TRY(get_call(env, info, 1));
    quorlin::session::TeskSession* session = TRY(unwrap_session(env, call.arg(0)));
    AddonData* data = addon_data(env);
    if (!data->manual_clock) data->manual_clock = std::make_shared<quorlin::ManualClock>();
    session->replace_clock(data->manual_clock);
    return make_undefined(env);
  });
}

// advanceClock(milliseconds): moves the manual clock forward.
napi_value HookAdvanceClock(napi_env env, napi_callback_info info) {
  return respond(env, [&]() -> Result<napi_value> {
    Call call = TRY(get_call(env, info, 1));
    double ms = 0;
    TRY_VOID(check(env, napi_get_value_double(env, call.arg(0), &ms), "napi_get_value_double"));
    AddonData* data = addon_data(env);
    if (!data->manual_clock) data->manual_clock = std::make_shared<quorlin::ManualClock>();
    data->manual_clock->advance(
        std::chrono::duration_cast<quorlin::Duration>(std::chrono::duration<double, std::milli>(ms)));
    return make_undefined(env);
  });
}

// setWallClock(session, unixSeconds): the session reads the environment's
// manual calendar clock (lifetimes), set to `unixSeconds`.
napi_value HookSetWallClock(napi_env env, napi_callback_info info) {
  return respond(env, [&]() -> Result<napi_value> {
    Call call = TRY(get_call(env, info, 2));
    quorlin::session::TeskSession* session = TRY(unwrap_session(env, call.arg(0)));
    double seconds = 0;
    TRY_VOID(check(env, napi_get_value_double(env, call.arg(1), &seconds), "napi_get_value_double"));
    AddonData* data = addon_data(env);
    if (!data->manual_wall_clock) data->manual_wall_clock = std::make_shared<quorlin::ManualWallClock>();
    data->manual_wall_clock->set(quorlin::WallTime{} + std::chrono::duration_cast<quorlin::WallTime::duration>(
                                                           std::chrono::duration<double>(seconds)));
    session->replace_wall_clock(data->manual_wall_clock);
    return make_undefined(env);
  });
}

// sealFloor(frame): the least a native frame seal can cost through Node-API:
// one AES-128-GCM seal under a key expanded once, from the frame straight
// into a new Buffer (ciphertext and tag) made as frame results are. The media benchmark measures the
// frame format's own work against it.
napi_value HookSealFloor(napi_env env, napi_callback_info info) {
  return respond(env, [&]() -> Result<napi_value> {
    Call call = TRY(get_call(env, info, 1));
    const BufferArg frame_arg = TRY(read_buffer_arg(env, call.arg(0)));
    const base::ByteView frame = TRY(frame_arg.bytes());
    AddonData* data = addon_data(env);
    if (!data->floor_cipher) {
      auto cipher = crypto::Aes128Gcm::create(base::Bytes(crypto::Aes128Gcm::kKeySize, 0x42));
      if (!cipher.has_value()) return base::fail(operation_error("Failed to seal: ", cipher.error()));
      data->floor_cipher = std::move(cipher).value();
    }
    // The result memory as frame results get it (napi_util.h).
    ResultBuffer result(env, ResultPool::kEncrypted);
    const auto room = result.reserve(frame.size() + crypto::Aes128Gcm::kTagSize);
    TRY_VOID(result.status());
    const base::MutableByteView out = *room;
    uint8_t iv[crypto::Aes128Gcm::kIvSize] = {};
    uint32_t nonce = ++data->floor_counter;
    for (int i = 0; i < 4; ++i) iv[8 + i] = static_cast<uint8_t>(nonce >> (8 * i));
    crypto::Aes128Gcm& cipher = *data->floor_cipher;
    auto sealed = cipher.begin(iv, {}, true);
    if (sealed.has_value()) sealed = cipher.update(frame, out.first(frame.size()));
    if (sealed.has_value()) {
      sealed = cipher.finish_seal(std::span<uint8_t, crypto::Aes128Gcm::kTagSize>(out.subspan(frame.size())));
    }
    if (!sealed.has_value()) return base::fail(operation_error("Failed to seal: ", sealed.error()));
    return result.buffer();
  });
}

// failPairwiseLanes(mask): the next pairwise fingerprint task of this
// environment fails lane i (bit i of mask) as if the lane's table could not be
// allocated; the other lanes run as usual.
napi_value HookFailPairwiseLanes(napi_env env, napi_callback_info info) {
  return respond(env, [&]() -> Result<napi_value> {
    Call call = TRY(get_call(env, info, 1));
    addon_data(env)->failing_pairwise_lanes = TRY(read_u32(env, call.arg(0)));
    return make_undefined(env);
  });
}

Result<void> export_test_hooks(napi_env env, napi_value exports) {
  napi_value hooks = TRY(make_object(env));
  TRY_VOID(export_function(env, hooks, "forceBufferCopy", HookForceBufferCopy));
  TRY_VOID(export_function(env, hooks, "resultBufferCounts", HookResultBufferCounts));
  TRY_VOID(export_function(env, hooks, "useManualClock", HookUseManualClock));
  TRY_VOID(export_function(env, hooks, "sealFloor", HookSealFloor));
  TRY_VOID(export_function(env, hooks, "advanceClock", HookAdvanceClock));
  TRY_VOID(export_function(env, hooks, "setWallClock", HookSetWallClock));
  TRY_VOID(export_function(env, hooks, "failPairwiseLanes", HookFailPairwiseLanes));
  return set_property(env, exports, "__testHooks", hooks);
}

Result<napi_value> init(napi_env env, napi_value exports) {
  auto* data = new AddonData();
  if (napi_set_instance_data(env, data, release_addon_data, nullptr) != napi_ok) {
    delete data;
    return base::fail(HostError{"Failed to set the add-on's instance data", napi_generic_failure});
  }

  TRY_VOID(set_property(env, exports, "MediaType", TRY(make_enum(env, {{"AUDIO", 0}, {"VIDEO", 1}}))));
  TRY_VOID(set_property(
      env, exports, "Codec",
      TRY(make_enum(env,
                    {{"UNKNOWN", 0}, {"OPUS", 1}, {"VP8", 2}, {"VP9", 3}, {"H264", 4}, {"H265", 5}, {"AV1", 6}}))));
  TRY_VOID(set_property(env, exports, "ProposalsOperationType", TRY(make_enum(env, {{"APPEND", 0}, {"REVOKE", 1}}))));
  TRY_VOID(
      set_property(env, exports, "SessionStatus",
                   TRY(make_enum(env, {{"INACTIVE", 0}, {"PENDING", 1}, {"AWAITING_RESPONSE", 2}, {"ACTIVE", 3}}))));
  TRY_VOID(set_property(env, exports, "TESK_PROTOCOL_VERSION", TRY(make_u32(env, kTeskProtocolVersion))));
  TRY_VOID(set_property(env, exports, "DEBUG_BUILD", TRY(make_bool(env, false))));
  TRY_VOID(set_property(env, exports, "VERSION", TRY(make_string(env, kVersion))));
  TRY_VOID(export_function(env, exports, "generateP256Keypair", GenerateP256Keypair));
  TRY_VOID(export_function(env, exports, "generateDisplayableCode", GenerateDisplayableCode));
  TRY_VOID(export_function(env, exports, "generatePairwiseFingerprint", GeneratePairwiseFingerprint));
  TRY_VOID(export_function(env, exports, "generateKeyFingerprint", GenerateKeyFingerprint));

  napi_value session_class = TRY(define_session_class(env));
  TRY_VOID(
      check(env, napi_create_reference(env, session_class, 1, &data->session_constructor), "napi_create_reference"));
  TRY_VOID(set_property(env, exports, "TESKSession", session_class));
  // The server side of a call: an internal export (not enumerable), whose
  // public face is the package's server module.
  const napi_property_descriptor server_call{"ServerCall",
                                             nullptr,
                                             nullptr,
                                             nullptr,
                                             nullptr,
                                             TRY(define_server_call_class(env)),
                                             static_cast<napi_property_attributes>(napi_writable | napi_configurable),
                                             nullptr};
  TRY_VOID(check(env, napi_define_properties(env, exports, 1, &server_call), "napi_define_properties"));

  const char* hooks = std::getenv("QUORLIN_TEST_HOOKS");
  if (hooks != nullptr && std::strcmp(hooks, "1") == 0) TRY_VOID(export_test_hooks(env, exports));
  return exports;
}

}  // namespace

}  // namespace qnode

NAPI_MODULE_INIT() {
  return qnode::respond(env, [&] { return qnode::init(env, exports); });
}
