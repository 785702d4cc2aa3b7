// The compressor against zlib itself: the same settings, the same calls
// (one filtered row a call without flushing, then the finish), the same
// bytes. Every stream is also inflated back to its input.
#include "deflate/deflate.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "cpu/bits.h"
#include "image/png_idat.h"
#include "tests/deflate_streams.h"
#include "tests/test_support.h"

namespace {

using namespace deflatetest;

#define SKIP_UNLESS_ZLIB()                                                       \
  do {                                                                           \
    if (!linkedZlibIsZlib())                                                     \
      GTEST_SKIP() << "the linked zlib (" << zlibVersion()                       \
                   << ") is not zlib itself: its streams are not the reference"; \
  } while (0)

Input inRows(Bytes bytes, std::size_t rowBytes) {
  Input in{std::move(bytes), {}};
  for (std::size_t at = 0; at < in.bytes.size(); at += rowBytes)
    in.calls.push_back(std::min(rowBytes, in.bytes.size() - at));
  return in;
}

Bytes inflated(const Bytes& stream) {
  z_stream z{};
  EXPECT_EQ(inflateInit(&z), Z_OK);
  Bytes out;
  Bytes buffer(1 << 16);
  z.next_in = const_cast<Bytef*>(stream.data());
  z.avail_in = static_cast<uInt>(stream.size());
  int ret;
  do {
    z.next_out = buffer.data();
    z.avail_out = static_cast<uInt>(buffer.size());
    ret = inflate(&z, Z_NO_FLUSH);
    out.insert(out.end(), buffer.data(), buffer.data() + (buffer.size() - z.avail_out));
  } while (ret == Z_OK);
  EXPECT_EQ(ret, Z_STREAM_END);
  EXPECT_EQ(z.avail_in, 0u) << "bytes after the stream's end";
  inflateEnd(&z);
  return out;
}

// The first byte at which two streams differ, for the failure message.
std::string firstDifference(const Bytes& a, const Bytes& b) {
  std::size_t n = std::min(a.size(), b.size());
  std::size_t i = 0;
  while (i < n && a[i] == b[i]) ++i;
  return "sizes " + std::to_string(a.size()) + " and " + std::to_string(b.size()) +
         ", first difference at " + std::to_string(i);
}

void expectSameAsZlib(const Input& in, const DeflateSettings& s, const std::string& what) {
  Bytes ours = ourStream(in, s);
  Bytes theirs = zlibStream(in, s);
  EXPECT_TRUE(ours == theirs) << what << ": " << firstDifference(ours, theirs);
  EXPECT_TRUE(inflated(ours) == in.bytes) << what << ": the stream does not inflate to its input";
}

DeflateSettings libpngSettings(std::size_t imageBytes, bool filtered = true) {
  DeflateSettings s;
  s.windowBits = normweave::libpngWindowBits(imageBytes);
  s.filtered = filtered;
  return s;
}

// Rows as a filter makes them: a filter byte, then the row's bytes.
enum class Kind { Noise, Smooth, Flat };

Bytes filteredRows(std::size_t rowBytes, std::size_t rows, Kind kind, std::uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes out;
  out.reserve(rows * (rowBytes + 1));
  for (std::size_t y = 0; y < rows; ++y) {
    out.push_back(static_cast<std::uint8_t>(rng() % 5));
    for (std::size_t x = 0; x < rowBytes; ++x) {
      switch (kind) {
        case Kind::Noise:
          out.push_back(static_cast<std::uint8_t>(rng() >> 24));
          break;
        case Kind::Smooth:  // small differences, as a smooth picture's filtered rows
          out.push_back(static_cast<std::uint8_t>(static_cast<int>(rng() % 5) - 2));
          break;
        case Kind::Flat:
          out.push_back(static_cast<std::uint8_t>(x % 3 == 0 ? 0x80 : 0));
          break;
      }
    }
  }
  return out;
}

TEST(Deflate, SameAsZlibForImagesOfEveryShape) {
  SKIP_UNLESS_ZLIB();
  const std::size_t widths[] = {1, 2, 3, 5, 17, 4095, 4096, 4097, 4098, 4099};
  for (std::size_t width : widths)
    for (std::size_t height = 1; height <= 3; ++height)
      for (Kind kind : {Kind::Noise, Kind::Smooth})
        for (std::size_t channels : {3u, 4u}) {
          std::size_t rowBytes = width * channels;
          Input in = inRows(
              filteredRows(rowBytes, height, kind, static_cast<std::uint32_t>(width * 7 + height)),
              rowBytes + 1);
          expectSameAsZlib(in, libpngSettings(in.bytes.size()),
                           std::to_string(width) + "x" + std::to_string(height) + " channels " +
                               std::to_string(channels) + " kind " +
                               std::to_string(static_cast<int>(kind)));
        }
}

TEST(Deflate, SameAsZlibForTallThinImages) {
  SKIP_UNLESS_ZLIB();
  struct Shape {
    std::size_t rowBytes, rows;
    Kind kind;
  } shapes[] = {{3, 30000, Kind::Smooth},
                {4, 20000, Kind::Noise},
                {6, 12000, Kind::Flat},
                {1, 70000, Kind::Smooth}};
  for (const Shape& shape : shapes)
    for (bool filtered : {true, false}) {
      Input in =
          inRows(filteredRows(shape.rowBytes, shape.rows, shape.kind, 5), shape.rowBytes + 1);
      expectSameAsZlib(
          in, libpngSettings(in.bytes.size(), filtered),
          "rows of " + std::to_string(shape.rowBytes) + (filtered ? " filtered" : " default"));
    }
}

Bytes randomBytes(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto& x : b) x = static_cast<std::uint8_t>(rng() >> 24);
  return b;
}

