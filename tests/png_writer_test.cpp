// The writer's own filtering: where it filters the rows itself and hands
// them straight to the project's deflate, the file is byte for byte the one
// written with libpng filtering and storing the rows (the route it replaces,
// kept as IdatCompression::kOwnThroughLibpng); elsewhere it keeps that route.
#include "image/png_writer.h"

#include <gtest/gtest.h>
#include <png.h>
#include <zlib.h>

#include <cstdio>
#include <string>
#include <vector>

#include "image/png_filters.h"
#include "image/png_idat.h"
#include "image/png_image.h"
#include "image/png_messages.h"
#include "tests/test_support.h"
#include "tools/png_write.h"

namespace {

using testsupport::chunk;
using testsupport::readFile;
using testsupport::ScratchDir;

struct Written {
  int status = 1;        // 0 once every step succeeded
  bool direct = false;   // the writer filtered the rows itself
  std::string bytes;     // the file
  std::string lines;     // libpng's lines
  std::string failedAt;  // the step that failed: start, rows or finish
};

// What a write is given: `rows` from one loading of the input (two
// loadings may differ in a row's unused low bits), the header and chunks
// from a loading of its own (writing marks a description's text chunks
// written). With `ahead`, each row but the first comes with the filter
// chosen ahead, as the run gives it (0 for the first); else the writer is
// given the rows alone.
struct WriteInput {
  std::string path;
  unsigned char* const* rows = nullptr;
  bool ahead = true;
  unsigned threads = 1;
};

// Writes to `output` (kept unless it is a device) with `compression`,
// stopping at the first step that fails.
Written writeWith(const WriteInput& input, const std::string& output, IdatCompression compression) {
  Written result;
  PngImage image;
  testing::internal::CaptureStderr();
  const int loaded = image.load(input.path.c_str());
  testing::internal::GetCapturedStderr();
  std::FILE* out = loaded == 0 ? std::fopen(output.c_str(), "wb") : nullptr;
  if (!out) {
    ADD_FAILURE() << input.path << " does not load, or " << output << " does not open";
    return result;
  }
  PngMessageLog log;
  {
    PngWriter writer(image, out, compression);
    writer.keepMessagesIn(&log);
    writer.compressOn(input.threads, {});
    int status = writer.start();
    if (status != 0) result.failedAt = "start";
    result.direct = writer.filtersItself();
    unsigned char* const* rows = input.rows;
    for (int pass = 0; status == 0 && pass < writer.passes(); ++pass) {
      for (std::uint32_t y = 0; status == 0 && y < image.height(); ++y) {
        const RowChoice* filters = input.ahead ? writer.choiceAhead() : nullptr;
        status = filters
                     ? writer.writeRow(rows[y], y == 0 ? 0 : filters->choose(rows[y], rows[y - 1]))
                     : writer.writeRow(rows[y]);
        if (status != 0) result.failedAt = "rows";
      }
    }
    if (status == 0 && (status = writer.finish()) != 0) result.failedAt = "finish";
    result.status = status;
  }
  std::fclose(out);
  if (output.compare(0, 5, "/dev/") != 0) result.bytes = readFile(output);
  result.lines.assign(reinterpret_cast<const char*>(log.lines.data), log.lines.size);
  return result;
}

// Loads `path` for its rows; false (a failure) if it does not load.
bool loadRows(const std::string& path, PngImage* image) {
  testing::internal::CaptureStderr();
  const bool loaded = image->load(path.c_str()) == 0;
  testing::internal::GetCapturedStderr();
  EXPECT_TRUE(loaded) << path << " does not load";
  return loaded;
}

// Writes `path` through the writer's own filtering (rows with their filters
// chosen ahead, and rows alone) and through libpng's rows, and expects the
// same file; returns whether the own filtering was used.
bool writesAlike(const std::string& path, const ScratchDir& dir, const std::string& what,
                 unsigned threads = 1) {
  PngImage source;
  if (!loadRows(path, &source)) return false;
  WriteInput input{path, source.rows(), true, threads};
  const Written old = writeWith(input, dir / "old.png", IdatCompression::kOwnThroughLibpng);
  EXPECT_EQ(old.status, 0) << what << ": " << old.lines;
  EXPECT_FALSE(old.direct) << what;
  bool direct = false;
  for (bool ahead : {true, false}) {
    input.ahead = ahead;
    const Written own = writeWith(input, dir / "own.png", IdatCompression::kOwnWhereExact);
    EXPECT_EQ(own.status, old.status) << what << ": " << own.lines;
    EXPECT_EQ(own.lines, old.lines) << what;
    EXPECT_TRUE(own.bytes == old.bytes)
        << what << (ahead ? ", filters chosen ahead" : ", rows alone") << ": the files differ";
    direct = own.direct;
  }
  return direct;
}

std::string whyNotCompared() {
  if (!IdatRecompressor::exact()) {
    return std::string("libpng ") + png_get_libpng_ver(nullptr) +
           " is not the version the project's deflate reproduces: libpng compresses";
  }
  return {};
}

// Rows of noise (None and Sub mostly), of smooth ramps across and down with a
// little noise (Up, Average, Paeth), or of both by turns.
std::vector<unsigned char> contentOf(int kind, std::size_t rowBytes, std::uint32_t height,
                                     std::uint32_t seed) {
  std::vector<unsigned char> pixels = testsupport::randomBytes(rowBytes * height, seed);
  for (std::size_t i = 0; i < pixels.size(); ++i) {
    const std::size_t x = i % rowBytes;
    const std::size_t y = i / rowBytes;
    const bool smooth = kind == 1 || (kind == 2 && y % 3 != 0);
    if (smooth) pixels[i] = static_cast<unsigned char>(x / 7 + y * (1 + x % 3) + pixels[i] % 3);
  }
  return pixels;
}

// Every format the own filtering takes, at widths and heights from the
// smallest (a single row or column keeps libpng's route) up, each content.
TEST(PngWriter, OwnFilteringGivesTheFileOfLibpngsRows) {
  std::string whyNot = whyNotCompared();
  if (!whyNot.empty()) GTEST_SKIP() << whyNot;
  ScratchDir dir;
  struct Format {
    int colorType;
    int bitDepth;
  } formats[] = {{0, 8}, {0, 16}, {4, 8}, {4, 16}, {2, 8}, {2, 16}, {6, 8}, {6, 16}};
  int filtersSeen[5] = {0, 0, 0, 0, 0};
  std::uint32_t seed = 0;
  for (const Format& format : formats) {
    for (std::uint32_t width : {1u, 2u, 3u, 7u, 301u}) {
      for (std::uint32_t height : {1u, 2u, 300u}) {
        for (int kind : {0, 1, 2}) {
          pngwrite::Options options;
          options.colorType = format.colorType;
          options.bitDepth = format.bitDepth;
          const std::size_t rowBytes = pngwrite::rowBytes(width, options);
          const std::vector<unsigned char> pixels = contentOf(kind, rowBytes, height, ++seed);
          const std::string what = "colour type " + std::to_string(format.colorType) + ", depth " +
                                   std::to_string(format.bitDepth) + ", " + std::to_string(width) +
                                   "x" + std::to_string(height) + ", content " +
                                   std::to_string(kind);
          ASSERT_TRUE(pngwrite::write(dir / "in.png", width, height, pixels, options)) << what;
          EXPECT_EQ(writesAlike(dir / "in.png", dir, what), width > 1 && height > 1) << what;
          // The filters libpng chooses for these rows, the first below zeros.
          const std::size_t bpp = rowBytes / width;
          const std::vector<unsigned char> zeros(rowBytes, 0);
          for (std::uint32_t y = 0; width > 1 && height > 1 && y < height; ++y) {
            const unsigned char* above = y == 0 ? zeros.data() : &pixels[(y - 1) * rowBytes];
            ++filtersSeen[chooseRowFilter(&pixels[y * rowBytes], above, rowBytes, bpp)];
          }
        }
      }
    }
  }
  for (int filter = 0; filter < 5; ++filter) {
    EXPECT_GT(filtersSeen[filter], 0) << "no row was filtered with filter " << filter;
  }
  // On threads, over many of the compressor's segments.
  std::vector<unsigned char> pixels = contentOf(2, 3 * 700, 400, 99);
  ASSERT_TRUE(pngwrite::writeRgb(dir / "in.png", 700, 400, pixels));
  EXPECT_TRUE(writesAlike(dir / "in.png", dir, "700x400 on 4 threads", 4));
}

// A string literal's bytes, its zeros included.
template <std::size_t N>
std::string lit(const char (&bytes)[N]) {
  return std::string(bytes, N - 1);
}

std::string zlibCompressed(const std::string& text) {
  uLongf size = compressBound(text.size());
  std::string out(size, '\0');
  compress(reinterpret_cast<Bytef*>(&out[0]), &size, reinterpret_cast<const Bytef*>(text.data()),
           text.size());
  out.resize(size);
  return out;
}

// Chunks around the image data: the text and the time libpng writes ahead of
// it whatever their place in the input (they are read into one description),
// chunks libpng does not keep, and eXIf, which png_write_end writes again
// after the image data: that file keeps libpng's route.
TEST(PngWriter, ChunksAroundTheImageData) {
  std::string whyNot = whyNotCompared();
  if (!whyNot.empty()) GTEST_SKIP() << whyNot;
  ScratchDir dir;
  ASSERT_TRUE(pngwrite::writeRgb(dir / "plain.png", 40, 30, contentOf(2, 3 * 40, 30, 5)));
  const std::string plain = readFile(dir / "plain.png");
  const std::size_t iend = plain.size() - 12;
  ASSERT_EQ(plain.substr(iend + 4, 4), "IEND");
  std::string text(3000, 'n');
  for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i * i % 23);
  const std::string time("\x07\xea\x0c\x16\x09\x1e\x00", 7);
  const std::string before =
      chunk("tEXt", lit("Title\0early")) + chunk("zTXt", lit("Before\0\0") + zlibCompressed(text)) +
      chunk("iTXt", lit("Packed\0\x01\0en\0Gepackt\0") + zlibCompressed(text)) +
      chunk("iTXt", lit("Plain\0\0\0de\0Schlicht\0words")) + chunk("tIME", time) +
      chunk("prVt", "kept by no one");
  const std::string after =
      chunk("tEXt", lit("Late\0after")) + chunk("zTXt", lit("After\0\0") + zlibCompressed(text)) +
      chunk("iTXt", lit("Late\0\0\0\0\0late words")) + chunk("prVt", "after the image data");
  const std::string head = plain.substr(0, 33);  // the signature and IHDR
  struct Case {
    const char* what;
    std::string bytes;
    bool direct;
    std::vector<std::string> kept;  // chunk types and keywords the output holds
  } cases[] = {
      {"chunks before the image data",
       head + before + plain.substr(33),
       true,
       {"tEXtTitle", "zTXtBefore", "iTXtPacked", "iTXtPlain", "tIME"}},
      {"chunks after the image data",
       plain.substr(0, iend) + after + plain.substr(iend),
       true,
       {"tEXtLate", "zTXtAfter", "iTXtLate"}},
      {"chunks on both sides",
       head + before + plain.substr(33, iend - 33) + after + plain.substr(iend),
       true,
       {"tIME", "iTXtLate"}},
      {"eXIf", testsupport::withChunk(plain, "eXIf", lit("MM\0*\0\0\0\x08\0\0")), false, {"eXIf"}},
  };
  for (const Case& c : cases) {
    testsupport::writeFile(dir / "in.png", c.bytes);
    EXPECT_EQ(writesAlike(dir / "in.png", dir, c.what), c.direct) << c.what;
    const std::string own = readFile(dir / "own.png");
    for (const std::string& kept : c.kept) {
      EXPECT_NE(own.find(kept), std::string::npos) << c.what << ": " << kept << " is kept";
    }
  }
  // libpng writes eXIf both before and after the image data; so does the file.
  const std::string own = readFile(dir / "own.png");
  EXPECT_NE(own.find("eXIf"), own.rfind("eXIf")) << "eXIf twice";
}

