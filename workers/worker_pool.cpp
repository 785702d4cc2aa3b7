#include "workers/worker_pool.h"

#include <algorithm>
#include <new>
#include <utility>

namespace normweave {

WorkerPool::WorkerPool(unsigned threads, const ThreadStart& start) {
  try {
    start_ = start;
    threads_.reserve(threads);
  } catch (const std::bad_alloc&) {
    return;
  }
  for (unsigned i = 0; i < threads; ++i) {
    if (!addThread()) break;
  }
}

bool WorkerPool::addThread() {
  try {
    threads_.reserve(threads_.size() + 1);
  } catch (const std::bad_alloc&) {
    return false;
  }
  std::thread t;
  if (!startThread(start_, t, [this] { work(); })) return false;
  threads_.push_back(std::move(t));
  return true;
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    queue_.clear();
  }
  wake_.notify_all();
  for (std::thread& t : threads_) t.join();
}

void WorkerPool::submit(std::function<void()> task) {
  std::size_t wake = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.push_back(std::move(task));
    wake = toWake(1);
  }
  notify(wake);
}

void WorkerPool::post(std::function<void()> task) {
  std::size_t wake = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.push_back(std::move(task));
    // A thread at work, or one woken, takes it when it is free; but where
    // one posted before is still waiting, another thread is woken for it.
    if ((running_ == 0 && woken_ == 0) || queue_.size() > woken_ + 1) wake = toWake(1);
  }
  notify(wake);
}

void WorkerPool::submitFirst(std::function<void()> task) {
  std::size_t wake = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.push_front(std::move(task));
    wake = toWake(1);
  }
  notify(wake);
}

std::size_t WorkerPool::toWake(std::size_t count) {
  const std::size_t n = std::min(count, sleeping_ - woken_);
  woken_ += n;
  return n;
}

void WorkerPool::notify(std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) wake_.notify_one();
}

std::uint64_t WorkerPool::completed() const { return completed_.load(std::memory_order_acquire); }

bool WorkerPool::waitForMore(std::uint64_t seen) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (completed_ == seen && queue_.empty() && running_ == 0) return false;
  // Posted tasks not yet taken: the threads asleep take them now rather
  // than once the ones at work are free.
  const std::size_t wake = toWake(queue_.size());
  if (wake) {
    lock.unlock();
    notify(wake);
    lock.lock();
  }
  ended_.wait(lock, [&] { return completed_ != seen; });
  return true;
}

void WorkerPool::work() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    while (!stopping_ && queue_.empty()) {
      ++sleeping_;
      wake_.wait(lock);
      --sleeping_;
      // Whether woken or not, one fewer is on its way (a spurious wake-up
      // only makes the next one sent sooner).
      if (woken_ > 0) --woken_;
    }
    if (stopping_) return;
    std::function<void()> task = std::move(queue_.front());
    queue_.pop_front();
    ++running_;
    // More queued than threads on their way to it: one more.
    const std::size_t wake = queue_.size() > woken_ ? toWake(1) : 0;
    lock.unlock();
    notify(wake);
    task();
    lock.lock();
    --running_;
    completed_.store(completed_.load(std::memory_order_relaxed) + 1, std::memory_order_release);
    ended_.notify_all();
  }
}

}  // namespace normweave
