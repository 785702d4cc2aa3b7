// Known outputs, recorded: the compressor's streams and the tool's files for
// fixed inputs, by a 64-bit hash of their bytes. The other tests compare with
// the linked zlib, which only zlib itself can be (zlib-ng's compatible build
// writes other bytes); these hold on every system, whatever zlib it links,
// and where the linked zlib is zlib itself they also check that the
// recorded streams are its own.
#include <gtest/gtest.h>
#include <png.h>
#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "tests/deflate_streams.h"
#include "tests/test_support.h"
#include "tools/png_write.h"

namespace {

std::uint64_t fnv1a(const std::uint8_t* data, std::size_t size) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (std::size_t i = 0; i < size; ++i) {
    h ^= data[i];
    h *= 0x100000001b3ULL;
  }
  return h;
}

std::uint64_t fnv1a(const std::string& bytes) {
  return fnv1a(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

std::string hex(std::uint64_t v) {
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(v));
  return text;
}

using namespace deflatetest;

// mt19937's raw numbers are the same on every system (its distributions are
// not), so the inputs are too. Rows of bytes, each starting with a filter
// byte as a PNG's do, a row a call.
Input makeRows(const std::string& kind, std::size_t rowBytes, std::size_t rows) {
  Input r;
  std::mt19937 random(7);
  for (std::size_t y = 0; y < rows; ++y) {
    r.bytes.push_back(static_cast<std::uint8_t>(y % 5));
    for (std::size_t x = 1; x < rowBytes; ++x) {
      std::uint32_t v = random();
      std::uint8_t b;
      if (kind == "noise") {
        b = static_cast<std::uint8_t>(v >> 24);
      } else if (kind == "smooth") {
        b = static_cast<std::uint8_t>(x / 9 + y / 3 + ((v >> 28) == 0));
      } else if (kind == "runs") {
        b = static_cast<std::uint8_t>((x / 300 + y) % 4 == 0 ? v >> 24 : x / 1000);
      } else {  // period three, broken now and then
        b = static_cast<std::uint8_t>((v >> 20) == 0 ? v : x % 3 * 40);
      }
      r.bytes.push_back(b);
    }
    r.calls.push_back(rowBytes);
  }
  return r;
}

TEST(KnownOutputs, CompressedStreams) {
  struct Case {
    const char* kind;
    std::size_t rowBytes, rows;
    int level, windowBits, memLevel;
    bool filtered;
    std::uint64_t hash;  // of the stream
    std::size_t size;
  } cases[] = {
      {"noise", 12289, 40, 6, 15, 8, true, 0x2df416d0746981e8ULL, 491721},
      {"smooth", 12289, 40, 6, 15, 8, true, 0x630f4fe568d7d993ULL, 89071},
      {"runs", 4097, 60, 6, 15, 8, true, 0x3fcf358dbbebb484ULL, 64063},
      {"period", 3001, 50, 6, 15, 8, true, 0xc92409804a342709ULL, 548},
      {"smooth", 31, 9, 6, 9, 8, true, 0xa8c23308487da9f5ULL, 76},  // libpng's narrowest window
      {"smooth", 12289, 20, 6, 15, 8, false, 0x0b4a62262759b069ULL, 43932},
      {"period", 3001, 30, 9, 15, 9, false, 0x9af396beb1b2d761ULL, 324},
      {"runs", 4097, 30, 4, 12, 1, true, 0x1016ddb748d20882ULL, 33662},
  };
  for (const Case& c : cases) {
    normweave::DeflateSettings settings;
    settings.level = c.level;
    settings.windowBits = c.windowBits;
    settings.memLevel = c.memLevel;
    settings.filtered = c.filtered;
    Input rows = makeRows(c.kind, c.rowBytes, c.rows);
    Bytes stream = ourStream(rows, settings);
    std::string what = std::string(c.kind) + " rows of " + std::to_string(c.rowBytes) + ", level " +
                       std::to_string(c.level) + ", window bits " + std::to_string(c.windowBits) +
                       ", memory level " + std::to_string(c.memLevel) +
                       (c.filtered ? ", filtered" : "");
    std::uint64_t hash = fnv1a(stream.data(), stream.size());
    EXPECT_EQ(hex(hash), hex(c.hash)) << what << " (" << stream.size() << " bytes)";
    EXPECT_EQ(stream.size(), c.size) << what;
    if (linkedZlibIsZlib()) {
      Bytes z = zlibStream(rows, settings);
      EXPECT_EQ(hex(fnv1a(z.data(), z.size())), hex(c.hash)) << what << ": not zlib's stream";
    }
  }
}

// The tool's files for fixed pairs: what it writes is fixed by libpng's
// writer, the blend and zlib's algorithm, not by the zlib linked.
TEST(KnownOutputs, ToolFiles) {
  png_uint_32 libpng = png_access_version_number();
  if (libpng < 10600 || libpng >= 10700)
    GTEST_SKIP() << "libpng " << png_get_libpng_ver(nullptr)
                 << " writes files of its own: the recorded ones are libpng 1.6's";
  struct Case {
    std::uint32_t width, height;
    bool smooth, interlaced;
    std::vector<std::string> scale;
    std::uint64_t hash;  // of the file written
  } cases[] = {
      {64, 48, false, false, {"2.5"}, 0x8a1b9fbaea322cebULL},
      {64, 48, false, true, {"-3"}, 0x51ff9798fd7f63b5ULL},
      {1, 1, false, false, {"1"}, 0xebd029bbfa13b497ULL},
      {640, 480, true, false, {"-16", "tiled"}, 0xc0ebf7d0462fea07ULL},
      {2048, 1536, true, false, {"4"}, 0x4a4762f838e03cf5ULL},  // compressed on threads
  };
  testsupport::ScratchDir dir;
  for (const Case& c : cases) {
    std::mt19937 random(c.width * 31 + c.height);
    std::vector<unsigned char> rgb(std::size_t{c.width} * c.height * 3);
    std::vector<unsigned char> grey(std::size_t{c.width} * c.height);
    for (std::size_t i = 0; i < grey.size(); ++i) {
      std::size_t x = i % c.width, y = i / c.width;
      std::uint32_t v = random();
      grey[i] =
          static_cast<unsigned char>(c.smooth ? (x * x / 97 + y * 3) / 5 + (v >> 31) : v >> 24);
      for (int k = 0; k < 3; ++k) {
        std::uint32_t w = random();
        rgb[3 * i + k] = static_cast<unsigned char>(
            c.smooth ? (k == 2 ? 255 - (w >> 30) : 128 + (x + y * k) / 64 % 8) : w >> 24);
      }
    }
    pngwrite::Options options;
    options.interlaced = c.interlaced;
    if (c.interlaced) {
      options.gamma = 0.45455;
      options.text = "known";
    }
    ASSERT_TRUE(pngwrite::write(dir / "normal.png", c.width, c.height, rgb, options));
    ASSERT_TRUE(pngwrite::writeGrey(dir / "height.png", c.width, c.height, grey));
    std::vector<std::string> args = {"normal.png", "height.png", "out.png"};
    args.insert(args.end(), c.scale.begin(), c.scale.end());
    testsupport::RunResult run = testsupport::runProgram(NORMWEAVE_BIN, args, dir.path());
    std::string what = std::to_string(c.width) + "x" + std::to_string(c.height) +
                       (c.smooth ? " smooth" : " noise") + (c.interlaced ? ", interlaced" : "");
    ASSERT_EQ(run.exitCode, 0) << what << ": " << run.out << run.err;
    EXPECT_EQ(hex(fnv1a(testsupport::readFile(dir / "out.png"))), hex(c.hash)) << what;
  }
}

}  // namespace
