// The `select` of the TLS presentation language (RFC 9420 §2.1), on top of
// the codec core.
//
//   struct {
//       Tag type;
//       select (type) { case a: A; case b: B; };
//   } S;
//
// is held as a std::variant<A, B> together with a table of the tag value of
// each alternative, in the variant's order:
//
//   static constexpr std::array kTags{Tag::a, Tag::b};
//
// The tag is often not written right before the selected body (FramedContent
// puts authenticated_data between them, PrivateMessageContent takes it from
// the enclosing PrivateMessage), so the tag and the body are coded apart.
//
// Registries with room for new values (proposal and credential types) keep a
// value they do not know: the variant then has one alternative more than the
// table, last, a struct with a `type` field (the tag) and a body of its own.
#pragma once

#include <array>
#include <cstddef>
#include <variant>

#include "mls/tls_codec.h"

namespace mls::tls {

namespace detail {
template <class Variant, class Tags>
constexpr bool has_unknown_alternative = std::variant_size_v<Variant> == std::tuple_size_v<Tags> + 1;

template <size_t I, class Variant, class Tags, class Tag>
Result<void> decode_select_from(Reader& r, Tag tag, Variant& out, const Tags& tags) {
  if constexpr (I == std::tuple_size_v<Tags>) {
    if constexpr (has_unknown_alternative<Variant, Tags>) {
      auto& unknown = out.template emplace<I>();
      unknown.type = tag;
      return decode(r, unknown);
    } else {
      return base::fail(CodecError::InvalidEnumValue);
    }
  } else {
    if (tags[I] == tag) return decode(r, out.template emplace<I>());
    return decode_select_from<I + 1>(r, tag, out, tags);
  }
}
}  // namespace detail

// The tag of the alternative that `value` holds.
template <class Variant, class Tag, size_t N>
Tag select_tag(const Variant& value, const std::array<Tag, N>& tags) {
  static_assert(std::variant_size_v<Variant> == N || std::variant_size_v<Variant> == N + 1,
                "one tag per alternative, plus at most one alternative for unknown tags");
  if constexpr (std::variant_size_v<Variant> == N + 1) {
    if (value.index() == N) return std::get<N>(value).type;
  }
  return tags[value.index()];
}

// Writes the selected body (not the tag).
template <class Variant>
void encode_select_body(Writer& w, const Variant& value) {
  std::visit([&](const auto& alternative) { encode(w, alternative); }, value);
}

// Reads the body that `tag` selects into `out`. A tag outside the table is
// InvalidEnumValue, unless the variant keeps unknown tags.
template <class Variant, class Tag, size_t N>
Result<void> decode_select_body(Reader& r, Tag tag, Variant& out, const std::array<Tag, N>& tags) {
  return detail::decode_select_from<0>(r, tag, out, tags);
}

// The common case: the tag immediately followed by its body.
template <class Variant, class Tag, size_t N>
void encode_select(Writer& w, const Variant& value, const std::array<Tag, N>& tags) {
  encode(w, select_tag(value, tags));
  encode_select_body(w, value);
}

template <class Variant, class Tag, size_t N>
Result<void> decode_select(Reader& r, Variant& out, const std::array<Tag, N>& tags) {
  Tag tag{};
  TRY_VOID(decode(r, tag));
  return decode_select_body(r, tag, out, tags);
}

}  // namespace mls::tls

// Defines, in a source file, the codec of a struct whose whole wire form is
// the select held in its `content` variant, tag first, with the tag table
// `kTags`: the struct declares
//   void tls_encode(tls::Writer&) const;
//   static tls::Result<T> tls_decode(tls::Reader&);
#define TLS_SELECT_CODEC(T)                                                                         \
  void T::tls_encode(::mls::tls::Writer& w) const { ::mls::tls::encode_select(w, content, kTags); } \
  ::mls::tls::Result<T> T::tls_decode(::mls::tls::Reader& r) {                                      \
    T out;                                                                                          \
    TRY(::mls::tls::decode_select(r, out.content, kTags));                                          \
    return out;                                                                                     \
  }
