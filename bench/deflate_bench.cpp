// Speed of the compressor against zlib's deflate on the same filtered rows
// (each row filtered as libpng's writer would filter it), fed the same way:
// one row a call, then the finish, with the settings libpng uses for the
// image. Inputs: 4096-wide RGB noise (random bytes, as make_noise writes)
// and a smooth picture, 4096 x 512 each. Bytes per second are the filtered
// input's. The parallel runs report their segments and how many joined
// the parse before them, and the farthest into a segment a join was found.
// A PNG file named after the flags (not interlaced; a result of normweave,
// say) is timed too, on the filtered rows its IDAT holds ("file").
//
//   deflate_bench [--benchmark_...] [image.png]
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "deflate/deflate.h"
#include "image/png_filters.h"
#include "image/png_idat.h"

namespace {

constexpr std::size_t kWidth = 4096;
constexpr std::size_t kHeight = 512;
constexpr std::size_t kBpp = 3;
constexpr std::size_t kRowBytes = kWidth * kBpp;

int paeth(int a, int b, int c) {
  int p = a + b - c;
  int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
  return pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
}

// The picture's rows, each behind the filter byte libpng would choose.
std::vector<unsigned char> filtered(const std::vector<unsigned char>& pixels) {
  std::vector<unsigned char> out;
  std::vector<unsigned char> zero(kRowBytes, 0);
  for (std::size_t y = 0; y < kHeight; ++y) {
    const unsigned char* row = pixels.data() + y * kRowBytes;
    const unsigned char* above = y ? row - kRowBytes : zero.data();
    int filter = chooseRowFilter(row, above, kRowBytes, kBpp);
    out.push_back(static_cast<unsigned char>(filter));
    for (std::size_t x = 0; x < kRowBytes; ++x) {
      int a = x >= kBpp ? row[x - kBpp] : 0, b = above[x], c = x >= kBpp ? above[x - kBpp] : 0;
      int predicted = filter == 0   ? 0
                      : filter == 1 ? a
                      : filter == 2 ? b
                      : filter == 3 ? (a + b) / 2
                                    : paeth(a, b, c);
      out.push_back(static_cast<unsigned char>(row[x] - predicted));
    }
  }
  return out;
}

const std::vector<unsigned char>& noiseRows() {
  static const std::vector<unsigned char> rows = [] {
    std::vector<unsigned char> pixels(kRowBytes * kHeight);
    unsigned long long state = 1;
    for (unsigned char& b : pixels) {
      state = state * 6364136223846793005ULL + 1442695040888963407ULL;
      b = static_cast<unsigned char>(state >> 56);
    }
    return filtered(pixels);
  }();
  return rows;
}

// A smooth normal map: slow waves, as a tangent-space map of gentle bumps.
const std::vector<unsigned char>& smoothRows() {
  static const std::vector<unsigned char> rows = [] {
    std::vector<unsigned char> pixels(kRowBytes * kHeight);
    for (std::size_t y = 0; y < kHeight; ++y)
      for (std::size_t x = 0; x < kWidth; ++x) {
        double u = std::sin(x * 0.011 + y * 0.003), v = std::cos(y * 0.017 - x * 0.002);
        unsigned char* p = pixels.data() + y * kRowBytes + x * kBpp;
        p[0] = static_cast<unsigned char>(128 + 60 * u);
        p[1] = static_cast<unsigned char>(128 + 60 * v);
        p[2] = static_cast<unsigned char>(200 + 40 * u * v);
      }
    return filtered(pixels);
  }();
  return rows;
}

// The named file's filtered rows, and their size with the filter byte.
std::vector<unsigned char> fileRows;
std::size_t fileRowBytes = 0;

std::uint32_t be32(const std::string& s, std::size_t at) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(s[at])) << 24 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 1])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 2])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 3]));
}

// Its IDAT data inflated; false for what is not a PNG file of one pass.
bool loadFileRows(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (file.size() < 33 || file.compare(12, 4, "IHDR") != 0 || file[28] != 0) return false;
  std::uint32_t width = be32(file, 16);
  int depth = static_cast<unsigned char>(file[24]), color = static_cast<unsigned char>(file[25]);
  int channels = color == 2 ? 3 : color == 4 ? 2 : color == 6 ? 4 : 1;
  fileRowBytes = 1 + (std::size_t{width} * static_cast<std::size_t>(channels * depth) + 7) / 8;
  std::vector<unsigned char> idat;
  for (std::size_t at = 8; at + 12 <= file.size();) {
    std::uint32_t length = be32(file, at);
    if (at + 12 + length > file.size()) return false;
    if (file.compare(at + 4, 4, "IDAT") == 0)
      idat.insert(idat.end(), file.begin() + static_cast<long>(at + 8),
                  file.begin() + static_cast<long>(at + 8 + length));
    at += 12 + length;
  }
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return false;
  z.next_in = idat.data();
  z.avail_in = static_cast<uInt>(idat.size());
  std::vector<unsigned char> buffer(1 << 16);
  int ret;
  do {
    z.next_out = buffer.data();
    z.avail_out = static_cast<uInt>(buffer.size());
    ret = inflate(&z, Z_NO_FLUSH);
    fileRows.insert(fileRows.end(), buffer.data(), buffer.data() + (buffer.size() - z.avail_out));
  } while (ret == Z_OK);
  inflateEnd(&z);
  return ret == Z_STREAM_END && fileRows.size() % fileRowBytes == 0;
}