Bytes append(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Bytes with few repeated strings yet compressible (so that the block is
// not stored whatever the parse): the numbers from `start` as pairs of
// bytes, high byte first.
Bytes counting(std::size_t n, unsigned start) {
  Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) {
    unsigned v = start + static_cast<unsigned>(i / 2);
    out[i] = static_cast<std::uint8_t>(i % 2 == 0 ? (v >> 8) & 0x3f : v & 0xff);
  }
  return out;
}

// A block of noise seen again at exactly `distance` bytes, amid counting
// (and after some of it: the string at the window's first byte is never
// matched).
Bytes repeatAt(std::size_t distance, std::size_t blockBytes, std::uint32_t seed) {
  Bytes block = randomBytes(blockBytes, seed);
  for (auto& b : block) b |= 0x80;  // not a byte of the counting
  return append(
      append(append(append(counting(100, 0), block), counting(distance - blockBytes, 50)), block),
      counting(300, 9000));
}

// The same, with the block's first four bytes also seen between: the far
// copy is then reached along the hash chain, not as its head.
Bytes repeatAtBehind(std::size_t distance, std::uint32_t seed) {
  Bytes block = randomBytes(64, seed);
  for (auto& b : block) b |= 0x80;
  Bytes nearer(block.begin(), block.begin() + 4);
  nearer.push_back(0x7f);
  Bytes between = append(append(counting(1000, 50), nearer), counting(distance - 64 - 1005, 700));
  return append(append(append(append(counting(100, 0), block), between), block),
                counting(300, 9000));
}

// Matches of exactly 258: a stretch of noise seen again, 258 bytes of it
// and then a byte that differs.
Bytes matchesOf258() {
  Bytes out;
  for (std::uint32_t i = 0; i < 200; ++i) {
    Bytes a = randomBytes(300, i);
    Bytes b(a.begin(), a.begin() + 258);
    b.push_back(static_cast<std::uint8_t>(a[258] ^ 0x55));
    out = append(append(out, a), b);
  }
  return out;
}

// Literals with Fibonacci frequencies, whose optimal code is deeper than
// 15 bits; and each byte value equally often, for ties in the heap.
Bytes skewedLiterals(bool ties) {
  std::vector<std::uint8_t> pool;
  if (ties) {
    for (int rep = 0; rep < 40; ++rep)
      for (int v = 0; v < 256; ++v) pool.push_back(static_cast<std::uint8_t>(v));
  } else {
    unsigned a = 1, b = 1;
    for (int sym = 0; sym < 22; ++sym) {
      for (unsigned k = 0; k < a; ++k) pool.push_back(static_cast<std::uint8_t>(sym * 11));
      unsigned c = a + b;
      a = b;
      b = c;
    }
  }
  std::shuffle(pool.begin(), pool.end(), std::mt19937(3));
  return pool;
}

Bytes periodic(std::size_t period, std::size_t n) {
  Bytes pattern = randomBytes(period, static_cast<std::uint32_t>(period));
  Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = pattern[i % period];
  return out;
}

Bytes parallelStream(const Input& in, const DeflateSettings& s, unsigned threads,
                     std::size_t segmentBytes, std::size_t joinReach,
                     normweave::ParallelDeflateStats* stats, std::size_t inFlight = 0);

// Each decision, also made in segments on threads.
TEST(Deflate, SameAsZlibForStreamsMadeForEachDecision) {
  SKIP_UNLESS_ZLIB();
  const unsigned maxDist = 32768 - 262;
  struct Case {
    std::string name;
    Bytes bytes;
    std::vector<std::size_t> rowSizes;  // cycled through
  };
  std::vector<Case> cases = {
      {"empty", {}, {1}},
      {"one byte", {42}, {1}},
      {"two bytes", {42, 43}, {1}},
      {"long run", Bytes(300000, 0), {4097}},
      {"long run in single bytes", Bytes(3000, 7), {1}},
      {"period 3", periodic(3, 200000), {12289}},
      {"period 4", periodic(4, 200000), {16385}},
      {"matches of exactly 258", matchesOf258(), {1000}},
      {"distance at the window's edge - 1", repeatAt(maxDist - 1, 64, 1), {4099}},
      {"distance at the window's edge", repeatAt(maxDist, 64, 2), {4099}},
      {"distance at the window's edge + 1", repeatAt(maxDist + 1, 64, 3), {4099}},
      {"window's edge along the chain", repeatAtBehind(maxDist, 13), {4099}},
      {"window's edge - 1 along the chain", repeatAtBehind(maxDist - 1, 14), {4099}},
      {"distance of TOO_FAR", repeatAt(4096, 3, 4), {301}},
      {"distance of TOO_FAR + 1", repeatAt(4097, 3, 5), {301}},
      // The same far from the end, where the parse has its whole lookahead.
      {"distance of TOO_FAR, far from the end",
       append(repeatAt(4096, 3, 4), counting(3000, 30000)),
       {301}},
      {"distance of TOO_FAR + 1, far from the end",
       append(repeatAt(4097, 3, 5), counting(3000, 30000)),
       {301}},
      {"distance at the window's edge, far from the end",
       append(repeatAt(maxDist, 64, 2), counting(3000, 30000)),
       {4099}},
      {"noise, stored blocks", randomBytes(200000, 6), {12289}},
      {"noise in rows that divide the symbol buffer", randomBytes(100000, 7), {127}},
      {"noise in rows of the symbol buffer's size", randomBytes(100000, 8), {16383}},
      {"noise in rows one past it", randomBytes(100000, 9), {16384}},
      {"noise then a run", append(randomBytes(70000, 10), Bytes(70000, 1)), {262, 261, 263}},
      {"rows of half and whole windows",
       append(periodic(1000, 150000), randomBytes(150000, 11)),
       {32768, 65536, 1, 65274}},
      {"rows of mixed sizes",
       filteredRows(999, 300, Kind::Smooth, 12),
       {1, 2, 3, 258, 4096, 50000, 262}},
      {"Fibonacci literals", skewedLiterals(false), {5000}},
      {"literals tied in frequency", skewedLiterals(true), {5000}},
  };
  for (const Case& c : cases)
    for (bool filtered : {true, false}) {
      Input in{c.bytes, {}};
      for (std::size_t at = 0, k = 0; at < in.bytes.size(); ++k) {
        std::size_t size = std::min(c.rowSizes[k % c.rowSizes.size()], in.bytes.size() - at);
        in.calls.push_back(size);
        at += size;
      }
      DeflateSettings s;
      s.filtered = filtered;
      const std::string what = c.name + (filtered ? " (filtered)" : " (default strategy)");
      expectSameAsZlib(in, s, what);
      Bytes onThreads = parallelStream(in, s, 3, 20000, std::size_t{1} << 12, nullptr);
      Bytes theirs = zlibStream(in, s);
      EXPECT_TRUE(onThreads == theirs)
          << what << ", on threads: " << firstDifference(onThreads, theirs);
    }
}

TEST(Deflate, SameAsZlibForEveryLazyLevelWindowAndMemoryLevel) {
  SKIP_UNLESS_ZLIB();
  Input smooth = inRows(filteredRows(3000, 60, Kind::Smooth, 21), 3001);
  Input mixed = inRows(append(periodic(5, 60000), filteredRows(511, 100, Kind::Noise, 22)), 777);
  for (int level = 4; level <= 9; ++level)
    for (int windowBits : {8, 9, 12, 15})
      for (int memLevel : {1, 8, 9}) {
        DeflateSettings s{level, windowBits, memLevel, level % 2 == 0};
        std::string what = "level " + std::to_string(level) + " window bits " +
                           std::to_string(windowBits) + " memory level " + std::to_string(memLevel);
        expectSameAsZlib(smooth, s, what + " smooth");
        expectSameAsZlib(mixed, s, what + " mixed");
      }
}

// zlib's stream does not depend on how much output room each call has; the
// compressor keeps no such parameter.
TEST(Deflate, ZlibStreamDoesNotDependOnItsOutputBuffer) {
  SKIP_UNLESS_ZLIB();
  Input in = inRows(append(filteredRows(4096 * 3, 8, Kind::Smooth, 31), randomBytes(70000, 32)),
                    4096 * 3 + 1);
  DeflateSettings s = libpngSettings(in.bytes.size());
  Bytes ours = ourStream(in, s);
  for (std::size_t chunk :
       {std::size_t{1}, std::size_t{7}, std::size_t{8192}, std::size_t{1} << 20})
    EXPECT_TRUE(zlibStream(in, s, chunk) == ours) << "zlib with output room of " << chunk;
}

// Input arriving in any pieces, down to single bytes, as the fuzz target does.
TEST(Deflate, SameAsZlibForInputInRandomPieces) {
  SKIP_UNLESS_ZLIB();
  std::mt19937 rng(41);
  for (int round = 0; round < 30; ++round) {
    std::size_t n = rng() % 200000;
    Bytes bytes = round % 3 == 0   ? randomBytes(n, static_cast<std::uint32_t>(round))
                  : round % 3 == 1 ? filteredRows(n / 50 + 1, 50, Kind::Smooth,
                                                  static_cast<std::uint32_t>(round))
                                   : periodic(1 + rng() % 300, n);
    Input in{bytes, {}};
    for (std::size_t at = 0; at < in.bytes.size();) {
      std::size_t limit = std::size_t{1} << (rng() % 17);
      std::size_t size = std::min<std::size_t>(1 + rng() % limit, in.bytes.size() - at);
      in.calls.push_back(size);
      at += size;
    }
    expectSameAsZlib(in, libpngSettings(in.bytes.size(), round % 2 == 0),
                     "round " + std::to_string(round));
  }
}

// PngSuite's images: their IDAT data inflated gives the filtered rows they
// were written from, compressed again row by row in both strategies.
struct PngRows {
  Bytes bytes;
  std::vector<std::size_t> rows;
};

std::uint32_t be32(const std::string& s, std::size_t at) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(s[at])) << 24 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 1])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 2])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 3]));
}

