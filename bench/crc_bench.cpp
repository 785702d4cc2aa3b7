// Speed of the chunk CRC: each form this processor runs against zlib's
// crc32, on a buffer of random bytes the size of an IDAT chunk libpng writes
// (8 KiB) and on 1 MiB, one thread. Bytes per second are the buffer's.
//
//   crc_bench [--benchmark_...]
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "image/png_crc_forms.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes noise(std::size_t size) {
  std::mt19937 rng(1);
  Bytes bytes(size);
  for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
  return bytes;
}

void form(benchmark::State& state, normweave::Isa isa, const Bytes* bytes) {
  std::uint32_t crc = 0;
  for (auto _ : state) {
    crc = pngcrc::crc32With(isa, crc, bytes->data(), bytes->size());
    benchmark::DoNotOptimize(crc);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes->size()));
}

void zlibs(benchmark::State& state, const Bytes* bytes) {
  uLong crc = 0;
  for (auto _ : state) {
    crc = crc32_z(crc, bytes->data(), bytes->size());
    benchmark::DoNotOptimize(crc);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes->size()));
}

}  // namespace

int main(int argc, char** argv) {
  static const Bytes chunk = noise(8192);
  static const Bytes large = noise(std::size_t{1} << 20);
  for (const Bytes* bytes : {&chunk, &large}) {
    std::string size = bytes == &chunk ? "8KiB" : "1MiB";
    benchmark::RegisterBenchmark(("zlib/" + size).c_str(), zlibs, bytes);
    for (normweave::Isa isa : pngcrc::kCrcIsas) {
      if (!normweave::isaSupported(isa)) continue;
      benchmark::RegisterBenchmark((std::string(normweave::isaName(isa)) + "/" + size).c_str(),
                                   form, isa, bytes);
    }
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
