// The tool on a small stack: the blend keeps its per-thread arrays and memos
// on the heap, so a 64 KiB stack limit (which also sizes the threads' stacks)
// gives the same bytes as the usual one.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/test_support.h"
#include "tools/png_write.h"

namespace {

// Runs the tool in `dir`, writing `out`, with the given stack limit (0: the
// one this process has). Returns the exit status, or -1 on a signal.
int runWithStack(const std::string& dir, std::uint64_t stack, const std::string& out) {
  testsupport::RunOptions options;
  options.stackLimit = stack;
  return testsupport::runProgram(NORMWEAVE_BIN, {"normal.png", "height.png", out, "2.5", "tiled"},
                                 dir, options)
      .exitCode;
}

TEST(SmallStack, SixtyFourKibibytesGiveTheSameBytes) {
#ifdef _WIN32
  GTEST_SKIP() << "a stack limit for a child (setrlimit) is POSIX only; a program's stack is "
                  "fixed at link time on Windows";
#endif
  testsupport::ScratchDir dir;
  // Large enough for several threads on a many-core machine.
  const std::uint32_t width = 700;
  const std::uint32_t height = 500;
  ASSERT_TRUE(pngwrite::writeRgb(dir / "normal.png", width, height,
                                 testsupport::randomBytes(3 * width * height, 11)));
  ASSERT_TRUE(pngwrite::writeGrey(dir / "height.png", width, height,
                                  testsupport::randomBytes(width * height, 12)));
  ASSERT_EQ(runWithStack(dir.path(), 0, "usual.png"), 0);
  ASSERT_EQ(runWithStack(dir.path(), 64 * 1024, "small.png"), 0);
  std::string usual = testsupport::readFile(dir / "usual.png");
  EXPECT_FALSE(usual.empty());
  EXPECT_EQ(testsupport::readFile(dir / "small.png"), usual);
}

}  // namespace
