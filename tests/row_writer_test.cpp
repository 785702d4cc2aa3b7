// Saving row by row as rows become final gives the bytes of the whole save,
// and reads no row before it is declared final; reading row by row gives the
// rows, the libpng lines and the outcome of the whole load.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <random>

#include "png_image.h"
#include "png_write.h"
#include "test_support.h"

namespace {

using testsupport::chunk;
using testsupport::readFile;
using testsupport::ScratchDir;

// Holds the true rows back: each row is scrambled until the writer declares
// that it needs it, so a row read too early shows in the bytes written.
struct HeldRows {
  PngImage* image;
  std::size_t stride;
  std::vector<std::vector<unsigned char>> truth;
  std::uint32_t released = 0;
  bool backwards = false;  // asked for fewer rows than before
  int calls = 0;

  static void release(void* context, std::uint32_t rows) {
    auto* held = static_cast<HeldRows*>(context);
    ++held->calls;
    if (rows < held->released) held->backwards = true;
    for (std::uint32_t y = held->released; y < rows; ++y) {
      std::memcpy(held->image->rows()[y], held->truth[y].data(), held->stride);
    }
    if (rows > held->released) held->released = rows;
  }
};

std::size_t strideOf(const PngImage& image) {
  return (std::size_t{image.width()} * image.channels() * image.bitDepth() + 7) / 8;
}

// Saves `input` whole and row by row; compares the bytes. Returns false if
// the input does not load.
bool savesAlike(const std::string& input, const ScratchDir& dir, const std::string& what) {
  PngImage whole;
  testing::internal::CaptureStderr();
  bool loaded = whole.load(input.c_str()) == 0;
  testing::internal::GetCapturedStderr();
  if (!loaded) return false;
  EXPECT_EQ(whole.save((dir / "whole.png").c_str()), 0) << what;

  PngImage byRows;
  testing::internal::CaptureStderr();
  EXPECT_EQ(byRows.load(input.c_str()), 0) << what;
  testing::internal::GetCapturedStderr();
  // The true rows are those the whole save wrote: the library leaves the
  // unused low bits of a row's last byte as it found the memory.
  HeldRows held{&byRows, strideOf(byRows), {}};
  for (std::uint32_t y = 0; y < byRows.height(); ++y) {
    const unsigned char* row = whole.rows()[y];
    held.truth.emplace_back(row, row + held.stride);
    for (std::size_t i = 0; i < held.stride; ++i) {
      byRows.rows()[y][i] = static_cast<unsigned char>(~row[i]);
    }
  }
  EXPECT_EQ(byRows.saveAsRowsReady((dir / "rows.png").c_str(), HeldRows::release, &held), 0)
      << what;
  EXPECT_EQ(held.released, byRows.height()) << what;
  EXPECT_FALSE(held.backwards) << what;
  std::string written = readFile(dir / "whole.png");
  EXPECT_FALSE(written.empty()) << what;
  EXPECT_TRUE(readFile(dir / "rows.png") == written) << what << ": bytes differ";
  bool interlaced = written.size() > 28 && written[28] == 1;
  EXPECT_EQ(held.calls, interlaced ? 1 : static_cast<int>(byRows.height())) << what;
  return true;
}

// Whether two rows hold the same `bits` leading bits; the library leaves the
// unused low bits of a row's last byte as it found the memory.
bool sameBits(const unsigned char* a, const unsigned char* b, std::size_t bits) {
  std::size_t bytes = bits / 8;
  if (std::memcmp(a, b, bytes) != 0) return false;
  if (bits % 8 == 0) return true;
  auto mask = static_cast<unsigned char>(0xff00 >> (bits % 8));
  return ((a[bytes] ^ b[bytes]) & mask) == 0;
}

// Reads `input` row by row where startLoad takes it, and compares status,
// libpng's lines, rows and the row-by-row save with load() and save().
// Returns startLoad's answer.
int readsAlike(const std::string& input, const ScratchDir& dir, const std::string& what) {
  PngImage whole;
  testing::internal::CaptureStderr();
  int wholeStatus = whole.load(input.c_str());
  std::string wholeLines = testing::internal::GetCapturedStderr();

  PngImage byRows;
  testing::internal::CaptureStderr();
  int started = byRows.startLoad(input.c_str());
  std::vector<unsigned char> row(started == 0 ? byRows.rowBytes() : 0);
  bool rowsAlike = true;
  int status = started;
  for (std::uint32_t y = 0; status == 0 && y < byRows.height(); ++y) {
    status = byRows.loadRow(row.data());
    if (status == 0 && wholeStatus == 0) {
      std::size_t bits = std::size_t{byRows.width()} * byRows.channels() * byRows.bitDepth();
      rowsAlike = rowsAlike && sameBits(row.data(), whole.rows()[y], bits);
    }
  }
  if (status == 0) status = byRows.finishLoad();
  std::string lines = testing::internal::GetCapturedStderr();
  if (started == 2) {
    EXPECT_EQ(lines, "") << what << ": nothing is to be decoded";
    return started;
  }
  EXPECT_EQ(status, wholeStatus) << what;
  EXPECT_EQ(lines, wholeLines) << what;
  EXPECT_TRUE(rowsAlike) << what << ": rows differ";
  if (status != 0 || wholeStatus != 0) return started;

  // Saved row by row from a second reading, as the run does, where no
  // unused bits make the rows' bytes differ.
  if (std::size_t{whole.width()} * whole.channels() * whole.bitDepth() % 8 != 0) return started;
  EXPECT_EQ(whole.save((dir / "whole.png").c_str()), 0) << what;
  PngImage again;
  EXPECT_EQ(again.startLoad(input.c_str()), 0) << what;
  EXPECT_EQ(again.startSave((dir / "rows.png").c_str()), 0) << what;
  for (std::uint32_t y = 0; y < again.height(); ++y) {
    EXPECT_EQ(again.loadRow(row.data()), 0) << what;
    EXPECT_EQ(again.saveRow(row.data()), 0) << what;
  }
  EXPECT_EQ(again.finishLoad(), 0) << what;
  EXPECT_EQ(again.finishSave(), 0) << what;
  EXPECT_TRUE(readFile(dir / "rows.png") == readFile(dir / "whole.png"))
      << what << ": bytes differ";
  return started;
}

TEST(RowWriter, RandomImagesOfEveryFormatSaveAlike) {
  ScratchDir dir;
  std::mt19937 generator(13);
  struct Format {
    int colorType;
    int bitDepth;
  } formats[] = {{0, 1}, {0, 2}, {0, 4}, {0, 8}, {0, 16}, {2, 8}, {2, 16},
                 {3, 1}, {3, 4}, {3, 8}, {4, 8}, {4, 16}, {6, 8}, {6, 16}};
  int index = 0;
  for (const Format& format : formats) {
    for (bool interlaced : {false, true}) {
      pngwrite::Options options;
      options.colorType = format.colorType;
      options.bitDepth = format.bitDepth;
      options.interlaced = interlaced;
      options.paletteSize = format.colorType == 3 ? 1 << format.bitDepth : 0;
      options.gamma = index % 3 == 0 ? 0.45455 : 0;
      options.text = index % 2 == 0 ? "row writer" : "";
      std::uint32_t width = 1 + generator() % 70;
      std::uint32_t height = 1 + generator() % 50;
      std::vector<unsigned char> pixels = testsupport::randomBytes(
          pngwrite::rowBytes(width, options) * height, static_cast<std::uint32_t>(index));
      std::string what = "colour type " + std::to_string(format.colorType) + ", depth " +
                         std::to_string(format.bitDepth) + (interlaced ? ", interlaced" : "") +
                         ", " + std::to_string(width) + "x" + std::to_string(height);
      ASSERT_TRUE(pngwrite::write(dir / "in.png", width, height, pixels, options)) << what;
      EXPECT_TRUE(savesAlike(dir / "in.png", dir, what)) << what << " does not load";
      EXPECT_EQ(readsAlike(dir / "in.png", dir, what), interlaced ? 2 : 0) << what;
      ++index;
    }
  }

  // A text chunk after the image data, which the library reads into the same
  // description.
  std::vector<unsigned char> rgb = testsupport::randomBytes(3 * 20 * 10, 77);
  ASSERT_TRUE(pngwrite::writeRgb(dir / "plain.png", 20, 10, rgb));
  std::string bytes = readFile(dir / "plain.png");
  std::size_t iend = bytes.size() - 12;
  ASSERT_EQ(bytes.substr(iend + 4, 4), "IEND");
  testsupport::writeFile(
      dir / "late.png",
      bytes.substr(0, iend) + chunk("tEXt", std::string("Late\0after", 10)) + bytes.substr(iend));
  EXPECT_TRUE(savesAlike(dir / "late.png", dir, "text after IDAT"));
  EXPECT_NE(readFile(dir / "rows.png").find("tEXtLate"), std::string::npos) << "the text is kept";
  // Its place in the saved file comes from having read it first: no reading
  // row by row.
  EXPECT_EQ(readsAlike(dir / "late.png", dir, "text after IDAT"), 2);
  // Bytes after IEND are never read.
  testsupport::writeFile(dir / "tail.png", bytes + "trailing bytes");
  EXPECT_EQ(readsAlike(dir / "tail.png", dir, "bytes after IEND"), 0);
  EXPECT_EQ(PngImage().startLoad("/dev/null"), 2) << "not a regular file";
}

TEST(RowWriter, PngSuiteSavesAlike) {
  std::string whyNot;
  std::string suite = testsupport::pngSuiteDirectory(&whyNot);
  if (suite.empty()) GTEST_SKIP() << whyNot;
  ScratchDir dir;
  int compared = 0;
  int readByRows = 0;
  for (const std::string& name : testsupport::listDirectory(suite)) {
    if (name.size() < 4 || name.compare(name.size() - 4, 4, ".png") != 0) continue;
    if (savesAlike(std::string(suite) + "/" + name, dir, name)) ++compared;
    if (readsAlike(std::string(suite) + "/" + name, dir, name) != 2) ++readByRows;
  }
  EXPECT_GT(compared, 140) << "too few PngSuite files loaded";
  EXPECT_GT(readByRows, 80) << "too few PngSuite files read row by row";
}

}  // namespace
