#include "p256_field.h"

#include <array>
#include <cstdint>

namespace quorlin::crypto::p256_field {

namespace {

// An element of GF(p) as four 64-bit limbs, least significant first.
using Element = std::array<uint64_t, 4>;
using Wide = unsigned __int128;

// p = 2^256 - 2^224 + 2^192 + 2^96 - 1
constexpr Element kP = {0xffffffffffffffff, 0x00000000ffffffff, 0x0000000000000000, 0xffffffff00000001};
// b of y^2 = x^3 - 3x + b
constexpr Element kB = {0x3bce3c3e27d2604b, 0x651d06b0cc53b0f6, 0xb3ebbd55769886bc, 0x5ac635d8aa3a93e7};

// The 32 big-endian bytes at `bytes` as an element (not reduced).
constexpr Element from_bytes(const uint8_t* bytes) {
  Element out{};
  for (int limb = 0; limb < 4; ++limb) {
    uint64_t value = 0;
    for (int i = 0; i < 8; ++i) value = (value << 8) | bytes[(3 - limb) * 8 + i];
    out[limb] = value;
  }
  return out;
}

constexpr bool below_p(const Element& a) {
  for (int i = 3; i >= 0; --i) {
    if (a[i] != kP[i]) return a[i] < kP[i];
  }
  return false;
}

// a - b modulo 2^256, and the borrow out of the top limb.
constexpr uint64_t subtract(const Element& a, const Element& b, Element& out) {
  uint64_t borrow = 0;
  for (int i = 0; i < 4; ++i) {
    const Wide d = static_cast<Wide>(a[i]) - b[i] - borrow;
    out[i] = static_cast<uint64_t>(d);
    borrow = static_cast<uint64_t>(d >> 64) & 1;
  }
  return borrow;
}

// a - p when `a` (with a carry `top` above its four limbs) is at least p,
// else a: the final step of each operation below, whose results lie in
// [0, 2p).
constexpr Element reduce_once(const Element& a, uint64_t top) {
  Element diff;
  // a >= p exactly when the subtraction needs no borrow beyond `top`.
  const uint64_t borrow = subtract(a, kP, diff);
  return (top != 0 || borrow == 0) ? diff : a;
}

constexpr Element add(const Element& a, const Element& b) {
  Element sum;
  uint64_t carry = 0;
  for (int i = 0; i < 4; ++i) {
    const Wide s = static_cast<Wide>(a[i]) + b[i] + carry;
    sum[i] = static_cast<uint64_t>(s);
    carry = static_cast<uint64_t>(s >> 64);
  }
  return reduce_once(sum, carry);
}

// a - b = a + (p - b) for b in [0, p).
constexpr Element sub(const Element& a, const Element& b) {
  Element negated;
  subtract(kP, b, negated);
  return add(a, negated);
}

// Montgomery product a * b / 2^256 mod p (word-by-word, CIOS). -p^-1 mod
// 2^64 is 1, since the lowest limb of p is 2^64 - 1.
constexpr Element mont_mul(const Element& a, const Element& b) {
  uint64_t t[6] = {};
  for (int i = 0; i < 4; ++i) {
    uint64_t carry = 0;
    for (int j = 0; j < 4; ++j) {
      const Wide uv = static_cast<Wide>(a[j]) * b[i] + t[j] + carry;
      t[j] = static_cast<uint64_t>(uv);
      carry = static_cast<uint64_t>(uv >> 64);
    }
    Wide uv = static_cast<Wide>(t[4]) + carry;
    t[4] = static_cast<uint64_t>(uv);
    t[5] = static_cast<uint64_t>(uv >> 64);

    const uint64_t m = t[0];
    uv = static_cast<Wide>(m) * kP[0] + t[0];
    carry = static_cast<uint64_t>(uv >> 64);
    for (int j = 1; j < 4; ++j) {
      uv = static_cast<Wide>(m) * kP[j] + t[j] + carry;
      t[j - 1] = static_cast<uint64_t>(uv);
      carry = static_cast<uint64_t>(uv >> 64);
    }
    uv = static_cast<Wide>(t[4]) + carry;
    t[3] = static_cast<uint64_t>(uv);
    t[4] = t[5] + static_cast<uint64_t>(uv >> 64);
  }
  return reduce_once({t[0], t[1], t[2], t[3]}, t[4]);
}

// With M(a, b) = a * b / R (R = 2^256): both sides of y^2 = x^3 - 3x + b
// divided by R^2, so that no input needs converting into Montgomery form;
// the constants are divided once, here.
constexpr Element kOne = {1, 0, 0, 0};
constexpr Element kThreeOverR = mont_mul({3, 0, 0, 0}, kOne);     // 3 / R
constexpr Element kBOverR2 = mont_mul(mont_mul(kB, kOne), kOne);  // b / R^2

}  // namespace

bool on_curve(const uint8_t* x_bytes, const uint8_t* y_bytes) {
  const Element x = from_bytes(x_bytes);
  const Element y = from_bytes(y_bytes);
  // An encoding names each coordinate by its one value in [0, p).
  if (!below_p(x) || !below_p(y)) return false;
  const Element lhs = mont_mul(mont_mul(y, y), kOne);      // y^2 / R^2
  const Element x3_over_r2 = mont_mul(mont_mul(x, x), x);  // x^3 / R^2
  const Element three_x = mont_mul(x, kThreeOverR);        // 3x / R^2
  const Element rhs = add(sub(x3_over_r2, three_x), kBOverR2);
  return lhs == rhs;
}

}  // namespace quorlin::crypto::p256_field
