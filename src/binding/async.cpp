#include "binding/async.hpp"

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "binding/convert.hpp"
#include "binding/engine_bytes.hpp"
#include "binding/engine_call.hpp"
#include "core/thread_pool.hpp"

namespace gifsmith::binding {

namespace {

// What one environment needs to get results back to its JavaScript thread.
struct EnvState {
  napi_env env = nullptr;
  napi_threadsafe_function back = nullptr;
  napi_ref promise_constructor = nullptr;  // the engine's own Promise
  // Pool threads and the JavaScript thread share these two:
  std::mutex mutex;
  std::condition_variable settled;  // a running job finished
  unsigned running = 0;             // jobs inside run()
  bool closing = false;             // the environment is ending: drop everything
  // JavaScript thread only:
  std::unordered_set<AsyncJob*> jobs;  // every pending job, owned here
  bool referenced = false;             // whether `back` keeps the event loop alive
};

std::mutex STATES_MUTEX;
std::unordered_map<napi_env, std::shared_ptr<EnvState>>& states() {
  static auto* map = new std::unordered_map<napi_env, std::shared_ptr<EnvState>>();
  return *map;
}

void call_back(napi_env env, napi_value, void* context, void* data);

}  // namespace

// Reaches the bookkeeping fields of jobs.
struct AsyncAccess {
  // The environment ends: work not started yet is skipped, running work is
  // waited for, and every pending job is freed without settling.
  static void end_environment(void* arg) {
    auto* raw = static_cast<EnvState*>(arg);
    std::shared_ptr<EnvState> state;
    {
      std::lock_guard lock(STATES_MUTEX);
      auto found = states().find(raw->env);
      if (found == states().end()) return;
      state = std::move(found->second);
      states().erase(found);
    }
    {
      std::unique_lock lock(state->mutex);
      state->closing = true;
      state->settled.wait(lock, [&] { return state->running == 0; });
    }
    for (AsyncJob* job : state->jobs) {
      release(state->env, job);
      delete job;
    }
    state->jobs.clear();
    if (state->promise_constructor != nullptr) {
      napi_delete_reference(state->env, state->promise_constructor);
      state->promise_constructor = nullptr;
    }
  }

  static void release(napi_env env, AsyncJob* job) {
    for (napi_ref* ref : {&job->self_, &job->resolve_, &job->reject_}) {
      if (*ref != nullptr) napi_delete_reference(env, *ref);
      *ref = nullptr;
    }
  }

  // The engine's Promise constructor, taken from a promise it made (so a
  // replaced global Promise plays no part).
  static JsResult<napi_value> promise_constructor(napi_env env, EnvState& state) {
    napi_value constructor = nullptr;
    if (state.promise_constructor != nullptr &&
        napi_get_reference_value(env, state.promise_constructor, &constructor) == napi_ok &&
        constructor != nullptr) {
      return constructor;
    }
    napi_deferred deferred;
    napi_value promise, prototype, undefined;
    napi_status status = napi_create_promise(env, &deferred, &promise);
    if (status != napi_ok) return napi_failure(status, "Failed to create a promise");
    napi_get_undefined(env, &undefined);
    napi_resolve_deferred(env, deferred, undefined);
    if ((status = napi_get_prototype(env, promise, &prototype)) != napi_ok ||
        (status = napi_get_named_property(env, prototype, "constructor", &constructor)) != napi_ok ||
        (status = napi_create_reference(env, constructor, 1, &state.promise_constructor)) != napi_ok) {
      return napi_failure(status, "Failed to create a promise");
    }
    return constructor;
  }

  // The executor of a new Promise: keeps its resolve and reject functions.
  static napi_value keep_settlers(napi_env env, napi_callback_info info) {
    size_t argc = 2;
    napi_value argv[2] = {nullptr, nullptr};
    void* data = nullptr;
    if (napi_get_cb_info(env, info, &argc, argv, nullptr, &data) == napi_ok && argc == 2) {
      auto* job = static_cast<AsyncJob*>(data);
      napi_create_reference(env, argv[0], 1, &job->resolve_);
      napi_create_reference(env, argv[1], 1, &job->reject_);
    }
    return nullptr;
  }

  static JsResult<napi_value> make_promise(napi_env env, EnvState& state, AsyncJob* job) {
    auto constructor = promise_constructor(env, state);
    if (!constructor) return std::move(constructor).error();
    napi_value executor, promise;
    napi_status status = napi_create_function(env, "executor", NAPI_AUTO_LENGTH, keep_settlers, job, &executor);
    if (status == napi_ok) status = napi_new_instance(env, constructor.value(), 1, &executor, &promise);
    if (status != napi_ok || job->resolve_ == nullptr || job->reject_ == nullptr) {
      return napi_failure(status == napi_ok ? napi_generic_failure : status, "Failed to create a promise");
    }
    return promise;
  }

