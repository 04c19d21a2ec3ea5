// Byte strings: owned (Bytes), borrowed (ByteView) and secret (SecretBytes,
// wiped when released).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorlin::base {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;
using MutableByteView = std::span<uint8_t>;

// Overwrites memory in a way the compiler may not elide.
void secure_wipe(void* data, size_t size);

// Allocator whose deallocation wipes the memory first, so that a secret never
// lingers in freed heap blocks (also across vector reallocation).
template <class T>
struct WipingAllocator {
  using value_type = T;
  WipingAllocator() = default;
  template <class U>
  WipingAllocator(const WipingAllocator<U>&) {}  // NOLINT(google-explicit-constructor)
  T* allocate(size_t n) { return std::allocator<T>().allocate(n); }
  void deallocate(T* p, size_t n) {
    secure_wipe(p, n * sizeof(T));
    std::allocator<T>().deallocate(p, n);
  }
  template <class U>
  bool operator==(const WipingAllocator<U>&) const {
    return true;
  }
};

using SecretBytes = std::vector<uint8_t, WipingAllocator<uint8_t>>;

inline ByteView view(std::string_view text) { return {reinterpret_cast<const uint8_t*>(text.data()), text.size()}; }

template <class Container>
Bytes to_bytes(const Container& c) {
  return Bytes(c.begin(), c.end());
}

inline SecretBytes to_secret(ByteView b) { return SecretBytes(b.begin(), b.end()); }

inline bool equal(ByteView a, ByteView b) { return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin()); }

std::string to_hex(ByteView bytes);
// Returns an empty vector and sets ok=false when the text is not valid hex.
Bytes from_hex(std::string_view hex, bool* ok = nullptr);

// Big-endian 64-bit integers as 8 bytes, and back.
Bytes u64_be(uint64_t value);
uint64_t read_u64_be(ByteView eight_bytes);

}  // namespace quorlin::base
