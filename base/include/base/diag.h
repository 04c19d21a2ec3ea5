// Diagnostic text of error values.
//
// Every error value of the system can be written as text by one set of rules,
// applied recursively to carried values:
//   NoGroup                                   a variant that carries nothing
//   UnsupportedProtocolVersion(2)             values carried by position
//   NoValidCryptorFound { media_type: AUDIO, encrypted_size: 40 }
//                                             values carried by name
//   integers in decimal, booleans as true/false, text quoted with escapes.
//
// A type takes part by providing `diag::Node describe(const T&)` found by
// argument-dependent lookup (the DIAG_* macros below write the common
// shapes). std::variant values are described by their active alternative.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace quorlin::diag {

class Node {
 public:
  static Node unit(std::string_view name);
  static Node tuple(std::string_view name, std::vector<Node> items);
  static Node record(std::string_view name, std::vector<std::pair<std::string, Node>> fields);
  static Node integer(uint64_t value);
  static Node signed_integer(int64_t value);
  static Node boolean(bool value);
  static Node text(std::string_view value);  // written quoted, with escapes
  static Node raw(std::string_view value);   // written verbatim (names, e.g. AUDIO)

  void write(std::string& out) const;
  std::string render() const;

 private:
  enum class Kind { kUnit, kTuple, kRecord, kText, kRaw };
  Kind kind_ = Kind::kRaw;
  std::string name_;  // name, verbatim text or unquoted text
  std::vector<Node> items_;
  std::vector<std::string> field_names_;
};

template <class T>
Node to_node(const T& value);

namespace detail {
template <class T>
struct is_variant : std::false_type {};
template <class... Ts>
struct is_variant<std::variant<Ts...>> : std::true_type {};
}  // namespace detail

template <class T>
Node to_node(const T& value) {
  if constexpr (std::is_same_v<T, bool>) {
    return Node::boolean(value);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    return Node::signed_integer(value);
  } else if constexpr (std::is_integral_v<T>) {
    return Node::integer(value);
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return Node::text(std::string_view(value));
  } else if constexpr (detail::is_variant<T>::value) {
    return std::visit([](const auto& alternative) { return to_node(alternative); }, value);
  } else {
    return describe(value);
  }
}

// The diagnostic text of any describable value.
template <class T>
std::string text(const T& value) {
  return to_node(value).render();
}

}  // namespace quorlin::diag

// struct Name {};                 written as Name
#define DIAG_UNIT(Name)                                                                               \
  struct Name {                                                                                       \
    friend ::quorlin::diag::Node describe(const Name&) { return ::quorlin::diag::Node::unit(#Name); } \
    [[maybe_unused]] friend bool operator==(const Name&, const Name&) = default;                      \
  }

// struct Name { Type value; };    written as Name(value)
#define DIAG_WRAP(Name, ...)                                                           \
  struct Name {                                                                        \
    __VA_ARGS__ value;                                                                 \
    friend ::quorlin::diag::Node describe(const Name& v) {                             \
      return ::quorlin::diag::Node::tuple(#Name, {::quorlin::diag::to_node(v.value)}); \
    }                                                                                  \
  }

// enum class Name { A, B }; with describe() writing the member name. Use as
//   DIAG_ENUM(Name, A, B);
#define DIAG_ENUM(Name, ...)                                                                               \
  enum class Name { __VA_ARGS__ };                                                                         \
  inline ::quorlin::diag::Node describe(Name v) {                                                          \
    static constexpr std::string_view kNames = #__VA_ARGS__;                                               \
    return ::quorlin::diag::Node::unit(::quorlin::diag::enum_member_name(kNames, static_cast<size_t>(v))); \
  }

// Inside a struct: describe() writing the listed fields, by name or by
// position. Adding a field to the text is adding its name to the list.
//   struct WrongEpoch { uint64_t current; uint64_t received;
//                       DIAG_RECORD(WrongEpoch, current, received) };
//                                 written as WrongEpoch { current: 1, received: 2 }
//   DIAG_TUPLE(Name, a, b)        written as Name(a, b)
#define DIAG_RECORD(Name, ...) DIAG_FIELDS_IMPL(Name, record_of, __VA_ARGS__)
#define DIAG_TUPLE(Name, ...) DIAG_FIELDS_IMPL(Name, tuple_of, __VA_ARGS__)

#define DIAG_FIELDS_IMPL(Name, shape, ...)                                       \
  auto diag_fields() const { return std::tie(__VA_ARGS__); }                     \
  friend ::quorlin::diag::Node describe(const Name& v) {                         \
    return ::quorlin::diag::detail::shape(#Name, #__VA_ARGS__, v.diag_fields()); \
  }

namespace quorlin::diag {
// The index-th name of a comma-separated list ("A, B, C").
std::string_view enum_member_name(std::string_view names, size_t index);

namespace detail {
template <class... Ts>
Node record_of(std::string_view name, std::string_view field_names, const std::tuple<const Ts&...>& fields) {
  std::vector<std::pair<std::string, Node>> items;
  items.reserve(sizeof...(Ts));
  std::apply(
      [&](const auto&... field) {
        size_t i = 0;
        (items.emplace_back(std::string(enum_member_name(field_names, i++)), to_node(field)), ...);
      },
      fields);
  return Node::record(name, std::move(items));
}

template <class... Ts>
Node tuple_of(std::string_view name, std::string_view /*field_names*/, const std::tuple<const Ts&...>& fields) {
  return Node::tuple(name,
                     std::apply([](const auto&... field) { return std::vector<Node>{to_node(field)...}; }, fields));
}
}  // namespace detail
}  // namespace quorlin::diag
