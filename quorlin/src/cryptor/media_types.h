// Media types and codecs of frames, with the numbers the host uses for them.
#pragma once

#include <cstdint>

#include "base/diag.h"

namespace quorlin::cryptor {

enum class MediaType : uint8_t { AUDIO = 0, VIDEO = 1 };
constexpr int kMediaTypeCount = 2;

enum class Codec : uint8_t { UNKNOWN = 0, OPUS = 1, VP8 = 2, VP9 = 3, H264 = 4, H265 = 5, AV1 = 6 };
constexpr int kCodecCount = 7;

// Written as the member name (AUDIO, VIDEO) in diagnostic text.
inline diag::Node describe(MediaType type) {
  return diag::Node::raw(type == MediaType::AUDIO ? "AUDIO" : "VIDEO");
}

}  // namespace quorlin::cryptor
