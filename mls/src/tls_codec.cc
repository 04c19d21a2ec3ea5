/*
 * Writes and reads TLS-style data: big-endian integers and vectors behind a length prefix of one,
 * two or four bytes. The Writer appends to one buffer and notes an oversized vector in a flag, to
 * be checked once encoding is done. The Reader walks a view of its input and returns an error from
 * the read that fails. Readers of nested vectors draw on the budget of the reader they came from.
 */
#include "mls/tls_codec.h"

#include <cstring>

namespace mls::tls {

void Writer::u16(uint16_t v) {
  u8(static_cast<uint8_t>(v >> 8));
  u8(static_cast<uint8_t>(v));
}

void Writer::u32(uint32_t v) {
  u16(static_cast<uint16_t>(v >> 16));
  u16(static_cast<uint16_t>(v));
}

void Writer::u64(uint64_t v) {
  u32(static_cast<uint32_t>(v >> 32));
  u32(static_cast<uint32_t>(v));
}

void Writer::opaque(base::ByteView bytes) {
  vector([&](Writer& w) { w.raw(bytes); });
}

// The body was written after room for the longest prefix. Once its length is known, the prefix
// goes to start and the body moves down to meet it: a 5-byte body gets the single byte 5 and then
// begins at start + 1.
void Writer::close_vector(size_t start) {
  const size_t body_start = start + base::kMaxVectorPrefixSize;
  const size_t length = out_.size() - body_start;
  uint8_t prefix[base::kMaxVectorPrefixSize];
  size_t prefix_size = base::vector_prefix(length, prefix);
  if (prefix_size == 0) {
    // The flag stays set while encoding goes on. The 0xff filler has both top bits set, which
    // vector_length refuses as a prefix.
    failed_ = true;
    prefix_size = base::kMaxVectorPrefixSize;
    std::memset(prefix, 0xff, sizeof prefix);
  }
  std::memcpy(out_.data() + start, prefix, prefix_size);
  if (prefix_size < 4) {
    // Source and target can overlap, hence memmove.
    std::memmove(out_.data() + start + prefix_size, out_.data() + body_start, length);
    out_.resize(start + prefix_size + length);
  }
}

Reader::Reader(base::ByteView data) : data_(data) {
  if (data.size() > kMaxMessageSize) {
    // Nothing of it is read: every read fails with MessageTooLarge.
    data_ = {};
    too_large_ = true;
    return;
  }
  own_budget_ = kDecodedBytesPerInputByte * data.size() + kDecodeBudgetFloor;
}

// A budget pointer to the other reader's own budget must be redirected to this one's, or it would
// dangle once the other is gone. A nested reader's pointer leads to its parent's budget and stays
// shared.
Reader::Reader(const Reader& other)
    : data_(other.data_),
      pos_(other.pos_),
      own_budget_(other.own_budget_),
      budget_(other.budget_ == &other.own_budget_ ? &own_budget_ : other.budget_),
      too_large_(other.too_large_) {}

Reader& Reader::operator=(const Reader& other) {
  if (this == &other) return *this;
  data_ = other.data_;
  pos_ = other.pos_;
  own_budget_ = other.own_budget_;
  budget_ = other.budget_ == &other.own_budget_ ? &own_budget_ : other.budget_;
  too_large_ = other.too_large_;
  return *this;
}

Result<void> Reader::charge(size_t bytes) {
  // Compared before subtracting, so the unsigned budget cannot wrap.
  if (*budget_ < bytes) return base::fail(CodecError::DecodeBudgetExceeded);
  *budget_ -= bytes;
  return {};
}

Result<uint8_t> Reader::u8() {
  if (remaining() < 1) return base::fail(end_error());
  return data_[pos_++];
}

Result<uint16_t> Reader::u16() {
  if (remaining() < 2) return base::fail(end_error());
  uint16_t v = static_cast<uint16_t>(data_[pos_] << 8 | data_[pos_ + 1]);
  pos_ += 2;
  return v;
}

Result<uint32_t> Reader::u32() {
  if (remaining() < 4) return base::fail(end_error());
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v = v << 8 | data_[pos_ + i];
  pos_ += 4;
  return v;
}

Result<uint64_t> Reader::u64() {
  if (remaining() < 8) return base::fail(end_error());
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = v << 8 | data_[pos_ + i];
  pos_ += 8;
  return v;
}

Result<base::ByteView> Reader::raw(size_t n) {
  if (remaining() < n) return base::fail(end_error());
  // A view into the input, not a copy: the input must outlive it.
  base::ByteView out = data_.subspan(pos_, n);
  pos_ += n;
  return out;
}

// The top two bits of the first byte choose the prefix size, the other six begin the length. Bytes
// 0x40 0x40 give 64; 0x40 0x3f give 63, which fits in one byte and is refused, so each length has
// one encoding.
Result<size_t> Reader::vector_length() {
  uint8_t first = TRY(u8());
  size_t length = first & 0x3f;
  switch (first >> 6) {
    case 0: return length;
    case 1: {
      uint8_t b = TRY(u8());
      length = length << 8 | b;
      if (length < 64) return base::fail(CodecError::NonMinimalLength);
      return length;
    }
    case 2: {
      base::ByteView b = TRY(raw(3));
      length = length << 24 | size_t{b[0]} << 16 | size_t{b[1]} << 8 | b[2];
      if (length < 16384) return base::fail(CodecError::NonMinimalLength);
      return length;
    }
    default: return base::fail(CodecError::InvalidLengthPrefix);
  }
}

Result<base::Bytes> Reader::opaque() {
  size_t length = TRY(vector_length());
  base::ByteView bytes = TRY(raw(length));
  return base::Bytes(bytes.begin(), bytes.end());
}

Result<Reader> Reader::vector() {
  size_t length = TRY(vector_length());
  base::ByteView bytes = TRY(raw(length));
  // Passing budget_ on makes nesting draw from one total.
  return Reader(bytes, budget_);
}

Result<void> Reader::finish() const {
  if (!empty()) return base::fail(CodecError::TrailingData);
  return {};
}

}  // namespace mls::tls