bool filteredRowsOf(const std::string& file, PngRows* out) {
  if (file.size() < 33 || file.compare(12, 4, "IHDR") != 0) return false;
  std::uint32_t width = be32(file, 16), height = be32(file, 20);
  int depth = static_cast<unsigned char>(file[24]), color = static_cast<unsigned char>(file[25]);
  bool interlaced = file[28] != 0;
  int channels = color == 0 ? 1 : color == 2 ? 3 : color == 3 ? 1 : color == 4 ? 2 : 4;
  Bytes idat;
  for (std::size_t at = 8; at + 12 <= file.size();) {
    std::uint32_t len = be32(file, at);
    if (at + 12 + len > file.size()) return false;
    if (file.compare(at + 4, 4, "IDAT") == 0)
      idat.insert(idat.end(), file.begin() + static_cast<long>(at + 8),
                  file.begin() + static_cast<long>(at + 8 + len));
    at += 12 + len;
  }
  if (idat.empty()) return false;
  out->bytes = inflated(idat);
  auto rowBytes = [&](std::uint32_t w) { return 1 + (std::size_t{w} * channels * depth + 7) / 8; };
  if (!interlaced) {
    out->rows.assign(height, rowBytes(width));
  } else {
    const int x0[] = {0, 4, 0, 2, 0, 1, 0}, dx[] = {8, 8, 4, 4, 2, 2, 1};
    const int y0[] = {0, 0, 4, 0, 2, 0, 1}, dy[] = {8, 8, 8, 4, 4, 2, 2};
    for (int p = 0; p < 7; ++p) {
      std::uint32_t w =
          width > static_cast<std::uint32_t>(x0[p]) ? (width - x0[p] + dx[p] - 1) / dx[p] : 0;
      std::uint32_t h =
          height > static_cast<std::uint32_t>(y0[p]) ? (height - y0[p] + dy[p] - 1) / dy[p] : 0;
      if (w == 0) continue;
      for (std::uint32_t y = 0; y < h; ++y) out->rows.push_back(rowBytes(w));
    }
  }
  std::size_t total = 0;
  for (std::size_t r : out->rows) total += r;
  return total == out->bytes.size();
}

