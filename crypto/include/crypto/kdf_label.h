// KDFLabel of RFC 9420 §8, the `info` of ExpandWithLabel, shared by the MLS
// key schedule and the frame key ratchet:
//   struct { uint16 length; opaque label<V> = "MLS 1.0 " + label; opaque context<V>; }
#pragma once

#include <cstdint>
#include <string_view>

#include "base/bytes.h"
#include "base/diag.h"
#include "base/result.h"

namespace quorlin::crypto {

// What every MLS label starts with.
constexpr std::string_view kMlsLabelPrefix = "MLS 1.0 ";

// The label or context is too long for a variable-length vector.
DIAG_UNIT(KdfLabelTooLong);

// The serialized KDFLabel.
base::Result<base::Bytes, KdfLabelTooLong> kdf_label(std::string_view label, base::ByteView context, uint16_t length);

}  // namespace quorlin::crypto
