// Speed of reading a PNG's image data: the own decoder (inflate and
// unfilter, PngRowDecoder), on one thread and with its inflate on threads,
// against zlib's inflate alone, libdeflate's (where the system has
// libdeflate.so.0) and libpng's rows (png_read_row, its inflate and
// unfilter), on the same file in memory. Bytes per second are the decoded
// image data's (rows with their filter bytes). The files are named after the
// flags: not interlaced, 8 or 16 bits (bench/make_noise's and
// tools/make_textures's, say).
//
//   png_decode_bench [--benchmark_...] image.png...
#include <benchmark/benchmark.h>
#include <png.h>
#include <zlib.h>
#if __has_include(<dlfcn.h>)
#include <dlfcn.h>
#endif

#include <algorithm>
#include <csetjmp>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "image/png_decoder.h"

namespace {

using Bytes = std::vector<unsigned char>;

std::uint32_t be32(const unsigned char* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

struct File {
  Bytes bytes;
  PngDataLayout layout;
  std::size_t firstData = 0;  // just after the first IDAT's length and type
  std::uint32_t firstLength = 0;
  Bytes stream;  // the IDAT chunks' data, joined
  std::uint64_t decodedBytes = 0;
};

bool parse(const std::string& path, File* f) {
  std::ifstream in(path, std::ios::binary);
  f->bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  if (f->bytes.size() < 33) return false;
  const unsigned char* ihdr = f->bytes.data() + 16;
  static const int kChannels[7] = {1, 0, 3, 1, 2, 0, 4};
  f->layout.width = be32(ihdr);
  f->layout.height = be32(ihdr + 4);
  f->layout.bitDepth = ihdr[8];
  f->layout.channels = ihdr[9] <= 6 ? kChannels[ihdr[9]] : 0;
  f->layout.paletteSize = ihdr[9] == 3 ? 256 : 0;
  if (ihdr[12] != 0 || !PngRowDecoder::takes(f->layout)) return false;
  for (std::size_t at = 8; at + 12 <= f->bytes.size();) {
    std::uint32_t length = be32(f->bytes.data() + at);
    if (std::memcmp(f->bytes.data() + at + 4, "IDAT", 4) == 0) {
      if (f->firstData == 0) {
        f->firstData = at + 8;
        f->firstLength = length;
      }
      f->stream.insert(f->stream.end(), f->bytes.begin() + static_cast<long>(at + 8),
                       f->bytes.begin() + static_cast<long>(at + 8 + length));
    }
    at += 12 + std::size_t{length};
  }
  std::uint64_t rowBytes = std::uint64_t{f->layout.width} *
                           static_cast<std::uint64_t>(f->layout.channels) *
                           (f->layout.bitDepth / 8);
  f->decodedBytes = (rowBytes + 1) * f->layout.height;
  return f->firstData != 0;
}

// On state.range(0) threads (0: the serial decoder), every size of image;
// with state.range(1) 1, even where the stream is hardly compressed (which
// the decoder leaves to one thread), its pieces sized as it would size them.
// The counters give the pieces, those decoded again on the caller's thread,
// the guessed starts missed and rejected, and the symbols decoded before
// their window was known.
void ownDecoder(benchmark::State& state, const File* f) {
  const auto threads = static_cast<unsigned>(state.range(0));
  const bool forced = state.range(1) != 0;
  pnginflate::ParallelInflateStats seen;
  for (auto _ : state) {
    std::size_t position = f->firstData;
    PngDataSource source;
    source.data = f->bytes.data();
    source.size = f->bytes.size();
    source.position = &position;
    PngRowDecoder decoder;
    PngDecodeThreads on;
    on.threads = threads;
    on.fromBytes = 0;
    on.streamBytes = f->bytes.size() - f->firstData;
    if (forced) {
      on.pieceBytes = std::max<std::size_t>(on.streamBytes / threads, 1 << 14);
      on.streamBytes = 0;
    }
    decoder.decodeOn(on);
    if (!decoder.start(source, f->layout, f->firstLength)) state.SkipWithError("no memory");
    Bytes row(decoder.rowBytes());
    for (std::uint32_t y = 0; y < f->layout.height; ++y) {
      if (!decoder.readRow(row.data())) {
        state.SkipWithError("the decoder did not take the file");
        break;
      }
    }
    benchmark::DoNotOptimize(row.data());
    if (decoder.parallelStats()) seen = *decoder.parallelStats();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f->decodedBytes));
  state.counters["pieces"] = static_cast<double>(seen.pieces);
  state.counters["redecoded"] = static_cast<double>(seen.redecoded);
  state.counters["missed"] = static_cast<double>(seen.missed);
  state.counters["rejected"] = static_cast<double>(seen.rejected);
  state.counters["marked"] = static_cast<double>(seen.markedSymbols);
}

void zlibInflate(benchmark::State& state, const File* f) {
  Bytes out(1 << 20);
  for (auto _ : state) {
    z_stream z{};
    inflateInit(&z);
    z.next_in = const_cast<Bytef*>(f->stream.data());
    z.avail_in = static_cast<uInt>(f->stream.size());
    int ret = Z_OK;
    while (ret == Z_OK) {
      z.next_out = out.data();
      z.avail_out = static_cast<uInt>(out.size());
      ret = inflate(&z, Z_NO_FLUSH);
    }
    if (ret != Z_STREAM_END) state.SkipWithError("zlib failed");
    inflateEnd(&z);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f->decodedBytes));
}