TEST(Deflate, SameAsZlibForPngSuiteRows) {
  SKIP_UNLESS_ZLIB();
  std::string whyNot;
  std::string dir = testsupport::pngSuiteDirectory(&whyNot);
  if (dir.empty()) GTEST_SKIP() << whyNot;
  int images = 0;
  for (const std::string& name : testsupport::listDirectory(dir)) {
    if (name.size() < 4 || name.compare(name.size() - 4, 4, ".png") != 0 || name[0] == 'x')
      continue;  // x*: the suite's broken files
    PngRows rows;
    if (!filteredRowsOf(testsupport::readFile(dir + "/" + name), &rows)) continue;
    ++images;
    Input in{rows.bytes, rows.rows};
    for (bool filtered : {true, false})
      expectSameAsZlib(in, libpngSettings(in.bytes.size(), filtered), name);
  }
  EXPECT_GT(images, 100);
}

TEST(Deflate, LibpngWindowBitsShrinkForSmallImages) {
  // libpng's rule: the smallest window whose half still holds the image and
  // 262 bytes more, for images of at most 16 KiB.
  const std::pair<std::size_t, int> cases[] = {{0, 9},      {1, 9},       {250, 9},    {251, 10},
                                               {762, 10},   {763, 11},    {16122, 14}, {16123, 15},
                                               {16384, 15}, {1 << 20, 15}};
  for (auto [bytes, bits] : cases) EXPECT_EQ(normweave::libpngWindowBits(bytes), bits) << bytes;
}

