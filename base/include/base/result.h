// Result<T, E>: the value of an operation or the error value that ended it.
//
// The core never throws across its API. Every fallible operation returns a
// Result whose error type is the operation's own error enumeration (usually a
// std::variant of small variant structs). `fail(e)` builds the error side and
// converts into any Result whose error type can be constructed from `e`, so a
// variant alternative can be returned directly from a function whose error
// type is the whole variant.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace quorlin::base {

// A state that no input can reach. Aborting is the only honest reaction.
[[noreturn]] inline void internal_fault(const char* what) {
  std::fprintf(stderr, "internal fault: %s\n", what);
  std::abort();
}

template <class E>
struct Failure {
  E error;
};

template <class E>
Failure<std::decay_t<E>> fail(E&& error) {
  return {std::forward<E>(error)};
}

template <class T, class E>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  using error_type = E;

  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}  // NOLINT(google-explicit-constructor)

  template <class F, class = std::enable_if_t<std::is_constructible_v<E, F&&>>>
  Result(Failure<F> failure)  // NOLINT(google-explicit-constructor)
      : state_(std::in_place_index<1>, E(std::move(failure.error))) {}

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return ok() ? std::get<0>(state_) : bad_access(); }
  const T& value() const& { return ok() ? std::get<0>(state_) : bad_access(); }
  T&& value() && { return std::move(ok() ? std::get<0>(state_) : bad_access()); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  E& error() & { return ok() ? bad_error() : std::get<1>(state_); }
  const E& error() const& { return ok() ? bad_error() : std::get<1>(state_); }
  E&& error() && { return std::move(ok() ? bad_error() : std::get<1>(state_)); }

 private:
  [[noreturn]] static T& bad_access() { internal_fault("value() of a failed Result"); }
  [[noreturn]] static E& bad_error() { internal_fault("error() of a successful Result"); }

  std::variant<T, E> state_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  Result() = default;

  template <class F, class = std::enable_if_t<std::is_constructible_v<E, F&&>>>
  Result(Failure<F> failure)  // NOLINT(google-explicit-constructor)
      : error_(E(std::move(failure.error))) {}

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  void value() const {
    if (!ok()) internal_fault("value() of a failed Result");
  }

  E& error() & { return ok() ? bad_error() : *error_; }
  const E& error() const& { return ok() ? bad_error() : *error_; }
  E&& error() && { return std::move(ok() ? bad_error() : *error_); }

 private:
  [[noreturn]] static E& bad_error() { internal_fault("error() of a successful Result"); }

  std::optional<E> error_;
};

template <class E>
using Status = Result<void, E>;

}  // namespace quorlin::base

// TRY(expr): evaluates a Result; on failure returns its error from the
// enclosing function (converted to that function's error type), otherwise
// yields the value. TRY may be nested (each use gets its own variable).
#define TRY(expr) BASE_TRY_IMPL(expr, BASE_TRY_NAME(__COUNTER__))

// TRY_WRAP(expr, Variant): as TRY, but the error is carried inside the
// variant struct `Variant` (whose only field is the carried error).
#define TRY_WRAP(expr, Variant) BASE_TRY_WRAP_IMPL(expr, Variant, BASE_TRY_NAME(__COUNTER__))

#define BASE_TRY_NAME_INNER(n) try_result_##n
#define BASE_TRY_NAME(n) BASE_TRY_NAME_INNER(n)

#define BASE_TRY_IMPL(expr, name)                            \
  ({                                                         \
    auto&& name = (expr);                                    \
    if (!name.ok()) {                                        \
      return ::quorlin::base::fail(std::move(name).error()); \
    }                                                        \
    std::move(name).value();                                 \
  })

#define BASE_TRY_WRAP_IMPL(expr, Variant, name)                       \
  ({                                                                  \
    auto&& name = (expr);                                             \
    if (!name.ok()) {                                                 \
      return ::quorlin::base::fail(Variant{std::move(name).error()}); \
    }                                                                 \
    std::move(name).value();                                          \
  })
