// Loading and saving whole PNG files with PngImage.
#include "png_image.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "png_write.h"
#include "test_support.h"

namespace {

using testsupport::readFile;
using testsupport::ScratchDir;

const std::string kSignature = "\x89PNG\r\n\x1a\n";

// Writes a small RGB image and returns its path.
std::string smallRgb(const ScratchDir& dir, const std::string& name,
                     const pngwrite::Options& options = {}) {
  std::vector<unsigned char> pixels = testsupport::randomBytes(3 * 7 * 5, 7);
  EXPECT_TRUE(pngwrite::write(dir / name, 7, 5, pixels, options));
  return dir / name;
}

TEST(PngImage, EmptyHolderAnswersZero) {
  PngImage image;
  EXPECT_EQ(image.width(), 0u);
  EXPECT_EQ(image.height(), 0u);
  EXPECT_EQ(image.channels(), 0);
  EXPECT_EQ(image.bitDepth(), 0);
  EXPECT_EQ(image.rows(), nullptr);
  ScratchDir dir;
  EXPECT_EQ(image.save((dir / "out.png").c_str()), 1);
  EXPECT_FALSE(testsupport::exists(dir / "out.png"));
}

TEST(PngImage, LoadsHeaderAndRows) {
  ScratchDir dir;
  std::vector<unsigned char> pixels = testsupport::randomBytes(3 * 7 * 5, 3);
  ASSERT_TRUE(pngwrite::write(dir / "a.png", 7, 5, pixels, {}));
  PngImage image;
  ASSERT_EQ(image.load((dir / "a.png").c_str()), 0);
  EXPECT_EQ(image.width(), 7u);
  EXPECT_EQ(image.height(), 5u);
  EXPECT_EQ(image.channels(), 3);
  EXPECT_EQ(image.bitDepth(), 8);
  for (int y = 0; y < 5; ++y) {
    EXPECT_EQ(0, std::memcmp(image.rows()[y], &pixels[21 * y], 21)) << "row " << y;
  }
}

TEST(PngImage, RefusesWhatIsNotAPngWithoutAMessage) {
  ScratchDir dir;
  struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"text.png", "this is not a picture\n"},
      {"empty.png", ""},
      {"seven.png", kSignature.substr(0, 7)},
  };
  for (const auto& c : cases) {
    testsupport::writeFile(dir / c.name, c.bytes);
    PngImage image;
    testing::internal::CaptureStderr();
    int status = image.load((dir / c.name).c_str());
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, 1) << c.name;
    EXPECT_EQ(err, "") << c.name;
  }
  PngImage missing;
  EXPECT_EQ(missing.load((dir / "missing.png").c_str()), 1);
}

TEST(PngImage, TruncatedImageDataFailsWithTheLibraryError) {
  ScratchDir dir;
  std::vector<unsigned char> noise = testsupport::randomBytes(3 * 64 * 64, 11);
  ASSERT_TRUE(pngwrite::writeRgb(dir / "full.png", 64, 64, noise));
  std::string bytes = readFile(dir / "full.png");
  testsupport::writeFile(dir / "cut.png", bytes.substr(0, bytes.size() / 2));
  PngImage image;
  testing::internal::CaptureStderr();
  EXPECT_EQ(image.load((dir / "cut.png").c_str()), 1);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("libpng error"), std::string::npos) << err;
}

TEST(PngImage, InterlacedImageLoadsAsFullRowsAndSavesInterlaced) {
  ScratchDir dir;
  std::vector<unsigned char> pixels = testsupport::randomBytes(3 * 9 * 6, 5);
  pngwrite::Options interlaced;
  interlaced.interlaced = true;
  ASSERT_TRUE(pngwrite::write(dir / "in.png", 9, 6, pixels, interlaced));
  PngImage image;
  ASSERT_EQ(image.load((dir / "in.png").c_str()), 0);
  for (int y = 0; y < 6; ++y) {
    EXPECT_EQ(0, std::memcmp(image.rows()[y], &pixels[27 * y], 27)) << "row " << y;
  }
  ASSERT_EQ(image.save((dir / "out.png").c_str()), 0);
  std::string out = readFile(dir / "out.png");
  ASSERT_GT(out.size(), 29u);
  EXPECT_EQ(out.substr(12, 4), "IHDR");
  EXPECT_EQ(out[28], 1) << "interlace method";
  EXPECT_EQ(testsupport::decodedPixels(dir / "out.png"), pixels);
}

TEST(PngImage, KeepsAncillaryChunks) {
  ScratchDir dir;
  pngwrite::Options options;
  options.gamma = 0.45455;
  options.text = "made by the chunk test";
  std::string path = smallRgb(dir, "in.png", options);
  PngImage image;
  ASSERT_EQ(image.load(path.c_str()), 0);
  ASSERT_EQ(image.save((dir / "out.png").c_str()), 0);
  std::string out = readFile(dir / "out.png");
  EXPECT_NE(out.find("gAMA"), std::string::npos);
  EXPECT_NE(out.find("tEXtComment"), std::string::npos);
  EXPECT_NE(out.find("made by the chunk test"), std::string::npos);
}

TEST(PngImage, SaveIntoMissingDirectoryFailsAndCreatesNothing) {
  ScratchDir dir;
  PngImage image;
  ASSERT_EQ(image.load(smallRgb(dir, "in.png").c_str()), 0);
  EXPECT_EQ(image.save((dir / "nowhere/out.png").c_str()), 1);
  EXPECT_FALSE(testsupport::exists(dir / "nowhere"));
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"in.png"});
}

TEST(PngImage, SaveReplacesAFileKeepingItsModeAndTheLinkToIt) {
  ScratchDir dir;
  std::string path = smallRgb(dir, "in.png");
  std::string expected = readFile(path);
  testsupport::writeFile(dir / "old.png", "old contents");
  ASSERT_EQ(chmod((dir / "old.png").c_str(), 0640), 0);
  ASSERT_EQ(symlink("old.png", (dir / "link.png").c_str()), 0);

  PngImage image;
  ASSERT_EQ(image.load(path.c_str()), 0);
  ASSERT_EQ(image.save((dir / "link.png").c_str()), 0);

  struct stat st;
  ASSERT_EQ(lstat((dir / "link.png").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  ASSERT_EQ(stat((dir / "old.png").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(testsupport::decodedPixels(dir / "old.png"), testsupport::decodedPixels(path));
  EXPECT_EQ((std::vector<std::string>{"in.png", "link.png", "old.png"}), dir.entries());
}

TEST(PngImage, NewFileGetsTheUsualMode) {
  ScratchDir dir;
  PngImage image;
  ASSERT_EQ(image.load(smallRgb(dir, "in.png").c_str()), 0);
  mode_t old = umask(027);
  int status = image.save((dir / "new.png").c_str());
  umask(old);
  ASSERT_EQ(status, 0);
  struct stat st;
  ASSERT_EQ(stat((dir / "new.png").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST(PngImage, SaveToADeviceWritesDirectly) {
  ScratchDir dir;
  PngImage image;
  ASSERT_EQ(image.load(smallRgb(dir, "in.png").c_str()), 0);
  EXPECT_EQ(image.save("/dev/null"), 0);
  struct stat st;
  ASSERT_EQ(stat("/dev/null", &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode));
}

}  // namespace
