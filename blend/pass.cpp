// The whole pass: which instruction set's form runs, and the threads that
// share the rows.
#include <sched.h>

#include <atomic>
#include <functional>
#include <limits>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "blend_internal.h"
#include "combine.h"
#include "normweave/blend.h"
#include "row_blender.h"

namespace normweave {

bool isaSupported(Isa isa) {
#if defined(__x86_64__)
  // Every x86-64 processor has SSE2.
  return isa != Isa::kAvx || __builtin_cpu_supports("avx");
#else
  return isa == Isa::kScalar;
#endif
}

Isa bestIsa() {
  static const Isa best = isaSupported(Isa::kAvx)    ? Isa::kAvx
                          : isaSupported(Isa::kSse2) ? Isa::kSse2
                                                     : Isa::kScalar;
  return best;
}

const char* isaName(Isa isa) {
  switch (isa) {
    case Isa::kScalar:
      return "scalar";
    case Isa::kSse2:
      return "sse2";
    case Isa::kAvx:
      return "avx";
  }
  return "?";
}

namespace {

// Below this many pixels a second thread costs more than it saves.
constexpr std::uint64_t kPixelsPerThread = 1 << 16;
// About this many pixels of rows are handed to a thread at a time.
constexpr std::uint32_t kBatchPixels = 1 << 14;

// The processors this process may run on (so that taskset and CPU sets are
// honoured), else the machine's count; at least 1.
unsigned usableProcessors() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<unsigned>(count);
  }
  unsigned count = std::thread::hardware_concurrency();
  return count > 0 ? count : 1;
}

// One worker of a pass: its blender, made by the calling thread before any
// thread starts, its thread (none for the calling thread's own) and the
// pixels it did not certify. Aligned so that workers written by different
// threads share no cache line.
struct alignas(64) Worker {
  Worker(const fast::Tables& tables, const combine::Forms& forms, std::uint32_t width,
         std::uint32_t height, bool tiled)
      : blender(tables, forms, width, height, tiled) {}
  fast::RowBlender blender;
  std::thread thread;
  std::uint64_t fallbacks = 0;
};

}  // namespace

std::uint64_t blendPassWith(Isa isa, const unsigned char* const* bumpRows,
                            unsigned char* const* normalRows, std::uint32_t width,
                            std::uint32_t height, double scale, bool tiled, unsigned threads,
                            unsigned* threadsUsed) {
  if (threadsUsed) *threadsUsed = 0;
  if (width == 0 || height == 0) return 0;
  // A thread beyond the processors or the rows would only wait for work.
  unsigned workers = threads < 1 ? 1 : threads;
  unsigned processors = usableProcessors();
  if (workers > processors) workers = processors;
  if (workers > height) workers = height;

  // Everything the pass needs is allocated here, on the calling thread,
  // before any thread starts or any row is written: with too little memory
  // for every worker's blender the pass runs on those it got, and when not
  // even the calling thread's fits, std::bad_alloc leaves every row as it was.
  const fast::Tables tables(scale);
  const combine::Forms& forms = fast::formsFor(isa);
  std::vector<Worker> crew;
  try {
    crew.reserve(workers);
  } catch (const std::bad_alloc&) {
    workers = 1;
    crew.reserve(workers);
  }
  crew.emplace_back(tables, forms, width, height, tiled);
  while (crew.size() < workers) {
    try {
      crew.emplace_back(tables, forms, width, height, tiled);
    } catch (const std::bad_alloc&) {
      break;
    }
  }

  // Every output pixel depends only on the read-only bump map and its own
  // stored normal, so rows can be blended in any order. They are handed out
  // in small batches to whichever thread is free, so that a thread slowed by
  // other work on the machine does not hold up the rest.
  const std::uint32_t batch = width >= kBatchPixels ? 1 : kBatchPixels / width;
  std::atomic<std::uint64_t> nextRow{0};
  std::atomic<unsigned> running{0};
  auto work = [&](Worker& worker) {
    running.fetch_add(1);
    std::uint64_t count = 0;
    for (;;) {
      std::uint64_t first = nextRow.fetch_add(batch);
      if (first >= height) break;
      std::uint64_t last = height - first < batch ? height : first + batch;
      for (auto y = static_cast<std::uint32_t>(first); y < last; ++y) {
        count += worker.blender.row(bumpRows, normalRows, y);
      }
    }
    worker.fallbacks = count;
  };
  // The calling thread is the first worker. A thread the system refuses (a
  // process or memory limit) leaves its rows to those started and this one.
  std::size_t started = 1;
  for (; started < crew.size(); ++started) {
    try {
      crew[started].thread = std::thread(work, std::ref(crew[started]));
    } catch (const std::system_error&) {
      break;
    } catch (const std::bad_alloc&) {
      break;
    }
  }
  work(crew[0]);
  for (std::size_t i = 1; i < started; ++i) crew[i].thread.join();
  if (threadsUsed) *threadsUsed = running.load();
  std::uint64_t total = 0;
  for (const Worker& worker : crew) total += worker.fallbacks;
  return total;
}

std::size_t shadePixels(Isa isa, const Vec3& window, unsigned char* rgb, std::size_t count) {
  const fast::Tables tables(0.0);
  fast::RowBlender blender(tables, fast::formsFor(isa), 1, 1, false);
  return blender.pixels(window, rgb, count);
}

void blendPassThreads(const unsigned char* const* bumpRows, unsigned char* const* normalRows,
                      std::uint32_t width, std::uint32_t height, double scale, bool tiled,
                      unsigned threads) {
  blendPassWith(bestIsa(), bumpRows, normalRows, width, height, scale, tiled, threads);
}

void blendPass(const unsigned char* const* bumpRows, unsigned char* const* normalRows,
               std::uint32_t width, std::uint32_t height, double scale, bool tiled) {
  // As many threads as the pass can use; blendPassThreads keeps them to the
  // processors.
  std::uint64_t useful = std::uint64_t{width} * height / kPixelsPerThread + 1;
  unsigned threads = std::numeric_limits<unsigned>::max();
  if (threads > useful) threads = static_cast<unsigned>(useful);
  blendPassThreads(bumpRows, normalRows, width, height, scale, tiled, threads);
}

}  // namespace normweave