TEST(Bits, ScansFindTheLowestAndTheHighestOneBit) {
  // Each bit alone, and with every bit on the far side set as well.
  for (unsigned bit = 0; bit < 64; ++bit) {
    const std::uint64_t one = std::uint64_t{1} << bit;
    EXPECT_EQ(normweave::trailingZeroBits(one), bit);
    EXPECT_EQ(normweave::trailingZeroBits(~(one - 1)), bit);
    EXPECT_EQ(normweave::leadingZeroBits(one), 63 - bit);
    EXPECT_EQ(normweave::leadingZeroBits(one | (one - 1)), 63 - bit);
  }
}

TEST(Deflate, RejectsSettingsItDoesNotWrite) {
  for (DeflateSettings s : {DeflateSettings{3, 15, 8, true}, DeflateSettings{6, 16, 8, true},
                            DeflateSettings{6, 15, 0, true}, DeflateSettings{10, 15, 8, true}})
    EXPECT_THROW(normweave::ZlibDeflater{s}, std::invalid_argument);
}

TEST(Deflate, Adler32AsZlibs) {
  Bytes b = randomBytes(100000, 51);
  for (std::size_t n :
       {std::size_t{0}, std::size_t{1}, std::size_t{5552}, std::size_t{5553}, b.size()})
    EXPECT_EQ(normweave::adler32Update(1, b.data(), n), adler32(1, b.data(), static_cast<uInt>(n)))
        << n;
  Bytes ff(20000, 0xff);
  EXPECT_EQ(normweave::adler32Update(1, ff.data(), ff.size()),
            adler32(1, ff.data(), static_cast<uInt>(ff.size())));
}

}  // namespace

