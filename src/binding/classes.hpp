// Native objects behind JavaScript instances.
//
// Each of the module's classes (Encoder, Decoder, DecodeOptions, Frame,
// NeuQuant) owns exactly one heap-allocated native object per instance,
// attached with napi_wrap and freed by a finaliser when the engine collects
// the instance. The block attached starts with the class's id, and the
// thread keeps the set of blocks it attached until their finalisers run, so
// recover_native can tell a Frame from a Decoder, and both from another
// addon's object, without reading memory it does not own (a set lookup
// costs a fraction of a Node-API type tag, which every call would check).
//
// Native code creates instances (frames from the factories and the decoder,
// decoders from DecodeOptions.readInfo) through create_instance, which looks
// up the class constructor recorded by the registration of the calling
// environment. While it runs that constructor the thread's factory flag is
// set, so the constructor callback returns at once and create_instance
// attaches the native object itself.
#pragma once

#include <memory>
#include <new>
#include <string>
#include <type_traits>

#include "binding/engine_bytes.hpp"
#include "binding/js_error.hpp"
#include "binding/napi.hpp"

namespace gifsmith::binding {

enum class ClassId : int { Encoder = 0, Decoder, DecodeOptions, Frame, NeuQuant, Animation, Count };

// Specialised by every native object type:
//   static constexpr ClassId id; static constexpr const char* name;
// and, for a class whose native block lives in engine memory (see
// EngineResident), static constexpr bool engine_resident = true.
template <class C>
struct ClassTraits;

// A class whose instances' blocks live in engine memory instead of being
// attached with napi_wrap: made in great numbers (every decoded frame is
// one), they then need no finaliser, no reference and no heap allocation of
// their own. The block is found again through a WeakMap of the environment
// from the instance to a view of the block, which also keeps it alive, so
// it goes with the instance's collection. Its type must be trivially
// destructible: nothing runs when it goes.
template <class C>
concept EngineResident = requires { requires ClassTraits<C>::engine_resident; };

// The native object of an engine-resident class, inside its block.
template <class C>
struct InlineNative {
  C value;
  C& operator*() noexcept { return value; }
  const C& operator*() const noexcept { return value; }
  C* operator->() noexcept { return &value; }
  C* get() noexcept { return &value; }
};

// The start of every block attached to an instance.
struct WrappedHeader {
  ClassId id;
};

// Per-environment table of class constructors, kept as instance data so a
// reference is only ever used with the environment that created it.
void store_class_constructor(napi_env env, ClassId id, napi_value constructor);
JsResult<napi_value> find_class_constructor(napi_env env, ClassId id, const char* name);

// Keeps `held` alive for as long as `owner` is (and no longer): an entry in
// the environment's WeakMap.
JsStatus hold_while_alive(napi_env env, napi_value owner, napi_value held);

// What hold_while_alive last gave `owner` to keep, or undefined.
JsResult<napi_value> held_for(napi_env env, napi_value owner);

// Records `view` (EngineBlock::view) as the block of the engine-resident
// instance `owner`, which keeps it alive.
JsStatus hold_block(napi_env env, napi_value owner, napi_value view);

// Whether `value` is an engine-resident instance (of any class).
bool holds_block(napi_env env, napi_value value);

// The block recorded for `value` by hold_block when its header names class
// `id`; otherwise an error as unwrap_native's.
JsResult<WrappedHeader*> unwrap_block(napi_env env, napi_value value, ClassId id, const char* lead,
                                      const char* name, const char* tail);

// True while create_instance runs a class constructor on this thread.
bool factory_construction() noexcept;


// Attaches `native` (whose header names its class) to `object` with
// `finalize`; on failure the native object is left to the caller.
napi_status attach_native(napi_env env, napi_value object, WrappedHeader* native,
                          napi_finalize finalize);

// Forgets a block attached by attach_native; its finaliser calls this
// before the block is freed.
void detach_native(WrappedHeader* native) noexcept;

// The native object behind `value` when it is an instance of class `id`.
// Otherwise the error reads `lead`, the class name and `tail`; the text is
// only put together then, so a call that succeeds allocates nothing.
JsResult<WrappedHeader*> unwrap_native(napi_env env, napi_value value, ClassId id, const char* lead,
                                       const char* name, const char* tail);

// Runs the class constructor with the factory flag set; no native object
// is attached yet.
JsResult<napi_value> new_factory_instance(napi_env env, ClassId id, const char* name);

// The constructor callback of classes that have none of their own.
napi_value no_constructor(napi_env env, napi_callback_info info);

// The native object behind one instance, with the amount of native memory
// last reported to the engine for it. Each object type declares
//   size_t external_size(const C&) noexcept;
// (found by argument-dependent lookup): the bytes it holds outside the
// JavaScript heap. Reporting them lets garbage collection keep pace with
// native memory, so dropped frames and decoders do not pile up unseen.
template <class C>
struct Wrapped : WrappedHeader {
  Wrapped() noexcept : WrappedHeader{ClassTraits<C>::id} {}
  std::conditional_t<EngineResident<C>, InlineNative<C>, std::unique_ptr<C>> native;
  int64_t reported = 0;
};

template <class C>
void report_external(napi_env env, Wrapped<C>& wrapped) noexcept {
  const auto now = static_cast<int64_t>(external_size(*wrapped.native));
  if (now == wrapped.reported) return;
  int64_t total = 0;
  if (napi_adjust_external_memory(env, now - wrapped.reported, &total) == napi_ok) {
    wrapped.reported = now;
  }
}

template <class C>
void finalize_native(napi_env env, void* data, void*) {
  auto* wrapped = static_cast<Wrapped<C>*>(static_cast<WrappedHeader*>(data));
  detach_native(wrapped);
  int64_t total = 0;
  if (wrapped->reported != 0) napi_adjust_external_memory(env, -wrapped->reported, &total);
  delete wrapped;
}

// Brings the engine's view of an instance up to date after native code ran
// on it: engine memory the object took during the call is tied to the
// instance (types holding some declare `EngineBytes& engine_bytes(C&)`,
// found by argument-dependent lookup), and its native memory is reported.
template <class C>
JsStatus settle(napi_env env, napi_value object, Wrapped<C>& wrapped) {
  JsStatus tied;
  if constexpr (requires(C& native) { engine_bytes(native); }) {
    tied = engine_bytes(*wrapped.native).tie_to(env, object);
  }
  report_external(env, wrapped);
  return tied;
}

// Attaches `native` to `object` as an instance of C; on failure `native`
// stays with the caller.
template <class C>
napi_status attach(napi_env env, napi_value object, std::unique_ptr<C>& native,
                   Wrapped<C>*& attached) {
  auto wrapped = std::make_unique<Wrapped<C>>();
  wrapped->native = std::move(native);
  napi_status status = attach_native(env, object, wrapped.get(), finalize_native<C>);
  if (status != napi_ok) {
    native = std::move(wrapped->native);
    return status;
  }
  attached = wrapped.release();
  return napi_ok;
}

template <class C>
JsResult<WrappedHeader*> unwrap_instance(napi_env env, napi_value value, const char* lead, const char* tail) {
  if constexpr (EngineResident<C>) {
    return unwrap_block(env, value, ClassTraits<C>::id, lead, ClassTraits<C>::name, tail);
  } else {
    return unwrap_native(env, value, ClassTraits<C>::id, lead, ClassTraits<C>::name, tail);
  }
}

template <class C>
JsResult<Wrapped<C>*> recover_native(napi_env env, napi_value self) {
  auto native = unwrap_instance<C>(env, self, "Failed to unwrap exclusive reference of `", "` type from napi value");
  if (!native) return std::move(native).error();
  return static_cast<Wrapped<C>*>(native.value());
}

template <class C>
JsResult<C*> recover_argument(napi_env env, napi_value value) {
  auto native = unwrap_instance<C>(env, value, "Failed to recover `", "` type from napi value");
  if (!native) return std::move(native).error();
  return static_cast<Wrapped<C>*>(native.value())->native.get();
}

template <class C>
JsResult<napi_value> create_instance(napi_env env, std::unique_ptr<C> native) {
  const char* name = ClassTraits<C>::name;
  auto object = new_factory_instance(env, ClassTraits<C>::id, name);
  if (!object) return std::move(object).error();
  if constexpr (EngineResident<C>) {
    static_assert(std::is_trivially_destructible_v<Wrapped<C>>);
    auto block = EngineBytes::allocate_block(sizeof(Wrapped<C>));
    if (!block) return JsError(std::move(block).error());
    auto* wrapped = new (block.value().data) Wrapped<C>();
    wrapped->native.value = std::move(*native);
    if (auto held = hold_block(env, object.value(), block.value().view); !held) return std::move(held).error();
    // Memory cut from the block's slab lives as long as the block already.
    if constexpr (requires(C& c) { engine_bytes(c); }) {
      EngineBytes& bytes = engine_bytes(wrapped->native.value);
      if (bytes.slab() != 0 && bytes.slab() == block.value().slab) bytes.kept_elsewhere();
    }
    if (auto settled = settle(env, object.value(), *wrapped); !settled) return std::move(settled).error();
    return object.value();
  } else {
    Wrapped<C>* attached = nullptr;
    napi_status status = attach(env, object.value(), native, attached);
    if (status != napi_ok) {
      return napi_failure(status, std::string("Failed to wrap native object of class `") + name + "`");
    }
    if (auto settled = settle(env, object.value(), *attached); !settled) {
      return std::move(settled).error();
    }
    return object.value();
  }
}

}  // namespace gifsmith::binding
