// The TLS presentation language of RFC 9420 §2.1.
//
//   uint8/16/32/64      big-endian integers
//   opaque x<V>         variable-length vector: a 1, 2 or 4-byte length
//                       prefix whose top two bits (00, 01, 10) give its size,
//                       in its shortest form; the prefix 11 is invalid
//   T x<V>              a vector of T, same prefix over the encoded bytes
//   optional<T>         one presence byte (0 or 1), then T when present
//   struct { ... }      the fields in order
//
// A wire struct declares its fields once with TLS_FIELDS(...), and that one
// list drives both encoding and decoding. A type with a custom wire form
// (a select on a type field) provides instead
//   void tls_encode(tls::Writer&) const;
//   static base::Result<T, tls::CodecError> tls_decode(tls::Reader&);
// An enum may provide `bool tls_valid(E)` (found by argument-dependent
// lookup); decoding refuses values for which it returns false.
//
// Decoding a top-level message (deserialize) requires that no bytes remain.
//
// Decoding costs memory and time in proportion to the input: a top-level
// input of more than kMaxMessageSize bytes is refused at once, and the
// elements of every list (T x<V> other than opaque bytes) are charged with
// their in-memory size against a budget of kDecodedBytesPerInputByte per
// input byte (plus kDecodeBudgetFloor), shared by everything decoded from
// that input.
#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/diag.h"
#include "base/result.h"
#include "base/vector_prefix.h"
#include "mls/namespaces.h"

namespace mls::tls {

DIAG_ENUM(CodecError,
          EndOfData,             // the data ended inside a value
          TrailingData,          // bytes remain after a complete top-level value
          NonMinimalLength,      // a vector length prefix longer than needed
          InvalidLengthPrefix,   // a vector length prefix starting with bits 11
          VectorTooLong,         // a vector of 2^30 bytes or more cannot be encoded
          InvalidEnumValue,      // a value outside an enumeration
          InvalidOptionalFlag,   // an optional presence byte other than 0 or 1
          InvalidValue,          // a value that its type does not allow
          MessageTooLarge,       // an input longer than kMaxMessageSize
          DecodeBudgetExceeded,  // the input's lists would take more memory than its size allows
          TooManyProposals,      // a commit with more than kMaxProposalsPerCommit proposals
          TreeTooLarge);         // a ratchet tree of more nodes than kMaxTreeLeaves leaves have

template <class T>
using Result = base::Result<T, CodecError>;

// Largest length a vector prefix can carry (30 bits).
constexpr size_t kMaxVectorLength = base::kMaxVectorLength;

// The longest input decoded: a Welcome to a call of tens of thousands of
// members fits (about 600 bytes per member).
constexpr size_t kMaxMessageSize = size_t{32} << 20;
// Memory that the decoded list elements of an input may take, per input
// byte and in all. Real messages stay below it: most list elements are
// larger on the wire than in memory; a commit of proposal references comes
// closest (384 bytes in memory for 34 on the wire, 11 per byte), blank tree
// nodes cost 8.
constexpr size_t kDecodedBytesPerInputByte = 16;
constexpr size_t kDecodeBudgetFloor = 4096;

class Writer {
 public:
  void u8(uint8_t v) { out_.push_back(v); }
  void u16(uint16_t v);
  void u32(uint32_t v);
  void u64(uint64_t v);
  void raw(base::ByteView bytes) { out_.insert(out_.end(), bytes.begin(), bytes.end()); }
  // Room for `size` bytes: while the output stays within it, the bytes
  // written are never moved (and no copy of them is left in freed memory).
  void reserve(size_t size) { out_.reserve(size); }
  // opaque<V>
  void opaque(base::ByteView bytes);
  // A variable-length vector whose content `body(*this)` writes.
  template <class Body>
  void vector(Body&& body) {
    size_t start = out_.size();
    out_.resize(start + base::kMaxVectorPrefixSize);  // room for the longest prefix
    body(*this);
    close_vector(start);
  }

  // Set when a vector could not be encoded; the bytes are then meaningless.
  bool failed() const { return failed_; }
  const base::Bytes& bytes() const { return out_; }
  base::Bytes take() { return std::move(out_); }

 private:
  void close_vector(size_t start);

  base::Bytes out_;
  bool failed_ = false;
};

class Reader {
 public:
  // A reader of a top-level input, with its own decoding budget.
  explicit Reader(base::ByteView data);
  // A copy shares the budget of the reader it copies (its own copy, for a
  // top-level reader).
  Reader(const Reader& other);
  Reader& operator=(const Reader& other);

  Result<uint8_t> u8();
  Result<uint16_t> u16();
  Result<uint32_t> u32();
  Result<uint64_t> u64();
  Result<base::ByteView> raw(size_t n);
  // The length prefix of a variable-length vector.
  Result<size_t> vector_length();
  // opaque<V>
  Result<base::Bytes> opaque();
  // A sub-reader over the content of the next variable-length vector.
  Result<Reader> vector();

