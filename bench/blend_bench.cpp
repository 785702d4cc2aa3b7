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
// Also the choice of each row's PNG filter (chooseRowFilter) in each form,
// on 4096 x 64 RGB noise and on a smooth picture ("filters/..."), per
// pixel; and libpng writing those 4096 x 64 pictures, into a stream that
// drops the bytes, choosing every filter itself ("libpng/.../choosing") and
// given every row's filter chosen beforehand as the tool gives it
// ("libpng/.../given"): the same bytes, so the difference is libpng's choice.
//
//   blend_bench [--benchmark_...] [normal.png height.png]
#include <benchmark/benchmark.h>
#include <png.h>

#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <string>
#include <vector>

#include "blend/blend_internal.h"
#include "image/png_filters.h"
#include "image/png_filters_forms.h"
#include "image/png_image.h"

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
  if (normal.format().channels != 3 || height.format().channels != 1 ||
      normal.format().width != height.format().width || normal.height() != height.height()) {
    return false;
  }
  pair.width = normal.format().width;
  pair.height = normal.height();
  for (std::uint32_t y = 0; y < pair.height; ++y) {
    pair.rgb.insert(pair.rgb.end(), normal.rows()[y],
                    normal.rows()[y] + 3 * std::size_t{pair.width});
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
  for (normweave::Isa isa : normweave::kBlendIsas) {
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

// 8-bit RGB pictures for the filter choice, `width` x `height`.
struct Rgb {
  std::uint32_t width = 4096;
  std::uint32_t height = 64;
  std::vector<unsigned char> bytes;
  const unsigned char* row(std::uint32_t y) const {
    return bytes.data() + 3 * std::size_t{width} * y;
  }
};

Rgb rgbNoise() {
  Rgb rgb;
  rgb.bytes = noise<unsigned char>(4096).rgb;
  rgb.bytes.resize(3 * std::size_t{rgb.width} * rgb.height);
  return rgb;
}

// Slow waves in each channel, as a smooth normal map's colours vary.
Rgb rgbSmooth() {
  Rgb rgb;
  rgb.bytes.resize(3 * std::size_t{rgb.width} * rgb.height);
  for (std::uint32_t y = 0; y < rgb.height; ++y) {
    for (std::uint32_t x = 0; x < rgb.width; ++x) {
      unsigned char* p = rgb.bytes.data() + 3 * (std::size_t{y} * rgb.width + x);
      p[0] = static_cast<unsigned char>(128 + 100 * std::sin(x / 150.0 + y / 90.0));
      p[1] = static_cast<unsigned char>(128 + 100 * std::cos(x / 210.0 - y / 70.0));
      p[2] = static_cast<unsigned char>(200 + 40 * std::sin(x / 400.0));
    }
  }
  return rgb;
}

// Printed with an SI prefix: 1.23n is 1.23 ns a pixel.
void perPixel(benchmark::State& state, const Rgb& rgb, std::uint32_t rows) {
  state.counters["s/pixel"] =
      benchmark::Counter(double(rgb.width) * rows, benchmark::Counter::kIsIterationInvariantRate |
                                                       benchmark::Counter::kInvert);
}

void addFilterChoice(const std::string& input, const Rgb* rgb) {
  for (normweave::Isa isa : pngfilters::kFilterIsas) {
    if (!normweave::isaSupported(isa)) continue;
    benchmark::RegisterBenchmark(("filters/" + input + "/" + normweave::isaName(isa)).c_str(),
                                 [rgb, isa](benchmark::State& state) {
                                   const std::size_t rowBytes = 3 * std::size_t{rgb->width};
                                   for (auto _ : state) {
                                     for (std::uint32_t y = 1; y < rgb->height; ++y) {
                                       benchmark::DoNotOptimize(pngfilters::chooseRowFilterWith(
                                           isa, rgb->row(y), rgb->row(y - 1), rowBytes, 3));
                                     }
                                   }
                                   // The first row has no filter to choose.
                                   perPixel(state, *rgb, rgb->height - 1);
                                 })
        ->Unit(benchmark::kMicrosecond);
  }
}

void dropBytes(png_structp, png_bytep, std::size_t) {}

// Writes `rgb` as a PNG whose bytes are dropped; the first row's filter is
// libpng's, then `filters[y]` where given (as PngWriter does), else
// libpng's. Plain locals only: libpng leaves by longjmp.
bool writeDropped(const Rgb& rgb, const unsigned char* filters) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  bool written = false;
  if (setjmp(png_jmpbuf(png)) == 0) {
    png_set_write_fn(png, nullptr, dropBytes, nullptr);
    png_set_IHDR(png, info, rgb.width, rgb.height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (std::uint32_t y = 0; y < rgb.height; ++y) {
      if (filters && y > 0)
        png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_NONE << filters[y]);
      png_write_row(png, rgb.row(y));
    }
    png_write_end(png, info);
    written = true;
  }
  png_destroy_write_struct(&png, &info);
  return written;
}

void addLibpng(const std::string& input, const Rgb* rgb) {
  benchmark::RegisterBenchmark(("libpng/" + input + "/choosing").c_str(),
                               [rgb](benchmark::State& state) {
                                 for (auto _ : state) {
                                   if (!writeDropped(*rgb, nullptr)) state.SkipWithError("libpng");
                                 }
                                 perPixel(state, *rgb, rgb->height);
                               })
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark(("libpng/" + input + "/given").c_str(), [rgb](benchmark::State&
                                                                                 state) {
    std::vector<unsigned char> filters(rgb->height, 0);
    for (std::uint32_t y = 1; y < rgb->height; ++y) {
      filters[y] = static_cast<unsigned char>(
          chooseRowFilter(rgb->row(y), rgb->row(y - 1), 3 * std::size_t{rgb->width}, 3));
    }
    for (auto _ : state) {
      if (!writeDropped(*rgb, filters.data())) state.SkipWithError("libpng");
    }
    perPixel(state, *rgb, rgb->height);
  })->Unit(benchmark::kMillisecond);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  static Pair<unsigned char> noisePair = noise<unsigned char>(4096);
  static Pair<unsigned char> filePair;
  static Pair<std::uint16_t> noise16Pair = noise<std::uint16_t>(4096);
  static Pair<std::uint16_t> noiseWidePair = widened(noisePair);
  static Pair<std::uint16_t> fileWidePair;
  static Rgb filterNoise = rgbNoise();
  static Rgb filterSmooth = rgbSmooth();
  addFilterChoice("noise", &filterNoise);
  addFilterChoice("smooth", &filterSmooth);
  addLibpng("noise", &filterNoise);
  addLibpng("smooth", &filterSmooth);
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
