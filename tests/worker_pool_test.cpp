#include "workers/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <vector>

using normweave::WorkerPool;

namespace {

// Waits until every one of `tasks` submitted tasks has ended.
void waitForAll(WorkerPool& pool, std::uint64_t tasks) {
  for (std::uint64_t seen = pool.completed(); seen < tasks; seen = pool.completed())
    ASSERT_TRUE(pool.waitForMore(seen)) << "the pool went idle with " << seen << " of " << tasks;
}

// A start that grants `granted` threads, then fails as `fail` says.
ThreadStart grantOnly(int granted, int fail, int& asked) {
  return [granted, fail, &asked](std::thread& thread, std::function<void()> body) {
    if (asked++ < granted) {
      thread = std::thread(std::move(body));
      return true;
    }
    if (fail == 1) throw std::bad_alloc();
    if (fail == 2)
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    return false;
  };
}

}  // namespace

TEST(WorkerPool, RunsEveryTaskSubmitted) {
  WorkerPool pool(4);
  ASSERT_EQ(pool.threads(), 4u);
  std::vector<int> ran(1000, 0);
  for (std::size_t i = 0; i < ran.size(); ++i) pool.submit([&ran, i] { ran[i] += 1; });
  waitForAll(pool, ran.size());
  EXPECT_EQ(pool.completed(), ran.size());
  for (std::size_t i = 0; i < ran.size(); ++i) EXPECT_EQ(ran[i], 1) << i;
  EXPECT_FALSE(pool.waitForMore(pool.completed()));  // idle: nothing more will end
}

TEST(WorkerPool, AStartThatFailsMeansFewerThreads) {
  // Refused, std::bad_alloc, std::system_error: the starting stops there.
  for (int fail : {0, 1, 2}) {
    for (int granted : {0, 1, 3}) {
      int asked = 0;
      WorkerPool pool(6, grantOnly(granted, fail, asked));
      EXPECT_EQ(pool.threads(), static_cast<std::size_t>(granted)) << fail;
      EXPECT_EQ(asked, granted + 1) << "asked again after a failure";
      if (granted == 0) continue;
      std::atomic<int> sum{0};
      for (int i = 1; i <= 100; ++i) pool.submit([&sum, i] { sum += i; });
      waitForAll(pool, 100);
      EXPECT_EQ(sum.load(), 5050);
    }
  }
}

TEST(WorkerPool, GrownThreadByThreadThroughItsStart) {
  int asked = 0;
  WorkerPool pool(0, grantOnly(2, 0, asked));
  EXPECT_EQ(pool.threads(), 0u);
  EXPECT_TRUE(pool.addThread());
  std::atomic<int> ran{0};
  pool.submit([&ran] { ++ran; });
  waitForAll(pool, 1);
  EXPECT_TRUE(pool.addThread());
  EXPECT_FALSE(pool.addThread());  // the start refuses a third
  EXPECT_EQ(pool.threads(), 2u);
  EXPECT_EQ(asked, 3);
  for (int i = 0; i < 10; ++i) pool.submit([&ran] { ++ran; });
  waitForAll(pool, 11);
  EXPECT_EQ(ran.load(), 11);
}

TEST(WorkerPool, AStartThatLeavesNoThreadCountsAsFailed) {
  int calls = 0;
  WorkerPool pool(3, [&calls](std::thread&, std::function<void()>) {
    ++calls;
    return true;  // claims a start, but the thread runs nothing
  });
  EXPECT_EQ(pool.threads(), 0u);
  EXPECT_EQ(calls, 1);
}

TEST(WorkerPool, TasksRunOnSeveralThreadsAtOnce) {
  // Each of the two tasks waits for the other to begin: one thread alone
  // would never end them.
  WorkerPool pool(2);
  ASSERT_EQ(pool.threads(), 2u);
  std::mutex mutex;
  std::condition_variable both;
  int begun = 0;
  auto meet = [&] {
    std::unique_lock<std::mutex> lock(mutex);
    ++begun;
    both.notify_all();
    both.wait(lock, [&] { return begun == 2; });
  };
  pool.submit(meet);
  pool.submit(meet);
  waitForAll(pool, 2);
  EXPECT_EQ(begun, 2);
}

