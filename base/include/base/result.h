// Result<T, E>: the value of an operation or the error value that ended it.
//
// The core never throws across its API. Every fallible operation returns a
// Result whose error type is the operation's own error enumeration (usually a
// std::variant of small variant structs). `fail(e)` builds the error side and
// converts into any Result whose error type can be constructed from `e`, so a
// variant alternative can be returned directly from a function whose error
// type is the whole variant.
//
// The members are those of C++23 std::expected (has_value, operator bool,
// value, error, operator*, operator->, value_or), and `fail` plays the part of
// std::unexpected, so that moving to std::expected is a rename.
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

  bool has_value() const { return state_.index() == 0; }
  explicit operator bool() const { return has_value(); }

  T& value() & { return has_value() ? std::get<0>(state_) : bad_access(); }
  const T& value() const& { return has_value() ? std::get<0>(state_) : bad_access(); }
  T&& value() && { return std::move(has_value() ? std::get<0>(state_) : bad_access()); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }

  // The value, or `fallback` when the operation failed.
  template <class U>
  T value_or(U&& fallback) const& {
    return has_value() ? std::get<0>(state_) : static_cast<T>(std::forward<U>(fallback));
  }
  template <class U>
  T value_or(U&& fallback) && {
    return has_value() ? std::move(std::get<0>(state_)) : static_cast<T>(std::forward<U>(fallback));
  }

  E& error() & { return has_value() ? bad_error() : std::get<1>(state_); }
  const E& error() const& { return has_value() ? bad_error() : std::get<1>(state_); }
  E&& error() && { return std::move(has_value() ? bad_error() : std::get<1>(state_)); }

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

  bool has_value() const { return !error_.has_value(); }
  explicit operator bool() const { return has_value(); }
  void value() const {
    if (!has_value()) internal_fault("value() of a failed Result");
  }
  void operator*() const { value(); }

  E& error() & { return has_value() ? bad_error() : *error_; }
  const E& error() const& { return has_value() ? bad_error() : *error_; }
  E&& error() && { return std::move(has_value() ? bad_error() : *error_); }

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
//
// TRY and TRY_WRAP used as expressions are the one place the code relies on a
// compiler extension (GNU statement expressions, compiled by g++ and clang):
// C++20 has no portable way for an expression to return from its function.
// Where no value is wanted, use the portable statement forms TRY_VOID,
// TRY_WRAP_VOID and TRY_MAP_VOID.
#define TRY(expr) BASE_TRY_IMPL(expr, BASE_TRY_SAME, , BASE_TRY_NAME(__COUNTER__))

// TRY_WRAP(expr, Variant): as TRY, but the error is carried inside the
// variant struct `Variant` (whose only field is the carried error).
#define TRY_WRAP(expr, Variant) BASE_TRY_IMPL(expr, BASE_TRY_BRACE, Variant, BASE_TRY_NAME(__COUNTER__))

// TRY_MAP(expr, fn): as TRY, but the error returned is `fn(error)`, for an
// error that must be translated into the enclosing function's error type.
#define TRY_MAP(expr, fn) BASE_TRY_IMPL(expr, BASE_TRY_CALL, fn, BASE_TRY_NAME(__COUNTER__))

// The statement forms, in portable C++: on failure return the error as TRY,
// TRY_WRAP and TRY_MAP do; the value of a success is discarded.
#define TRY_VOID(expr) BASE_TRY_STATEMENT_IMPL(expr, BASE_TRY_SAME, , BASE_TRY_NAME(__COUNTER__))
#define TRY_WRAP_VOID(expr, Variant) BASE_TRY_STATEMENT_IMPL(expr, BASE_TRY_BRACE, Variant, BASE_TRY_NAME(__COUNTER__))
#define TRY_MAP_VOID(expr, fn) BASE_TRY_STATEMENT_IMPL(expr, BASE_TRY_CALL, fn, BASE_TRY_NAME(__COUNTER__))

#define BASE_TRY_NAME_INNER(n) try_result_##n
#define BASE_TRY_NAME(n) BASE_TRY_NAME_INNER(n)

// How the returned error is formed from the failed Result's error `e`.
#define BASE_TRY_SAME(unused, e) e
#define BASE_TRY_BRACE(Variant, e) \
  Variant { e }
#define BASE_TRY_CALL(fn, e) fn(e)

#define BASE_TRY_IMPL(expr, form, arg, name)                            \
  ({                                                                    \
    auto&& name = (expr);                                               \
    if (!name.has_value()) {                                            \
      return ::quorlin::base::fail(form(arg, std::move(name).error())); \
    }                                                                   \
    std::move(name).value();                                            \
  })

// A loop that runs once, so that the statement takes its `;` and, as the body
// of an unbraced `if`, leaves that `if`'s `else` its own.
#define BASE_TRY_STATEMENT_IMPL(expr, form, arg, name)                  \
  do {                                                                  \
    if (auto&& name = (expr); !name.has_value()) {                      \
      return ::quorlin::base::fail(form(arg, std::move(name).error())); \
    }                                                                   \
  } while (false)