  bool empty() const { return pos_ == data_.size(); }
  size_t remaining() const { return data_.size() - pos_; }
  size_t position() const { return pos_; }
  // The bytes read so far.
  base::ByteView consumed() const { return data_.first(pos_); }
  base::ByteView rest() const { return data_.subspan(pos_); }
  // TrailingData unless every byte has been read.
  Result<void> finish() const;
  // Takes `bytes` of memory from the decoding budget: DecodeBudgetExceeded
  // when too little is left.
  Result<void> charge(size_t bytes);

 private:
  // A reader of part of an input, sharing the input's budget.
  Reader(base::ByteView data, size_t* budget) : data_(data), budget_(budget) {}
  // EndOfData, or MessageTooLarge for a refused input.
  CodecError end_error() const { return too_large_ ? CodecError::MessageTooLarge : CodecError::EndOfData; }

  base::ByteView data_;
  size_t pos_ = 0;
  size_t own_budget_ = 0;
  size_t* budget_ = &own_budget_;
  bool too_large_ = false;
};

// optional<T> kept on the heap: a pointer's size when absent, for long
// lists of mostly absent values (the blank nodes of a ratchet tree). Copies
// are deep; on the wire it is exactly optional<T>.
template <class T>
class HeapOptional {
 public:
  using value_type = T;

  HeapOptional() = default;
  HeapOptional(std::nullopt_t) {}  // NOLINT(google-explicit-constructor): as std::optional
  HeapOptional(T value) : value_(std::make_unique<T>(std::move(value))) {}  // NOLINT(google-explicit-constructor)
  HeapOptional(const HeapOptional& other) : value_(other ? std::make_unique<T>(*other) : nullptr) {}
  HeapOptional(HeapOptional&&) noexcept = default;
  HeapOptional& operator=(const HeapOptional& other) {
    if (this != &other) value_ = other ? std::make_unique<T>(*other) : nullptr;
    return *this;
  }
  HeapOptional& operator=(HeapOptional&&) noexcept = default;

  bool has_value() const { return value_ != nullptr; }
  explicit operator bool() const { return has_value(); }
  T& operator*() { return *value_; }
  const T& operator*() const { return *value_; }
  T* operator->() { return value_.get(); }
  const T* operator->() const { return value_.get(); }
  void reset() { value_.reset(); }

  friend bool operator==(const HeapOptional& a, const HeapOptional& b) {
    return a.has_value() == b.has_value() && (!a || *a == *b);
  }