// libdeflate's whole-buffer zlib decompressor, where the system has it,
// found at run time so that the bench builds without its header: the same
// streams inflated by it, for comparison (it needs the whole output at once,
// which a decoder within a memory bound cannot have).
struct Libdeflate {
  void* (*alloc)() = nullptr;
  int (*decompress)(void*, const void*, std::size_t, void*, std::size_t, std::size_t*) = nullptr;
  void (*release)(void*) = nullptr;
};

bool findLibdeflate(Libdeflate* l) {
#if __has_include(<dlfcn.h>)
  void* library = dlopen("libdeflate.so.0", RTLD_NOW);
  if (!library) return false;
  l->alloc = reinterpret_cast<void* (*)()>(dlsym(library, "libdeflate_alloc_decompressor"));
  l->decompress =
      reinterpret_cast<int (*)(void*, const void*, std::size_t, void*, std::size_t, std::size_t*)>(
          dlsym(library, "libdeflate_zlib_decompress"));
  l->release = reinterpret_cast<void (*)(void*)>(dlsym(library, "libdeflate_free_decompressor"));
  return l->alloc && l->decompress && l->release;
#else
  (void)l;
  return false;
#endif
}

void libdeflateInflate(benchmark::State& state, const File* f, const Libdeflate* l) {
  Bytes out(static_cast<std::size_t>(f->decodedBytes));
  void* d = l->alloc();
  for (auto _ : state) {
    std::size_t got = 0;
    // 0 is LIBDEFLATE_SUCCESS.
    if (l->decompress(d, f->stream.data(), f->stream.size(), out.data(), out.size(), &got) != 0 ||
        got != out.size()) {
      state.SkipWithError("libdeflate failed");
    }
    benchmark::DoNotOptimize(out.data());
  }
  l->release(d);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f->decodedBytes));
}

struct MemoryReader {
  const unsigned char* data;
  std::size_t size;
  std::size_t position;
};

void readFromMemory(png_structp png, png_bytep out, std::size_t length) {
  auto* reader = static_cast<MemoryReader*>(png_get_io_ptr(png));
  if (reader->size - reader->position < length) png_error(png, "Read Error");
  std::memcpy(out, reader->data + reader->position, length);
  reader->position += length;
}

// Every row through libpng; plain locals only, as libpng leaves by longjmp.
int readRowsWithLibpng(png_structp png, png_infop info, MemoryReader* reader, png_bytep row) {
  if (setjmp(png_jmpbuf(png))) return 1;
  png_set_read_fn(png, reader, readFromMemory);
  png_read_info(png, info);
  png_uint_32 height = png_get_image_height(png, info);
  for (png_uint_32 y = 0; y < height; ++y) png_read_row(png, row, nullptr);
  png_read_end(png, nullptr);
  return 0;
}

void libpngRows(benchmark::State& state, const File* f) {
  Bytes row(f->decodedBytes / f->layout.height);
  for (auto _ : state) {
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    MemoryReader reader{f->bytes.data(), f->bytes.size(), 0};
    if (readRowsWithLibpng(png, info, &reader, row.data()) != 0)
      state.SkipWithError("libpng failed");
    png_destroy_read_struct(&png, &info, nullptr);
    benchmark::DoNotOptimize(row.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f->decodedBytes));
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  std::vector<std::unique_ptr<File>> files;
  Libdeflate deflater;
  const bool libdeflate = findLibdeflate(&deflater);
  for (int i = 1; i < argc; ++i) {
    auto f = std::make_unique<File>();
    if (!parse(argv[i], f.get())) {
      std::fprintf(stderr, "png_decode_bench: %s is not a file the decoder takes\n", argv[i]);
      return 2;
    }
    std::string name = argv[i];
    name = name.substr(name.find_last_of('/') + 1);
    benchmark::RegisterBenchmark(("own/" + name).c_str(), ownDecoder, f.get())
        ->ArgNames({"threads", "forced"})
        ->Args({0, 0})
        ->Args({1, 0})
        ->Args({2, 0})
        ->Args({4, 0})
        ->Args({15, 0})
        ->Args({1, 1})
        ->Args({2, 1})
        ->Args({4, 1})
        ->Args({15, 1})
        ->UseRealTime();
    benchmark::RegisterBenchmark(("zlib_inflate/" + name).c_str(), zlibInflate, f.get())
        ->UseRealTime();
    benchmark::RegisterBenchmark(("libpng_rows/" + name).c_str(), libpngRows, f.get())
        ->UseRealTime();
    if (libdeflate) {
      benchmark::RegisterBenchmark(("libdeflate_inflate/" + name).c_str(), libdeflateInflate,
                                   f.get(), &deflater)
          ->UseRealTime();
    }
    files.push_back(std::move(f));
  }
  if (files.empty()) {
    std::fputs("usage: png_decode_bench [--benchmark_...] image.png...\n", stderr);
    return 2;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
