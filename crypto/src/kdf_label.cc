/*
 * Serializes a KDFLabel, failing as a whole if either vector is too long.
 */
#include "crypto/kdf_label.h"

#include <string>

#include "base/vector_prefix.h"

namespace quorlin::crypto {

base::Result<base::Bytes, KdfLabelTooLong> kdf_label(std::string_view label, base::ByteView context, uint16_t length) {
  std::string full_label;
  full_label.reserve(kMlsLabelPrefix.size() + label.size());
  full_label.append(kMlsLabelPrefix).append(label);
  // Big-endian: a length of 300 (0x012C) becomes the bytes 01 2C.
  base::Bytes out = {static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)};
  if (!base::append_vector(out, base::view(full_label)) || !base::append_vector(out, context)) {
    return base::fail(KdfLabelTooLong{});
  }
  return out;
}

}  // namespace quorlin::crypto
