// Media types and codecs of frames, with the numbers the host uses for them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "base/diag.h"
#include "base/result.h"

namespace quorlin::cryptor {

enum class MediaType : uint8_t { AUDIO = 0, VIDEO = 1 };
constexpr int kMediaTypeCount = 2;

enum class Codec : uint8_t { UNKNOWN = 0, OPUS = 1, VP8 = 2, VP9 = 3, H264 = 4, H265 = 5, AV1 = 6 };
constexpr int kCodecCount = 7;

// Written as the member name (AUDIO, VIDEO) in diagnostic text.
inline diag::Node describe(MediaType type) { return diag::Node::raw(type == MediaType::AUDIO ? "AUDIO" : "VIDEO"); }

// One record per media type (the statistics of encryptor and decryptors),
// each created zeroed.
template <class Record>
class PerMediaType {
 public:
  // A copy of the record; none for a value outside the enumeration.
  std::optional<Record> find(MediaType type) const {
    const auto index = static_cast<size_t>(type);
    if (index >= records_.size()) return std::nullopt;
    return records_[index];
  }
  // The record of a media type the caller has checked.
  Record& operator[](MediaType type) {
    const auto index = static_cast<size_t>(type);
    if (index >= records_.size()) base::internal_fault("media type outside the enumeration");
    return records_[index];
  }

 private:
  std::array<Record, kMediaTypeCount> records_{};
};

}  // namespace quorlin::cryptor
