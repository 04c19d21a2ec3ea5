// The check every decoder fuzzer makes: whatever decodes must re-encode to
// exactly the input. Decoding enforces minimal length prefixes, presence
// flags of 0 or 1 and the selects' shapes, so every accepted encoding is the
// canonical one; a difference is a decoder that accepted something it
// should have refused, or an encoder that loses data.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "base/bytes.h"
#include "mls/tls_codec.h"

namespace base = ::quorlin::base;

namespace mls_fuzz {

template <class T>
void check_round_trip(const uint8_t* data, size_t size) {
  const base::ByteView input(data, size);
  auto decoded = mls::tls::deserialize<T>(input);
  if (!decoded.has_value()) return;
  auto encoded = mls::tls::serialize(*decoded);
  if (!encoded.has_value() || !base::equal(*encoded, input)) {
    std::fprintf(stderr, "decoded value re-encodes differently\n  input:   %s\n  encoded: %s\n",
                 base::to_hex(input).c_str(), encoded.has_value() ? base::to_hex(*encoded).c_str() : "(failed)");
    std::abort();
  }
}

}  // namespace mls_fuzz

#define MLS_ROUND_TRIP_FUZZER(Type)                                         \
  extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { \
    ::mls_fuzz::check_round_trip<Type>(data, size);                         \
    return 0;                                                               \
  }
