// Bytes kept in memory the JavaScript engine owns.
//
// A native object's own allocations are released by its finaliser, and
// Node-API runs finalisers only after the event loop turns: a synchronous
// loop that decodes a thousand frames and drops each one would keep all
// thousand frames' pixels. Pixels held as EngineBytes live in a Buffer that
// the engine keeps alive exactly as long as the JavaScript object that owns
// them (an entry in a per-environment WeakMap), so a collection that finds
// the object dead frees its pixels at once, loop or no loop.
//
// EngineBytes are made during a callback, in the callback's environment.
// Until the binding layer ties them to their owner at the end of the call,
// the callback's handle scope keeps them alive.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

#include "binding/js_error.hpp"
#include "binding/napi.hpp"

namespace gifsmith::binding {

struct EngineBlock;

class EngineBytes {
 public:
  EngineBytes() noexcept = default;
  EngineBytes(EngineBytes&& other) noexcept { *this = std::move(other); }
  EngineBytes& operator=(EngineBytes&& other) noexcept {
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    fresh_ = std::exchange(other.fresh_, nullptr);
    pooled_ = std::exchange(other.pooled_, false);
    slab_ = std::exchange(other.slab_, 0);
    slab_offset_ = std::exchange(other.slab_offset_, 0);
    return *this;
  }

  // `size` uninitialised bytes; an empty run allocates nothing.
  static Result<EngineBytes> allocate(size_t size);
  static Result<EngineBytes> copy(std::span<const uint8_t> bytes);
  // The `size` bytes at `data` of `buffer`, a Buffer made in the running
  // call's scope (or brought back into it from a reference), as fresh bytes.
  // A null `buffer` gives a view of bytes that something else keeps alive,
  // which ties nothing.
  static EngineBytes adopt(napi_value buffer, uint8_t* data, size_t size) noexcept;

  // The same for bytes that stay inside the module (decoded frames): runs
  // of at most kPooledMax bytes are cut from a slab of kSlabSize bytes that
  // small runs share, which saves the engine one Buffer per small frame.
  // Whoever owns such bytes keeps the whole slab alive, so a slab is freed
  // once all its owners are collected. Their handle() is null: they can be
  // copied into a result, never handed to JavaScript as they are.
  static Result<EngineBytes> allocate_pooled(size_t size);
  static constexpr size_t kPooledMax = 20 * 1024;
  static constexpr size_t kSlabSize = 64 * 1024;

  // `size` bytes (at most kPooledMax) for a native block that lives in
  // engine memory, with a value that keeps exactly that memory alive and
  // leads back to it: a Uint8Array over the block (see EngineBlock).
  static Result<EngineBlock> allocate_block(size_t size);

  // Which slab pooled bytes were cut from (0 for none): bytes cut from the
  // slab of a block need no tie of their own while the block lives.
  uint32_t slab() const noexcept { return slab_; }
  // Marks fresh bytes as kept alive by something else.
  void kept_elsewhere() noexcept { fresh_ = nullptr; }


  uint8_t* data() noexcept { return data_; }
  const uint8_t* data() const noexcept { return data_; }
  size_t size() const noexcept { return size_; }
  std::span<const uint8_t> bytes() const noexcept { return {data_, size_}; }

  // Keeps only the first `size` bytes (at most size()) as these bytes; the
  // rest of the run stays alive with them, for whoever keeps a view of it
  // (a frame's palette after its pixels). Like pooled bytes, a part of a
  // Buffer is never handed to JavaScript as it is.
  void narrow(size_t size) noexcept {
    if (size >= size_) return;
    size_ = size;
    pooled_ = true;
  }

  // The Buffer holding fresh bytes, to be handed to JavaScript as it is;
  // null when the bytes are empty or already tied to an owner.
  napi_value handle() const noexcept { return pooled_ ? nullptr : fresh_; }

  // Ties fresh bytes to `owner`: they now live as long as it does. Bytes
  // that are already tied, or empty, need nothing. On failure the bytes are
  // dropped (this becomes empty), since nothing would keep them alive.
  JsStatus tie_to(napi_env env, napi_value owner);

 private:
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
  napi_value fresh_ = nullptr;  // the Buffer (or slab), until tied to its owner
  bool pooled_ = false;         // cut from a shared slab
  uint32_t slab_ = 0;           // the slab's id, when cut from one
  uint32_t slab_offset_ = 0;
};

// A native block in engine memory (EngineBytes::allocate_block): `view`, a
// Uint8Array whose bytes are the block's, is never handed to JavaScript;
// whatever holds it keeps the block alive. `slab` as EngineBytes::slab().
struct EngineBlock {
  uint8_t* data = nullptr;
  napi_value view = nullptr;
  uint32_t slab = 0;
};

// The environment of the callback running on this thread, for EngineBytes
// made inside it. Set by the call path for the duration of every callback.
class CallEnvironment {
 public:
  explicit CallEnvironment(napi_env env) noexcept;
  ~CallEnvironment();
  CallEnvironment(const CallEnvironment&) = delete;
  CallEnvironment& operator=(const CallEnvironment&) = delete;
  static napi_env current() noexcept;

 private:
  napi_env previous_;
};

}  // namespace gifsmith::binding
