// The tool on a small stack: the blend keeps its per-thread arrays and memos
// on the heap, so a 64 KiB stack limit (which also sizes the threads' stacks)
// gives the same bytes as an unlimited one.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "png_write.h"
#include "test_support.h"

namespace {

// Runs the tool in `dir` with the given stack limit (0: unlimited), set in
// the child before exec. Returns the exit status, or -1 on a signal.
int runWithStack(const std::string& dir, rlim_t stack, const std::string& out) {
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    struct rlimit limit {
      stack == 0 ? RLIM_INFINITY : stack, stack == 0 ? RLIM_INFINITY : stack
    };
    if (setrlimit(RLIMIT_STACK, &limit) != 0 || chdir(dir.c_str()) != 0) _exit(126);
    execl(NORMWEAVE_BIN, NORMWEAVE_BIN, "normal.png", "height.png", out.c_str(), "2.5", "tiled",
          static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TEST(SmallStack, SixtyFourKibibytesGiveTheSameBytes) {
  testsupport::ScratchDir dir;
  // Large enough for several threads on a many-core machine.
  const std::uint32_t width = 700;
  const std::uint32_t height = 500;
  ASSERT_TRUE(pngwrite::writeRgb(dir / "normal.png", width, height,
                                 testsupport::randomBytes(3 * width * height, 11)));
  ASSERT_TRUE(pngwrite::writeGrey(dir / "height.png", width, height,
                                  testsupport::randomBytes(width * height, 12)));
  ASSERT_EQ(runWithStack(dir.path(), 0, "unlimited.png"), 0);
  ASSERT_EQ(runWithStack(dir.path(), 64 * 1024, "small.png"), 0);
  std::string unlimited = testsupport::readFile(dir / "unlimited.png");
  EXPECT_FALSE(unlimited.empty());
  EXPECT_EQ(testsupport::readFile(dir / "small.png"), unlimited);
}

}  // namespace
