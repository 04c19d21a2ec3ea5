#include "quorlin/cryptor/mls_crypto.h"

namespace quorlin::cryptor {

namespace {

constexpr std::string_view kLabelPrefix = "MLS 1.0 ";

// RFC 9420 §2.1.2: a 1-, 2- or 4-byte length prefix with its size in the top
// two bits.
bool append_vector(base::Bytes& out, base::ByteView content) {
  const size_t size = content.size();
  if (size < (size_t{1} << 6)) {
    out.push_back(static_cast<uint8_t>(size));
  } else if (size < (size_t{1} << 14)) {
    out.push_back(static_cast<uint8_t>(0x40 | (size >> 8)));
    out.push_back(static_cast<uint8_t>(size));
  } else if (size < (size_t{1} << 30)) {
    out.push_back(static_cast<uint8_t>(0x80 | (size >> 24)));
    out.push_back(static_cast<uint8_t>(size >> 16));
    out.push_back(static_cast<uint8_t>(size >> 8));
    out.push_back(static_cast<uint8_t>(size));
  } else {
    return false;
  }
  out.insert(out.end(), content.begin(), content.end());
  return true;
}

}  // namespace

base::Result<base::Bytes, KdfLabelTooLong> kdf_label(std::string_view label, uint32_t generation, uint16_t length) {
  std::string full_label;
  full_label.reserve(kLabelPrefix.size() + label.size());
  full_label.append(kLabelPrefix).append(label);
  const uint8_t context[4] = {static_cast<uint8_t>(generation >> 24), static_cast<uint8_t>(generation >> 16),
                              static_cast<uint8_t>(generation >> 8), static_cast<uint8_t>(generation)};
  base::Bytes out = {static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)};
  if (!append_vector(out, base::view(full_label)) || !append_vector(out, context)) {
    return base::fail(KdfLabelTooLong{});
  }
  return out;
}

base::Result<base::SecretBytes, ExpandError> expand_with_label(crypto::HmacSha256& prk, std::string_view label,
                                                               uint32_t generation, uint16_t length) {
  const base::Bytes info = TRY(kdf_label(label, generation, length));
  return TRY_WRAP(crypto::hkdf_expand(prk, info, length), HkdfExpandFailed);
}

base::Result<base::SecretBytes, ExpandError> expand_with_label(base::ByteView secret, std::string_view label,
                                                               uint32_t generation, uint16_t length) {
  crypto::HmacSha256 prk = TRY_WRAP(crypto::HmacSha256::create(secret), HkdfExpandFailed);
  return expand_with_label(prk, label, generation, length);
}

}  // namespace quorlin::cryptor
