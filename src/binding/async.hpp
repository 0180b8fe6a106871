// Asynchronous members: a call becomes work on the module's thread pool
// and a Promise that settles on the JavaScript thread.
//
// The member's prepare function runs during the call, on the JavaScript
// thread, and builds a baton: a plain struct owning copies of every input
// the work needs (or a hold on engine memory that nothing changes in place,
// SharedBytes), so the caller may change or drop its arguments at once.
// Arguments that cannot be converted throw there and then, exactly as the
// synchronous member would. The baton's run() then runs on a pool thread and
// touches no JavaScript value; its finish() runs back on the JavaScript
// thread, where engine memory can be had, and gives the result, or the Error
// the synchronous member would have thrown, which rejects the Promise.
//
// A baton declares how it is ordered among the other calls on its object:
//   static constexpr AsyncOrder order;
//   bool has_work() const noexcept;  // false: nothing to run (an answer known at call time)
//   Status begin(C& object);         // optional: on the JavaScript thread as the work starts
//   void run() noexcept;             // on a pool thread
//   R finish(C& object);             // in call order; R is a value or a Result of one
// A baton whose order depends on the call may instead give it by
//   AsyncOrder call_order() const noexcept;
// Engine memory the object takes in begin() is tied to it as begin() ends,
// as at the end of a synchronous call, so the work may use it.
// Every call on one object finishes in call order. Parallel work starts as
// soon as the call is made; serial work starts once every earlier call on
// the object has finished, as it reads or changes the object's state.
//
// An object with pending calls is held strongly until they settle, so the
// Promise settles even if JavaScript drops the object. While it has any, its
// synchronous members that read or change that state refuse to run (see
// idle()); each object type gives its queue by
//   AsyncQueue& async_queue(C&)   (found by argument-dependent lookup).
//
// Each environment gets back to its JavaScript thread through one
// thread-safe function. When an environment ends with calls pending (a
// worker terminated mid-work), work not yet started is dropped, running work
// is waited for, and the results are freed without settling anything.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <span>
#include <tuple>
#include <vector>
#include <utility>

#include "binding/call.hpp"
#include "binding/classes.hpp"
#include "binding/engine_bytes.hpp"
#include "binding/js_error.hpp"
#include "binding/napi.hpp"
#include "gif/decoder.hpp"

namespace gifsmith::binding {

enum class AsyncOrder : uint8_t { Parallel, Serial };

class AsyncJob;

// The pending calls of one object, oldest first. Touched on the JavaScript
// thread only.
struct AsyncQueue {
  AsyncJob* head = nullptr;
  AsyncJob* tail = nullptr;
  bool empty() const noexcept { return head == nullptr; }
};

// The failure of a synchronous member called while its object has pending
// asynchronous calls.
Error busy_error(const char* class_name);

template <class C>
Status idle(const C& native) {
  if (!async_queue(const_cast<C&>(native)).empty()) return busy_error(ClassTraits<C>::name);
  return {};
}

// One pending call. The binding layer owns it from the call until its
// Promise settles (or its environment ends).
class AsyncJob {
 public:
  AsyncJob() = default;
  AsyncJob(const AsyncJob&) = delete;
  AsyncJob& operator=(const AsyncJob&) = delete;
  virtual ~AsyncJob() = default;

  virtual bool has_work() const noexcept = 0;
  virtual AsyncOrder order() const noexcept = 0;
  // On the JavaScript thread, just before run() is queued.
  virtual Status begin() { return {}; }
  virtual void run() noexcept = 0;
  // `self` is the object the call was made on (null for statics).
  virtual JsResult<napi_value> finish(napi_env env, napi_value self) = 0;

 protected:
  // The object the call was made on, null for statics.
  napi_value self_value(napi_env env) const noexcept {
    napi_value value = nullptr;
    if (self_ != nullptr && napi_get_reference_value(env, self_, &value) != napi_ok) value = nullptr;
    return value;
  }

