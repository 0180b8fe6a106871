#include "binding/engine_bytes.hpp"

#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "binding/classes.hpp"

namespace gifsmith::binding {

namespace {

thread_local napi_env CURRENT_ENV = nullptr;

// The slab that small pooled runs are cut from, one per environment (each
// load of the addon has an environment of its own, and several can share a
// thread): a strong reference keeps it while it has room, and each owner of
// a run cut from it holds it through the WeakMap.
struct Slab {
  napi_env env = nullptr;
  napi_ref ref = nullptr;  // the slab's ArrayBuffer
  uint8_t* data = nullptr;
  size_t used = 0;
  uint32_t id = 0;  // which slab of the thread, for EngineBytes::slab()
};
thread_local std::vector<std::unique_ptr<Slab>> SLABS;
thread_local uint32_t LAST_SLAB_ID = 0;

// Run when the environment is torn down.
void forget_slab(void* arg) {
  auto* slab = static_cast<Slab*>(arg);
  if (slab->ref != nullptr) napi_delete_reference(slab->env, slab->ref);
  std::erase_if(SLABS, [slab](const std::unique_ptr<Slab>& s) { return s.get() == slab; });
}

// The environment's slab record, made on first use; null when it cannot be
// had.
Slab* slab_of(napi_env env) noexcept {
  for (const auto& slab : SLABS) {
    if (slab->env == env) return slab.get();
  }
  try {
    SLABS.reserve(SLABS.size() + 1);  // nothing below can fail once the hook is set
    auto slab = std::make_unique<Slab>();
    slab->env = env;
    if (napi_add_env_cleanup_hook(env, forget_slab, slab.get()) != napi_ok) return nullptr;
    SLABS.push_back(std::move(slab));
    return SLABS.back().get();
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

// Runs start on 16-byte boundaries, as the vector kernels like them.
constexpr size_t kPoolAlign = 16;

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
    drop_pending_exception(env);
    return generic_failure("out of memory");
  }
  out.data_ = static_cast<uint8_t*>(data);
  out.size_ = size;
  out.fresh_ = buffer;
  return out;
}

Result<EngineBytes> EngineBytes::allocate_pooled(size_t size) {
  if (size == 0 || size > kPooledMax) return allocate(size);
  napi_env env = CallEnvironment::current();
  if (env == nullptr) return generic_failure("engine memory requested outside a JavaScript call");
  Slab* found = slab_of(env);
  if (found == nullptr) return allocate(size);
  Slab& slab = *found;
  napi_value holder = nullptr;
  const bool room = slab.ref != nullptr && slab.used + size <= kSlabSize &&
                    napi_get_reference_value(env, slab.ref, &holder) == napi_ok && holder != nullptr;
  if (!room) {
    // The ArrayBuffer of a Buffer: the engine fills a new ArrayBuffer with
    // zeros (64 KB written for every 64 KB cut), a Buffer comes as it is.
    void* data = nullptr;
    napi_value buffer;
    napi_typedarray_type type;
    size_t length = 0, offset = 0;
    if (napi_create_buffer(env, kSlabSize, &data, &buffer) != napi_ok || data == nullptr ||
        napi_get_typedarray_info(env, buffer, &type, &length, nullptr, &holder, &offset) != napi_ok ||
        offset != 0) {
      drop_pending_exception(env);
      return allocate(size);
    }
    napi_ref ref = nullptr;
    if (napi_create_reference(env, holder, 1, &ref) != napi_ok) return allocate(size);
    if (slab.ref != nullptr) napi_delete_reference(env, slab.ref);
    slab.ref = ref;
    slab.data = static_cast<uint8_t*>(data);
    slab.used = 0;
    slab.id = ++LAST_SLAB_ID == 0 ? ++LAST_SLAB_ID : LAST_SLAB_ID;
  }
  EngineBytes out;
  out.data_ = slab.data + slab.used;
  out.size_ = size;
  out.fresh_ = holder;
  out.pooled_ = true;
  out.slab_ = slab.id;
  out.slab_offset_ = static_cast<uint32_t>(slab.used);
  slab.used = (slab.used + size + kPoolAlign - 1) & ~(kPoolAlign - 1);
  return out;
}

Result<EngineBlock> EngineBytes::allocate_block(size_t size) {
  auto run = allocate_pooled(size);
  if (!run) return std::move(run).error();
  EngineBytes& bytes = run.value();
  EngineBlock out{bytes.data_, bytes.fresh_, bytes.slab_};
  if (bytes.slab_ != 0) {
    // A view of just the block: it keeps the slab, and finds the block.
    napi_env env = CallEnvironment::current();
    if (napi_create_typedarray(env, napi_uint8_array, size, bytes.fresh_, bytes.slab_offset_, &out.view) != napi_ok) {
      drop_pending_exception(env);
      return generic_failure("out of memory");
    }
  }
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
