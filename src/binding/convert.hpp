// Value conversions between JavaScript and native values.
//
// Arguments are read by kind: each kind names the native type it yields and
// reads one JavaScript value with the coercion of the Node-API reader it is
// built on (fractions cut toward zero, 32-bit wrap-around, non-finite
// numbers as 0, no string-to-number coercion), then its range check.
// Results are written by overloads of to_js on the native type.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "binding/classes.hpp"
#include "binding/engine_bytes.hpp"
#include "binding/js_error.hpp"
#include "binding/napi.hpp"

namespace gifsmith::binding {

// A run of bytes handed to JavaScript as a new Buffer, in one of three forms:
//   owned:    a vector made for the result, handed over as it is (large ones
//             become the Buffer's memory without a copy);
//   borrowed: bytes of native state that outlives the call, in up to two
//             pieces, copied once, straight into memory the engine allocates;
//   engine:   bytes made for the result in engine memory, which become the
//             Buffer itself.
// A const vector is borrowed, a moved one owned; a mutable lvalue must be
// moved, since a local vector would not outlive the call.
class ByteBuffer {
 public:
  enum class Form : uint8_t { Owned, Borrowed, Engine };

  ByteBuffer(std::vector<uint8_t>&& owned) noexcept : owned_(std::move(owned)), form_(Form::Owned) {}
  ByteBuffer(const std::vector<uint8_t>& borrowed) noexcept : head_(borrowed), form_(Form::Borrowed) {}
  ByteBuffer(std::vector<uint8_t>& bytes) = delete;
  ByteBuffer(std::span<const uint8_t> head, std::span<const uint8_t> tail) noexcept
      : head_(head), tail_(tail), form_(Form::Borrowed) {}
  ByteBuffer(EngineBytes&& engine) noexcept : engine_(std::move(engine)), form_(Form::Engine) {}

  Form form() const noexcept { return form_; }
  std::vector<uint8_t>& owned() noexcept { return owned_; }
  std::span<const uint8_t> head() const noexcept { return head_; }
  std::span<const uint8_t> tail() const noexcept { return tail_; }
  EngineBytes& engine() noexcept { return engine_; }

 private:
  std::vector<uint8_t> owned_;
  std::span<const uint8_t> head_, tail_;
  EngineBytes engine_;
  Form form_;
};

// The name of a value's type as used in conversion messages.
const char* type_name(napi_env env, napi_value value);

namespace kind {

struct U32 {
  using type = uint32_t;
  static JsResult<type> read(napi_env env, napi_value value);
};
struct U16 {
  using type = uint16_t;
  static JsResult<type> read(napi_env env, napi_value value);
};
struct U8 {
  using type = uint8_t;
  static JsResult<type> read(napi_env env, napi_value value);
};
struct I32 {
  using type = int32_t;
  static JsResult<type> read(napi_env env, napi_value value);
};
struct I16 {
  using type = int16_t;
  static JsResult<type> read(napi_env env, napi_value value);
};
struct I64 {
  using type = int64_t;
  static JsResult<type> read(napi_env env, napi_value value);
};
struct Bool {
  using type = bool;
  static JsResult<type> read(napi_env env, napi_value value);
};
// A Uint8Array (a Buffer is one), borrowed for the call.
struct Bytes {
  using type = std::span<const uint8_t>;
  static JsResult<type> read(napi_env env, napi_value value);
};
// A Uint8Array whose bytes the call may write, borrowed for the call.
struct WritableBytes {
  using type = std::span<uint8_t>;
  static JsResult<type> read(napi_env env, napi_value value);
};
// An Array whose every element is a string.
struct StringList {
  using type = std::vector<std::string>;
  static JsResult<type> read(napi_env env, napi_value value);
};

JsResult<bool> is_absent(napi_env env, napi_value value);

// `undefined` and `null` are absent; anything else is read as K.
template <class K>
struct Optional {
  using type = std::optional<typename K::type>;
  static JsResult<type> read(napi_env env, napi_value value) {
    auto absent = is_absent(env, value);
    if (!absent) return std::move(absent).error();
    if (absent.value()) return type{};
    auto inner = K::read(env, value);
    if (!inner) return std::move(inner).error();
    return type{std::move(inner).value()};
  }
};

// An instance of one of the module's classes, borrowed for the call.
template <class C>
struct Instance {
  using type = C*;
  static JsResult<type> read(napi_env env, napi_value value) {
    return recover_argument<C>(env, value);
  }
};

// Enumerations read as a signed 32-bit number. Traits give:
//   using type; static constexpr const char* name; static std::optional<type> from(int32_t);
JsError enum_type_error(const char* enum_name, JsError number_error);
JsError enum_value_error(const char* enum_name, int32_t value);

template <class Traits>
struct Enum {
  using type = typename Traits::type;
  static JsResult<type> read(napi_env env, napi_value value) {
    auto number = I32::read(env, value);
    if (!number) return enum_type_error(Traits::name, std::move(number).error());
    std::optional<type> member = Traits::from(number.value());
    if (!member) return enum_value_error(Traits::name, number.value());
    return *member;
  }
};

}  // namespace kind

// Native results to JavaScript values.
struct Undefined {};

JsResult<napi_value> to_js(napi_env env, Undefined);
JsResult<napi_value> to_js(napi_env env, bool value);
JsResult<napi_value> to_js(napi_env env, uint8_t value);
JsResult<napi_value> to_js(napi_env env, uint16_t value);
JsResult<napi_value> to_js(napi_env env, uint32_t value);
JsResult<napi_value> to_js(napi_env env, int16_t value);
JsResult<napi_value> to_js(napi_env env, int32_t value);
JsResult<napi_value> to_js(napi_env env, ByteBuffer buffer);
JsResult<napi_value> to_js(napi_env env, std::vector<std::string> strings);
JsResult<napi_value> null_value(napi_env env);

template <class C>
JsResult<napi_value> to_js(napi_env env, std::unique_ptr<C> native) {
  return create_instance<C>(env, std::move(native));
}

template <class T>
JsResult<napi_value> to_js(napi_env env, std::optional<T> value) {
  if (!value) return null_value(env);
  return to_js(env, std::move(*value));
}

}  // namespace gifsmith::binding