namespace {

// The parallel compressor fed the calls one by one, its output taken as it
// comes.
Bytes parallelStream(const Input& in, const DeflateSettings& s, unsigned threads,
                     std::size_t segmentBytes, std::size_t joinReach,
                     normweave::ParallelDeflateStats* stats, std::size_t inFlight) {
  normweave::ParallelDeflateOptions options;
  options.threads = threads;
  options.segmentBytes = segmentBytes;
  options.joinReach = joinReach;
  options.segmentsInFlight = inFlight;
  normweave::ParallelZlibDeflater d(s, options);
  Bytes out, taken;
  std::size_t at = 0;
  for (std::size_t size : in.calls) {
    d.write(in.bytes.data() + at, size);
    at += size;
    d.takeOutput(taken);
    out.insert(out.end(), taken.begin(), taken.end());
  }
  d.finish();
  EXPECT_TRUE(d.finished());
  d.takeOutput(taken);
  out.insert(out.end(), taken.begin(), taken.end());
  if (stats) *stats = d.stats();
  return out;
}

// Segments far smaller than the automatic ones, so that small inputs are
// cut in many places: every join, every block split where zlib splits.
TEST(ParallelDeflate, SameAsZlibOnEveryThreadCount) {
  SKIP_UNLESS_ZLIB();
  struct Case {
    std::string name;
    Input in;
    bool filtered;
    const DeflateSettings* settings = nullptr;  // else libpng's for the size
  };
  // Blocks whose bytes have left a small window, so cannot be stored.
  const DeflateSettings smallWindow{6, 9, 8, true};
  // Blocks of 127 symbols; 800 of them exactly, the last symbol the literal
  // left pending at the end.
  const DeflateSettings smallBuffer{6, 15, 1, true};
  std::vector<Case> cases = {
      {"noise rows", inRows(filteredRows(4096 * 3, 40, Kind::Noise, 61), 4096 * 3 + 1), true},
      {"smooth rows", inRows(filteredRows(4096 * 3, 40, Kind::Smooth, 62), 4096 * 3 + 1), true},
      {"smooth rows, default strategy",
       inRows(filteredRows(4097 * 3, 30, Kind::Smooth, 63), 4097 * 3 + 1), false},
      {"flat rows", inRows(filteredRows(999, 400, Kind::Flat, 64), 1000), true},
      {"long run", inRows(Bytes(400000, 0), 4097), true},
      {"period 3 then noise", inRows(append(periodic(3, 150000), randomBytes(150000, 65)), 12289),
       false},
      {"matches of exactly 258", inRows(matchesOf258(), 1000), false},
      {"tall thin", inRows(filteredRows(3, 40000, Kind::Smooth, 66), 4), true},
      {"in single bytes", inRows(filteredRows(300, 300, Kind::Smooth, 67), 1), true},
      {"noise, small window", inRows(randomBytes(200000, 68), 4097), true, &smallWindow},
      {"noise, small symbol buffer", inRows(randomBytes(127 * 800, 69), 4097), true, &smallBuffer},
  };
  for (const Case& c : cases) {
    DeflateSettings s = libpngSettings(c.in.bytes.size(), c.filtered);
    if (c.settings) s = *c.settings;
    Bytes reference = zlibStream(c.in, s);
    for (unsigned threads : {1u, 2u, 3u, 15u})
      for (std::size_t segment : {std::size_t{0}, std::size_t{5000}, std::size_t{40000}}) {
        normweave::ParallelDeflateStats stats;
        Bytes ours = parallelStream(c.in, s, threads, segment, std::size_t{1} << 16, &stats);
        EXPECT_TRUE(ours == reference) << c.name << ", " << threads << " threads, segments of "
                                       << segment << ": " << firstDifference(ours, reference);
        if (threads > 1 && segment == 5000) {
          EXPECT_FALSE(stats.serial) << c.name;
          EXPECT_GT(stats.met, 0u) << c.name << ": no segment joined";
        }
      }
    EXPECT_TRUE(inflated(reference) == c.in.bytes) << c.name;
  }
}

// Parses kept to a few positions of each segment rarely meet there: they go
// on serially and join a later segment, or reach the end alone.
TEST(ParallelDeflate, SameAsZlibWhereSegmentsDoNotMeet) {
  SKIP_UNLESS_ZLIB();
  Input in = inRows(append(filteredRows(2000, 100, Kind::Smooth, 71), matchesOf258()), 2001);
  DeflateSettings s = libpngSettings(in.bytes.size());
  Bytes reference = zlibStream(in, s);
  std::size_t unmet = 0;
  for (std::size_t reach : {std::size_t{1}, std::size_t{2}, std::size_t{30}})
    for (unsigned threads : {2u, 3u, 15u}) {
      normweave::ParallelDeflateStats stats;
      Bytes ours = parallelStream(in, s, threads, 7000, reach, &stats);
      EXPECT_TRUE(ours == reference) << "reach " << reach << ", " << threads
                                     << " threads: " << firstDifference(ours, reference);
      unmet += stats.unmet;
    }
  EXPECT_GT(unmet, 0u) << "no parse went on past a segment: the serial path is not tested";
}

// Whatever the input's length, write() holds no more segments than allowed,
// waiting for the threads instead; the true parse then runs with no more
// input in than the segments need (a long run in small calls: a match of
// 258 where a join is sought, and zlib's lookahead after it).
TEST(ParallelDeflate, SameAsZlibHoldingFewSegments) {
  SKIP_UNLESS_ZLIB();
  std::vector<Input> inputs = {
      inRows(append(filteredRows(3000, 300, Kind::Noise, 75),
                    filteredRows(3000, 300, Kind::Smooth, 76)),
             3001),
      inRows(append(Bytes(100000, 0), randomBytes(20000, 77)), 7),
  };
  // Whether write() waits depends on how fast the threads are beside it, so
  // the limit must be reached in some of the runs of the first input, not in
  // each (under wine, on a busy machine, 15 threads may keep up throughout).
  bool limitReached = false;
  for (const Input& in : inputs) {
    DeflateSettings s = libpngSettings(in.bytes.size());
    Bytes reference = zlibStream(in, s);
    for (unsigned threads : {2u, 15u})
      for (std::size_t reach : {std::size_t{1}, std::size_t{1} << 12})
        for (std::size_t inFlight : {std::size_t{2}, std::size_t{5}}) {
          normweave::ParallelDeflateStats stats;
          Bytes ours = parallelStream(in, s, threads, 8000, reach, &stats, inFlight);
          std::string what = std::to_string(in.calls[0]) + "-byte calls, " +
                             std::to_string(threads) + " threads, reach " + std::to_string(reach) +
                             ", " + std::to_string(inFlight) + " in flight";
          EXPECT_TRUE(ours == reference) << what << ": " << firstDifference(ours, reference);
          if (&in == &inputs[0] && stats.waits > 0) limitReached = true;
          // Besides, the segments of the last two windows, for stored blocks.
          EXPECT_LE(stats.segmentsHeldMax, inFlight + (2 * 32768 + 600) / 8000 + 3) << what;
        }
  }
  EXPECT_TRUE(limitReached) << "the limit on segments in flight was never reached";
}

// Small windows (libpng's for small images) and segments of a few hundred
// bytes, held two to five at a time, fed in calls of a few bytes.
TEST(ParallelDeflate, SameAsZlibWithSmallWindowsAndSegments) {
  SKIP_UNLESS_ZLIB();
  std::mt19937 rng(83);
  for (int round = 0; round < 40; ++round) {
    Bytes bytes(2000 + rng() % 6000, 0);
    for (auto& b : bytes)
      if (rng() % 50 == 0) b = static_cast<std::uint8_t>(rng());
    Input in{bytes, {}};
    for (std::size_t at = 0; at < in.bytes.size();) {
      std::size_t size = std::min<std::size_t>(1 + rng() % 20, in.bytes.size() - at);
      in.calls.push_back(size);
      at += size;
    }
    DeflateSettings s{4 + static_cast<int>(rng() % 6), 9, 1 + static_cast<int>(rng() % 9),
                      rng() % 2 == 0};
    Bytes reference = zlibStream(in, s);
    Bytes ours =
        parallelStream(in, s, 3, 50 + rng() % 500, 1 + rng() % 4000, nullptr, 2 + rng() % 4);
    EXPECT_TRUE(ours == reference) << "round " << round << ": " << firstDifference(ours, reference);
  }
}

// A thread that cannot be started leaves fewer, down to none: the
// compressor alone on the caller's thread.
TEST(ParallelDeflate, SameAsZlibWithTheThreadsToBeHad) {
  SKIP_UNLESS_ZLIB();
  Input in = inRows(filteredRows(3000, 100, Kind::Smooth, 74), 3001);
  DeflateSettings s = libpngSettings(in.bytes.size());
  Bytes reference = zlibStream(in, s);
  for (std::size_t granted : {0, 1, 3}) {
    normweave::ParallelDeflateOptions options;
    options.threads = 8;
    options.segmentBytes = 20000;
    std::size_t started = 0;
    options.startThread = [&](std::thread& thread, std::function<void()> body) {
      if (started == granted) return false;
      ++started;
      thread = std::thread(std::move(body));
      return true;
    };
    normweave::ParallelZlibDeflater d(s, options);
    std::size_t at = 0;
    for (std::size_t size : in.calls) {
      d.write(in.bytes.data() + at, size);
      at += size;
    }
    d.finish();
    EXPECT_TRUE(d.output() == reference)
        << granted << " threads: " << firstDifference(d.output(), reference);
    EXPECT_EQ(d.stats().threads, granted);
    EXPECT_EQ(d.stats().serial, granted == 0);
  }
}

// Inputs of a segment or less, and none.
TEST(ParallelDeflate, SameAsZlibForSmallInputs) {
  SKIP_UNLESS_ZLIB();
  std::vector<Input> inputs = {
      Input{{}, {}},
      Input{{}, {0, 0}},
      inRows(randomBytes(1, 77), 1),
      inRows(randomBytes(5, 78), 2),
      inRows(filteredRows(100, 3, Kind::Smooth, 79), 101),
      inRows(filteredRows(1000, 30, Kind::Noise, 80), 1001),
  };
  for (const Input& in : inputs) {
    DeflateSettings s = libpngSettings(in.bytes.size());
    Bytes reference = zlibStream(in, s);
    for (unsigned threads : {2u, 15u}) {
      normweave::ParallelDeflateStats stats;
      Bytes ours = parallelStream(in, s, threads, 0, std::size_t{1} << 14, &stats);
      EXPECT_TRUE(ours == reference) << in.bytes.size() << " bytes, " << threads
                                     << " threads: " << firstDifference(ours, reference);
      EXPECT_TRUE(inflated(ours) == in.bytes) << in.bytes.size() << " bytes";
      EXPECT_LE(stats.segments, 1u);
    }
  }
}

TEST(ParallelDeflate, SameAsZlibForInputInRandomPieces) {
  SKIP_UNLESS_ZLIB();
  std::mt19937 rng(81);
  for (int round = 0; round < 12; ++round) {
    std::size_t n = 50000 + rng() % 300000;
    Bytes bytes = round % 2
                      ? filteredRows(n / 100, 100, Kind::Smooth, static_cast<std::uint32_t>(round))
                      : append(randomBytes(n / 2, static_cast<std::uint32_t>(round)),
                               periodic(1 + rng() % 50, n / 2));
    Input in{bytes, {}};
    for (std::size_t at = 0; at < in.bytes.size();) {
      std::size_t size =
          std::min<std::size_t>(1 + rng() % (std::size_t{1} << (rng() % 17)), in.bytes.size() - at);
      in.calls.push_back(size);
      at += size;
    }
    DeflateSettings s = libpngSettings(in.bytes.size(), round % 3 != 0);
    Bytes reference = zlibStream(in, s);
    for (unsigned threads : {2u, 15u}) {
      Bytes ours =
          parallelStream(in, s, threads, 3000 + rng() % 30000, std::size_t{1} << 16, nullptr);
      EXPECT_TRUE(ours == reference)
          << "round " << round << ": " << firstDifference(ours, reference);
    }
  }
}

}  // namespace

