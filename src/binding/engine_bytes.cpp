#include "binding/engine_bytes.hpp"

#include <cstring>

#include "binding/classes.hpp"

namespace gifsmith::binding {

namespace {

thread_local napi_env CURRENT_ENV = nullptr;

}  // namespace

CallEnvironment::CallEnvironment(napi_env env) noexcept : previous_(CURRENT_ENV) {
  CURRENT_ENV = env;
}

CallEnvironment::~CallEnvironment() { CURRENT_ENV = previous_; }

napi_env CallEnvironment::current() noexcept { return CURRENT_ENV; }

Result<EngineBytes> EngineBytes::allocate(size_t size) {
  EngineBytes out;
  if (size == 0) return out;
  napi_env env = CallEnvironment::current();
  if (env == nullptr) return generic_failure("engine memory requested outside a JavaScript call");
  void* data = nullptr;
  napi_value buffer = nullptr;
  if (napi_create_buffer(env, size, &data, &buffer) != napi_ok || data == nullptr) {
    // A size the engine refuses (above its Buffer limit) comes back as a
    // pending RangeError; the caller reports its own error instead.
    bool pending = false;
    if (napi_is_exception_pending(env, &pending) == napi_ok && pending) {
      napi_value ignored;
      napi_get_and_clear_last_exception(env, &ignored);
    }
    return generic_failure("out of memory");
  }
  out.data_ = static_cast<uint8_t*>(data);
  out.size_ = size;
  out.fresh_ = buffer;
  return out;
}

Result<EngineBytes> EngineBytes::copy(std::span<const uint8_t> bytes) {
  auto out = allocate(bytes.size());
  if (out && !bytes.empty()) std::memcpy(out.value().data(), bytes.data(), bytes.size());
  return out;
}

EngineBytes EngineBytes::adopt(napi_value buffer, uint8_t* data, size_t size) noexcept {
  EngineBytes out;
  if (size == 0) return out;
  out.data_ = data;
  out.size_ = size;
  out.fresh_ = buffer;
  return out;
}

JsStatus EngineBytes::tie_to(napi_env env, napi_value owner) {
  if (fresh_ == nullptr) return {};
  JsStatus held = hold_while_alive(env, owner, fresh_);
  if (!held) {
    *this = EngineBytes();
    return held;
  }
  fresh_ = nullptr;
  return {};
}

}  // namespace gifsmith::binding
