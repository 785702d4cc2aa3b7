// The whole pass: which instruction set's form runs, and the threads that
// share the rows.
#include <atomic>
#include <functional>
#include <limits>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "blend/blend_internal.h"
#include "blend/combine.h"
#include "blend/row_blender.h"
#include "normweave/blend.h"
#include "workers/worker_pool.h"

namespace normweave {

Isa bestIsa() {
  static const Isa best = widestSupported(kBlendIsas);
  return best;
}

namespace {

// Below this many pixels a second thread costs more than it saves.
constexpr std::uint64_t kPixelsPerThread = 1 << 16;
// About this many pixels of rows are handed to a thread at a time.
constexpr std::uint32_t kBatchPixels = 1 << 14;

// One worker of a pass: its blender, made by the calling thread before any
// thread starts, and the pixels it did not certify. Aligned so that workers
// written by different threads share no cache line.
template <typename Bump, typename Normal>
struct alignas(64) Worker {
  Worker(const fast::Tables<Bump>& tables, const combine::Forms& forms, std::uint32_t width,
         std::uint32_t height, Edges edges, Green green)
      : blender(tables, forms, width, height, edges, green) {}
  fast::RowBlender<Bump, Normal> blender;
  std::uint64_t fallbacks = 0;
};

}  // namespace

// The workers' blenders, made here on the calling thread before any thread
// starts or any row is written: as many as `wanted` where memory allows, and
// at least the calling thread's (std::bad_alloc, every row as it was, where
// not even that fits).
template <typename Bump, typename Normal>
void hireCrew(std::vector<Worker<Bump, Normal>>& crew, unsigned wanted,
              const fast::Tables<Bump>& tables, const combine::Forms& forms,
              const PassRows<Bump, Normal>& rows, const PassSettings& settings) {
  try {
    crew.reserve(wanted);
  } catch (const std::bad_alloc&) {
    wanted = 1;
    crew.reserve(wanted);
  }
  crew.emplace_back(tables, forms, rows.width, rows.height, settings.edges, settings.green);
  while (crew.size() < wanted) {
    try {
      crew.emplace_back(tables, forms, rows.width, rows.height, settings.edges, settings.green);
    } catch (const std::bad_alloc&) {
      break;
    }
  }
}

// Blends every row on the crew: the calling thread is the first worker, the
// others run on a worker pool, and a thread the system refuses (a process or
// memory limit) leaves its rows to those started. Every output pixel depends only on the read-only
// bump map and its own stored normal, so rows can be blended in any order; they are handed out in
// small batches to whichever thread is free, so that a thread slowed by other work on the machine
// does not hold up the rest. Returns the threads that ran.
template <typename Bump, typename Normal>
unsigned runCrew(std::vector<Worker<Bump, Normal>>& crew, const PassRows<Bump, Normal>& rows) {
  const std::uint32_t batch = rows.width >= kBatchPixels ? 1 : kBatchPixels / rows.width;
  std::atomic<std::uint64_t> nextRow{0};
  std::atomic<unsigned> running{0};
  auto work = [&](Worker<Bump, Normal>& worker) {
    running.fetch_add(1);
    std::uint64_t count = 0;
    for (;;) {
      std::uint64_t first = nextRow.fetch_add(batch);
      if (first >= rows.height) break;
      std::uint64_t last = rows.height - first < batch ? rows.height : first + batch;
      for (auto y = static_cast<std::uint32_t>(first); y < last; ++y) {
        count += worker.blender.row(rows.bump, rows.normal, y);
      }
    }
    worker.fallbacks = count;
  };
  // Each thread is given its task as it starts, so the first are at work
  // while the others start.
  WorkerPool pool(0);
  std::uint64_t submitted = 0;
  for (std::size_t i = 1; i < crew.size() && pool.addThread(); ++i) {
    try {
      pool.submit([&work, &crew, i] { work(crew[i]); });
    } catch (const std::bad_alloc&) {
      break;
    }
    ++submitted;
  }
  work(crew[0]);
  // Every task given runs, even where the rows ran out first, so that the
  // threads that ran are those the pool started.
  while (pool.completed() < submitted) pool.waitForMore(pool.completed());
  return running.load();
}

template <typename Bump, typename Normal>
std::uint64_t blendPassWith(Isa isa, const PassRows<Bump, Normal>& rows,
                            const PassSettings& settings, unsigned* threadsUsed) {
  if (threadsUsed) *threadsUsed = 0;
  if (rows.width == 0 || rows.height == 0) return 0;
  // A thread beyond the processors or the rows would only wait for work.
  unsigned workers = settings.threads < 1 ? 1 : settings.threads;
  unsigned processors = usableProcessors();
  if (workers > processors) workers = processors;
  if (workers > rows.height) workers = rows.height;

  const fast::Tables<Bump> tables(settings.scale);
  std::vector<Worker<Bump, Normal>> crew;
  hireCrew(crew, workers, tables, fast::formsFor(isa), rows, settings);
  const unsigned ran = runCrew(crew, rows);
  if (threadsUsed) *threadsUsed = ran;
  std::uint64_t total = 0;
  for (const Worker<Bump, Normal>& worker : crew) total += worker.fallbacks;
  return total;
}

template std::uint64_t blendPassWith(Isa, const PassRows<unsigned char, unsigned char>&,
                                     const PassSettings&, unsigned*);
template std::uint64_t blendPassWith(Isa, const PassRows<std::uint16_t, unsigned char>&,
                                     const PassSettings&, unsigned*);
template std::uint64_t blendPassWith(Isa, const PassRows<unsigned char, std::uint16_t>&,
                                     const PassSettings&, unsigned*);
template std::uint64_t blendPassWith(Isa, const PassRows<std::uint16_t, std::uint16_t>&,
                                     const PassSettings&, unsigned*);

template <typename Normal>
std::size_t shadePixels(Isa isa, const Vec3& window, Normal* rgb, std::size_t count, Green green) {
  const fast::Tables<unsigned char> tables(0.0);
  fast::RowBlender<unsigned char, Normal> blender(tables, fast::formsFor(isa), 1, 1, Edges::kTilt,
                                                  green);
  return blender.pixels(window, rgb, count);
}

template std::size_t shadePixels(Isa, const Vec3&, unsigned char*, std::size_t, Green);
template std::size_t shadePixels(Isa, const Vec3&, std::uint16_t*, std::size_t, Green);

void blendPassThreads(const unsigned char* const* bumpRows, unsigned char* const* normalRows,
                      std::uint32_t width, std::uint32_t height, double scale, bool tiled,
                      unsigned threads) {
  blendPassWith(bestIsa(),
                PassRows<unsigned char, unsigned char>{bumpRows, normalRows, width, height},
                PassSettings{scale, edgesOf(tiled), Green::kDown, threads});
}

namespace {

// As many threads as a pass over the image can use; blendPassWith keeps them
// to the processors.
unsigned usefulThreads(std::uint32_t width, std::uint32_t height) {
  std::uint64_t useful = std::uint64_t{width} * height / kPixelsPerThread + 1;
  unsigned threads = std::numeric_limits<unsigned>::max();
  if (threads > useful) threads = static_cast<unsigned>(useful);
  return threads;
}

template <typename Bump, typename Normal>
void blendDepths(const PassRows<Bump, Normal>& rows, double scale, bool tiled,
                 const BlendOptions& options) {
  unsigned threads =
      options.threads == 0 ? usefulThreads(rows.width, rows.height) : options.threads;
  blendPassWith(bestIsa(), rows,
                PassSettings{scale, edgesOf(tiled, options.edges), options.green, threads});
}

}  // namespace

void blendPass(const unsigned char* const* bumpRows, unsigned char* const* normalRows,
               std::uint32_t width, std::uint32_t height, double scale, bool tiled) {
  blendPassThreads(bumpRows, normalRows, width, height, scale, tiled, usefulThreads(width, height));
}

void blend(const unsigned char* const* bumpRows, unsigned char* const* normalRows,
           std::uint32_t width, std::uint32_t height, double scale, bool tiled,
           const BlendOptions& options) {
  blendDepths(PassRows{bumpRows, normalRows, width, height}, scale, tiled, options);
}

void blend(const std::uint16_t* const* bumpRows, unsigned char* const* normalRows,
           std::uint32_t width, std::uint32_t height, double scale, bool tiled,
           const BlendOptions& options) {
  blendDepths(PassRows{bumpRows, normalRows, width, height}, scale, tiled, options);
}

void blend(const unsigned char* const* bumpRows, std::uint16_t* const* normalRows,
           std::uint32_t width, std::uint32_t height, double scale, bool tiled,
           const BlendOptions& options) {
  blendDepths(PassRows{bumpRows, normalRows, width, height}, scale, tiled, options);
}

void blend(const std::uint16_t* const* bumpRows, std::uint16_t* const* normalRows,
           std::uint32_t width, std::uint32_t height, double scale, bool tiled,
           const BlendOptions& options) {
  blendDepths(PassRows{bumpRows, normalRows, width, height}, scale, tiled, options);
}

}  // namespace normweave
