// The TESKSession class: constructor, identity getters, toString, and the
// table of every member in prototype order.
#include <string>

#include "quorlin/identifiers.h"
#include "session/members.h"

namespace qnode {

using quorlin::session::SigningKeyPair;

namespace {

// One property of a SigningKeyPair object, as an owned byte string.
Result<base::Bytes> read_key_field(napi_env env, napi_value object, const char* field) {
  // Starts with a space so that it can be appended to either message, as in "Failed to read
  // property on SigningKeyPair.private".
  const std::string suffix = std::string(" on SigningKeyPair.") + field;
  napi_value value = nullptr;
  napi_status status = napi_get_named_property(env, object, field, &value);
  // A getter that throws lands here as well as a failed lookup; the status travels with the error.
  // A field that is merely absent does not fail: it reads as undefined and is caught below.
  if (status != napi_ok) return base::fail(HostError{"Failed to read property" + suffix, status});
  napi_valuetype type;
  TRY_VOID(check(env, napi_typeof(env, value, &type), "napi_typeof"));
  // Only undefined counts as missing. A null or a value of another type goes on to
  // read_buffer_copy, whose error then gets the suffix naming the field.
  if (type == napi_undefined) return base::fail(invalid_arg(std::string("Missing field `") + field + "`"));
  // Copied at once: the getter of the next field may detach this buffer.
  auto bytes = read_buffer_copy(env, value);
  if (!bytes.has_value()) {
    HostError error = std::move(bytes).error();
    error.message += suffix;
    return base::fail(std::move(error));
  }
  return std::move(bytes).value();
}

}  // namespace

// Reads `private` fully before touching `public`, so when both fields are bad the error names the
// private one. No pair is returned unless both reads succeed.
Result<SigningKeyPair> read_key_pair(napi_env env, napi_value object) {
  base::Bytes private_key = TRY(read_key_field(env, object, "private"));
  base::Bytes public_key = TRY(read_key_field(env, object, "public"));
  SigningKeyPair pair;
  pair.private_key = base::to_secret(private_key);
  // The wipe has to come after to_secret, which reads the same bytes; in the other order the
  // session would get a wiped key. It clears the intermediate buffer before that memory is freed.
  base::secure_wipe(private_key.data(), private_key.size());
  pair.public_key = std::move(public_key);
  return pair;
}

// Works in two passes: all four arguments are first converted from host values, then their
// contents are checked. With version 0 and a key pair lacking `private`, the missing field is
// reported; with version 0 and a malformed user id string, the unsupported version is.
Result<SessionArgs> read_session_args(napi_env env, napi_value protocol_version, napi_value user_id,
                                      napi_value channel_id, napi_value key_pair) {
  SessionArgs args;
  args.protocol_version = TRY(read_u16(env, protocol_version));
  std::string user_id_text = TRY(read_string(env, user_id));
  std::string channel_id_text = TRY(read_string(env, channel_id));
  // A nullish key pair is not an error: the optional stays empty and is handed on that way.
  // Anything else must be readable as a full pair.
  if (!is_nullish(env, key_pair)) args.key_pair = TRY(read_key_pair(env, key_pair));
  if (args.protocol_version == 0) return base::fail(invalid_arg("Unsupported protocol version"));
  args.user_id = TRY(parse_id(user_id_text, "Invalid user id"));
  args.channel_id = TRY(parse_id(channel_id_text, "Invalid channel id"));
  return args;
}

namespace {

// Runs when the runtime finalizes the wrapped object. The cast must name the same type as the
// pointer given to napi_wrap, since the record arrives as void*.
void finalize_session(napi_env, void* record, void*) { delete static_cast<TeskSession*>(record); }

// The name and message of what cloning a session throws.
constexpr const char* kNotCloneableName = "DataCloneError";
constexpr const char* kNotCloneableMessage =
    "TESKSession objects cannot be cloned or transferred: a session stays on the thread that created it";

// The getter of the own enumerable `notCloneable` property of every session.
// structuredClone, postMessage and the other structured-clone users copy an
// object by reading its own enumerable properties, so they reach this getter
// and fail here, instead of handing over an empty object that has none of the
// session's state.
napi_value NotCloneable(napi_env env, napi_callback_info) {
  napi_value error = make_error(env, HostError{kNotCloneableMessage, napi_generic_failure});
  napi_value name = nullptr;
  // The name goes on before the throw, so a handler can test error.name for DataCloneError. Each
  // step runs only if the one before it succeeded.
  if (error != nullptr && napi_create_string_utf8(env, kNotCloneableName, NAPI_AUTO_LENGTH, &name) == napi_ok &&
      napi_set_named_property(env, error, "name", name) == napi_ok) {
    napi_throw(env, error);
  }
  return nullptr;
}

// The property has to be defined on each instance: structured clone skips inherited properties, so
// a getter on the prototype would never be reached. Other readers of own enumerable properties hit
// it too, so spreading a session or passing it to JSON.stringify throws the same error.
napi_status guard_against_cloning(napi_env env, napi_value object) {
  // With napi_enumerable as the sole attribute the property is not configurable, so script can
  // neither delete nor redefine it.
  const napi_property_descriptor guard = {"notCloneable", nullptr, nullptr,         NotCloneable,
                                          nullptr,        nullptr, napi_enumerable, nullptr};
  return napi_define_properties(env, object, 1, &guard);
}

}  // namespace

napi_value SessionConstructor(napi_env env, napi_callback_info info) {
  return respond(env, [&]() -> Result<napi_value> {
    Call call = TRY(get_construct_call(env, info, "TESKSession", 4));
    SessionArgs args = TRY(read_session_args(env, call.arg(0), call.arg(1), call.arg(2), call.arg(3)));
    auto created = TRY(operation_result(
        "Failed to initialize session: ",
        TeskSession::create(args.protocol_version, args.user_id, args.channel_id, std::move(args.key_pair))));
    // From here until napi_wrap succeeds the raw pointer has no owner, which is why the failure
    // branch deletes it by hand.
    TeskSession* record = created.release();
    napi_status status = napi_wrap(env, call.this_arg, record, finalize_session, nullptr, nullptr);
    if (status != napi_ok) {
      delete record;
      return base::fail(HostError{"Failed to attach the session record", status});
    }
    // The finalizer owns the record from here on. A failure in this step or the next must just
    // return; deleting the record here as well would free it twice.
    TRY_VOID(check(env, tag_session_object(env, call.this_arg), "napi_type_tag_object"));
    TRY_VOID(check(env, guard_against_cloning(env, call.this_arg), "napi_define_properties"));
    return call.this_arg;
  });
}

// close() on a session closed before does nothing, so it releases the
// record itself rather than unwrapping it.
napi_value Close(napi_env env, napi_callback_info info) {
  return respond(env, [&]() -> Result<napi_value> {
    Call call = TRY(get_call(env, info, 0));
    // Reached twice when a `using` session is closed explicitly and its scope then ends, so the
    // second call must succeed too.
    TRY_VOID(release_session(env, call.this_arg));
    return make_undefined(env);
  });
}

Result<napi_value> ProtocolVersion(napi_env env, TeskSession& session) {
  return make_u32(env, session.protocol_version());
}

Result<napi_value> UserId(napi_env env, TeskSession& session) {
  // Ids go out as decimal text because a JavaScript number is exact only up to 2^53:
  // 9007199254740993 would come back as 9007199254740992.
  return make_string(env, quorlin::format_decimal_id(session.user_id()));
}

Result<napi_value> ChannelId(napi_env env, TeskSession& session) {
  return make_string(env, quorlin::format_decimal_id(session.channel_id()));
}

Result<napi_value> Status(napi_env env, TeskSession& session) {
  // Gives the numeric value of the status; toString prints its name instead.
  return make_u32(env, static_cast<uint32_t>(session.status()));
}

Result<napi_value> Ready(napi_env env, TeskSession& session) { return make_bool(env, session.ready()); }

Result<napi_value> Ciphersuite(napi_env env, TeskSession& session) { return make_u32(env, session.ciphersuite()); }

Result<napi_value> ToString(napi_env env, TeskSession& session) {
  std::string text = "TESKSession { protocolVersion: " + std::to_string(session.protocol_version()) +
                     ", userId: " + quorlin::format_decimal_id(session.user_id()) +
                     ", channelId: " + quorlin::format_decimal_id(session.channel_id()) +
                     ", ready: " + (session.ready() ? "true" : "false") +
                     ", status: " + std::string(quorlin::session::status_name(session.status())) + " }";
  return make_string(env, text);
}

// Builds the class from the table, then adds the dispose member in a second step, because its
// value is the close function, which exists only once the class does. `close` is the one entry
// that bypasses the unwrapping templates, as they refuse a closed session.
Result<napi_value> define_session_class(napi_env env) {
  // Prototype order: alphabetical (the constructor aside).
  const napi_property_descriptor members[] = {
      session_method<CanPassthrough>("canPassthrough"),
      session_getter<ChannelId>("channelId"),
      session_getter<Ciphersuite>("ciphersuite"),
      method_property("close", Close),
      session_method<Decrypt>("decrypt"),
      session_method<Encrypt>("encrypt"),
      session_method<EncryptOpus>("encryptOpus"),
      session_getter<Epoch>("epoch"),
      session_method<GetDecryptionStats>("getDecryptionStats"),
      session_method<GetEncryptionStats>("getEncryptionStats"),
      session_method<GetEpochAuthenticator>("getEpochAuthenticator"),
      session_method<GetPairwiseFingerprint>("getPairwiseFingerprint"),
      session_method<GetSerializedKeyPackage>("getSerializedKeyPackage"),
      session_method<GetUserIds>("getUserIds"),
      session_method<GetVerificationCode>("getVerificationCode"),
      session_getter<OwnLeafIndex>("ownLeafIndex"),
      session_method<PendingProposalRefs>("pendingProposalRefs"),
      session_method<ProcessCommit>("processCommit"),
      session_method<ProcessProposals>("processProposals"),
      session_method<ProcessWelcome>("processWelcome"),
      session_getter<ProtocolVersion>("protocolVersion"),
      session_getter<Ready>("ready"),
      session_method<Reinit>("reinit"),
      session_method<Reset>("reset"),
      session_method<SetExternalSender>("setExternalSender"),
      session_method<SetPassthroughMode>("setPassthroughMode"),
      session_getter<Status>("status"),
      session_method<ToString>("toString"),
      session_getter<UserId>("userId"),
      session_getter<VoicePrivacyCode>("voicePrivacyCode"),
  };
  // unwrap_session gives a foreign `this` its documented refusal.
  napi_value constructor = TRY(define_class(env, "TESKSession", SessionConstructor, members));
  // `using session = new TESKSession(…)` closes the session at the end of
  // its scope: [Symbol.dispose] is the close method itself, where the
  // runtime has the symbol.
  napi_value prototype = nullptr, global = nullptr, symbol_class = nullptr, dispose = nullptr, close = nullptr;
  napi_valuetype type = napi_undefined;
  TRY_VOID(check(env, napi_get_named_property(env, constructor, "prototype", &prototype), "napi_get_named_property"));
  TRY_VOID(check(env, napi_get_global(env, &global), "napi_get_global"));
  TRY_VOID(check(env, napi_get_named_property(env, global, "Symbol", &symbol_class), "napi_get_named_property"));
  TRY_VOID(check(env, napi_get_named_property(env, symbol_class, "dispose", &dispose), "napi_get_named_property"));
  // On a runtime without Symbol.dispose the lookup succeeds and yields undefined, so the type, not
  // the status, tells whether the symbol exists.
  TRY_VOID(check(env, napi_typeof(env, dispose, &type), "napi_typeof"));
  if (type == napi_symbol) {
    // Reading the function back from the prototype makes session[Symbol.dispose] and session.close
    // the same function object. Replacing `close` on the prototype later does not change the
    // dispose member.
    TRY_VOID(check(env, napi_get_named_property(env, prototype, "close", &close), "napi_get_named_property"));
    napi_property_descriptor dispose_member = method_property(nullptr, nullptr);
    // A symbol key cannot be given as a C string, so the descriptor is made with a null name and
    // the symbol is put in `name`. With no callback set, `value` makes this a plain data property.
    dispose_member.name = dispose;
    dispose_member.value = close;
    TRY_VOID(check(env, napi_define_properties(env, prototype, 1, &dispose_member), "napi_define_properties"));
  }
  return constructor;
}

}  // namespace qnode
