// Loading and saving whole PNG files with PngImage.
#include "png_image.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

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

// A file of a few dozen bytes: signature, a header claiming `width` x
// `height` grey pixels, one tiny image data chunk and the end chunk.
std::string claimingPng(std::uint32_t width, std::uint32_t height) {
  auto be32 = [](std::uint32_t v) {
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16),
                       static_cast<char>(v >> 8), static_cast<char>(v)};
  };
  auto chunk = [&](const std::string& type, const std::string& data) {
    std::string body = type + data;
    auto crc = crc32(0, reinterpret_cast<const Bytef*>(body.data()), body.size());
    return be32(static_cast<std::uint32_t>(data.size())) + body +
           be32(static_cast<std::uint32_t>(crc));
  };
  std::string header = be32(width) + be32(height) + std::string("\x08\0\0\0\0", 5);
  unsigned char packed[64];
  uLongf packedSize = sizeof packed;
  const unsigned char zeros[16] = {};
  compress(packed, &packedSize, zeros, sizeof zeros);
  return kSignature + chunk("IHDR", header) +
         chunk("IDAT", std::string(reinterpret_cast<char*>(packed), packedSize)) +
         chunk("IEND", "");
}

// Loads `bytes` as a file; returns the status and what went to standard error.
std::pair<int, std::string> loadBytes(const ScratchDir& dir, const std::string& bytes) {
  testsupport::writeFile(dir / "claim.png", bytes);
  PngImage image;
  testing::internal::CaptureStderr();
  int status = image.load((dir / "claim.png").c_str());
  return {status, testing::internal::GetCapturedStderr()};
}

TEST(PngImage, RefusesTinyFilesThatClaimHugeImages) {
  ScratchDir dir;
  for (auto size : {std::pair{65536u, 100000u}, std::pair{1000000u, 1000000u}}) {
    auto [status, err] = loadBytes(dir, claimingPng(size.first, size.second));
    EXPECT_EQ(status, 1) << size.first << " x " << size.second;
    EXPECT_EQ(err, "") << "refused before the library allocates anything";
  }
}

TEST(PngImage, SizeBoundSitsAtTheMostAFileCouldHold) {
  ScratchDir dir;
  const std::uint32_t width = 1000;  // one byte a pixel
  std::uint64_t fileSize = claimingPng(width, 1).size();
  std::uint64_t limit = 2048 * fileSize + (1 << 20);
  auto inside = static_cast<std::uint32_t>(limit / width);

  // Just inside the bound the library decides: the data is missing.
  auto [insideStatus, insideErr] = loadBytes(dir, claimingPng(width, inside));
  EXPECT_EQ(insideStatus, 1);
  EXPECT_NE(insideErr.find("libpng error"), std::string::npos) << insideErr;

  // One row more is refused before the library sees it.
  auto [outsideStatus, outsideErr] = loadBytes(dir, claimingPng(width, inside + 1));
  EXPECT_EQ(outsideStatus, 1);
  EXPECT_EQ(outsideErr, "");
}

TEST(PngImage, HighlyCompressibleLargeImageStillLoads) {
  ScratchDir dir;
  const std::uint32_t side = 4096;
  ASSERT_TRUE(pngwrite::writeGrey(dir / "zeros.png", side, side,
                                  std::vector<unsigned char>(std::size_t{side} * side, 0)));
  std::size_t fileSize = readFile(dir / "zeros.png").size();
  // Far beyond what most files compress to, yet within what deflate allows.
  EXPECT_GT(std::uint64_t{side} * side, 500 * std::uint64_t{fileSize});
  PngImage image;
  ASSERT_EQ(image.load((dir / "zeros.png").c_str()), 0);
  EXPECT_EQ(image.width(), side);
  EXPECT_EQ(image.rows()[side - 1][side - 1], 0);
}

}  // namespace
