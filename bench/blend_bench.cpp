// Speed of the blend pass on a 2048 x 2048 generated pair: the plain
// reference and the fast pass, on one thread and on every core.
#include <benchmark/benchmark.h>

#include <thread>
#include <vector>

#include "blend_internal.h"

namespace {

constexpr std::uint32_t kSize = 2048;

struct Pair {
  Pair() : bump(std::size_t{kSize} * kSize), rgb(3 * std::size_t{kSize} * kSize) {
    // Smooth heights and a gently varying normal map, like real textures.
    std::uint32_t state = 12345;
    for (std::uint32_t y = 0; y < kSize; ++y) {
      for (std::uint32_t x = 0; x < kSize; ++x) {
        state = state * 1664525u + 1013904223u;
        std::size_t i = std::size_t{y} * kSize + x;
        bump[i] = static_cast<unsigned char>((x / 3 + y / 5 + (state >> 30)) & 255);
        rgb[3 * i] = static_cast<unsigned char>(100 + (x & 63) + (state >> 31));
        rgb[3 * i + 1] = static_cast<unsigned char>(100 + (y & 63));
        rgb[3 * i + 2] = static_cast<unsigned char>(220 + (state >> 28));
      }
    }
  }
  std::vector<unsigned char> bump;
  std::vector<unsigned char> rgb;
};

template <typename Pass>
void run(benchmark::State& state, Pass pass) {
  static const Pair pair;
  std::vector<unsigned char> rgb = pair.rgb;
  std::vector<const unsigned char*> bumpRows(kSize);
  std::vector<unsigned char*> normalRows(kSize);
  for (std::uint32_t y = 0; y < kSize; ++y) {
    bumpRows[y] = pair.bump.data() + std::size_t{y} * kSize;
    normalRows[y] = rgb.data() + 3 * std::size_t{y} * kSize;
  }
  for (auto _ : state) {
    state.PauseTiming();
    rgb = pair.rgb;
    state.ResumeTiming();
    pass(bumpRows.data(), normalRows.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * std::int64_t{kSize} * kSize);
}

void Reference(benchmark::State& state) {
  run(state, [](const unsigned char* const* bump, unsigned char* const* normal) {
    normweave::blendPassReference(bump, normal, kSize, kSize, 2.5, true);
  });
}

void FastOneThread(benchmark::State& state) {
  run(state, [](const unsigned char* const* bump, unsigned char* const* normal) {
    normweave::blendPassThreads(bump, normal, kSize, kSize, 2.5, true, 1);
  });
}

void FastAllCores(benchmark::State& state) {
  run(state, [](const unsigned char* const* bump, unsigned char* const* normal) {
    normweave::blendPass(bump, normal, kSize, kSize, 2.5, true);
  });
}

}  // namespace

BENCHMARK(Reference)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(FastOneThread)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(FastAllCores)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