 private:
  friend struct AsyncAccess;
  enum class State : uint8_t { Waiting, Submitted, Done };
  State state_ = State::Waiting;
  AsyncQueue* queue_ = nullptr;
  AsyncJob* next_ = nullptr;
  napi_ref self_ = nullptr;
  // The functions that settle the call's Promise. Held as references rather
  // than a deferred, so a job dropped with its environment frees them too.
  napi_ref resolve_ = nullptr;
  napi_ref reject_ = nullptr;
  std::optional<JsError> failure_;  // the work could not be started
};

// Engine memory that an asynchronous call reads on a pool thread without
// copying it: the Buffer that holds it is referenced until the call is
// done, so it outlives whatever JavaScript does meanwhile. Only for memory
// nothing changes in place (a frame's pixels: setBuffer replaces them).
// Made and destroyed on the JavaScript thread; read anywhere.
class SharedBytes {
 public:
  SharedBytes() noexcept = default;
  SharedBytes(SharedBytes&& other) noexcept { *this = std::move(other); }
  SharedBytes& operator=(SharedBytes&& other) noexcept;
  ~SharedBytes();

  // The bytes `owner` holds as `bytes`, shared; a copy when the Buffer
  // behind them cannot be found.
  static Result<SharedBytes> share(napi_env env, napi_value owner, const EngineBytes& bytes);

  std::span<const uint8_t> bytes() const noexcept { return bytes_; }

 private:
  std::span<const uint8_t> bytes_;
  std::vector<uint8_t> copy_;
  napi_env env_ = nullptr;
  napi_ref buffer_ = nullptr;
};

// A Buffer that the JavaScript thread allocates and a pool thread fills,
// handed to JavaScript as the call's result. Made and destroyed on the
// JavaScript thread.
class PendingBuffer {
 public:
  PendingBuffer() noexcept = default;
  PendingBuffer(PendingBuffer&& other) noexcept { *this = std::move(other); }
  PendingBuffer& operator=(PendingBuffer&& other) noexcept;
  ~PendingBuffer();

  static Result<PendingBuffer> allocate(napi_env env, size_t size);

  uint8_t* data() noexcept { return data_; }
  size_t size() const noexcept { return size_; }

  // The Buffer itself; the reference to it is dropped.
  JsResult<napi_value> take(napi_env env);

 private:
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
  napi_env env_ = nullptr;
  napi_ref buffer_ = nullptr;
};

inline JsResult<napi_value> to_js(napi_env env, PendingBuffer buffer) { return buffer.take(env); }

// Memory for a frame decoded on a pool thread, where engine memory cannot
// be had. begin() allocates a Buffer for the size the frame is expected to
// have on the JavaScript thread; a frame of that size is decoded straight
// into it, one of another size into native memory, copied into engine
// memory by take().
class PooledPixels final : public gif::PixelAllocator {
 public:
  // `expected` bytes, 0 for no guess, and `room` more after them for what
  // take() may put there. Without the Buffer the frame still decodes, into
  // native memory.
  void begin(napi_env env, size_t expected, size_t room = 0);
  uint8_t* allocate(size_t size) noexcept override;
  // The pixels as engine memory, on the JavaScript thread, with a copy of
  // `tail` right after them in the same run (a frame's palette).
  Result<EngineBytes> take(napi_env env, std::span<const uint8_t> tail = {});

 private:
  PendingBuffer expected_;
  size_t expected_size_ = 0;
  bool in_expected_ = false;
  std::unique_ptr<uint8_t[]> native_;
  size_t native_size_ = 0;
};

namespace kind {

// An instance of one of the module's classes together with its JavaScript
// value, for calls that keep some of its engine memory (SharedBytes).
template <class C>
struct HeldInstance {
  struct type {
    C* native = nullptr;
    napi_value value = nullptr;
  };
  static JsResult<type> read(napi_env env, napi_value value) {
    auto native = recover_argument<C>(env, value);
    if (!native) return std::move(native).error();
    return type{native.value(), value};
  }
};

}  // namespace kind

// Queues `job` for the object `self` (with `queue`), or for no object when
// both are null, and returns its Promise.
JsResult<napi_value> enqueue(napi_env env, napi_value self, AsyncQueue* queue,
                             std::unique_ptr<AsyncJob> job);

namespace detail {

template <class Baton>
class BatonJob : public AsyncJob {
 public:
  explicit BatonJob(Baton baton) : baton_(std::move(baton)) {}
  bool has_work() const noexcept override { return baton_.has_work(); }
  AsyncOrder order() const noexcept override {
    if constexpr (requires(const Baton& b) { b.call_order(); }) {
      return baton_.call_order();
    } else {
      return Baton::order;
    }
  }
  void run() noexcept override { baton_.run(); }

