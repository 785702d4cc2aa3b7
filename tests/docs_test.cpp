// The README's pictures and the shipped examples are what the documented
// command makes.
#include <gtest/gtest.h>

#include "test_support.h"

namespace {

TEST(Docs, PicturesAreTheOnesTheCommandMakes) {
  testsupport::ScratchDir dir;
  testsupport::RunResult r =
      testsupport::runProgram("/bin/bash",
                              {NORMWEAVE_SOURCE_DIR "/docs/make-pictures", NORMWEAVE_BUILD_DIR,
                               dir / "docs", dir / "examples"},
                              NORMWEAVE_SOURCE_DIR);
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  for (const char* name :
       {"examples/normal.png", "examples/height.png", "docs/result.png", "docs/preview-normal.png",
        "docs/preview-result.png", "docs/dome-height.png", "docs/dome16.png", "docs/dome-16.png"}) {
    std::vector<unsigned char> committed =
        testsupport::decodedPixels(std::string(NORMWEAVE_SOURCE_DIR) + "/" + name);
    ASSERT_FALSE(committed.empty()) << name;
    EXPECT_EQ(testsupport::decodedPixels(dir / name), committed)
        << name << " differs from what docs/make-pictures makes; run it and commit the result";
  }
}

}  // namespace

// tests/consumer is built against an install and against the Debian package;
// the README's embedding lines must be the ones it uses.
TEST(Docs, ReadmeShowsTheConsumerAsBuilt) {
  const std::string source = NORMWEAVE_SOURCE_DIR;
  std::string readme = testsupport::readFile(source + "/README.md");
  std::string cmake = testsupport::readFile(source + "/tests/consumer/CMakeLists.txt");
  std::string makefile = testsupport::readFile(source + "/tests/consumer/Makefile");
  std::string program = testsupport::readFile(source + "/tests/consumer/main.cpp");
  std::size_t start = cmake.find("find_package(");
  ASSERT_NE(start, std::string::npos) << cmake;
  EXPECT_NE(readme.find("```cmake\n" + cmake.substr(start) + "```"), std::string::npos)
      << "the README's CMake lines differ from tests/consumer/CMakeLists.txt";
  for (const char* line : {"#include <normweave/blend.h>", "normweave::blendPass(bumpRows, "}) {
    EXPECT_NE(readme.find(line), std::string::npos) << line;
    EXPECT_NE(program.find(line), std::string::npos) << line;
  }
  EXPECT_NE(readme.find(" main.cpp $(pkg-config --cflags --libs normweave)"), std::string::npos);
  EXPECT_NE(makefile.find("/main.cpp $$(pkg-config --cflags --libs normweave)"),
            std::string::npos);
}
