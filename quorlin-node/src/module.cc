// The module entry: enumerations, constants, free functions and the
// TESKSession class on the exports object. Each environment (the main thread
// and every worker) gets its own instance data; nothing here is global.
#include <utility>

#include "server/server_call.h"
#include "session/members.h"
#include "test_hooks.h"

namespace qnode {

namespace {

constexpr uint32_t kTeskProtocolVersion = 1;
constexpr const char* kVersion = "0.1.7";

// Builds a plain object that maps names to numbers, with no mapping back from number to name. The
// first property that cannot be set ends it with that failure.
Result<napi_value> make_enum(napi_env env, std::initializer_list<std::pair<const char*, int32_t>> members) {
  napi_value object = TRY(make_object(env));
  for (const auto& [name, value] : members) TRY_VOID(set_property(env, object, name, TRY(make_i32(env, value))));
  return object;
}

// Node-API calls this when the environment goes away; it pairs with the `new` in init().
void release_addon_data(napi_env, void* data, void*) { delete static_cast<AddonData*>(data); }

// Fills `exports` step by step and stops at the first failure. The instance data comes first
// because the session constructor's reference is stored in it further down.
Result<napi_value> init(napi_env env, napi_value exports) {
  auto* data = new AddonData();
  // Until this call succeeds the data belongs to init(), which deletes it on failure. Afterwards
  // the environment owns it, so the early returns below must not delete it.
  if (napi_set_instance_data(env, data, release_addon_data, nullptr) != napi_ok) {
    delete data;
    return base::fail(HostError{"Failed to set the add-on's instance data", napi_generic_failure});
  }

  // Scripts see these numbers, so changing one changes the public interface.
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
  TRY_VOID(export_function(env, exports, "generateP256Keypair", function_callback<GenerateP256Keypair>));
  TRY_VOID(export_function(env, exports, "generateDisplayableCode", function_callback<GenerateDisplayableCode>));
  TRY_VOID(
      export_function(env, exports, "generatePairwiseFingerprint", function_callback<GeneratePairwiseFingerprint>));
  TRY_VOID(export_function(env, exports, "generateKeyFingerprint", function_callback<GenerateKeyFingerprint>));

  napi_value session_class = TRY(define_session_class(env));
  // The initial count of 1 makes the reference strong: the class stays reachable from native code
  // even if a script replaces or deletes the `TESKSession` export.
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
  // Defined through a descriptor because set_property() would make the export enumerable.
  TRY_VOID(check(env, napi_define_properties(env, exports, 1, &server_call), "napi_define_properties"));

#ifdef QUORLIN_TEST_HOOKS
  // Present only in builds that define QUORLIN_TEST_HOOKS; a failure here fails the whole load.
  TRY(export_test_hooks(env, exports));
#endif
  return exports;
}

}  // namespace

}  // namespace qnode

// The macro supplies `env` and `exports`. The body runs again for each environment that loads the
// add-on, so init() must not rely on being called once per process.
NAPI_MODULE_INIT() {
  return qnode::respond(env, [&] { return qnode::init(env, exports); });
}
