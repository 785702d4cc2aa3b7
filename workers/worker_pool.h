// A small pool of worker threads running tasks in the order given. It
// depends on nothing of the project's but how threads are started.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "workers/thread_start.h"

namespace normweave {

class WorkerPool {
 public:
  /// Starts up to `threads` threads through `start` (unset: std::thread). A
  /// start that returns false, or throws std::system_error or
  /// std::bad_alloc, ends the starting: the pool has the threads started
  /// before it, perhaps none.
  WorkerPool(unsigned threads, const ThreadStart& start = {});
  /// Starts one more thread, for a caller that grows the pool as its work
  /// comes (each thread at work as soon as it starts, rather than once all
  /// are started); false where none can be had.
  bool addThread();
  /// Drops the tasks not yet begun and waits for the ones running.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  /// The threads started.
  std::size_t threads() const { return threads_.size(); }

  /// Queues `task` for the next free thread. A task must not throw: it
  /// keeps what goes wrong for its caller. Throws std::bad_alloc.
  void submit(std::function<void()> task);
  /// As submit(), ahead of the tasks not yet begun: for a task that the
  /// caller is about to wait for.
  void submitFirst(std::function<void()> task);

  /// Queues `task` as submit() does, but wakes a sleeping thread only where
  /// no thread is at work or a task posted before is still queued: the
  /// task waits for a thread to end its task instead (a thread that takes
  /// a task with more left queued wakes another, and waitForMore wakes
  /// threads for what is queued), so a caller that posts often, to threads
  /// that keep up, rarely pays for a wake-up. For tasks that wait for no
  /// other task. Throws std::bad_alloc.
  void post(std::function<void()> task);

  /// How many tasks have ended so far.
  std::uint64_t completed() const;

  /// Waits until more than `seen` tasks have ended; returns false at once
  /// where no task is queued or running and `seen` have ended (none will).
  bool waitForMore(std::uint64_t seen);

 private:
  void work();
  // Marks up to `count` sleeping threads not already woken as woken, under
  // the lock, and returns how many: the caller notifies as many after it.
  std::size_t toWake(std::size_t count);
  void notify(std::size_t count);

  mutable std::mutex mutex_;
  std::condition_variable wake_, ended_;
  std::deque<std::function<void()>> queue_;
  // Written under the lock; read without it by completed().
  std::atomic<std::uint64_t> completed_{0};
  std::size_t running_ = 0;
  // Threads waiting for a task, and those of them woken and not yet awake:
  // a wake-up is sent only for a sleeper not already woken.
  std::size_t sleeping_ = 0, woken_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
  ThreadStart start_;
};

}  // namespace normweave
