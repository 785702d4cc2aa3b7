// Speed of the normal-map operations, per pixel, on one thread, on
// 2048 x 2048 noise (random components and heights, generated here), 8-bit
// and 16-bit, in each instruction set's form the processor runs:
// "<operation>/<depth>/<form>", and "+check" with the counts asked for.
// Each pass writes a separate output, so every run sees the same input.
//
//   operations_bench [--benchmark_...]
#include <benchmark/benchmark.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "blend/operations_internal.h"
#include "cpu/isa.h"

namespace {

using normweave::Band;
namespace ops = normweave::ops;

// Both the width and the height, so a map has 4,194,304 pixels. It also sets the distance between
// rows in makeMaps and the band each benchmark passes.
constexpr std::uint32_t kSize = 2048;

// The row tables point into the sample vectors of the same object. Moving a Maps keeps them valid,
// since a moved vector hands over its buffer, but a copy's tables would still point into the
// original.
template <typename T>
struct Maps {
  std::vector<T> base;
  std::vector<T> detail;
  std::vector<T> heights;
  std::vector<T> out;
  std::vector<const T*> baseRows, detailRows, heightRows;
  std::vector<T*> outRows;
};

template <typename T>
Maps<T> makeMaps() {
  Maps<T> maps;
  const std::size_t pixels = std::size_t{kSize} * kSize;
  // A fixed seed gives every run the same input. The one sequence runs on through base, detail and
  // heights, so changing the fill order changes the data.
  std::uint64_t state = 0x9e3779b97f4a7c15u;
  auto next = [&state] {
    state = state * 6364136223846793005u + 1442695040888963407u;
    // Keeps the top bits of the state, a shift of 56 for 8-bit samples and 48 for 16-bit ones,
    // because the low bits of a generator modulo 2^64 repeat after short periods.
    return static_cast<T>(state >> (64 - 8 * sizeof(T)));
  };
  for (std::size_t i = 0; i < 4 * pixels; ++i) maps.base.push_back(next());
  for (std::size_t i = 0; i < 4 * pixels; ++i) maps.detail.push_back(next());
  for (std::size_t i = 0; i < pixels; ++i) maps.heights.push_back(next());
  maps.out.resize(4 * pixels);
  // Row pointers are taken only once the vectors have their final size, as a later push_back could
  // move the samples. Colour rows start 8192 samples apart and height rows 2048.
  for (std::uint32_t y = 0; y < kSize; ++y) {
    maps.baseRows.push_back(maps.base.data() + 4 * std::size_t{y} * kSize);
    maps.detailRows.push_back(maps.detail.data() + 4 * std::size_t{y} * kSize);
    maps.heightRows.push_back(maps.heights.data() + std::size_t{y} * kSize);
    maps.outRows.push_back(maps.out.data() + 4 * std::size_t{y} * kSize);
  }
  return maps;
}

// One signature for all operations, whose option types differ. The indirect call happens once per
// whole image, so it hardly weighs on the time per pixel.
template <typename T>
using Pass = std::function<void(const ops::Forms&, Maps<T>&, const Band&, bool)>;

template <typename T>
std::vector<std::pair<std::string, Pass<T>>> passes() {
  return {
      {"renormalize",
       [](const ops::Forms& f, Maps<T>& m, const Band& b, bool check) {
         ops::renormalizeWith(f, m.baseRows.data(), m.outRows.data(), b, {3, {}, check});
       }},
      {"flip-green",
       [](const ops::Forms& f, Maps<T>& m, const Band& b, bool check) {
         ops::flipGreenWith(f, m.baseRows.data(), m.outRows.data(), b, {3, {}, check});
       }},
      {"reconstruct-z",
       [](const ops::Forms& f, Maps<T>& m, const Band& b, bool check) {
         ops::reconstructZWith(f, m.baseRows.data(), m.outRows.data(), b,
                               {normweave::ZSource::kAg, 4, {}, check});
       }},
      {"detail-rnm",
       [](const ops::Forms& f, Maps<T>& m, const Band& b, bool check) {
         // T is spelled out because it cannot be deduced from a braced list.
         ops::detailWith<T>(f, {m.baseRows.data(), m.detailRows.data(), m.outRows.data()}, b,
                            {normweave::DetailMethod::kRnm, 3, 3, {}, check});
       }},
      {"detail-whiteout",
       [](const ops::Forms& f, Maps<T>& m, const Band& b, bool check) {
         ops::detailWith<T>(f, {m.baseRows.data(), m.detailRows.data(), m.outRows.data()}, b,
                            {normweave::DetailMethod::kWhiteout, 3, 3, {}, check});
       }},
      {"from-height-sobel",
       [](const ops::Forms& f, Maps<T>& m, const Band& b, bool check) {
         ops::fromHeightWith(
             f, m.heightRows.data(), m.outRows.data(), b,
             {normweave::HeightKernel::kSobel, normweave::HeightEdges::kWrap, 2.0, {}, check});
       }},
  };
}

// Only the pointer to the maps is kept, so they must outlive the benchmark run. The counter
// divides the time of a pass by its pixels: 21 ms over 4,194,304 pixels shows as about 5n.
template <typename T>
void add(const char* depth, Maps<T>* maps) {
  for (const auto& named : passes<T>()) {
    const std::string& name = named.first;
    // The closure takes its own copy, since the list from passes() is gone by the time the
    // benchmark runs.
    const Pass<T> pass = named.second;
    for (normweave::Isa isa : ops::kOperationIsas) {
      if (!normweave::isaSupported(isa)) continue;
      for (bool check : {false, true}) {
        std::string title =
            name + "/" + depth + "/" + normweave::isaName(isa) + (check ? "+check" : "");
        benchmark::RegisterBenchmark(
            title.c_str(),
            [maps, pass, isa, check](benchmark::State& state) {
              const ops::Forms& forms = ops::formsOf(isa);
              const Band band{kSize, kSize, 0, kSize};
              for (auto _ : state) {
                pass(forms, *maps, band, check);
                // Makes the compiler treat the written output as observed, so the stores cannot be
                // dropped.
                benchmark::ClobberMemory();
              }
              // With an SI prefix: 4.5n is 4.5 ns a pixel.
              state.counters["s/pixel"] = benchmark::Counter(
                  double(kSize) * kSize,
                  benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
            })
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  Maps<unsigned char> maps8 = makeMaps<unsigned char>();
  Maps<std::uint16_t> maps16 = makeMaps<std::uint16_t>();
  add("8", &maps8);
  add("16", &maps16);
  benchmark::Initialize(&argc, argv);
  // Initialize has removed the flags it knows from argv, so anything left, such as a mistyped
  // flag, ends the program before any timing.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
