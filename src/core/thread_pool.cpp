#include "core/thread_pool.hpp"

#include <cerrno>
#include <exception>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#if defined(__linux__)
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace gifsmith::core {

namespace {

// How much nicer than the thread that started it a pool thread runs. A
// thread's nice value only ever goes up without privileges, so this is
// relative to whatever the process runs at.
constexpr int kNiceStep = 5;

void lower_priority() noexcept {
#if defined(__linux__)
  // On Linux each thread has its own nice value; `who` names the thread.
  const auto tid = static_cast<id_t>(::syscall(SYS_gettid));
  errno = 0;
  const int current = ::getpriority(PRIO_PROCESS, tid);
  if (current == -1 && errno != 0) return;
  ::setpriority(PRIO_PROCESS, tid, current + kNiceStep);
#endif
}

}  // namespace

ThreadPool& ThreadPool::shared() {
  // Never destroyed: threads may still be waiting in it while the process
  // ends, and environments may submit work until the very end.
  static ThreadPool* pool = new ThreadPool(hardware_threads());
  return *pool;
}

unsigned ThreadPool::hardware_threads() noexcept {
  unsigned n = 0;
#if defined(__linux__)
  // The hardware threads this process may run on, which a container or
  // `taskset` can make fewer than the machine has.
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof(set), &set) == 0) n = static_cast<unsigned>(CPU_COUNT(&set));
#endif
  if (n == 0) n = std::thread::hardware_concurrency();
  if (n == 0) return 1;
  return n > kMaxThreads ? kMaxThreads : n;
}

ThreadPool::ThreadPool(unsigned threads) {
  if (threads < 1) threads = 1;
  if (threads > kMaxThreads) threads = kMaxThreads;
  target_ = threads;
}

ThreadPool::~ThreadPool() {
  std::unique_lock lock(mutex_);
  stopping_ = true;
  wake_.notify_all();
  ended_.wait(lock, [&] { return live_ == 0; });
}

bool ThreadPool::start_threads() noexcept {
  while (live_ < target_) {
    try {
      std::thread(&ThreadPool::work, this).detach();
    } catch (const std::system_error&) {
      return live_ > 0;
    } catch (const std::bad_alloc&) {
      return live_ > 0;
    }
    ++live_;
  }
  return true;
}

Status ThreadPool::submit(Task task) noexcept {
  std::unique_lock lock(mutex_);
  try {
    tasks_.push_back(std::move(task));
  } catch (const std::bad_alloc&) {
    return generic_failure("out of memory");
  }
  started_ = true;
  if (!start_threads()) {
    tasks_.pop_back();
    return generic_failure("no thread could be started for asynchronous work");
  }
  wake_.notify_one();
  return {};
}

unsigned ThreadPool::size() const noexcept {
  std::lock_guard lock(mutex_);
  return target_;
}

Status ThreadPool::resize(int64_t threads) noexcept {
  if (threads < 1 || threads > kMaxThreads) {
    return invalid_arg("The number of threads needs to be in the range 1-" +
                       std::to_string(kMaxThreads));
  }
  std::lock_guard lock(mutex_);
  target_ = static_cast<unsigned>(threads);
  if (started_) {
    // Extra threads notice when they look for their next task; missing ones
    // start now (those that cannot be started are tried again at the next
    // submission).
    start_threads();
    wake_.notify_all();
  }
  return {};
}

unsigned ThreadPool::live_threads() const noexcept {
  std::lock_guard lock(mutex_);
  return live_;
}

size_t ThreadPool::queued() const noexcept {
  std::lock_guard lock(mutex_);
  return tasks_.size();
}

void ThreadPool::work() noexcept {
  lower_priority();
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [&] { return !tasks_.empty() || live_ > target_ || stopping_; });
    if (live_ > target_ || (stopping_ && tasks_.empty())) break;
    Task task = std::move(tasks_.front());
    tasks_.pop_front();
    lock.unlock();
    task();
    task = nullptr;  // whatever the task held is released outside the lock
    lock.lock();
  }
  --live_;
  // Another thread may be needed to take over a wake-up this one consumed.
  if (!tasks_.empty()) wake_.notify_one();
  ended_.notify_all();
}

}  // namespace gifsmith::core