 private:
  std::unique_ptr<T> value_;
};

// Declares the wire fields of a struct, in order.
#define TLS_FIELDS(...)                               \
  auto tls_fields() { return std::tie(__VA_ARGS__); } \
  auto tls_fields() const { return std::tie(__VA_ARGS__); }

namespace detail {

template <class T, class = void>
struct has_fields : std::false_type {};
template <class T>
struct has_fields<T, std::void_t<decltype(std::declval<T&>().tls_fields())>> : std::true_type {};

template <class T, class = void>
struct has_custom : std::false_type {};
template <class T>
struct has_custom<T, std::void_t<decltype(std::declval<const T&>().tls_encode(std::declval<Writer&>())),
                                 decltype(T::tls_decode(std::declval<Reader&>()))>> : std::true_type {};

template <class T, class = void>
struct has_valid : std::false_type {};
template <class T>
struct has_valid<T, std::void_t<decltype(tls_valid(std::declval<T>()))>> : std::true_type {};

template <class T>
struct is_vector : std::false_type {};
template <class T, class A>
struct is_vector<std::vector<T, A>> : std::true_type {};

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_optional<HeapOptional<T>> : std::true_type {};

template <class T>
struct is_byte_array : std::false_type {};
template <size_t N>
struct is_byte_array<std::array<uint8_t, N>> : std::true_type {};

template <class T>
constexpr bool always_false = false;

}  // namespace detail

template <class T>
void encode(Writer& w, const T& value);
template <class T>
Result<void> decode(Reader& r, T& value);

// T x<V> into `out`, refusing more than `max_count` elements with
// `too_many`; each element is charged to the input's budget.
template <class T>
Result<void> decode_list(Reader& r, std::vector<T>& out, size_t max_count = std::numeric_limits<size_t>::max(),
                         CodecError too_many = CodecError::DecodeBudgetExceeded) {
  Reader content = TRY(r.vector());
  out.clear();
  while (!content.empty()) {
    if (out.size() == max_count) return base::fail(too_many);
    TRY_VOID(content.charge(sizeof(T)));
    // Decoded in place; on failure `out` is left partly filled.
    TRY_VOID(decode(content, out.emplace_back()));
  }
  return {};
}

template <class T>
void encode(Writer& w, const T& value) {
  if constexpr (detail::has_custom<T>::value) {
    value.tls_encode(w);
  } else if constexpr (std::is_enum_v<T>) {
    encode(w, static_cast<std::underlying_type_t<T>>(value));
  } else if constexpr (std::is_same_v<T, uint8_t>) {
    w.u8(value);
  } else if constexpr (std::is_same_v<T, uint16_t>) {
    w.u16(value);
  } else if constexpr (std::is_same_v<T, uint32_t>) {
    w.u32(value);
  } else if constexpr (std::is_same_v<T, uint64_t>) {
    w.u64(value);
  } else if constexpr (detail::is_byte_array<T>::value) {
    w.raw(value);
  } else if constexpr (detail::is_vector<T>::value) {
    if constexpr (std::is_same_v<typename T::value_type, uint8_t>) {
      w.opaque(value);
    } else {
      w.vector([&](Writer& inner) {
        for (const auto& element : value) encode(inner, element);
      });
    }
  } else if constexpr (detail::is_optional<T>::value) {
    w.u8(value.has_value() ? 1 : 0);
    if (value) encode(w, *value);
  } else if constexpr (detail::has_fields<T>::value) {
    std::apply([&](const auto&... field) { (encode(w, field), ...); }, value.tls_fields());
  } else {
    static_assert(detail::always_false<T>, "type has no TLS wire form");
  }
}

template <class T>
Result<void> decode(Reader& r, T& value) {
  if constexpr (detail::has_custom<T>::value) {
    value = TRY(T::tls_decode(r));
  } else if constexpr (std::is_enum_v<T>) {
    std::underlying_type_t<T> raw_value{};
    TRY_VOID(decode(r, raw_value));
    value = static_cast<T>(raw_value);
    if constexpr (detail::has_valid<T>::value) {
      if (!tls_valid(value)) return base::fail(CodecError::InvalidEnumValue);
    }
  } else if constexpr (std::is_same_v<T, uint8_t>) {
    value = TRY(r.u8());
  } else if constexpr (std::is_same_v<T, uint16_t>) {
    value = TRY(r.u16());
  } else if constexpr (std::is_same_v<T, uint32_t>) {
    value = TRY(r.u32());
  } else if constexpr (std::is_same_v<T, uint64_t>) {
    value = TRY(r.u64());
  } else if constexpr (detail::is_byte_array<T>::value) {
    base::ByteView bytes = TRY(r.raw(value.size()));
    std::copy(bytes.begin(), bytes.end(), value.begin());
  } else if constexpr (detail::is_vector<T>::value) {
    if constexpr (std::is_same_v<typename T::value_type, uint8_t>) {
      // Straight from the input, so that a secret (base::SecretBytes) leaves
      // no unwiped copy behind.
      size_t length = TRY(r.vector_length());
      base::ByteView bytes = TRY(r.raw(length));
      value.assign(bytes.begin(), bytes.end());
    } else {
      TRY_VOID(decode_list(r, value));
    }
  } else if constexpr (detail::is_optional<T>::value) {
    uint8_t present = TRY(r.u8());
    if (present > 1) return base::fail(CodecError::InvalidOptionalFlag);
    if (present == 0) {
      value.reset();
    } else {
      // An absent HeapOptional costs its pointer, a present one its value too.
      if constexpr (!std::is_same_v<T, std::optional<typename T::value_type>>) {
        TRY_VOID(r.charge(sizeof(typename T::value_type)));
      }
      typename T::value_type inner{};
      TRY_VOID(decode(r, inner));
      value = std::move(inner);
    }
  } else if constexpr (detail::has_fields<T>::value) {
    Result<void> status;
    std::apply(
        [&](auto&... field) {
          // Stops at the first failing field.
          ((status.has_value() ? (void)(status = decode(r, field)) : (void)0), ...);
        },
        value.tls_fields());
    return status;
  } else {
    static_assert(detail::always_false<T>, "type has no TLS wire form");
  }
  return {};
}

// The encoding of one value.
template <class T>
Result<base::Bytes> serialize(const T& value) {
  Writer w;
  encode(w, value);
  if (w.failed()) return base::fail(CodecError::VectorTooLong);
  return w.take();
}

// One value decoded from the front of a stream.
template <class T>
Result<T> deserialize_prefix(Reader& r) {
  T value{};
  TRY_VOID(decode(r, value));
  return value;
}

// One value that must use all of `data`.
template <class T>
Result<T> deserialize(base::ByteView data) {
  Reader r(data);
  T value = TRY(deserialize_prefix<T>(r));
  TRY_VOID(r.finish());
  return value;
}

}  // namespace mls::tls
