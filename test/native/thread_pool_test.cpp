/*
 * Checks when ThreadPool starts threads, how many tasks it runs at once, how it takes new sizes
 * and what priority its threads get. Gate makes the timing certain: its tasks count themselves in
 * and then block, so a test can inspect the pool while a known number of threads is busy, then
 * release them and wait for the finish. Where nothing signals the event, such as a thread ending,
 * the tests poll with yield.
 */
#include "core/thread_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#if defined(__linux__)
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace gifsmith::core {
namespace {

// Counts tasks running at once; each task holds its thread until the gate
// opens.
struct Gate {
  std::mutex mutex;
  std::condition_variable changed;
  bool open = false;
  int running = 0;
  int most = 0;
  int finished = 0;

  // The task keeps a pointer to this Gate. The tests declare the Gate after the pool, so it is
  // destroyed first, and they must wait for all its tasks to finish before leaving the scope.
  ThreadPool::Task task() {
    return [this] {
      std::unique_lock lock(mutex);
      ++running;
      most = std::max(most, running);
      changed.notify_all();
      changed.wait(lock, [&] { return open; });
      --running;
      ++finished;
      // Notified with the lock still held, so a waiter can't see the last count and destroy the
      // Gate while this task still uses `changed`.
      changed.notify_all();
    };
  }
  // Waits (without a deadline: a hang is the failure) until `n` tasks run.
  void wait_running(int n) {
    std::unique_lock lock(mutex);
    // Tests for equality, so `n` must be a count that holds still: with the gate shut, `running`
    // stays at the number of threads.
    changed.wait(lock, [&] { return running == n; });
  }
  void release() {
    std::lock_guard lock(mutex);
    open = true;
    changed.notify_all();
  }
  void wait_finished(int n) {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return finished == n; });
  }
};

TEST(ThreadPool, StartsNoThreadBeforeTheFirstTask) {
  ThreadPool pool(4);
  EXPECT_EQ(pool.size(), 4u);
  EXPECT_EQ(pool.live_threads(), 0u);
  ASSERT_TRUE(pool.resize(6).ok());
  EXPECT_EQ(pool.live_threads(), 0u);
  std::atomic<bool> ran = false;
  ASSERT_TRUE(pool.submit([&] { ran = true; }).ok());
  // One submit starts threads up to the full size, 6 here, not one thread per task.
  EXPECT_EQ(pool.live_threads(), 6u);
}

TEST(ThreadPool, RunsAsManyTasksAtOnceAsItHasThreads) {
  for (unsigned threads : {1u, 3u, 8u}) {
    ThreadPool pool(threads);
    Gate gate;
    const int tasks = static_cast<int>(threads) * 3;
    for (int i = 0; i < tasks; ++i) ASSERT_TRUE(pool.submit(gate.task()).ok());
    gate.wait_running(static_cast<int>(threads));
    // With 3 threads: 9 tasks, 3 held at the gate, 6 still queued.
    EXPECT_EQ(pool.queued(), static_cast<size_t>(tasks) - threads);
    gate.release();
    gate.wait_finished(tasks);
    EXPECT_EQ(gate.most, static_cast<int>(threads)) << threads;
  }
}

TEST(ThreadPool, OneThreadRunsTasksInSubmissionOrder) {
  std::mutex mutex;
  std::vector<int> order;
  {
    ThreadPool pool(1);
    for (int i = 0; i < 100; ++i) {
      ASSERT_TRUE(pool.submit([&, i] {
        std::lock_guard lock(mutex);
        order.push_back(i);
      }).ok());
    }
    // Destroying the pool runs every queued task before its threads end.
  }
  ASSERT_EQ(order.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(order[i], i);
}

TEST(ThreadPool, RefusesSizesOutsideOneTo1024) {
  ThreadPool pool(2);
  for (int64_t bad : {int64_t{0}, int64_t{-1}, int64_t{1025}, int64_t{1} << 40}) {
    Status resized = pool.resize(bad);
    ASSERT_FALSE(resized.ok()) << bad;
    EXPECT_EQ(resized.error().status, ErrorStatus::InvalidArg);
    EXPECT_EQ(resized.error().reason, "The number of threads needs to be in the range 1-1024");
    EXPECT_EQ(pool.size(), 2u);
  }
  for (int64_t good : {int64_t{1}, int64_t{1024}, int64_t{3}}) {
    EXPECT_TRUE(pool.resize(good).ok());
    EXPECT_EQ(pool.size(), static_cast<unsigned>(good));
  }
}

TEST(ThreadPool, GrowsAtOnceAndShrinksAsRunningTasksFinish) {
  ThreadPool pool(2);
  Gate gate;
  for (int i = 0; i < 12; ++i) ASSERT_TRUE(pool.submit(gate.task()).ok());
  gate.wait_running(2);
  // Two threads hold 2 of the 12 tasks; growing to 6 lets 4 more start while the gate is still
  // shut.
  ASSERT_TRUE(pool.resize(6).ok());
  gate.wait_running(6);
  EXPECT_EQ(pool.live_threads(), 6u);
  // Shrinking ends no running task: they all finish, and only then do the
  // extra threads end.
  ASSERT_TRUE(pool.resize(1).ok());
  EXPECT_EQ(pool.live_threads(), 6u);
  gate.release();
  gate.wait_finished(12);
  while (pool.live_threads() != 1) std::this_thread::yield();
  EXPECT_EQ(pool.size(), 1u);
  std::atomic<bool> ran = false;
  ASSERT_TRUE(pool.submit([&] { ran = true; }).ok());
  while (!ran) std::this_thread::yield();
}

TEST(ThreadPool, SharedPoolIsOneAndSizedToTheHardware) {
  ThreadPool& pool = ThreadPool::shared();
  EXPECT_EQ(&pool, &ThreadPool::shared());
  EXPECT_GE(ThreadPool::hardware_threads(), 1u);
  EXPECT_EQ(pool.size(), ThreadPool::hardware_threads());
}

#if defined(__linux__)
TEST(ThreadPool, ThreadsRunNicerThanTheirStarter) {
  const auto nice_of = [] {
    errno = 0;
    return ::getpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)));
  };
  const int mine = nice_of();
  ThreadPool pool(1);
  // -100 lies outside the nice range of -20 to 19, so it can only mean the task hasn't run yet.
  std::atomic<int> theirs = -100;
  ASSERT_TRUE(pool.submit([&] { theirs = nice_of(); }).ok());
  while (theirs == -100) std::this_thread::yield();
  // At the top of the range there is no room to go lower.
  if (mine >= 19) GTEST_SKIP() << "already at the lowest priority";
  EXPECT_GT(theirs.load(), mine);
  EXPECT_EQ(nice_of(), mine) << "the starting thread keeps its priority";
}
#endif

}  // namespace
}  // namespace gifsmith::core
