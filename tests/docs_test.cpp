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
  for (const char* name : {"examples/normal.png", "examples/height.png", "docs/result.png",
                           "docs/preview-normal.png", "docs/preview-result.png"}) {
    std::vector<unsigned char> committed =
        testsupport::decodedPixels(std::string(NORMWEAVE_SOURCE_DIR) + "/" + name);
    ASSERT_FALSE(committed.empty()) << name;
    EXPECT_EQ(testsupport::decodedPixels(dir / name), committed)
        << name << " differs from what docs/make-pictures makes; run it and commit the result";
  }
}

}  // namespace
