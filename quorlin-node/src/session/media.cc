// Media members of TESKSession: own frames out through the encryptor, other
// members' frames in through their decryptors, the passthrough window and
// the statistics. Frames are read in place from the host's buffers; results
// are written straight into new Buffers.
#include "quorlin/session/media.h"

#include "quorlin/cryptor/frame_processors.h"
#include "quorlin/cryptor/media_types.h"
#include "session/members.h"

namespace qnode {

using quorlin::cryptor::Codec;
using quorlin::cryptor::DecryptionStats;
using quorlin::cryptor::EncryptionStats;
using quorlin::cryptor::MediaType;
using quorlin::session::TeskSession;

namespace {

constexpr const char* kEncryptPrefix = "Failed to encrypt: ";
constexpr const char* kDecryptPrefix = "Failed to decrypt: ";
constexpr const char* kDecryptionStatsPrefix = "Failed to get decryption stats: ";
constexpr const char* kInvalidUserId = "Invalid user id";

Result<MediaType> read_media_type(napi_env env, napi_value value) {
  return static_cast<MediaType>(TRY(read_enum(env, value, "MediaType", quorlin::cryptor::kMediaTypeCount)));
}

// An optional MediaType: undefined and null mean AUDIO.
Result<MediaType> read_optional_media_type(napi_env env, napi_value value) {
  if (is_nullish(env, value)) return MediaType::AUDIO;
  return read_media_type(env, value);
}

Result<Codec> read_codec(napi_env env, napi_value value) {
  return static_cast<Codec>(TRY(read_enum(env, value, "Codec", quorlin::cryptor::kCodecCount)));
}

Result<napi_value> make_stats(napi_env env, std::initializer_list<std::pair<const char*, uint32_t>> fields) {
  napi_value object = TRY(make_object(env));
  for (const auto& [key, value] : fields) TRY_VOID(set_property(env, object, key, TRY(make_u32(env, value))));
  return object;
}

Result<napi_value> make_encryption_stats(napi_env env, const EncryptionStats& stats) {
  return make_stats(env, {{"successes", stats.successes},
                          {"failures", stats.failures},
                          {"duration", stats.duration},
                          {"attempts", stats.attempts},
                          {"maxAttempts", stats.max_attempts}});
}

Result<napi_value> make_decryption_stats(napi_env env, const DecryptionStats& stats) {
  return make_stats(env, {{"successes", stats.successes},
                          {"failures", stats.failures},
                          {"duration", stats.duration},
                          {"attempts", stats.attempts},
                          {"passthroughs", stats.passthroughs}});
}

// A result frame written by the core straight into the memory of a new
// Buffer (napi_util.h, frame results).
class BufferSink final : public quorlin::cryptor::FrameSink {
 public:
  BufferSink(napi_env env, ResultPool pool) : result_(env, pool) {}

  std::optional<base::MutableByteView> room(size_t size) override { return result_.reserve(size); }

  // A host error when the runtime could not provide the memory (the
  // operation then failed for that reason).
  Result<void> status() const { return result_.status(); }
  // The Buffer, after a successful operation, once the frame is no longer read.
  Result<napi_value> buffer() { return result_.buffer(); }

