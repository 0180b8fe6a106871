// The call path shared by every callback.
//
// A callback is generated from a plain C++ function and the kinds of its
// arguments:
//
//   function<&rgba_to_hex, kind::Bytes, kind::Optional<kind::Bool>, ...>
//   method<Encoder, &Encoder::add_frame, kind::Instance<Frame>>
//   getter<Frame, &Frame::get_delay>   setter<Frame, &Frame::set_delay, kind::U16>
//   constructor<Encoder, &make_encoder, kind::U16, kind::U16, kind::Optional<kind::Bytes>>
//
// Each one fetches `this` and exactly as many argument slots as it has
// kinds (missing ones read as undefined, extra ones are ignored), recovers
// the native object behind `this` for instance members, converts the
// arguments in order (the first failure decides the error and nothing runs),
// calls the body and converts its result. The body returns a plain value,
// a Result of one, or nothing. Every failure, a C++ exception of the
// module's own included, is thrown into JavaScript by throw_error; no
// exception leaves a callback (binding/engine_call.hpp).
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <new>
#include <tuple>
#include <type_traits>
#include <utility>

#include "binding/classes.hpp"
#include "binding/convert.hpp"
#include "binding/engine_call.hpp"
#include "binding/js_error.hpp"
#include "binding/napi.hpp"

