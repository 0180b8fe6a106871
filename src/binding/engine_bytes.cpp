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
  // The slab that small copies handed to JavaScript are views of (its
  // ArrayBuffer), and the Buffer.from that makes the views, taken at first
  // use.
  napi_ref copies = nullptr;
  uint8_t* copies_data = nullptr;
  size_t copies_used = 0;
  napi_ref buffer = nullptr;
  napi_ref buffer_from = nullptr;
  napi_ref untransferable = nullptr;  // worker_threads.markAsUntransferable
};
thread_local std::vector<std::unique_ptr<Slab>> SLABS;
thread_local uint32_t LAST_SLAB_ID = 0;

// Run when the environment is torn down.
void forget_slab(void* arg) {
  auto* slab = static_cast<Slab*>(arg);
  for (napi_ref ref : {slab->ref, slab->copies, slab->buffer, slab->buffer_from, slab->untransferable}) {
    if (ref != nullptr) napi_delete_reference(slab->env, ref);
  }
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

void clear_pending_exception(napi_env env) noexcept {
  bool pending = false;
  if (napi_is_exception_pending(env, &pending) == napi_ok && pending) {
    napi_value ignored;
    napi_get_and_clear_last_exception(env, &ignored);
  }
}

bool is_function(napi_env env, napi_value value) noexcept {
  napi_valuetype type = napi_undefined;
  return napi_typeof(env, value, &type) == napi_ok && type == napi_function;
}

// Buffer, Buffer.from and worker_threads.markAsUntransferable, as they were
// when the environment first copied; false when any cannot be had (copies
// then get Buffers of their own).
bool copy_functions(napi_env env, Slab& slab) noexcept {
  if (slab.untransferable != nullptr) return true;
  napi_value global, buffer, from, process, get_module, name, threads, mark;
  if (napi_get_global(env, &global) != napi_ok ||
      napi_get_named_property(env, global, "Buffer", &buffer) != napi_ok ||
      napi_get_named_property(env, buffer, "from", &from) != napi_ok || !is_function(env, from) ||
      napi_get_named_property(env, global, "process", &process) != napi_ok ||
      napi_get_named_property(env, process, "getBuiltinModule", &get_module) != napi_ok ||
      !is_function(env, get_module) ||
      napi_create_string_utf8(env, "node:worker_threads", NAPI_AUTO_LENGTH, &name) != napi_ok ||
      napi_call_function(env, process, get_module, 1, &name, &threads) != napi_ok ||
      napi_get_named_property(env, threads, "markAsUntransferable", &mark) != napi_ok ||
      !is_function(env, mark)) {
    clear_pending_exception(env);
    return false;
  }
  napi_ref refs[3] = {nullptr, nullptr, nullptr};
  napi_value values[3] = {buffer, from, mark};
  for (int i = 0; i < 3; ++i) {
    if (napi_create_reference(env, values[i], 1, &refs[i]) != napi_ok) {
      for (int j = 0; j < i; ++j) napi_delete_reference(env, refs[j]);
      return false;
    }
  }
  slab.buffer = refs[0];
  slab.buffer_from = refs[1];
  slab.untransferable = refs[2];
  return true;
}

bool value_of(napi_env env, napi_ref ref, napi_value& value) noexcept {
  return napi_get_reference_value(env, ref, &value) == napi_ok && value != nullptr;
}

// The ArrayBuffer of the environment's copy slab with room for `size` more
// bytes, a new one when the last is full or gone.
bool copy_slab(napi_env env, Slab& slab, size_t size, napi_value& holder) noexcept {
  // Should a slab be detached all the same (it is marked untransferable
  // below), its memory belongs to whatever it was moved to: never written
  // again.
  bool detached = true;
  if (slab.copies != nullptr && slab.copies_used + size <= EngineBytes::kSlabSize &&
      napi_get_reference_value(env, slab.copies, &holder) == napi_ok && holder != nullptr &&
      napi_is_detached_arraybuffer(env, holder, &detached) == napi_ok && !detached) {
    return true;
  }
  void* data = nullptr;
  napi_value made;
  napi_typedarray_type type;
  size_t length = 0, offset = 0;
  if (napi_create_buffer(env, EngineBytes::kSlabSize, &data, &made) != napi_ok || data == nullptr ||
      napi_get_typedarray_info(env, made, &type, &length, nullptr, &holder, &offset) != napi_ok ||
      offset != 0) {
    clear_pending_exception(env);
    return false;
  }
  // Like Node.js's own pool: a transfer of a view's ArrayBuffer copies it
  // instead of taking the slab, and with it the other views, away.
  napi_value mark, global, ignored;
  if (!value_of(env, slab.untransferable, mark) || napi_get_global(env, &global) != napi_ok ||
      napi_call_function(env, global, mark, 1, &holder, &ignored) != napi_ok) {
    clear_pending_exception(env);
    return false;
  }
  napi_ref ref = nullptr;
  if (napi_create_reference(env, holder, 1, &ref) != napi_ok) return false;
  if (slab.copies != nullptr) napi_delete_reference(env, slab.copies);
  slab.copies = ref;
  slab.copies_data = static_cast<uint8_t*>(data);
  slab.copies_used = 0;
  return true;
}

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
      clear_pending_exception(env);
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
      clear_pending_exception(env);
      return generic_failure("out of memory");
    }
  }
  return out;
}

JsResult<napi_value> EngineBytes::pooled_copy(napi_env env, std::span<const uint8_t> bytes) {
  if (!bytes.empty() && bytes.size() <= kPooledMax) {
    Slab* slab = slab_of(env);
    napi_value buffer, from, holder;
    if (slab != nullptr && copy_functions(env, *slab) && value_of(env, slab->buffer, buffer) &&
        value_of(env, slab->buffer_from, from) && copy_slab(env, *slab, bytes.size(), holder)) {
      const size_t at = slab->copies_used;
      std::memcpy(slab->copies_data + at, bytes.data(), bytes.size());
      // Taken before the call, which runs JavaScript that might copy again.
      slab->copies_used = (at + bytes.size() + kPoolAlign - 1) & ~(kPoolAlign - 1);
      napi_value argv[3] = {holder, nullptr, nullptr};
      napi_value out;
      bool is_buffer = false;
      if (napi_create_uint32(env, static_cast<uint32_t>(at), &argv[1]) == napi_ok &&
          napi_create_uint32(env, static_cast<uint32_t>(bytes.size()), &argv[2]) == napi_ok &&
          napi_call_function(env, buffer, from, 3, argv, &out) == napi_ok &&
          napi_is_buffer(env, out, &is_buffer) == napi_ok && is_buffer) {
        return out;
      }
      clear_pending_exception(env);
    }
  }
  void* data = nullptr;
  napi_value out;
  napi_status status = napi_create_buffer(env, bytes.size(), &data, &out);
  if (status != napi_ok) return napi_failure(status, "Failed to create napi buffer");
  if (!bytes.empty()) std::memcpy(data, bytes.data(), bytes.size());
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
