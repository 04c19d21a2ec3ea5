// Media members of TESKSession: encrypt, encryptOpus, decrypt, passthrough
// and statistics. Frames are read in place from the host's buffer; results
// go out as external buffers (see make_buffer).
#include "cryptor/media_types.h"
#include "session/media.h"
#include "session/members.h"

namespace qnode {

using quorlin::cryptor::Codec;
using quorlin::cryptor::MediaType;
using quorlin::session::TeskSession;

namespace {

Result<MediaType> read_media_type(napi_env env, napi_value value) {
  return static_cast<MediaType>(TRY(read_enum(env, value, "MediaType", quorlin::cryptor::kMediaTypeCount)));
}

// An optional MediaType: undefined and null mean AUDIO.
Result<MediaType> read_optional_media_type(napi_env env, napi_value value) {
  if (is_nullish(env, value)) return MediaType::AUDIO;
  return read_media_type(env, value);
}

Result<napi_value> encrypt_frame(napi_env env, TeskSession& session, MediaType media_type, Codec codec,
                                 base::ByteView frame) {
  auto sealed = quorlin::session::encrypt(session, media_type, codec, frame);
  if (!sealed.ok()) return base::fail(operation_error("Failed to encrypt: ", sealed.error()));
  return make_buffer(env, std::move(sealed).value());
}

// A plain object with the statistics' fields in order.
Result<napi_value> make_stats(napi_env env, std::initializer_list<std::pair<const char*, uint32_t>> fields) {
  napi_value object = TRY(make_object(env));
  for (const auto& [key, value] : fields) TRY(set_property(env, object, key, TRY(make_u32(env, value))));
  return object;
}

}  // namespace

napi_value Encrypt(napi_env env, napi_callback_info info) {
  return respond(env, [&]() -> Result<napi_value> {
    Call call = TRY(get_call(env, info, 3));
    TeskSession* session = TRY(unwrap_session(env, call.this_arg));
    MediaType media_type = TRY(read_media_type(env, call.arg(0)));
    auto codec = static_cast<Codec>(TRY(read_enum(env, call.arg(1), "Codec", quorlin::cryptor::kCodecCount)));
    base::ByteView frame = TRY(read_buffer(env, call.arg(2)));
    return encrypt_frame(env, *session, media_type, codec, frame);
  });
}

napi_value EncryptOpus(napi_env env, napi_callback_info info) {
  return respond(env, [&]() -> Result<napi_value> {
    Call call = TRY(get_call(env, info, 1));
    TeskSession* session = TRY(unwrap_session(env, call.this_arg));
    base::ByteView frame = TRY(read_buffer(env, call.arg(0)));
    return encrypt_frame(env, *session, MediaType::AUDIO, Codec::OPUS, frame);
  });
}

napi_value Decrypt(napi_env env, napi_callback_info info) {
  return respond(env, [&]() -> Result<napi_value> {
    Call call = TRY(get_call(env, info, 3));
    TeskSession* session = TRY(unwrap_session(env, call.this_arg));
    std::string user = TRY(read_string(env, call.arg(0)));
    MediaType media_type = TRY(read_media_type(env, call.arg(1)));
    base::ByteView frame = TRY(read_buffer(env, call.arg(2)));
    uint64_t sender = TRY(parse_id(user, "Invalid user id"));
    auto plain = quorlin::session::decrypt(*session, sender, media_type, frame);
    if (!plain.ok()) return base::fail(operation_error("Failed to decrypt: ", plain.error()));
    return make_buffer(env, std::move(plain).value());
  });
}

napi_value CanPassthrough(napi_env env, napi_callback_info info) {
  return respond(env, [&]() -> Result<napi_value> {
    Call call = TRY(get_call(env, info, 1));
    TeskSession* session = TRY(unwrap_session(env, call.this_arg));
    std::string user = TRY(read_string(env, call.arg(0)));
    uint64_t sender = TRY(parse_id(user, "Invalid user id"));
    return make_bool(env, quorlin::session::can_passthrough(*session, sender));
  });
}

napi_value SetPassthroughMode(napi_env env, napi_callback_info info) {
  return respond(env, [&]() -> Result<napi_value> {
    Call call = TRY(get_call(env, info, 2));
    TeskSession* session = TRY(unwrap_session(env, call.this_arg));
    bool enabled = TRY(read_bool(env, call.arg(0)));
    uint32_t transition = quorlin::session::kDefaultPassthroughTransitionSeconds;
    if (!is_nullish(env, call.arg(1))) transition = TRY(read_u32(env, call.arg(1)));
    quorlin::session::set_passthrough_mode(*session, enabled, transition);
    return make_undefined(env);
  });
}

napi_value GetEncryptionStats(napi_env env, napi_callback_info info) {
  return respond(env, [&]() -> Result<napi_value> {
    Call call = TRY(get_call(env, info, 1));
    TeskSession* session = TRY(unwrap_session(env, call.this_arg));
    MediaType media_type = TRY(read_optional_media_type(env, call.arg(0)));
    auto stats = quorlin::session::encryption_stats(*session, media_type);
    if (!stats) return make_null(env);
    return make_stats(env, {{"successes", stats->successes},
                            {"failures", stats->failures},
                            {"duration", stats->duration},
                            {"attempts", stats->attempts},
                            {"maxAttempts", stats->max_attempts}});
  });
}

napi_value GetDecryptionStats(napi_env env, napi_callback_info info) {
  return respond(env, [&]() -> Result<napi_value> {
    Call call = TRY(get_call(env, info, 2));
    TeskSession* session = TRY(unwrap_session(env, call.this_arg));
    std::string user = TRY(read_string(env, call.arg(0)));
    MediaType media_type = TRY(read_optional_media_type(env, call.arg(1)));
    uint64_t sender = TRY(parse_id(user, "Invalid user id"));
    auto stats = quorlin::session::decryption_stats(*session, sender, media_type);
    if (!stats.ok()) return base::fail(operation_error("Failed to get decryption stats: ", stats.error()));
    if (!*stats) return make_null(env);
    const auto& s = **stats;
    return make_stats(env, {{"successes", s.successes},
                            {"failures", s.failures},
                            {"duration", s.duration},
                            {"attempts", s.attempts},
                            {"passthroughs", s.passthroughs}});
  });
}

}  // namespace qnode
