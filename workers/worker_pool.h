// A small pool of worker threads running tasks in the order given. It
// depends on nothing of the project's but how threads are started.
#pragma once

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

  /// How many tasks have ended so far.
  std::uint64_t completed() const;

  /// Waits until more than `seen` tasks have ended; returns false at once
  /// where no task is queued or running and `seen` have ended (none will).
  bool waitForMore(std::uint64_t seen);

 private:
  void work();

  mutable std::mutex mutex_;
  std::condition_variable wake_, ended_;
  std::deque<std::function<void()>> queue_;
  std::uint64_t completed_ = 0;
  std::size_t running_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
  ThreadStart start_;
};

}  // namespace normweave
