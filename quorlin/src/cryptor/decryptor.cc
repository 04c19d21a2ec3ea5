#include "quorlin/cryptor/decryptor.h"

#include <algorithm>

#include "quorlin/cryptor/encryptor.h"

namespace quorlin::cryptor {

Decryptor::Decryptor(std::shared_ptr<const Clock> clock)
    : clock_(std::move(clock)), passthrough_until_(clock_->now()) {}

void Decryptor::install_ratchet(HashRatchet ratchet, Duration transition) {
  const TimePoint now = clock_->now();
  EventTime at(now);
  drop_expired_managers(at);
  for (CryptorManager& manager : managers_) manager.supersede(now + transition);
  managers_.emplace_back(std::move(ratchet), clock_);
  while (managers_.size() > kMaxCryptorManagers) managers_.pop_front();
}

void Decryptor::set_passthrough_mode(bool enabled, uint32_t transition_seconds) {
  if (enabled) {
    passthrough_until_.reset();
    return;
  }
  const TimePoint candidate = clock_->now() + std::chrono::seconds(transition_seconds);
  passthrough_until_ = passthrough_until_ ? std::min(*passthrough_until_, candidate) : candidate;
}

bool Decryptor::can_passthrough() const { return !passthrough_until_ || clock_->now() < *passthrough_until_; }

void Decryptor::drop_expired_managers(EventTime& now) {
  // Only superseded managers expire, and every manager but the newest is
  // superseded: a lone manager (the steady state) has nothing to drop.
  if (managers_.size() < 2) return;
  std::erase_if(managers_, [&now](const CryptorManager& manager) { return manager.is_expired(now); });
}

base::Result<base::Bytes, DecryptorError> Decryptor::decrypt(MediaType media_type, base::ByteView frame) {
  base::Bytes output;
  BytesSink sink(output);
  TRY_VOID(decrypt(media_type, frame, sink));
  return output;
}

namespace {

// The frame as it came, into memory from `out`; false when there is none.
bool pass_through(base::ByteView frame, FrameSink& out) {
  const auto room = out.room(frame.size());
  if (!room) return false;
  std::copy(frame.begin(), frame.end(), room->begin());
  return true;
}

}  // namespace

base::Result<size_t, DecryptorError> Decryptor::decrypt(MediaType media_type, base::ByteView frame, FrameSink& out) {
  // The frame's time is read only where an expiry or a newer generation
  // needs it; the time spent is timed for the statistics alone.
  const SpanStart start = clock_->span_start();
  EventTime now(*clock_);
  if (is_opus_silence_frame(frame)) {
    if (!pass_through(frame, out)) {
      return base::fail(NoValidCryptorFound{media_type, frame.size(), frame.size(), managers_.size()});
    }
    return frame.size();
  }
  DecryptionStats& stats = stats_[media_type];
  drop_expired_managers(now);

  auto processor = processor_pool_.take();
  processor->parse_protected_frame(frame);
  if (!processor->is_encrypted()) {
    if (!can_passthrough()) {
      ++stats.failures;
      return base::fail(UnencryptedWhenPassthroughDisabled{});
    }
    if (!pass_through(frame, out)) {
      ++stats.failures;
      return base::fail(NoValidCryptorFound{media_type, frame.size(), frame.size(), managers_.size()});
    }
    ++stats.passthroughs;
    return frame.size();
  }

  // A protected frame never falls back to passthrough.
  const size_t size = processor->plain_size();
  const std::optional<base::MutableByteView> room = out.room(size);
  const bool opened =
      room && room->size() == size && std::any_of(managers_.begin(), managers_.end(), [&](CryptorManager& manager) {
        ++stats.attempts;
        return manager.try_decrypt(*processor, *room, now);
      });
  if (opened) {
    ++stats.successes;
  } else {
    ++stats.failures;
    // What failed attempts wrote is unauthenticated: nothing of it is left.
    if (room) std::fill(room->begin(), room->end(), uint8_t{0});
  }
  const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(clock_->span_since(start));
  stats.duration += static_cast<uint32_t>(elapsed.count());

  if (!opened) {
    return base::fail(NoValidCryptorFound{media_type, frame.size(), frame.size(), managers_.size()});
  }
  return size;
}

}  // namespace quorlin::cryptor
