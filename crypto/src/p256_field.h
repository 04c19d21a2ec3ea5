// Arithmetic in the P-256 base field on fixed-size limbs, for checking a
// point without a big-number library: OpenSSL's check decodes both
// coordinates into heap-allocated numbers, reduces them by division and
// converts them to Montgomery form, about four times the work below. Used
// only for points that are validated and not used (the keys handed to
// OpenSSL for use are checked again by OpenSSL when they are parsed).
#pragma once

#include <cstdint>

namespace quorlin::crypto::p256_field {

// True when the 32-byte big-endian coordinates are both below p and
// satisfy y^2 = x^3 - 3x + b. Not constant-time (public keys only).
bool on_curve(const uint8_t* x, const uint8_t* y);

}  // namespace quorlin::crypto::p256_field
