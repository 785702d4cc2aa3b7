// Every file of PngSuite, the PNG conformance suite, once as the normal map
// and once as the bump map, each beside a generated partner of its size.
#include <gtest/gtest.h>
#include <unistd.h>

#include <sstream>

#include "tests/test_support.h"
#include "tools/png_write.h"

namespace {

using testsupport::RunResult;
using testsupport::ScratchDir;

// Width and height from the header, or 1 x 1 where they make no sense.
std::pair<std::uint32_t, std::uint32_t> claimedSize(const std::string& bytes) {
  if (bytes.size() < 24) return {1, 1};
  std::uint32_t w = testsupport::be32At(bytes, 16);
  std::uint32_t h = testsupport::be32At(bytes, 20);
  if (w < 1 || h < 1 || w > 4096 || h > 4096) return {1, 1};
  return {w, h};
}

// PngSuite names its files like basn2c08.png: a feature code of three
// characters, n or i for the interlace, the colour type, one letter and
// the bit depth in two digits.
struct SuiteName {
  bool interlaced;
  int colourType;
  int depth;
};

bool parseSuiteName(const std::string& name, SuiteName& parsed) {
  auto digit = [&](std::size_t i) { return name[i] >= '0' && name[i] <= '9'; };
  if (name.size() != 12 || name.compare(8, 4, ".png") != 0) return false;
  if ((name[3] != 'n' && name[3] != 'i') || !digit(4) || !digit(6) || !digit(7)) return false;
  parsed.interlaced = name[3] == 'i';
  parsed.colourType = name[4] - '0';
  parsed.depth = (name[6] - '0') * 10 + (name[7] - '0');
  return true;
}

// Standard error may carry only the library's own lines.
bool onlyLibraryLines(const std::string& err) {
  std::istringstream lines(err);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("libpng warning", 0) != 0 && line.rfind("libpng error", 0) != 0) return false;
  }
  return true;
}

TEST(PngSuite, EveryFileGetsTheMessageItsFormatCallsFor) {
  std::string whyNot;
  std::string suite = testsupport::pngSuiteDirectory(&whyNot);
  if (suite.empty()) GTEST_SKIP() << whyNot;
  std::vector<std::string> names = testsupport::listDirectory(suite);

  ScratchDir dir;
  int checked = 0;
  for (const std::string& name : names) {
    SuiteName parsed{};
    if (!parseSuiteName(name, parsed)) continue;
    bool corrupt = name[0] == 'x';
    std::string path = suite + "/" + name;
    auto [w, h] = claimedSize(testsupport::readFile(path));
    ASSERT_TRUE(pngwrite::writeGrey(dir / "bump.png", w, h,
                                    std::vector<unsigned char>(std::size_t{w} * h, 90)));
    ASSERT_TRUE(pngwrite::writeRgb(dir / "normal.png", w, h,
                                   testsupport::randomBytes(3 * std::size_t{w} * h, w + h)));

    // As the normal map.
    RunResult r =
        testsupport::runProgram(NORMWEAVE_BIN, {path, "bump.png", "out.png", "1"}, dir.path());
    bool accepted = !corrupt && parsed.colourType == 2 && parsed.depth == 8;
    std::string expected = corrupt    ? "Error loading normal map\n"
                           : accepted ? ""
                                      : "Normal map has to be 24-bit RGB\n";
    EXPECT_EQ(r.out, expected) << name << " as normal map";
    EXPECT_EQ(r.exitCode, accepted ? 0 : 1) << name << " as normal map";
    EXPECT_TRUE(onlyLibraryLines(r.err)) << name << " as normal map: " << r.err;
    if (accepted) {
      std::string out = testsupport::readFile(dir / "out.png");
      ASSERT_GT(out.size(), 29u) << name;
      EXPECT_EQ(out[28], parsed.interlaced ? 1 : 0) << name << ": interlace method kept";
      EXPECT_EQ(testsupport::decodedPixels(dir / "out.png").size(), 3 * std::size_t{w} * h);
    }
    unlink((dir / "out.png").c_str());

    // As the bump map.
    r = testsupport::runProgram(NORMWEAVE_BIN, {"normal.png", path, "out.png", "1"}, dir.path());
    accepted = !corrupt && (parsed.colourType == 0 || parsed.colourType == 3) && parsed.depth == 8;
    expected = corrupt    ? "Error loading bump map\n"
               : accepted ? ""
                          : "Bumpmap has to be 8-bit grayscale\n";
    EXPECT_EQ(r.out, expected) << name << " as bump map";
    EXPECT_EQ(r.exitCode, accepted ? 0 : 1) << name << " as bump map";
    EXPECT_TRUE(onlyLibraryLines(r.err)) << name << " as bump map: " << r.err;
    EXPECT_EQ(testsupport::exists(dir / "out.png"), accepted) << name;
    unlink((dir / "out.png").c_str());
    ++checked;
  }
  EXPECT_GT(checked, 100) << "the suite directory holds too few PngSuite files";
}

}  // namespace