 protected:
  Baton baton_;
};

template <class C, class Baton>
class MethodJob final : public BatonJob<Baton> {
 public:
  MethodJob(Baton baton, Wrapped<C>* wrapped) : BatonJob<Baton>(std::move(baton)), wrapped_(wrapped) {}
  Status begin() override {
    if constexpr (requires(Baton& b, C& c) { b.begin(c); }) {
      Status begun = catch_module_failures([&]() { return this->baton_.begin(*wrapped_->native); });
      // Engine memory the object took here is tied to it at once, even when
      // begin() failed: the work runs after the scope of this callback has
      // closed.
      const napi_env env = CallEnvironment::current();
      if (napi_value self = this->self_value(env); self != nullptr) {
        if (auto tied = settle(env, self, *wrapped_); !tied && begun) return generic_failure("out of memory");
      }
      return begun;
    } else {
      return {};
    }
  }
  JsResult<napi_value> finish(napi_env env, napi_value self) override {
    auto result = catch_module_failures(
        [&]() { return invoke_to_js(env, [&]() { return this->baton_.finish(*wrapped_->native); }); });
    if (auto settled = settle(env, self, *wrapped_); !settled && result) {
      return std::move(settled).error();
    }
    return result;
  }

 private:
  Wrapped<C>* wrapped_;  // alive: the job holds its object
};

template <class Baton>
class FunctionJob final : public BatonJob<Baton> {
 public:
  using BatonJob<Baton>::BatonJob;
  JsResult<napi_value> finish(napi_env env, napi_value) override {
    return invoke_to_js(env, [&]() { return this->baton_.finish(); });
  }
};

template <class R>
struct baton_of;
template <class T, class E>
struct baton_of<Result<T, E>> {
  using type = T;
};

}  // namespace detail

// An asynchronous instance method: Prepare(C&, args...) returns a Result of
// a baton.
template <class C, auto Prepare, class... Kinds>
napi_value async_method(napi_env env, napi_callback_info info) noexcept {
  return detail::guarded(env, [&]() -> JsResult<napi_value> {
    std::array<napi_value, sizeof...(Kinds)> argv{};
    auto call = detail::setup(env, info, argv);
    if (!call) return std::move(call).error();
    auto self = recover_native<C>(env, call.value().self);
    if (!self) return std::move(self).error();
    Wrapped<C>* wrapped = self.value();
    std::tuple<typename Kinds::type...> args;
    if (auto error = detail::read_all<Kinds...>(env, argv.data(), args,
                                                std::index_sequence_for<Kinds...>{})) {
      return std::move(*error);
    }
    auto prepared = std::apply(
        [&](auto&... values) { return Prepare(*wrapped->native, std::move(values)...); }, args);
    if (!prepared) return JsError(std::move(prepared).error());
    using Baton = typename detail::baton_of<decltype(prepared)>::type;
    auto job = std::make_unique<detail::MethodJob<C, Baton>>(std::move(prepared).value(), wrapped);
    return enqueue(env, call.value().self, &async_queue(*wrapped->native), std::move(job));
  });
}

// An asynchronous function or static method: Prepare(args...) returns a
// Result of a baton whose finish() takes no object.
template <auto Prepare, class... Kinds>
napi_value async_function(napi_env env, napi_callback_info info) noexcept {
  return detail::guarded(env, [&]() -> JsResult<napi_value> {
    std::array<napi_value, sizeof...(Kinds)> argv{};
    auto call = detail::setup(env, info, argv);
    if (!call) return std::move(call).error();
    std::tuple<typename Kinds::type...> args;
    if (auto error = detail::read_all<Kinds...>(env, argv.data(), args,
                                                std::index_sequence_for<Kinds...>{})) {
      return std::move(*error);
    }
    auto prepared = std::apply([&](auto&... values) { return Prepare(std::move(values)...); }, args);
    if (!prepared) return JsError(std::move(prepared).error());
    using Baton = typename detail::baton_of<decltype(prepared)>::type;
    auto job = std::make_unique<detail::FunctionJob<Baton>>(std::move(prepared).value());
    return enqueue(env, nullptr, nullptr, std::move(job));
  });
}

// The export `concurrency([threads])`: sets the number of pool threads when
// given (1 to 1024), then returns it.
napi_value concurrency(napi_env env, napi_callback_info info) noexcept;

}  // namespace gifsmith::binding