namespace gifsmith::binding {

namespace detail {

template <class T>
struct is_result : std::false_type {};
template <class T, class E>
struct is_result<Result<T, E>> : std::true_type {
  using value_type = T;
};

// Turns whatever a body returned into a JavaScript value.
template <class R>
JsResult<napi_value> result_to_js(napi_env env, R&& result) {
  using T = std::decay_t<R>;
  if constexpr (is_result<T>::value) {
    if (!result.ok()) return JsError(std::move(result).error());
    if constexpr (std::is_void_v<typename is_result<T>::value_type>) {
      return to_js(env, Undefined{});
    } else {
      return to_js(env, std::move(result).value());
    }
  } else {
    return to_js(env, std::forward<R>(result));
  }
}

template <class F, class... Args>
JsResult<napi_value> invoke_to_js(napi_env env, F&& body, Args&&... args) {
  using R = std::invoke_result_t<F, Args...>;
  if constexpr (std::is_void_v<R>) {
    std::invoke(std::forward<F>(body), std::forward<Args>(args)...);
    return to_js(env, Undefined{});
  } else {
    return result_to_js(env, std::invoke(std::forward<F>(body), std::forward<Args>(args)...));
  }
}

template <class K>
bool read_one(napi_env env, napi_value value, typename K::type& out, std::optional<JsError>& error) {
  auto converted = K::read(env, value);
  if (!converted) {
    error.emplace(std::move(converted).error());
    return false;
  }
  out = std::move(converted).value();
  return true;
}

template <class... Kinds, size_t... I>
std::optional<JsError> read_all([[maybe_unused]] napi_env env, [[maybe_unused]] napi_value* argv,
                                std::tuple<typename Kinds::type...>& out,
                                std::index_sequence<I...>) {
  std::optional<JsError> error;
  static_cast<void>((read_one<Kinds>(env, argv[I], std::get<I>(out), error) && ...));
  return error;
}

struct CallInfo {
  napi_value self = nullptr;
  size_t argc = 0;
};

// Fetches `this` and N argument slots.
template <size_t N>
JsResult<CallInfo> setup(napi_env env, napi_callback_info info, std::array<napi_value, N>& argv) {
  CallInfo call;
  call.argc = N;
  napi_status status = napi_get_cb_info(env, info, &call.argc, N == 0 ? nullptr : argv.data(),
                                        &call.self, nullptr);
  if (status != napi_ok) return napi_failure(status, "Failed to initialize napi function call.");
  return call;
}

// Runs `step` and throws whatever it failed with, the module's own C++
// exceptions included (an exception from the engine never gets here: the
// EngineCall it came out of has ended the process).
template <class Step>
napi_value guarded(napi_env env, Step&& step) noexcept {
  CallEnvironment in_call(env);
  JsResult<napi_value> result = catch_module_failures(std::forward<Step>(step));
  if (result) return result.value();
  throw_error(env, std::move(result).error());
  return nullptr;
}

// Reads the arguments, then calls body(args...).
template <class... Kinds, class Body>
JsResult<napi_value> with_arguments(napi_env env, napi_value* argv, Body&& body) {
  std::tuple<typename Kinds::type...> args;
  if (auto error = read_all<Kinds...>(env, argv, args, std::index_sequence_for<Kinds...>{})) {
    return std::move(*error);
  }
  return std::apply(
      [&](auto&... values) { return invoke_to_js(env, body, std::move(values)...); }, args);
}

}  // namespace detail

// An exported function or a static method: `this` is ignored.
template <auto Fn, class... Kinds>
napi_value function(napi_env env, napi_callback_info info) noexcept {
  return detail::guarded(env, [&]() -> JsResult<napi_value> {
    std::array<napi_value, sizeof...(Kinds)> argv{};
    auto call = detail::setup(env, info, argv);
    if (!call) return std::move(call).error();
    return detail::with_arguments<Kinds...>(env, argv.data(), Fn);
  });
}

// An instance method: Fn is a member function of C (or a function taking C&).
template <class C, auto Fn, class... Kinds>
napi_value method(napi_env env, napi_callback_info info) noexcept {
  return detail::guarded(env, [&]() -> JsResult<napi_value> {
    std::array<napi_value, sizeof...(Kinds)> argv{};
    auto call = detail::setup(env, info, argv);
    if (!call) return std::move(call).error();
    auto self = recover_native<C>(env, call.value().self);
    if (!self) return std::move(self).error();
    Wrapped<C>& wrapped = *self.value();
    // (A failure thrown by Fn is caught here, so that the engine memory it
    // may have taken is tied all the same.)
    auto result = catch_module_failures([&]() {
      return detail::with_arguments<Kinds...>(env, argv.data(), [&](auto&&... args) {
        return std::invoke(Fn, *wrapped.native, std::move(args)...);
      });
    });
    if (auto settled = settle(env, call.value().self, wrapped); !settled && result) {
      return std::move(settled).error();
    }
    return result;
  });
}

// A property getter.
template <class C, auto Fn>
napi_value getter(napi_env env, napi_callback_info info) noexcept {
  return method<C, Fn>(env, info);
}

// A property setter: exactly one argument is required.
template <class C, auto Fn, class Kind>
napi_value setter(napi_env env, napi_callback_info info) noexcept {
  return detail::guarded(env, [&]() -> JsResult<napi_value> {
    std::array<napi_value, 1> argv{};
    auto call = detail::setup(env, info, argv);
    if (!call) return std::move(call).error();
    if (call.value().argc < 1) {
      return invalid_arg("1 arguments required by received " + std::to_string(call.value().argc) + ".");
    }
    auto self = recover_native<C>(env, call.value().self);
    if (!self) return std::move(self).error();
    Wrapped<C>& wrapped = *self.value();
    auto result = catch_module_failures([&]() {
      return detail::with_arguments<Kind>(env, argv.data(), [&](auto&& value) {
        return std::invoke(Fn, *wrapped.native, std::move(value));
      });
    });
    if (auto settled = settle(env, call.value().self, wrapped); !settled && result) {
      return std::move(settled).error();
    }
    return result;
  });
}

// A class constructor: Make(args...) builds the native object, which is
// attached to `this`. Under factory construction it returns at once.
template <class C, auto Make, class... Kinds>
napi_value constructor(napi_env env, napi_callback_info info) noexcept {
  if (factory_construction()) return nullptr;
  return detail::guarded(env, [&]() -> JsResult<napi_value> {
    std::array<napi_value, sizeof...(Kinds)> argv{};
    auto call = detail::setup(env, info, argv);
    if (!call) return std::move(call).error();
    std::tuple<typename Kinds::type...> args;
    if (auto error = detail::read_all<Kinds...>(env, argv.data(), args,
                                                std::index_sequence_for<Kinds...>{})) {
      return std::move(*error);
    }
    Result<std::unique_ptr<C>, JsError> built = std::apply(
        [](auto&... values) -> Result<std::unique_ptr<C>, JsError> {
          auto made = Make(std::move(values)...);
          if (!made) return JsError(std::move(made).error());
          return std::move(made).value();
        },
        args);
    if (!built) return std::move(built).error();
    napi_value self = call.value().self;
    Wrapped<C>* attached = nullptr;
    // Called without new on an instance whose block is in engine memory:
    // refused as napi_wrap refuses an object that is already wrapped.
    if (holds_block(env, self)) return napi_failure(napi_invalid_arg, "Failed to initialize class `constructor`");
    if (napi_status status = attach(env, self, built.value(), attached); status != napi_ok) {
      return napi_failure(status, "Failed to initialize class `constructor`");
    }
    if (auto settled = settle(env, self, *attached); !settled) return std::move(settled).error();
    return self;
  });
}

}  // namespace gifsmith::binding