  // Calls the resolve or reject function of the job's Promise with `value`.
  static void settle_promise(napi_env env, AsyncJob* job, bool resolved, napi_value value) {
    napi_value settle = nullptr, undefined = nullptr, ignored = nullptr;
    if (napi_get_reference_value(env, resolved ? job->resolve_ : job->reject_, &settle) != napi_ok ||
        settle == nullptr) {
      return;
    }
    napi_get_undefined(env, &undefined);
    napi_call_function(env, undefined, settle, 1, &value, &ignored);
  }

  static std::shared_ptr<EnvState> state_of(napi_env env, JsStatus& status) {
    {
      std::lock_guard lock(STATES_MUTEX);
      auto found = states().find(env);
      if (found != states().end()) return found->second;
    }
    auto state = std::make_shared<EnvState>();
    state->env = env;
    {
      // Noted before the engine's hooks are made, since noting may fail for
      // want of memory: a hook made for a state then lost would run on freed
      // memory, and the next try would add the same hook again.
      std::lock_guard lock(STATES_MUTEX);
      states().emplace(env, state);
    }
    napi_value name;
    napi_status made = napi_create_string_utf8(env, "gifsmith", NAPI_AUTO_LENGTH, &name);
    if (made == napi_ok) {
      made = napi_create_threadsafe_function(env, nullptr, nullptr, name, 0, 1, nullptr, nullptr,
                                             state.get(), call_back, &state->back);
    }
    if (made == napi_ok) made = napi_unref_threadsafe_function(env, state->back);
    if (made == napi_ok) made = napi_add_env_cleanup_hook(env, end_environment, state.get());
    if (made != napi_ok) {
      {
        std::lock_guard lock(STATES_MUTEX);
        states().erase(env);
      }
      status = napi_failure(made, "Failed to prepare asynchronous work");
      return nullptr;
    }
    return state;
  }

  // Starts a job's work; a job without any, or whose work cannot be
  // queued, is done at once.
  static void start(const std::shared_ptr<EnvState>& state, AsyncJob* job) {
    job->state_ = AsyncJob::State::Submitted;
    if (!job->has_work()) {
      job->state_ = AsyncJob::State::Done;
      return;
    }
    if (Status begun = catch_module_failures([&]() { return job->begin(); }); !begun) {
      job->failure_.emplace(std::move(begun).error());
      job->state_ = AsyncJob::State::Done;
      return;
    }
    auto task = [state, job]() {
      {
        std::lock_guard lock(state->mutex);
        if (state->closing) return;
        ++state->running;
      }
      job->run();
      std::lock_guard lock(state->mutex);
      --state->running;
      if (!state->closing) {
        napi_call_threadsafe_function(state->back, job, napi_tsfn_nonblocking);
      }
      state->settled.notify_all();
    };
    // The pool, made at its first use, and the task's own copy may each want
    // memory they cannot have: the job is then done, with that failure.
    Status queued = catch_module_failures([&]() { return core::ThreadPool::shared().submit(std::move(task)); });
    if (!queued) {
      job->failure_.emplace(std::move(queued).error());
      job->state_ = AsyncJob::State::Done;
    }
  }

  // Turns a failure into the value the synchronous member would have thrown.
  static napi_value error_value(napi_env env, JsError error) {
    throw_error(env, std::move(error));
    napi_value value = nullptr;
    napi_get_and_clear_last_exception(env, &value);
    return value;
  }

  // Settles one finished job's Promise and frees the job.
  static void finish_one(EnvState& state, napi_env env, AsyncJob* job) {
    napi_handle_scope scope = nullptr;
    napi_open_handle_scope(env, &scope);
    {
      CallEnvironment in_call(env);
      napi_value self = nullptr;
      if (job->self_ != nullptr) napi_get_reference_value(env, job->self_, &self);
      // (No placeholder error: its text would want memory outside any guard.)
      JsResult<napi_value> result =
          job->failure_ ? JsResult<napi_value>(std::move(*job->failure_))
                        : catch_module_failures([&]() { return job->finish(env, self); });
      if (result) {
        settle_promise(env, job, true, result.value());
      } else {
        settle_promise(env, job, false, error_value(env, std::move(result).error()));
      }
    }
    release(env, job);
    state.jobs.erase(job);
    delete job;
    if (state.jobs.empty() && state.referenced) {
      napi_unref_threadsafe_function(env, state.back);
      state.referenced = false;
    }
    if (scope != nullptr) napi_close_handle_scope(env, scope);
  }