TEST(WorkerPool, EndingDropsTasksNotBegunAndWaitsForTheRunning) {
  std::mutex mutex;
  std::condition_variable cv;
  bool begun = false, release = false;
  int dropped = 0, ran = 0;
  auto pool = std::make_unique<WorkerPool>(1);
  ASSERT_EQ(pool->threads(), 1u);
  pool->submit([&] {
    std::unique_lock<std::mutex> lock(mutex);
    begun = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
    ++ran;
  });
  // Ten tasks queued behind it, each holding a token whose end is counted.
  for (int i = 0; i < 10; ++i) {
    std::shared_ptr<int> token(new int(0), [&](int* p) {
      delete p;
      std::lock_guard<std::mutex> lock(mutex);
      ++dropped;
      cv.notify_all();
    });
    pool->submit([&ran, token] { ran += 100; });
  }
  {
    std::unique_lock<std::mutex> lock(mutex);
    cv.wait(lock, [&] { return begun; });
  }
  // The pool ends on another thread while the first task holds the only
  // one: the queued tasks are dropped, and the end waits for the running.
  std::thread ender([&pool] { pool.reset(); });
  {
    std::unique_lock<std::mutex> lock(mutex);
    cv.wait(lock, [&] { return dropped == 10; });
    EXPECT_EQ(ran, 0);
    release = true;
    cv.notify_all();
  }
  ender.join();
  EXPECT_EQ(ran, 1);
}

TEST(WorkerPool, PostedTasksRunWhereNoThreadIsAtWorkAndOnceTheCallerWaits) {
  WorkerPool pool(3);
  ASSERT_EQ(pool.threads(), 3u);
  // No thread at work: a posted task wakes one.
  std::atomic<int> ran{0};
  pool.post([&ran] { ++ran; });
  waitForAll(pool, 1);
  EXPECT_EQ(ran, 1);

  // One thread held at work: a task posted behind it waits for no one to
  // be free, and waiting for it wakes a sleeper.
  std::mutex mutex;
  std::condition_variable cv;
  bool held = false, release = false;
  pool.submit([&] {
    std::unique_lock<std::mutex> lock(mutex);
    held = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
  });
  {
    std::unique_lock<std::mutex> lock(mutex);
    cv.wait(lock, [&] { return held; });
  }
  pool.post([&ran] { ++ran; });
  waitForAll(pool, 2);
  EXPECT_EQ(ran, 2);

  // Two posted behind it, each waiting for the other to begin: they must
  // run at once, on the two other threads, while the first is still held.
  int begun = 0;
  auto meet = [&] {
    std::unique_lock<std::mutex> lock(mutex);
    ++begun;
    cv.notify_all();
    cv.wait(lock, [&] { return begun == 2; });
  };
  pool.post(meet);
  pool.post(meet);
  waitForAll(pool, 4);
  {
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(begun, 2);
    EXPECT_FALSE(release);
    release = true;
    cv.notify_all();
  }
  waitForAll(pool, 5);
}

TEST(WorkerPool, ATaskSubmittedFirstRunsBeforeThoseNotBegun) {
  std::mutex mutex;
  std::condition_variable cv;
  bool begun = false, release = false;
  std::vector<int> order;
  WorkerPool pool(1);
  ASSERT_EQ(pool.threads(), 1u);
  pool.submit([&] {
    std::unique_lock<std::mutex> lock(mutex);
    begun = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
    order.push_back(0);
  });
  {
    std::unique_lock<std::mutex> lock(mutex);
    cv.wait(lock, [&] { return begun; });
  }
  pool.submit([&] { order.push_back(1); });
  pool.submit([&] { order.push_back(2); });
  pool.submitFirst([&] { order.push_back(3); });
  {
    std::lock_guard<std::mutex> lock(mutex);
    release = true;
  }
  cv.notify_all();
  waitForAll(pool, 4);
  EXPECT_EQ(order, (std::vector<int>{0, 3, 1, 2}));
}