// Argument: 0 noise, 1 smooth, 2 the file.
const std::vector<unsigned char>& rowsOf(int input) {
  return input == 0 ? noiseRows() : input == 1 ? smoothRows() : fileRows;
}

std::size_t rowSize(int input) { return input == 2 ? fileRowBytes : kRowBytes + 1; }

void zlibDeflate(benchmark::State& state, int input) {
  const auto& rows = rowsOf(input);
  std::vector<unsigned char> out(8192);
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the benchmark loop
    z_stream z{};
    deflateInit2(&z, 6, Z_DEFLATED, normweave::libpngWindowBits(rows.size()), 8, Z_FILTERED);
    std::size_t total = 0;
    auto run = [&](const unsigned char* data, std::size_t size, int flush) {
      z.next_in = const_cast<Bytef*>(data);
      z.avail_in = static_cast<uInt>(size);
      do {
        z.next_out = out.data();
        z.avail_out = static_cast<uInt>(out.size());
        deflate(&z, flush);
        total += out.size() - z.avail_out;
      } while (z.avail_out == 0 || z.avail_in != 0);
    };
    for (std::size_t at = 0; at < rows.size(); at += rowSize(input))
      run(rows.data() + at, rowSize(input), Z_NO_FLUSH);
    run(nullptr, 0, Z_FINISH);
    deflateEnd(&z);
    benchmark::DoNotOptimize(total);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * rows.size()));
}

// Feeds the rows one a call, taking the output as it comes; the stream's
// length.
template <typename Deflater>
std::size_t compressRows(Deflater& d, const std::vector<unsigned char>& rows,
                         std::size_t rowBytes) {
  std::vector<std::uint8_t> out;
  std::size_t total = 0;
  for (std::size_t at = 0; at < rows.size(); at += rowBytes) {
    d.write(rows.data() + at, rowBytes);
    d.takeOutput(out);
    total += out.size();
  }
  d.finish();
  return total + d.output().size();
}

void ourDeflate(benchmark::State& state, int input) {
  const auto& rows = rowsOf(input);
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the benchmark loop
    normweave::DeflateSettings settings;
    settings.windowBits = normweave::libpngWindowBits(rows.size());
    normweave::ZlibDeflater d(settings);
    benchmark::DoNotOptimize(compressRows(d, rows, rowSize(input)));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * rows.size()));
}

// The same on threads, the rows given as they come, the output taken as
// it comes.
void parallelDeflate(benchmark::State& state, int input) {
  const auto& rows = rowsOf(input);
  normweave::DeflateSettings settings;
  settings.windowBits = normweave::libpngWindowBits(rows.size());
  normweave::ParallelDeflateOptions options;
  options.threads = static_cast<unsigned>(state.range(0));
  normweave::ParallelDeflateStats stats;
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the benchmark loop
    normweave::ParallelZlibDeflater d(settings, options);
    benchmark::DoNotOptimize(compressRows(d, rows, rowSize(input)));
    stats = d.stats();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * rows.size()));
  state.counters["segments"] = static_cast<double>(stats.segments);
  state.counters["joined"] = static_cast<double>(stats.met);
  state.counters["unjoined"] = static_cast<double>(stats.unmet);
  state.counters["restarts"] = static_cast<double>(stats.windowStartRestarts);
  state.counters["join_max_positions"] = static_cast<double>(stats.joinPositionsMax);
  state.counters["join_mean_positions"] =
      stats.met ? static_cast<double>(stats.joinPositionsSum) / static_cast<double>(stats.met) : 0;
}

void threadCounts(benchmark::internal::Benchmark* b) {
  unsigned all = std::max(1u, std::thread::hardware_concurrency());
  b->Arg(1)->Arg(2);
  if (all > 2) b->Arg(static_cast<int>(all));
  b->ArgName("threads")->Unit(benchmark::kMillisecond)->UseRealTime();
}

BENCHMARK_CAPTURE(zlibDeflate, noise, 0)->Name("deflate/zlib/noise")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(zlibDeflate, smooth, 1)
    ->Name("deflate/zlib/smooth")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(ourDeflate, noise, 0)
    ->Name("deflate/serial/noise")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(ourDeflate, smooth, 1)
    ->Name("deflate/serial/smooth")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(parallelDeflate, noise, 0)->Name("deflate/parallel/noise")->Apply(threadCounts);
BENCHMARK_CAPTURE(parallelDeflate, smooth, 1)->Name("deflate/parallel/smooth")->Apply(threadCounts);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (argc > 2) {
    std::fputs("usage: deflate_bench [--benchmark_...] [image.png]\n", stderr);
    return 2;
  }
  if (argc == 2) {
    if (!loadFileRows(argv[1])) {
      std::fprintf(stderr, "deflate_bench: %s is not a PNG file of one pass\n", argv[1]);
      return 1;
    }
    benchmark::RegisterBenchmark("deflate/zlib/file", zlibDeflate, 2)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("deflate/serial/file", ourDeflate, 2)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("deflate/parallel/file", parallelDeflate, 2)->Apply(threadCounts);
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
