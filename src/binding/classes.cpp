#include "binding/classes.hpp"

#include <array>
#include <bit>
#include <new>
#include <cstdint>
#include <vector>

namespace gifsmith::binding {

namespace {

struct EnvironmentData {
  std::array<napi_ref, static_cast<size_t>(ClassId::Count)> constructors{};
  // A WeakMap from objects to the engine memory they own, and its `set`,
  // both taken when the module is loaded.
  napi_ref holder = nullptr;
  napi_ref holder_set = nullptr;
  napi_ref holder_get = nullptr;
};

// The WeakMap from engine-resident instances to their blocks' views, with
// its `set` and `get`: one for the thread, made by the first environment
// that loads the module on it (and gone with it, when the thread's
// environments are torn down), since instances cross between loads of the
// module as napi_wrap's do.
struct BlockMap {
  napi_env env = nullptr;
  napi_ref map = nullptr;
  napi_ref set = nullptr;
  napi_ref get = nullptr;
};
thread_local BlockMap* THREAD_BLOCKS = nullptr;

void forget_blocks(void* arg) {
  auto* blocks = static_cast<BlockMap*>(arg);
  for (napi_ref ref : {blocks->map, blocks->set, blocks->get}) {
    if (ref != nullptr) napi_delete_reference(blocks->env, ref);
  }
  if (THREAD_BLOCKS == blocks) THREAD_BLOCKS = nullptr;
  delete blocks;
}

// The thread's map, its `set` or `get`, and the map as values.
bool block_map(napi_env, napi_value& map, napi_value& fn, bool setter) {
  const BlockMap* blocks = THREAD_BLOCKS;
  return blocks != nullptr && napi_get_reference_value(blocks->env, blocks->map, &map) == napi_ok &&
         map != nullptr &&
         napi_get_reference_value(blocks->env, setter ? blocks->set : blocks->get, &fn) == napi_ok &&
         fn != nullptr;
}

thread_local bool FACTORY_CONSTRUCTION = false;

// A set of block addresses, open-addressed: adding and removing one
// allocates nothing but now and then a larger table, and a lookup reads a
// slot or two. (A node-based set took a malloc and a free per object, on
// every frame a decoder returns.)
class BlockSet {
 public:
  // Throws std::bad_alloc when a larger table cannot be had.
  void insert(const WrappedHeader* block) {
    if ((used_ + 1) * 4 > slots_.size() * 3) rehash();
    size_t i = home(block);
    while (slots_[i] > kGone) i = (i + 1) & mask_;
    if (slots_[i] == kEmpty) ++used_;
    slots_[i] = reinterpret_cast<uintptr_t>(block);
    ++live_;
  }
  void erase(const WrappedHeader* block) noexcept {
    if (slots_.empty()) return;
    for (size_t i = home(block); slots_[i] != kEmpty; i = (i + 1) & mask_) {
      if (slots_[i] == reinterpret_cast<uintptr_t>(block)) {
        slots_[i] = kGone;
        --live_;
        return;
      }
    }
  }
  bool contains(const WrappedHeader* block) const noexcept {
    if (slots_.empty()) return false;
    for (size_t i = home(block); slots_[i] != kEmpty; i = (i + 1) & mask_) {
      if (slots_[i] == reinterpret_cast<uintptr_t>(block)) return true;
    }
    return false;
  }

 private:
  // Blocks are heap addresses, so neither marker is ever one.
  static constexpr uintptr_t kEmpty = 0;
  static constexpr uintptr_t kGone = 1;

  size_t home(const WrappedHeader* block) const noexcept {
    return static_cast<size_t>((reinterpret_cast<uintptr_t>(block) >> 4) * 0x9E3779B97F4A7C15ull >> shift_) & mask_;
  }
  // A table of at least four slots per live block, without the removed
  // marks.
  void rehash() {
    size_t size = 64;
    while (size < (live_ + 1) * 4) size *= 2;
    std::vector<uintptr_t> old(size, kEmpty);
    old.swap(slots_);
    mask_ = size - 1;
    shift_ = 64 - static_cast<unsigned>(std::countr_zero(size));
    used_ = live_ = 0;
    for (uintptr_t slot : old) {
      if (slot > kGone) insert(reinterpret_cast<const WrappedHeader*>(slot));
    }
  }

