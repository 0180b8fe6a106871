// The module's own worker threads: one pool per process, shared by every
// JavaScript environment (the main thread and each worker) that loads the
// addon. Plain C++; nothing here knows about Node-API.
//
// The pool starts no thread until the first task is submitted. Its size
// defaults to the hardware threads the process may use and can be changed at any
// time: growing starts threads at once, shrinking lets the extra threads
// finish the task they are running and then end. Tasks run in submission
// order, as many at a time as there are threads.
//
// The threads run at a lower scheduling priority than the thread that
// started them, so a pool that is busy on every hardware thread still
// leaves the JavaScript thread (and the process's other threads) first
// claim on a core.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>

#include "core/error.hpp"

namespace gifsmith::core {

class ThreadPool {
 public:
  static constexpr unsigned kMaxThreads = 1024;

  // A task must not throw; one that does ends the process.
  using Task = std::function<void()>;

  // The process's pool, made on first call and never destroyed (threads
  // still blocked in it at exit are simply ended with the process).
  static ThreadPool& shared();

  // Hardware threads the process may run on, at least 1.
  static unsigned hardware_threads() noexcept;

  explicit ThreadPool(unsigned threads);
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;
  // Waits for queued and running tasks to finish, then for every thread to
  // end. The shared pool is never destroyed.
  ~ThreadPool();

  // Queues `task`. Fails only when memory runs out or no thread can be
  // started at all; the task is then dropped, not run.
  Status submit(Task task) noexcept;

  // The number of threads the pool runs (or will run once started).
  unsigned size() const noexcept;

  // Sets the number of threads, 1 to kMaxThreads (else InvalidArg, and
  // nothing changes).
  Status resize(int64_t threads) noexcept;

  // Threads currently alive: briefly above size() after a shrink, while the
  // extra threads finish their tasks; 0 before the first task.
  unsigned live_threads() const noexcept;

  // Tasks waiting for a thread.
  size_t queued() const noexcept;

 private:
  void work() noexcept;
  // Starts threads up to target_; called with mutex_ held.
  bool start_threads() noexcept;

  mutable std::mutex mutex_;
  std::condition_variable wake_;   // tasks queued, or threads to end
  std::condition_variable ended_;  // a thread ended
  std::deque<Task> tasks_;
  unsigned target_ = 1;
  unsigned live_ = 0;
  bool started_ = false;
  bool stopping_ = false;
};

}  // namespace gifsmith::core
