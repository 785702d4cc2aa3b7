// Speed of the blend pass alone, per pixel, on 4096 x 4096 noise (random
// heights and colours, generated here) and, when a normal map and a height
// map are named after the benchmark flags, on those files (bench/run names
// the smooth textures of tools/make_textures); tiled, scale 2.5. Timed: the
// plain reference; the fast pass on one thread as blendPass chooses it, and
// in each instruction set's form with its count of uncertified pixels; and
// the fast pass on every core. The same at 16 bits in both maps: on 16-bit
// noise ("noise16"), and on the 8-bit inputs converted to 16 bits (each
// value times 257: "noise-x257", "files-x257").
//
//   blend_bench [--benchmark_...] [normal.png height.png]
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "blend_internal.h"
#include "png_image.h"

namespace {

template <typename T>
struct Pair {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<T> bump;
  std::vector<T> rgb;
};

template <typename T>
Pair<T> noise(std::uint32_t size) {
  Pair<T> pair{size, size, std::vector<T>(std::size_t{size} * size),
               std::vector<T>(3 * std::size_t{size} * size)};
  std::uint64_t state = 0x9e3779b97f4a7c15u;
  auto next = [&state] {
    state = state * 6364136223846793005u + 1442695040888963407u;
    return static_cast<T>(state >> (64 - 8 * sizeof(T)));
  };
  for (T& b : pair.bump) b = next();
  for (T& b : pair.rgb) b = next();
  return pair;
}

// 8-bit values as 16-bit ones, 0..255 to 0..65535.
Pair<std::uint16_t> widened(const Pair<unsigned char>& pair) {
  Pair<std::uint16_t> wide{pair.width, pair.height, {}, {}};
  for (unsigned char b : pair.bump) wide.bump.push_back(static_cast<std::uint16_t>(b * 257));
  for (unsigned char b : pair.rgb) wide.rgb.push_back(static_cast<std::uint16_t>(b * 257));
  return wide;
}

bool load(const char* normalPath, const char* heightPath, Pair<unsigned char>& pair) {
  PngImage normal;
  PngImage height;
  if (normal.load(normalPath) != 0 || height.load(heightPath) != 0) return false;
  if (normal.channels() != 3 || height.channels() != 1 || normal.width() != height.width() ||
      normal.height() != height.height()) {
    return false;
  }
  pair.width = normal.width();
  pair.height = normal.height();
  for (std::uint32_t y = 0; y < pair.height; ++y) {
    pair.rgb.insert(pair.rgb.end(), normal.rows()[y], normal.rows()[y] + 3 * pair.width);
    pair.bump.insert(pair.bump.end(), height.rows()[y], height.rows()[y] + pair.width);
  }
  return true;
}

template <typename T, typename Pass>
void run(benchmark::State& state, const Pair<T>& pair, Pass pass) {
  std::vector<T> rgb = pair.rgb;
  std::vector<const T*> bumpRows(pair.height);
  std::vector<T*> normalRows(pair.height);
  for (std::uint32_t y = 0; y < pair.height; ++y) {
    bumpRows[y] = pair.bump.data() + std::size_t{y} * pair.width;
    normalRows[y] = rgb.data() + 3 * std::size_t{y} * pair.width;
  }
  for (auto _ : state) {
    state.PauseTiming();
    rgb = pair.rgb;
    state.ResumeTiming();
    pass(bumpRows.data(), normalRows.data(), pair.width, pair.height);
    benchmark::ClobberMemory();
  }
  // Printed with an SI prefix: 12.3n is 12.3 ns a pixel.
  state.counters["s/pixel"] = benchmark::Counter(
      double(pair.width) * pair.height,
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

template <typename T>
void add(const std::string& input, const Pair<T>* pair) {
  using Bump = const T* const*;
  using Normal = T* const*;
  benchmark::RegisterBenchmark(
      (input + "/reference").c_str(),
      [pair](benchmark::State& state) {
        run(state, *pair, [](Bump bump, Normal normal, std::uint32_t w, std::uint32_t h) {
          normweave::blendPassReference(bump, normal, w, h, 2.5, true);
        });
      })
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  benchmark::RegisterBenchmark(
      (input + "/one-thread").c_str(),
      [pair](benchmark::State& state) {
        run(state, *pair, [](Bump bump, Normal normal, std::uint32_t w, std::uint32_t h) {
          normweave::blend(bump, normal, w, h, 2.5, true, {normweave::Green::kDown, 1});
        });
      })
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  for (normweave::Isa isa : normweave::kAllIsas) {
    if (!normweave::isaSupported(isa)) continue;
    benchmark::RegisterBenchmark(
        (input + "/one-thread/" + normweave::isaName(isa)).c_str(),
        [pair, isa](benchmark::State& state) {
          std::uint64_t uncertified = 0;
          run(state, *pair,
              [isa, &uncertified](Bump bump, Normal normal, std::uint32_t w, std::uint32_t h) {
                uncertified = normweave::blendPassWith(isa, bump, normal, w, h, 2.5, true, 1);
              });
          // Pixels of one pass left to the plain operations.
          state.counters["uncertified"] = static_cast<double>(uncertified);
        })
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  }
  benchmark::RegisterBenchmark(
      (input + "/all-cores").c_str(),
      [pair](benchmark::State& state) {
        run(state, *pair, [](Bump bump, Normal normal, std::uint32_t w, std::uint32_t h) {
          normweave::blend(bump, normal, w, h, 2.5, true);
        });
      })
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  static Pair<unsigned char> noisePair = noise<unsigned char>(4096);
  static Pair<unsigned char> filePair;
  static Pair<std::uint16_t> noise16Pair = noise<std::uint16_t>(4096);
  static Pair<std::uint16_t> noiseWidePair = widened(noisePair);
  static Pair<std::uint16_t> fileWidePair;
  add("noise", &noisePair);
  add("noise16", &noise16Pair);
  add("noise-x257", &noiseWidePair);
  if (argc == 3) {
    if (!load(argv[1], argv[2], filePair)) {
      std::fprintf(stderr, "blend_bench: cannot load %s and %s as RGB and grey of one size\n",
                   argv[1], argv[2]);
      return 2;
    }
    fileWidePair = widened(filePair);
    add("files", &filePair);
    add("files-x257", &fileWidePair);
  } else if (argc != 1) {
    std::fputs("usage: blend_bench [benchmark flags] [normal.png height.png]\n", stderr);
    return 2;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
