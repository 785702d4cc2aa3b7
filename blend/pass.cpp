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
// thread starts, its thread (none for the calling thread's own) and the
// pixels it did not certify. Aligned so that workers written by different
// threads share no cache line.
template <typename Bump, typename Normal>
struct alignas(64) Worker {
  Worker(const fast::Tables<Bump>& tables, const combine::Forms& forms, std::uint32_t width,
         std::uint32_t height, Edges edges, Green green)
      : blender(tables, forms, width, height, edges, green) {}
  fast::RowBlender<Bump, Normal> blender;
  std::thread thread;
  std::uint64_t fallbacks = 0;
};

}  // namespace

template <typename Bump, typename Normal>
std::uint64_t blendPassWith(Isa isa, const Bump* const* bumpRows, Normal* const* normalRows,
                            std::uint32_t width, std::uint32_t height, double scale, Edges edges,
                            unsigned threads, unsigned* threadsUsed, Green green) {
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
  const fast::Tables<Bump> tables(scale);
  const combine::Forms& forms = fast::formsFor(isa);
  std::vector<Worker<Bump, Normal>> crew;
  try {
    crew.reserve(workers);
  } catch (const std::bad_alloc&) {
    workers = 1;
    crew.reserve(workers);
  }
  crew.emplace_back(tables, forms, width, height, edges, green);
  while (crew.size() < workers) {
    try {
      crew.emplace_back(tables, forms, width, height, edges, green);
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
  auto work = [&](Worker<Bump, Normal>& worker) {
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
  for (const Worker<Bump, Normal>& worker : crew) total += worker.fallbacks;
  return total;
}

template std::uint64_t blendPassWith(Isa, const unsigned char* const*, unsigned char* const*,
                                     std::uint32_t, std::uint32_t, double, Edges, unsigned,
                                     unsigned*, Green);
template std::uint64_t blendPassWith(Isa, const std::uint16_t* const*, unsigned char* const*,
                                     std::uint32_t, std::uint32_t, double, Edges, unsigned,
                                     unsigned*, Green);
template std::uint64_t blendPassWith(Isa, const unsigned char* const*, std::uint16_t* const*,
                                     std::uint32_t, std::uint32_t, double, Edges, unsigned,
                                     unsigned*, Green);
template std::uint64_t blendPassWith(Isa, const std::uint16_t* const*, std::uint16_t* const*,
                                     std::uint32_t, std::uint32_t, double, Edges, unsigned,
                                     unsigned*, Green);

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
  blendPassWith(bestIsa(), bumpRows, normalRows, width, height, scale, tiled, threads);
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
void blendDepths(const Bump* const* bumpRows, Normal* const* normalRows, std::uint32_t width,
                 std::uint32_t height, double scale, bool tiled, const BlendOptions& options) {
  unsigned threads = options.threads == 0 ? usefulThreads(width, height) : options.threads;
  const Edges edges = edgesOf(tiled, options.edges);
  blendPassWith(bestIsa(), bumpRows, normalRows, width, height, scale, edges, threads, nullptr,
                options.green);
}

}  // namespace

void blendPass(const unsigned char* const* bumpRows, unsigned char* const* normalRows,
               std::uint32_t width, std::uint32_t height, double scale, bool tiled) {
  blendPassThreads(bumpRows, normalRows, width, height, scale, tiled, usefulThreads(width, height));
}

void blend(const unsigned char* const* bumpRows, unsigned char* const* normalRows,
           std::uint32_t width, std::uint32_t height, double scale, bool tiled,
           const BlendOptions& options) {
  blendDepths(bumpRows, normalRows, width, height, scale, tiled, options);
}

void blend(const std::uint16_t* const* bumpRows, unsigned char* const* normalRows,
           std::uint32_t width, std::uint32_t height, double scale, bool tiled,
           const BlendOptions& options) {
  blendDepths(bumpRows, normalRows, width, height, scale, tiled, options);
}

void blend(const unsigned char* const* bumpRows, std::uint16_t* const* normalRows,
           std::uint32_t width, std::uint32_t height, double scale, bool tiled,
           const BlendOptions& options) {
  blendDepths(bumpRows, normalRows, width, height, scale, tiled, options);
}

void blend(const std::uint16_t* const* bumpRows, std::uint16_t* const* normalRows,
           std::uint32_t width, std::uint32_t height, double scale, bool tiled,
           const BlendOptions& options) {
  blendDepths(bumpRows, normalRows, width, height, scale, tiled, options);
}

}  // namespace normweave
