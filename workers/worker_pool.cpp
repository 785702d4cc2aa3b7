#include "workers/worker_pool.h"

#include <new>
#include <system_error>
#include <utility>

namespace normweave {

namespace {

// Starts one thread running body; false where none could be had.
bool startOne(const ThreadStart& start, std::thread& thread, std::function<void()> body) {
  try {
    if (!start) {
      thread = std::thread(std::move(body));
      return true;
    }
    return start(thread, std::move(body)) && thread.joinable();
  } catch (const std::system_error&) {
    return false;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

}  // namespace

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
  if (!startOne(start_, t, [this] { work(); })) return false;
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
  {
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.push_back(std::move(task));
  }
  wake_.notify_one();
}

void WorkerPool::submitFirst(std::function<void()> task) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.push_front(std::move(task));
  }
  wake_.notify_one();
}

std::uint64_t WorkerPool::completed() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return completed_;
}

bool WorkerPool::waitForMore(std::uint64_t seen) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (completed_ == seen && queue_.empty() && running_ == 0) return false;
  ended_.wait(lock, [&] { return completed_ != seen; });
  return true;
}

void WorkerPool::work() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (stopping_) return;
    std::function<void()> task = std::move(queue_.front());
    queue_.pop_front();
    ++running_;
    lock.unlock();
    task();
    lock.lock();
    --running_;
    ++completed_;
    ended_.notify_all();
  }
}

}  // namespace normweave