namespace {

// zlib counts a hash chain's head at the window's first byte as none. Here
// the window slides at the very top of the loop where the head is there:
// the first call ends 226 bytes past it, and the bytes before are inside a
// match, so the window is filled (and slid) there and no sooner. The head,
// 32506 bytes back, is a block of noise seen again.
TEST(ParallelDeflate, SameAsZlibWhereTheWindowsStartDecides) {
  SKIP_UNLESS_ZLIB();
  const std::size_t slideTop = 32768 + 32506;
  Bytes bytes(100000, 0);
  Bytes block = randomBytes(64, 91), copied = randomBytes(54, 92);
  for (auto& b : block) b |= 0x80;
  std::copy(block.begin(), block.end(), bytes.begin() + 32768);
  std::copy(copied.begin(), copied.end(), bytes.begin() + 40000);
  std::copy(copied.begin(), copied.end(), bytes.begin() + slideTop - 54);
  std::copy(block.begin(), block.end(), bytes.begin() + slideTop);
  Input in{bytes, {slideTop + 226, bytes.size() - slideTop - 226}};
  DeflateSettings s;
  expectSameAsZlib(in, s, "the serial compressor");
  normweave::ParallelDeflateStats stats;
  Bytes ours = parallelStream(in, s, 3, 20000, std::size_t{1} << 16, &stats);
  Bytes reference = zlibStream(in, s);
  EXPECT_TRUE(ours == reference) << firstDifference(ours, reference);
  EXPECT_GT(stats.windowStartRestarts, 0u) << "the parse that takes the head for a match was kept";

  // With more input after, held to two segments in flight: the segments
  // launched after the redone parse has met one take the tables it gave
  // back, and must parse as on fresh ones.
  Bytes longer = bytes;
  Bytes tail = periodic(1500, 300000);
  longer.insert(longer.end(), tail.begin(), tail.end());
  Input more{longer, {slideTop + 226, longer.size() - slideTop - 226}};
  ours = parallelStream(more, s, 3, 20000, std::size_t{1} << 16, &stats, 2);
  reference = zlibStream(more, s);
  EXPECT_TRUE(ours == reference) << "with more after: " << firstDifference(ours, reference);
  EXPECT_GT(stats.windowStartRestarts, 0u);
  EXPECT_GT(stats.met, stats.windowStartRestarts) << "no segment met after the redone parse";

  // In one call zlib slides later, and the head counts; so it must in a
  // segment's parse whose own tables slid there.
  Input whole{bytes, {bytes.size()}};
  expectSameAsZlib(whole, s, "the serial compressor, in one call");
  ours = parallelStream(whole, s, 2, 80000, std::size_t{1} << 16, &stats);
  reference = zlibStream(whole, s);
  EXPECT_TRUE(ours == reference) << "in one call: " << firstDifference(ours, reference);
  EXPECT_FALSE(stats.serial);
  EXPECT_EQ(stats.windowStartRestarts, 0u);
}

}  // namespace

// The fuzz target's former crashers: it aborts where a stream differs.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

TEST(ParallelDeflate, FormerFuzzCrashersCompressAlike) {
  SKIP_UNLESS_ZLIB();
  int replayed = 0;
  for (const std::string& name : testsupport::listDirectory(NORMWEAVE_DEFLATE_CRASHERS)) {
    if (name == "README") continue;
    std::ifstream in(std::string(NORMWEAVE_DEFLATE_CRASHERS) + "/" + name, std::ios::binary);
    Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(LLVMFuzzerTestOneInput(bytes.data(), bytes.size()), 0) << name;
    ++replayed;
  }
  EXPECT_GT(replayed, 0) << "no crasher in " << NORMWEAVE_DEFLATE_CRASHERS;
}

}  // namespace