  // Settles the object's calls, oldest first, while they are done; serial
  // work starts when its call becomes the oldest, so it sees everything the
  // calls before it did.
  static void pump(const std::shared_ptr<EnvState>& state, napi_env env, AsyncQueue& queue) {
    while (AsyncJob* head = queue.head) {
      if (head->state_ == AsyncJob::State::Waiting) start(state, head);
      if (head->state_ != AsyncJob::State::Done) return;
      queue.head = head->next_;
      if (queue.head == nullptr) queue.tail = nullptr;
      finish_one(*state, env, head);
    }
  }

  // Back on the JavaScript thread once a job's work has run.
  static void done(napi_env env, EnvState* raw, AsyncJob* job) {
    std::shared_ptr<EnvState> state;
    {
      std::lock_guard lock(STATES_MUTEX);
      auto found = states().find(env);
      if (found == states().end() || found->second.get() != raw) return;
      state = found->second;
    }
    if (!state->jobs.contains(job)) return;
    CallEnvironment in_call(env);
    job->state_ = AsyncJob::State::Done;
    if (job->queue_ == nullptr) {
      finish_one(*state, env, job);
    } else {
      pump(state, env, *job->queue_);
    }
  }

  static JsResult<napi_value> enqueue(napi_env env, napi_value self, AsyncQueue* queue,
                                      std::unique_ptr<AsyncJob> owned) {
    JsStatus status;
    std::shared_ptr<EnvState> state = state_of(env, status);
    if (!state) return std::move(status).error();
    AsyncJob* job = owned.get();
    if (self != nullptr) {
      napi_status held = napi_create_reference(env, self, 1, &job->self_);
      if (held != napi_ok) return napi_failure(held, "Failed to hold the object of an asynchronous call");
    }
    auto made = make_promise(env, *state, job);
    if (!made) {
      release(env, job);
      return std::move(made).error();
    }
    napi_value promise = made.value();
    try {
      state->jobs.insert(job);
    } catch (...) {
      release(env, job);
      throw;
    }
    owned.release();
    if (!state->referenced) {
      napi_ref_threadsafe_function(env, state->back);
      state->referenced = true;
    }
    job->queue_ = queue;
    if (queue == nullptr) {
      start(state, job);
      if (job->state_ == AsyncJob::State::Done) finish_one(*state, env, job);
      return promise;
    }
    if (queue->tail != nullptr) {
      queue->tail->next_ = job;
    } else {
      queue->head = job;
    }
    queue->tail = job;
    if (job->order() == AsyncOrder::Parallel) start(state, job);
    pump(state, env, *queue);
    return promise;
  }
};

namespace {

void call_back(napi_env env, napi_value, void* context, void* data) {
  // A null environment: the function is being torn down with results still
  // queued; end_environment frees their jobs.
  if (env == nullptr) return;
  AsyncAccess::done(env, static_cast<EnvState*>(context), static_cast<AsyncJob*>(data));
}

}  // namespace

SharedBytes& SharedBytes::operator=(SharedBytes&& other) noexcept {
  if (this == &other) return *this;
  if (buffer_ != nullptr) napi_delete_reference(env_, buffer_);
  bytes_ = std::exchange(other.bytes_, {});
  copy_ = std::move(other.copy_);
  env_ = std::exchange(other.env_, nullptr);
  buffer_ = std::exchange(other.buffer_, nullptr);
  return *this;
}

SharedBytes::~SharedBytes() {
  if (buffer_ != nullptr) napi_delete_reference(env_, buffer_);
  buffer_ = nullptr;
}

Result<SharedBytes> SharedBytes::share(napi_env env, napi_value owner, const EngineBytes& bytes) {
  SharedBytes out;
  if (bytes.size() == 0) return out;
  // The owner's Buffer is found through the table that keeps it alive; it
  // must be the very memory of `bytes`, which may be followed by more of
  // the owner's (a frame's palette after its pixels).
  if (auto held = held_for(env, owner)) {
    void* data = nullptr;
    size_t length = 0;
    bool is_buffer = false;
    if (napi_is_buffer(env, held.value(), &is_buffer) == napi_ok && is_buffer &&
        napi_get_buffer_info(env, held.value(), &data, &length) == napi_ok &&
        data == bytes.data() && length >= bytes.size() &&
        napi_create_reference(env, held.value(), 1, &out.buffer_) == napi_ok) {
      out.env_ = env;
      out.bytes_ = bytes.bytes();
      return out;
    }
  } else {
    // A failed lookup may leave an exception pending; the copy below stands in.
    drop_pending_exception(env);
  }
  try {
    out.copy_.assign(bytes.bytes().begin(), bytes.bytes().end());
  } catch (const std::bad_alloc&) {
    return generic_failure("out of memory");
  }
  out.bytes_ = out.copy_;
  return out;
}

PendingBuffer& PendingBuffer::operator=(PendingBuffer&& other) noexcept {
  if (this == &other) return *this;
  if (buffer_ != nullptr) napi_delete_reference(env_, buffer_);
  data_ = std::exchange(other.data_, nullptr);
  size_ = std::exchange(other.size_, 0);
  env_ = std::exchange(other.env_, nullptr);
  buffer_ = std::exchange(other.buffer_, nullptr);
  return *this;
}

PendingBuffer::~PendingBuffer() {
  if (buffer_ != nullptr) napi_delete_reference(env_, buffer_);
  buffer_ = nullptr;
}

Result<PendingBuffer> PendingBuffer::allocate(napi_env env, size_t size) {
  PendingBuffer out;
  void* data = nullptr;
  napi_value buffer = nullptr;
  if (napi_create_buffer(env, size, &data, &buffer) != napi_ok || (data == nullptr && size != 0)) {
    // A size the engine refuses comes back as a pending RangeError; the
    // caller reports its own error instead.
    drop_pending_exception(env);
    return generic_failure("out of memory");
  }
  if (napi_create_reference(env, buffer, 1, &out.buffer_) != napi_ok) return generic_failure("out of memory");
  out.env_ = env;
  out.data_ = static_cast<uint8_t*>(data);
  out.size_ = size;
  return out;
}

JsResult<napi_value> PendingBuffer::take(napi_env env) {
  napi_value buffer = nullptr;
  napi_status status = buffer_ == nullptr ? napi_generic_failure
                                          : napi_get_reference_value(env, buffer_, &buffer);
  if (status != napi_ok || buffer == nullptr) {
    return napi_failure(status == napi_ok ? napi_generic_failure : status, "Failed to create a buffer");
  }
  napi_delete_reference(env, buffer_);
  buffer_ = nullptr;
  return buffer;
}

void PooledPixels::begin(napi_env env, size_t expected, size_t room) {
  if (expected == 0) return;
  if (auto buffer = PendingBuffer::allocate(env, expected + room)) {
    expected_ = std::move(buffer).value();
    expected_size_ = expected;
  }
}

uint8_t* PooledPixels::allocate(size_t size) noexcept {
  if (size == expected_size_ && expected_.data() != nullptr) {
    in_expected_ = true;
    return expected_.data();
  }
  native_.reset(new (std::nothrow) uint8_t[size]);
  native_size_ = native_ ? size : 0;
  return native_.get();
}

Result<EngineBytes> PooledPixels::take(napi_env env, std::span<const uint8_t> tail) {
  std::span<const uint8_t> pixels{native_.get(), native_size_};
  EngineBytes held;  // the expected Buffer, kept until the copy below is made
  if (in_expected_) {
    const size_t size = expected_size_;
    const size_t room = expected_.size() - size;
    uint8_t* data = expected_.data();
    if (tail.size() <= room && !tail.empty()) std::memcpy(data + size, tail.data(), tail.size());
    auto buffer = expected_.take(env);
    if (!buffer) return Error{buffer.error().status, std::move(buffer).error().reason};
    held = EngineBytes::adopt(buffer.value(), data, size + room);
    held.narrow(size);
    if (tail.size() <= room) return held;
    pixels = held.bytes();
  }
  auto copy = EngineBytes::allocate(pixels.size() + tail.size());
  if (copy) {
    if (!pixels.empty()) std::memcpy(copy.value().data(), pixels.data(), pixels.size());
    if (!tail.empty()) std::memcpy(copy.value().data() + pixels.size(), tail.data(), tail.size());
    copy.value().narrow(pixels.size());
  }
  native_.reset();
  return copy;
}

Error busy_error(const char* class_name) {
  return generic_failure(std::string(class_name) +
                         " is busy until its pending asynchronous calls settle");
}

JsResult<napi_value> enqueue(napi_env env, napi_value self, AsyncQueue* queue,
                             std::unique_ptr<AsyncJob> job) {
  return AsyncAccess::enqueue(env, self, queue, std::move(job));
}

namespace {

Result<uint32_t> set_concurrency(std::optional<int64_t> threads) {
  core::ThreadPool& pool = core::ThreadPool::shared();
  if (threads) {
    if (Status resized = pool.resize(*threads); !resized) return std::move(resized).error();
  }
  return pool.size();
}

}  // namespace

napi_value concurrency(napi_env env, napi_callback_info info) noexcept {
  return function<&set_concurrency, kind::Optional<kind::I64>>(env, info);
}

}  // namespace gifsmith::binding
