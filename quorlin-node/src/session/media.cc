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
  TRY_VOID(operation_result(kEncryptPrefix, std::move(sealed)));
  return out.buffer();
}

}  // namespace

Result<napi_value> Encrypt(napi_env env, TeskSession& session, napi_value media_type, napi_value codec,
                           napi_value frame) {
  const MediaType type = TRY(read_media_type(env, media_type));
  const Codec frame_codec = TRY(read_codec(env, codec));
  const BufferArg frame_arg = TRY(read_buffer_arg(env, frame));
  return encrypt_frame(env, session, type, frame_codec, TRY(frame_arg.bytes()));
}

Result<napi_value> EncryptOpus(napi_env env, TeskSession& session, napi_value frame) {
  const BufferArg frame_arg = TRY(read_buffer_arg(env, frame));
  return encrypt_frame(env, session, MediaType::AUDIO, Codec::OPUS, TRY(frame_arg.bytes()));
}

Result<napi_value> Decrypt(napi_env env, TeskSession& session, napi_value user_id, napi_value media_type,
                           napi_value frame) {
  // The frame is checked first, so that its memory is requested while the
  // other arguments are read; a refusal still comes in its turn.
  const Result<BufferArg> checked_frame = read_buffer_arg(env, frame);
  if (checked_frame.has_value()) checked_frame.value().prefetch();
  const IdArg user_id_arg = TRY(read_id_arg(env, user_id));
  const MediaType type = TRY(read_media_type(env, media_type));
  const BufferArg frame_arg = TRY(checked_frame);
  const uint64_t sender = TRY(parse_id(user_id_arg, kInvalidUserId));
  BufferSink out(env, ResultPool::kPlain);
  auto plain = quorlin::session::decrypt(session, sender, type, TRY(frame_arg.bytes()), out);
  TRY_VOID(out.status());
  TRY_VOID(operation_result(kDecryptPrefix, std::move(plain)));
  return out.buffer();
}

Result<napi_value> CanPassthrough(napi_env env, TeskSession& session, napi_value user_id) {
  const uint64_t sender = TRY(parse_id(TRY(read_id_arg(env, user_id)), kInvalidUserId));
  return make_bool(env, quorlin::session::can_passthrough(session, sender));
}

Result<napi_value> SetPassthroughMode(napi_env env, TeskSession& session, napi_value passthrough_mode,
                                      napi_value transition_seconds) {
  const bool mode = TRY(read_bool(env, passthrough_mode));
  const uint32_t seconds = is_nullish(env, transition_seconds) ? quorlin::session::kDefaultPassthroughTransitionSeconds
                                                               : TRY(read_u32(env, transition_seconds));
  quorlin::session::set_passthrough_mode(session, mode, seconds);
  return make_undefined(env);
}

Result<napi_value> GetEncryptionStats(napi_env env, TeskSession& session, napi_value media_type) {
  const MediaType type = TRY(read_optional_media_type(env, media_type));
  const std::optional<EncryptionStats> stats = quorlin::session::encryption_stats(session, type);
  if (!stats) return make_null(env);
  return make_encryption_stats(env, *stats);
}

Result<napi_value> GetDecryptionStats(napi_env env, TeskSession& session, napi_value user_id, napi_value media_type) {
  const IdArg user_id_arg = TRY(read_id_arg(env, user_id));
  const MediaType type = TRY(read_optional_media_type(env, media_type));
  const uint64_t sender = TRY(parse_id(user_id_arg, kInvalidUserId));
  const std::optional<DecryptionStats> stats =
      TRY(operation_result(kDecryptionStatsPrefix, quorlin::session::decryption_stats(session, sender, type)));
  if (!stats) return make_null(env);
  return make_decryption_stats(env, *stats);
}

}  // namespace qnode
