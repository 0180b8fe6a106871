// Errors as values. Every fallible operation of the core and of the objects
// returns an Error (a status and a message) or a Result holding either a value
// or an Error; only the binding layer turns an Error into a JavaScript
// exception. Nothing in here knows about Node-API.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace gifsmith {

// Numbered exactly as Node-API's napi_status, so a status reported by a
// Node-API call maps onto this enumeration by value.
enum class ErrorStatus : int {
  Ok = 0,
  InvalidArg = 1,
  ObjectExpected = 2,
  StringExpected = 3,
  NameExpected = 4,
  FunctionExpected = 5,
  NumberExpected = 6,
  BooleanExpected = 7,
  ArrayExpected = 8,
  GenericFailure = 9,
  PendingException = 10,
  Cancelled = 11,
  EscapeCalledTwice = 12,
  HandleScopeMismatch = 13,
  CallbackScopeMismatch = 14,
  QueueFull = 15,
  Closing = 16,
  BigintExpected = 17,
  DateExpected = 18,
  ArrayBufferExpected = 19,
  DetachableArraybufferExpected = 20,
  WouldDeadlock = 21,
  NoExternalBuffersAllowed = 22,
  Unknown = 1024,
};

// The name that becomes the `code` property of a thrown JavaScript error.
const char* status_name(ErrorStatus status) noexcept;

// Maps a raw napi_status number; numbers Node-API does not define give Unknown.
ErrorStatus status_from_number(int number) noexcept;

struct Error {
  ErrorStatus status = ErrorStatus::GenericFailure;
  std::string reason;
};

inline Error invalid_arg(std::string reason) {
  return Error{ErrorStatus::InvalidArg, std::move(reason)};
}

inline Error generic_failure(std::string reason) {
  return Error{ErrorStatus::GenericFailure, std::move(reason)};
}

// Either a value or an error. Deliberately small: construct from either,
// test with ok(), then take value() or error().
template <class T, class E = Error>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  Result(E error) : state_(std::in_place_index<1>, std::move(error)) {}
  // An error of a kind that converts to E (a core Error into a richer one).
  template <class U, std::enable_if_t<!std::is_same_v<std::decay_t<U>, E> &&
                                          !std::is_convertible_v<U, T> &&
                                          std::is_convertible_v<U, E>,
                                      int> = 0>
  Result(U&& error) : state_(std::in_place_index<1>, E(std::forward<U>(error))) {}

  bool ok() const noexcept { return state_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }

  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }

  E& error() & { return std::get<1>(state_); }
  const E& error() const& { return std::get<1>(state_); }
  E&& error() && { return std::get<1>(std::move(state_)); }

 private:
  std::variant<T, E> state_;
};

// Success carries nothing.
template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  Result() = default;
  Result(E error) : error_(std::move(error)) {}
  template <class U, std::enable_if_t<!std::is_same_v<std::decay_t<U>, E> &&
                                          std::is_convertible_v<U, E>,
                                      int> = 0>
  Result(U&& error) : error_(E(std::forward<U>(error))) {}

  bool ok() const noexcept { return !error_.has_value(); }
  explicit operator bool() const noexcept { return ok(); }

  E& error() & { return *error_; }
  const E& error() const& { return *error_; }
  E&& error() && { return std::move(*error_); }

 private:
  std::optional<E> error_;
};

using Status = Result<void>;

}  // namespace gifsmith