// Every PngSuite file that loads, through both routes.
TEST(PngWriter, PngSuiteThroughBothRoutes) {
  std::string whyNot = whyNotCompared();
  if (!whyNot.empty()) GTEST_SKIP() << whyNot;
  std::string suite = testsupport::pngSuiteDirectory(&whyNot);
  if (suite.empty()) GTEST_SKIP() << whyNot;
  ScratchDir dir;
  int direct = 0;
  for (const std::string& name : testsupport::listDirectory(suite)) {
    if (name.size() < 4 || name.compare(name.size() - 4, 4, ".png") != 0) continue;
    PngImage probe;
    testing::internal::CaptureStderr();
    const bool loads = probe.load((suite + "/" + name).c_str()) == 0;
    testing::internal::GetCapturedStderr();
    if (loads && writesAlike(suite + "/" + name, dir, name)) ++direct;
  }
  EXPECT_GT(direct, 30) << "too few PngSuite files took the own filtering";
}

#ifndef _WIN32
// A write that fails, among the rows or at the end, fails with libpng's own
// words whichever route wrote the rows.
TEST(PngWriter, WriteFaultsAreWordedAsLibpngsOwn) {
  std::string whyNot = whyNotCompared();
  if (!whyNot.empty()) GTEST_SKIP() << whyNot;
  std::FILE* probe = std::fopen("/dev/full", "wb");
  if (!probe) GTEST_SKIP() << "no /dev/full";
  std::fclose(probe);
  ScratchDir dir;
  struct Case {
    const char* what;
    std::uint32_t side;  // of a square of noise
    const char* failedAt;
  } cases[] = {{"small", 8, "finish"}, {"large", 200, "rows"}};
  for (const Case& c : cases) {
    ASSERT_TRUE(pngwrite::writeRgb(dir / "in.png", c.side, c.side,
                                   testsupport::randomBytes(3 * c.side * c.side, c.side)));
    PngImage source;
    ASSERT_TRUE(loadRows(dir / "in.png", &source));
    const WriteInput input{dir / "in.png", source.rows()};
    const Written old = writeWith(input, "/dev/full", IdatCompression::kOwnThroughLibpng);
    const Written own = writeWith(input, "/dev/full", IdatCompression::kOwnWhereExact);
    EXPECT_TRUE(own.direct) << c.what;
    EXPECT_EQ(own.failedAt, c.failedAt) << c.what;
    EXPECT_EQ(old.failedAt, c.failedAt) << c.what;
    EXPECT_EQ(own.lines, "libpng error: Write Error\n") << c.what;
    EXPECT_EQ(own.lines, old.lines) << c.what;
  }
}
#endif

}  // namespace