 private:
  ResultBuffer result_;
};

Result<napi_value> encrypt_frame(napi_env env, TeskSession& session, MediaType media_type, Codec codec,
                                 base::ByteView frame) {
  BufferSink out(env, ResultPool::kEncrypted);
  auto sealed = quorlin::session::encrypt(session, media_type, codec, frame, out);
  TRY_VOID(out.status());
  if (!sealed.has_value()) return base::fail(operation_error(kEncryptPrefix, sealed.error()));
  return out.buffer();
}

}  // namespace

napi_value Encrypt(napi_env env, napi_callback_info info) {
  return respond(env, [&]() -> Result<napi_value> {
    Call call = TRY(get_call(env, info, 3));
    TeskSession* session = TRY(unwrap_session(env, call.this_arg));
    const MediaType media_type = TRY(read_media_type(env, call.arg(0)));
    const Codec codec = TRY(read_codec(env, call.arg(1)));
    const BufferArg frame = TRY(read_buffer_arg(env, call.arg(2)));
    return encrypt_frame(env, *session, media_type, codec, TRY(frame.bytes()));
  });
}

napi_value EncryptOpus(napi_env env, napi_callback_info info) {
  return respond(env, [&]() -> Result<napi_value> {
    Call call = TRY(get_call(env, info, 1));
    TeskSession* session = TRY(unwrap_session(env, call.this_arg));
    const BufferArg frame = TRY(read_buffer_arg(env, call.arg(0)));
    return encrypt_frame(env, *session, MediaType::AUDIO, Codec::OPUS, TRY(frame.bytes()));
  });
}

napi_value Decrypt(napi_env env, napi_callback_info info) {
  return respond(env, [&]() -> Result<napi_value> {
    Call call = TRY(get_call(env, info, 3));
    TeskSession* session = TRY(unwrap_session(env, call.this_arg));
    const std::string user_id_text = TRY(read_string(env, call.arg(0)));
    const MediaType media_type = TRY(read_media_type(env, call.arg(1)));
    const BufferArg frame = TRY(read_buffer_arg(env, call.arg(2)));
    const uint64_t user_id = TRY(parse_id(user_id_text, kInvalidUserId));
    BufferSink out(env, ResultPool::kPlain);
    auto plain = quorlin::session::decrypt(*session, user_id, media_type, TRY(frame.bytes()), out);
    TRY_VOID(out.status());
    if (!plain.has_value()) return base::fail(operation_error(kDecryptPrefix, plain.error()));
    return out.buffer();
  });
}

napi_value CanPassthrough(napi_env env, napi_callback_info info) {
  return respond(env, [&]() -> Result<napi_value> {
    Call call = TRY(get_call(env, info, 1));
    TeskSession* session = TRY(unwrap_session(env, call.this_arg));
    const uint64_t user_id = TRY(parse_id(TRY(read_string(env, call.arg(0))), kInvalidUserId));
    return make_bool(env, quorlin::session::can_passthrough(*session, user_id));
  });
}

napi_value SetPassthroughMode(napi_env env, napi_callback_info info) {
  return respond(env, [&]() -> Result<napi_value> {
    Call call = TRY(get_call(env, info, 2));
    TeskSession* session = TRY(unwrap_session(env, call.this_arg));
    const bool passthrough_mode = TRY(read_bool(env, call.arg(0)));
    const uint32_t transition_seconds = is_nullish(env, call.arg(1))
                                            ? quorlin::session::kDefaultPassthroughTransitionSeconds
                                            : TRY(read_u32(env, call.arg(1)));
    quorlin::session::set_passthrough_mode(*session, passthrough_mode, transition_seconds);
    return make_undefined(env);
  });
}

napi_value GetEncryptionStats(napi_env env, napi_callback_info info) {
  return respond(env, [&]() -> Result<napi_value> {
    Call call = TRY(get_call(env, info, 1));
    TeskSession* session = TRY(unwrap_session(env, call.this_arg));
    const MediaType media_type = TRY(read_optional_media_type(env, call.arg(0)));
    const std::optional<EncryptionStats> stats = quorlin::session::encryption_stats(*session, media_type);
    if (!stats) return make_null(env);
    return make_encryption_stats(env, *stats);
  });
}

napi_value GetDecryptionStats(napi_env env, napi_callback_info info) {
  return respond(env, [&]() -> Result<napi_value> {
    Call call = TRY(get_call(env, info, 2));
    TeskSession* session = TRY(unwrap_session(env, call.this_arg));
    const std::string user_id_text = TRY(read_string(env, call.arg(0)));
    const MediaType media_type = TRY(read_optional_media_type(env, call.arg(1)));
    const uint64_t user_id = TRY(parse_id(user_id_text, kInvalidUserId));
    auto stats = quorlin::session::decryption_stats(*session, user_id, media_type);
    if (!stats.has_value()) return base::fail(operation_error(kDecryptionStatsPrefix, stats.error()));
    if (!stats->has_value()) return make_null(env);
    return make_decryption_stats(env, **stats);
  });
}

}  // namespace qnode