  std::vector<uintptr_t> slots_;
  size_t mask_ = 0;
  unsigned shift_ = 63;
  size_t used_ = 0;  // slots not empty: live blocks and removed marks
  size_t live_ = 0;
};

// The blocks this thread attached whose finalisers have not run yet. An
// environment, its objects and their finalisers all stay on one thread.
BlockSet& attached_blocks() {
  thread_local BlockSet blocks;
  return blocks;
}

void free_environment_data(napi_env env, void* data, void*) {
  auto* table = static_cast<EnvironmentData*>(data);
  for (napi_ref ref : table->constructors) {
    if (ref != nullptr) napi_delete_reference(env, ref);
  }
  if (table->holder != nullptr) napi_delete_reference(env, table->holder);
  if (table->holder_set != nullptr) napi_delete_reference(env, table->holder_set);
  if (table->holder_get != nullptr) napi_delete_reference(env, table->holder_get);
  delete table;
}

EnvironmentData* environment_data(napi_env env) {
  void* data = nullptr;
  if (napi_get_instance_data(env, &data) != napi_ok) return nullptr;
  return static_cast<EnvironmentData*>(data);
}

// Creates the WeakMap of engine memory; on failure the environment has
// none, and tying memory to an object reports it.
void create_holder(napi_env env, EnvironmentData& table) {
  napi_value global, weak_map, map, set;
  if (napi_get_global(env, &global) != napi_ok ||
      napi_get_named_property(env, global, "WeakMap", &weak_map) != napi_ok ||
      napi_new_instance(env, weak_map, 0, nullptr, &map) != napi_ok ||
      napi_get_named_property(env, map, "set", &set) != napi_ok) {
    return;
  }
  napi_ref map_ref = nullptr, set_ref = nullptr;
  if (napi_create_reference(env, map, 1, &map_ref) != napi_ok) return;
  if (napi_create_reference(env, set, 1, &set_ref) != napi_ok) {
    napi_delete_reference(env, map_ref);
    return;
  }
  table.holder = map_ref;
  table.holder_set = set_ref;
  // Only the asynchronous members read entries back; without `get` they
  // copy what they need instead.
  napi_value get;
  napi_ref get_ref = nullptr;
  if (napi_get_named_property(env, map, "get", &get) == napi_ok &&
      napi_create_reference(env, get, 1, &get_ref) == napi_ok) {
    table.holder_get = get_ref;
  }
  // The thread's map of blocks, when no earlier load made it: without it,
  // no engine-resident instance can be made (or recovered).
  if (THREAD_BLOCKS != nullptr || table.holder_get == nullptr) return;
  napi_value blocks_map;
  if (napi_new_instance(env, weak_map, 0, nullptr, &blocks_map) != napi_ok) return;
  auto* blocks = new (std::nothrow) BlockMap();
  if (blocks == nullptr) return;
  blocks->env = env;
  if (napi_create_reference(env, blocks_map, 1, &blocks->map) != napi_ok ||
      napi_create_reference(env, set, 1, &blocks->set) != napi_ok ||
      napi_create_reference(env, get, 1, &blocks->get) != napi_ok ||
      napi_add_env_cleanup_hook(env, forget_blocks, blocks) != napi_ok) {
    forget_blocks(blocks);
    return;
  }
  THREAD_BLOCKS = blocks;
}

}  // namespace

void store_class_constructor(napi_env env, ClassId id, napi_value constructor) {
  EnvironmentData* table = environment_data(env);
  if (table == nullptr) {
    table = new EnvironmentData();
    if (napi_set_instance_data(env, table, free_environment_data, nullptr) != napi_ok) {
      delete table;
      return;
    }
    create_holder(env, *table);
  }
  napi_ref& slot = table->constructors[static_cast<size_t>(id)];
  napi_ref ref = nullptr;
  // A class whose reference cannot be created is still exported; creating
  // its instances from native code then reports the missing constructor.
  if (napi_create_reference(env, constructor, 1, &ref) != napi_ok) return;
  if (slot != nullptr) napi_delete_reference(env, slot);
  slot = ref;
}

JsResult<napi_value> find_class_constructor(napi_env env, ClassId id, const char* name) {
  EnvironmentData* table = environment_data(env);
  napi_ref ref = table == nullptr ? nullptr : table->constructors[static_cast<size_t>(id)];
  if (ref == nullptr) {
    return JsError(ErrorStatus::InvalidArg,
                   std::string("No constructor of class `") + name +
                       "` is registered in this environment, so a native `" + name +
                       "` cannot become a JavaScript value");
  }
  napi_value constructor;
  napi_status status = napi_get_reference_value(env, ref, &constructor);
  if (status != napi_ok || constructor == nullptr) {
    return napi_failure(status == napi_ok ? napi_generic_failure : status,
                        std::string("Failed to get constructor reference of class `") + name + "`");
  }
  return constructor;
}

JsStatus hold_while_alive(napi_env env, napi_value owner, napi_value held) {
  EnvironmentData* table = environment_data(env);
  napi_value map, set, ignored;
  napi_status status = napi_generic_failure;
  if (table != nullptr && table->holder != nullptr &&
      (status = napi_get_reference_value(env, table->holder, &map)) == napi_ok &&
      (status = napi_get_reference_value(env, table->holder_set, &set)) == napi_ok) {
    napi_value argv[2] = {owner, held};
    status = napi_call_function(env, map, set, 2, argv, &ignored);
    if (status == napi_ok) return {};
  }
  return napi_failure(status, "Failed to keep native memory alive");
}

JsResult<napi_value> held_for(napi_env env, napi_value owner) {
  EnvironmentData* table = environment_data(env);
  napi_value map, get, held;
  napi_status status = napi_generic_failure;
  if (table != nullptr && table->holder != nullptr && table->holder_get != nullptr &&
      (status = napi_get_reference_value(env, table->holder, &map)) == napi_ok &&
      (status = napi_get_reference_value(env, table->holder_get, &get)) == napi_ok &&
      (status = napi_call_function(env, map, get, 1, &owner, &held)) == napi_ok) {
    return held;
  }
  return napi_failure(status, "Failed to find the native memory of an object");
}

JsStatus hold_block(napi_env env, napi_value owner, napi_value view) {
  napi_value map, set, ignored;
  napi_status status = napi_generic_failure;
  if (block_map(env, map, set, true)) {
    napi_value argv[2] = {owner, view};
    status = napi_call_function(env, map, set, 2, argv, &ignored);
    if (status == napi_ok) return {};
  }
  return napi_failure(status, "Failed to keep native memory alive");
}

bool holds_block(napi_env env, napi_value value) {
  napi_value map, get, view;
  napi_valuetype type = napi_undefined;
  const bool found = block_map(env, map, get, false) && napi_call_function(env, map, get, 1, &value, &view) == napi_ok &&
                     napi_typeof(env, view, &type) == napi_ok && type != napi_undefined;
  drop_pending_exception(env);
  return found;
}

JsResult<WrappedHeader*> unwrap_block(napi_env env, napi_value value, ClassId id, const char* lead,
                                      const char* name, const char* tail) {
  napi_value map, get, view;
  napi_typedarray_type type;
  size_t length = 0;
  void* data = nullptr;
  // Only the module's own views are in the map, so a block found there is
  // one of ours; anything else (a primitive, another object) finds nothing.
  if (block_map(env, map, get, false) && napi_call_function(env, map, get, 1, &value, &view) == napi_ok &&
      napi_get_typedarray_info(env, view, &type, &length, &data, nullptr, nullptr) == napi_ok &&
      type == napi_uint8_array && data != nullptr && length >= sizeof(WrappedHeader) &&
      static_cast<WrappedHeader*>(data)->id == id) {
    return static_cast<WrappedHeader*>(data);
  }
  // A lookup that failed may leave an exception pending; the error below
  // is the one to throw.
  drop_pending_exception(env);
  return JsError(ErrorStatus::InvalidArg, std::string(lead) + name + tail);
}

bool factory_construction() noexcept { return FACTORY_CONSTRUCTION; }

napi_status attach_native(napi_env env, napi_value object, WrappedHeader* native,
                          napi_finalize finalize) {
  // Recorded first, so that no block is ever attached unrecorded.
  auto& blocks = attached_blocks();
  try {
    blocks.insert(native);
  } catch (const std::bad_alloc&) {
    return napi_generic_failure;
  }
  napi_status status = napi_wrap(env, object, native, finalize, nullptr, nullptr);
  if (status != napi_ok) blocks.erase(native);
  return status;
}

void detach_native(WrappedHeader* native) noexcept { attached_blocks().erase(native); }

JsResult<WrappedHeader*> unwrap_native(napi_env env, napi_value value, ClassId id, const char* lead,
                                       const char* name, const char* tail) {
  void* native = nullptr;
  napi_status status = napi_unwrap(env, value, &native);
  if (status != napi_ok) return napi_failure(status, std::string(lead) + name + tail);
  // Another addon's object may wrap anything: only blocks of our own are
  // read.
  auto* header = static_cast<WrappedHeader*>(native);
  if (native == nullptr || !attached_blocks().contains(header) || header->id != id) {
    return JsError(ErrorStatus::InvalidArg, std::string(lead) + name + tail);
  }
  return header;
}

JsResult<napi_value> new_factory_instance(napi_env env, ClassId id, const char* name) {
  auto constructor = find_class_constructor(env, id, name);
  if (!constructor) return std::move(constructor).error();
  napi_value object;
  FACTORY_CONSTRUCTION = true;
  napi_status status = napi_new_instance(env, constructor.value(), 0, nullptr, &object);
  FACTORY_CONSTRUCTION = false;
  if (status != napi_ok) {
    return napi_failure(status, std::string("Failed to construct class `") + name + "`");
  }
  return object;
}

napi_value no_constructor(napi_env env, napi_callback_info) {
  if (!FACTORY_CONSTRUCTION) {
    napi_throw_error(env, nullptr, "Class contains no `constructor`, can not new it!");
  }
  return nullptr;
}

}  // namespace gifsmith::binding
