// Every way out of a run, under valgrind's memcheck: no leak of any kind
// (definite, indirect or possible) and no memory error.
#include <gtest/gtest.h>
#include <unistd.h>

#include "tests/test_support.h"
#include "tools/png_write.h"

namespace {

using testsupport::kUsage;
using testsupport::RunResult;
using testsupport::ScratchDir;

// One way for a run to end: the arguments after the tool's own path, and the exit status and exact
// standard output they must lead to. File names are relative to the fixture's scratch directory.
struct Exit {
  const char* name;
  std::vector<std::string> args;
  int status;
  const char* out;
  // Handed on to runProgram. Only WriteError sets it: 65536 is far below the 512 * 300 * 3 =
  // 460,800 bytes of noisy pixels, so the destination opens but cannot be written in full.
  std::uint64_t fileSizeLimit;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in a failure
// instead of the struct's raw bytes.
void PrintTo(const Exit& e, std::ostream* os) { *os << e.name; }

class Memcheck : public testing::TestWithParam<Exit> {
 protected:
  // Runs once, before the first case. The cases only read these files, so they can share them.
  static void SetUpTestSuite() {
    dir_ = new ScratchDir;
    // Large enough for the blend to run on several threads.
    const std::uint32_t w = 512;
    const std::uint32_t h = 300;
    ASSERT_TRUE(
        pngwrite::writeRgb(*dir_ / "normal.png", w, h, testsupport::randomBytes(3 * w * h, 1)));
    ASSERT_TRUE(pngwrite::writeGrey(*dir_ / "bump.png", w, h, testsupport::randomBytes(w * h, 2)));
    ASSERT_TRUE(pngwrite::writeGrey(*dir_ / "small.png", 8, 8, std::vector<unsigned char>(64)));
    testsupport::writeFile(*dir_ / "text.png", "not a picture\n");
    std::string bytes = testsupport::readFile(*dir_ / "normal.png");
    // The first half of a good picture: the signature is intact, so loading fails further in than
    // it does for text.png.
    testsupport::writeFile(*dir_ / "cut.png", bytes.substr(0, bytes.size() / 2));
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  // Static because the suite-wide set-up has no fixture object; valid from SetUpTestSuite until
  // TearDownTestSuite.
  static ScratchDir* dir_;
};

ScratchDir* Memcheck::dir_ = nullptr;

// Valgrind passes on the tool's own exit code unless it found an error; then it returns 99, which
// no case expects.
TEST_P(Memcheck, ReleasesEverything) {
  const Exit& e = GetParam();
  std::vector<std::string> args = {"--quiet",
                                   "--error-exitcode=99",
                                   "--leak-check=full",
                                   "--show-leak-kinds=definite,indirect,possible",
                                   "--errors-for-leak-kinds=definite,indirect,possible",
                                   NORMWEAVE_BIN};
  args.insert(args.end(), e.args.begin(), e.args.end());
  RunResult r = testsupport::runProgram(VALGRIND, args, dir_->path(), e.fileSizeLimit);
  EXPECT_EQ(r.exitCode, e.status) << r.err;
  EXPECT_EQ(r.out, e.out);
  // With --quiet, valgrind prints its ==pid== lines only when it has something to report.
  EXPECT_EQ(r.err.find("=="), std::string::npos) << r.err;
  // The directory is shared, so no result may stay behind for the next case. A failed run may have
  // left none, hence the ignored return value.
  unlink((*dir_ / "out.png").c_str());
}

// The lambda makes each name part of a test's name, so names must be unique and hold only letters,
// digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Exits, Memcheck,
    testing::Values(
        Exit{"Usage", {"a", "b"}, 1, kUsage, 0},
        Exit{"NormalMissing",
             {"missing.png", "bump.png", "out.png", "1"},
             1,
             "Error loading normal map\n",
             0},
        Exit{"NormalReadError",
             {"cut.png", "bump.png", "out.png", "1"},
             1,
             "Error loading normal map\n",
             0},
        Exit{"NormalFormat",
             {"bump.png", "bump.png", "out.png", "1"},
             1,
             "Normal map has to be 24-bit RGB\n",
             0},
        Exit{"BumpNotPng",
             {"normal.png", "text.png", "out.png", "1"},
             1,
             "Error loading bump map\n",
             0},
        Exit{"BumpReadError",
             {"normal.png", "cut.png", "out.png", "1"},
             1,
             "Error loading bump map\n",
             0},
        Exit{"BumpFormat",
             {"normal.png", "normal.png", "out.png", "1"},
             1,
             "Bumpmap has to be 8-bit grayscale\n",
             0},
        Exit{"Size",
             {"normal.png", "small.png", "out.png", "1"},
             1,
             "The pictures must be of same size\n",
             0},
        Exit{"CannotOpenDestination",
             {"normal.png", "bump.png", "nowhere/out.png", "1"},
             1,
             "Error writing normal map\n",
             0},
        Exit{"WriteError",
             {"normal.png", "bump.png", "out.png", "1"},
             1,
             "Error writing normal map\n",
             65536},
        Exit{"Success", {"normal.png", "bump.png", "out.png", "2.5", "tiled"}, 0, "", 0}),
    [](const testing::TestParamInfo<Exit>& info) { return std::string(info.param.name); });

}  // namespace
