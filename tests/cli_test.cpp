// The normweave command run end to end in a scratch directory.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <set>

#include "normweave/blend.h"
#include "tests/test_support.h"
#include "tools/png_write.h"

namespace {

using testsupport::be32;
using testsupport::chunk;
using testsupport::exists;
using testsupport::kUsage;
using testsupport::readFile;
using testsupport::RunResult;
using testsupport::ScratchDir;
using testsupport::withChunk;

// The address space of a run in the tests that cap memory: far more than a
// run on these small inputs needs, far less than what their claimed sizes
// would cost. AddressSanitizer reserves terabytes for its shadow memory, so
// its builds run uncapped (0).
#if defined(__SANITIZE_ADDRESS__) || defined(_WIN32)
// Windows caps no process's address space (setrlimit) either.
const std::uint64_t kAddressSpaceCap = 0;
#else
const std::uint64_t kAddressSpaceCap = std::uint64_t{1} << 30;
#endif

const std::uint32_t kWidth = 16;
const std::uint32_t kHeight = 12;

class Cli : public testing::Test {
 protected:
  void SetUp() override {
    normal_ = testsupport::randomBytes(3 * kWidth * kHeight, 1);
    bump_ = testsupport::randomBytes(kWidth * kHeight, 2);
    ASSERT_TRUE(pngwrite::writeRgb(dir_ / "normal.png", kWidth, kHeight, normal_));
    ASSERT_TRUE(pngwrite::writeGrey(dir_ / "bump.png", kWidth, kHeight, bump_));
  }

  RunResult run(const std::vector<std::string>& args, std::uint64_t fileSizeLimit = 0) {
    return testsupport::runProgram(NORMWEAVE_BIN, args, dir_.path(), fileSizeLimit);
  }

  RunResult run(const std::vector<std::string>& args, const testsupport::RunOptions& options) {
    return testsupport::runProgram(NORMWEAVE_BIN, args, dir_.path(), options);
  }

  // What the blend makes of the fixture pair.
  std::vector<unsigned char> expected(double scale, bool tiled) const {
    std::vector<unsigned char> rgb = normal_;
    testsupport::RowTables rows(bump_, rgb, kWidth, kHeight);
    normweave::blendPass(rows.bump.data(), rows.normal.data(), kWidth, kHeight, scale, tiled);
    return rgb;
  }

  void writeRgba(const std::string& name, std::uint32_t w, std::uint32_t h) {
    pngwrite::Options rgba;
    rgba.colorType = 6;
    ASSERT_TRUE(pngwrite::write(dir_ / name, w, h, std::vector<unsigned char>(4 * w * h, 9), rgba));
  }

  ScratchDir dir_;
  std::vector<unsigned char> normal_;
  std::vector<unsigned char> bump_;
};

TEST_F(Cli, WrongArgumentCountPrintsUsage) {
  const std::vector<std::vector<std::string>> counts = {
      {},
      {"normal.png"},
      {"normal.png", "bump.png", "out.png"},
      {"normal.png", "bump.png", "out.png", "1", "tiled", "extra"}};
  for (const auto& args : counts) {
    RunResult r = run(args);
    EXPECT_EQ(r.exitCode, 1) << args.size() << " arguments";
    EXPECT_EQ(r.out, kUsage) << args.size() << " arguments";
    EXPECT_EQ(r.err, "");
  }
  EXPECT_FALSE(exists(dir_ / "out.png"));
}

TEST_F(Cli, ReportsTheFirstFailureOnly) {
  testsupport::writeFile(dir_ / "text.png", "not a png\n");
  writeRgba("rgba.png", 20, 20);
  pngwrite::Options grey16;
  grey16.colorType = 0;
  grey16.bitDepth = 16;
  ASSERT_TRUE(pngwrite::write(dir_ / "grey16.png", kWidth, kHeight,
                              std::vector<unsigned char>(2 * kWidth * kHeight, 3), grey16));
  ASSERT_TRUE(pngwrite::writeRgb(dir_ / "wide.png", 256, 256,
                                 std::vector<unsigned char>(3 * 256 * 256, 128)));
  ASSERT_TRUE(
      pngwrite::writeGrey(dir_ / "half.png", 256, 128, std::vector<unsigned char>(256 * 128, 7)));
  ASSERT_TRUE(pngwrite::writeGrey(dir_ / "narrow.png", kWidth - 1, kHeight,
                                  std::vector<unsigned char>((kWidth - 1) * kHeight, 7)));

  struct {
    std::string normal;
    std::string bump;
    std::string destination;
    const char* message;
  } cases[] = {
      {"missing.png", "missing.png", "out.png", "Error loading normal map"},
      {"text.png", "text.png", "out.png", "Error loading normal map"},
      {"rgba.png", "bump.png", "out.png", "Normal map has to be 24-bit RGB"},
      {"bump.png", "bump.png", "out.png", "Normal map has to be 24-bit RGB"},
      {"normal.png", "text.png", "out.png", "Error loading bump map"},
      {"normal.png", "normal.png", "out.png", "Bumpmap has to be 8-bit grayscale"},
      {"normal.png", "grey16.png", "out.png", "Bumpmap has to be 8-bit grayscale"},
      {"normal.png", "rgba.png", "out.png", "Bumpmap has to be 8-bit grayscale"},
      {"wide.png", "half.png", "out.png", "The pictures must be of same size"},
      {"normal.png", "narrow.png", "out.png", "The pictures must be of same size"},
      {"normal.png", "bump.png", "nowhere/out.png", "Error writing normal map"},
  };
  for (const auto& c : cases) {
    RunResult r = run({c.normal, c.bump, c.destination, "2.5"});
    std::string what = c.normal + " " + c.bump + " " + c.destination;
    EXPECT_EQ(r.exitCode, 1) << what;
    EXPECT_EQ(r.out, std::string(c.message) + "\n") << what;
    EXPECT_FALSE(exists(dir_ / "out.png")) << what;
  }
  EXPECT_FALSE(exists(dir_ / "nowhere"));
}

TEST_F(Cli, WritesTheBlendSilently) {
  RunResult r = run({"normal.png", "bump.png", "out.png", "2.5"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(testsupport::decodedPixels(dir_ / "out.png"), expected(2.5, false));
}

TEST_F(Cli, AnyFifthArgumentTiles) {
  std::vector<unsigned char> tiled = expected(-1.5, true);
  ASSERT_NE(tiled, expected(-1.5, false));
  for (const char* word : {"tiled", "no", "0"}) {
    RunResult r = run({"normal.png", "bump.png", "out.png", "-1.5", word});
    EXPECT_EQ(r.exitCode, 0) << word;
    EXPECT_EQ(testsupport::decodedPixels(dir_ / "out.png"), tiled) << word;
  }
}

TEST_F(Cli, ScaleIsReadLikeAtof) {
  struct {
    const char* text;
    double scale;
  } cases[] = {{"abc", 0.0}, {"  3.5xyz", 3.5}, {"1e999", HUGE_VAL}};
  for (const auto& c : cases) {
    RunResult r = run({"normal.png", "bump.png", "out.png", c.text});
    EXPECT_EQ(r.exitCode, 0) << c.text;
    EXPECT_EQ(testsupport::decodedPixels(dir_ / "out.png"), expected(c.scale, false)) << c.text;
  }
}

TEST_F(Cli, PaletteBumpMapServesItsIndices) {
  pngwrite::Options palette;
  palette.colorType = 3;
  palette.paletteSize = 256;
  ASSERT_TRUE(pngwrite::write(dir_ / "palette.png", kWidth, kHeight, bump_, palette));
  RunResult r = run({"normal.png", "palette.png", "out.png", "1"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(testsupport::decodedPixels(dir_ / "out.png"), expected(1, false));
}

TEST_F(Cli, OverwritesTheNormalMapInPlace) {
  RunResult r = run({"normal.png", "bump.png", "normal.png", "4", "tiled"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(testsupport::decodedPixels(dir_ / "normal.png"), expected(4, true));
  EXPECT_EQ((std::vector<std::string>{"bump.png", "normal.png"}), dir_.entries());
}

TEST_F(Cli, FailedWriteLeavesTheNormalMapIntact) {
#ifdef _WIN32
  GTEST_SKIP() << "file size limits (setrlimit) are POSIX only";
#endif
  // Noise compresses badly, so the result cannot fit under the file size limit.
  std::vector<unsigned char> noise = testsupport::randomBytes(3 * 128 * 128, 9);
  ASSERT_TRUE(pngwrite::writeRgb(dir_ / "big.png", 128, 128, noise));
  ASSERT_TRUE(pngwrite::writeGrey(dir_ / "big-bump.png", 128, 128,
                                  testsupport::randomBytes(128 * 128, 10)));
  std::string before = readFile(dir_ / "big.png");
  ASSERT_GT(before.size(), 40000u);

  RunResult r = run({"big.png", "big-bump.png", "big.png", "2"}, 16384);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "Error writing normal map\n");
  EXPECT_NE(r.err.find("libpng error"), std::string::npos) << r.err;
  EXPECT_EQ(readFile(dir_ / "big.png"), before);
  EXPECT_EQ((std::vector<std::string>{"big-bump.png", "big.png", "bump.png", "normal.png"}),
            dir_.entries());
}

TEST_F(Cli, TextFromTheFileReachesStandardErrorEscaped) {
  std::string png = readFile(dir_ / "normal.png");
  testsupport::writeFile(dir_ / "keyword.png",
                         withChunk(png, "tEXt", std::string("a\nb\x1b[2J\0text", 10)));
  RunResult r = run({"keyword.png", "bump.png", "out.png", "1"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.err, "libpng warning: keyword \"a\\nb\\x1b[2J\": bad character '0x1B'\n");
}

// A stream cannot be measured beforehand: it is read whole, then judged by
// its size like a file. The memory cap makes a huge allocation fail loudly.
TEST_F(Cli, StreamInputsAreReadWholeAndMeasured) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows names no file for standard input (/dev/stdin)";
#endif
  const std::uint32_t huge = 1000000;
  std::string header = be32(huge) + be32(huge) + std::string("\x08\x02\0\0\0", 5);
  std::string claim = readFile(dir_ / "normal.png").substr(0, 8) + chunk("IHDR", header) +
                      chunk("IDAT", std::string("\x78\x9c\x63\x00\x00\x00\x01\x00\x01", 9)) +
                      chunk("IEND", "");
  ASSERT_EQ(claim.size(), 66u);

  testsupport::RunOptions piped;
  piped.pipeInput = true;
  piped.addressSpaceLimit = kAddressSpaceCap;
  piped.input = claim;
  RunResult r = run({"/dev/stdin", "bump.png", "out.png", "1"}, piped);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "Error loading normal map\n");
  EXPECT_EQ(r.err, "") << "refused before the library allocates anything";

  piped.input = readFile(dir_ / "normal.png");
  r = run({"/dev/stdin", "bump.png", "out.png", "2.5"}, piped);
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(testsupport::decodedPixels(dir_ / "out.png"), expected(2.5, false));
}

// Inputs that once crashed the fuzz target or ran it out of memory, in both
// roles, under the address-space cap so that none can take gigabytes here.
// libpng reports an allocation the cap refuses as a failed read like any
// other, so a run that asked for gigabytes would still exit with 1; it shows
// as an outcome that differs from the run's without the cap.
TEST_F(Cli, FormerCrashersFailCleanly) {
  std::vector<std::string> inputs;
  for (const std::string& name : testsupport::listDirectory(NORMWEAVE_CRASHERS_DIR)) {
    if (name != "README") inputs.push_back(std::string(NORMWEAVE_CRASHERS_DIR) + "/" + name);
  }
  if (inputs.empty()) GTEST_SKIP() << "no crash inputs kept in " << NORMWEAVE_CRASHERS_DIR;
  for (const std::string& input : inputs) {
    for (const auto& args : {std::vector<std::string>{input, "bump.png", "out.png", "1"},
                             std::vector<std::string>{"normal.png", input, "out.png", "1"}}) {
      testsupport::RunOptions capped;
      capped.addressSpaceLimit = kAddressSpaceCap;
      RunResult r = run(args, capped);
      EXPECT_TRUE(r.exitCode == 0 || r.exitCode == 1) << input << " exit " << r.exitCode;
      EXPECT_EQ(r.err.find("Sanitizer"), std::string::npos) << input << ": " << r.err;
      if (kAddressSpaceCap > 0) {
        RunResult uncapped = run(args);
        EXPECT_EQ(r.exitCode, uncapped.exitCode) << input << ": the cap changed the outcome";
        EXPECT_EQ(r.out, uncapped.out) << input << ": the cap changed the outcome";
        EXPECT_EQ(r.err, uncapped.err) << input << ": the cap changed the outcome";
      }
    }
  }
}

}  // namespace

namespace {

// Out of memory at any point of a run is a failure like any other: exit 1
// with the message of the step it stopped at, never an abort, and no new
// destination left behind; a run that succeeds gives the uncapped bytes. The
// limits sweep from too little to load anything to enough for the whole
// run, so that each of its allocations (rows, ring, per-thread state, thread
// stacks, the encoder's buffers) is the one that fails somewhere.
TEST(CliMemory, OutOfMemoryFailsCleanlyAtEveryLimit) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer does not run under an address-space limit";
#endif
#ifdef _WIN32
  GTEST_SKIP() << "address-space limits (setrlimit) are POSIX only";
#endif
  ScratchDir dir;
  const std::uint32_t size = 1024;
  const std::vector<unsigned char> rgb = testsupport::randomBytes(3 * size * size, 5);
  ASSERT_TRUE(
      pngwrite::writeGrey(dir / "bump.png", size, size, testsupport::randomBytes(size * size, 6)));
  pngwrite::Options interlaced;
  interlaced.interlaced = true;
  ASSERT_TRUE(pngwrite::writeRgb(dir / "plain.png", size, size, rgb));
  ASSERT_TRUE(pngwrite::write(dir / "interlaced.png", size, size, rgb, interlaced));
  const std::set<std::string> messages = {"Error loading normal map\n", "Error loading bump map\n",
                                          "Error writing normal map\n"};
  // Not tiled, a plain normal map's bump map is read row by row as well.
  for (auto [normal, tiled] :
       {std::pair{"plain.png", true}, {"interlaced.png", true}, {"plain.png", false}}) {
    std::vector<std::string> args = {normal, "bump.png", "full.png", "2.5"};
    if (tiled) args.push_back("tiled");
    const std::string run = std::string(normal) + (tiled ? ", tiled" : "");
    RunResult full = testsupport::runProgram(NORMWEAVE_BIN, args, dir.path());
    ASSERT_EQ(full.exitCode, 0) << run << ": " << full.out << full.err;
    const std::string expected = readFile(dir / "full.png");
    int failed = 0;
    int succeeded = 0;
    for (std::uint64_t mib = 8; mib <= 48; mib += 2) {
      testsupport::RunOptions capped;
      capped.addressSpaceLimit = mib << 20;
      args[2] = "new.png";
      RunResult r = testsupport::runProgram(NORMWEAVE_BIN, args, dir.path(), capped);
      std::string what = run + " under " + std::to_string(mib) + " MiB";
      ASSERT_TRUE(r.exitCode == 0 || r.exitCode == 1) << what << ": " << r.exitCode << " " << r.err;
      if (r.exitCode == 1) {
        ++failed;
        EXPECT_EQ(messages.count(r.out), 1u) << what << ": " << r.out;
        EXPECT_FALSE(exists(dir / "new.png")) << what << ": a new destination was left";
      } else {
        ++succeeded;
        EXPECT_TRUE(readFile(dir / "new.png") == expected) << what;
      }
      unlink((dir / "new.png").c_str());
    }
    EXPECT_GT(failed, 0) << run << ": the sweep starts too high";
    EXPECT_GT(succeeded, 0) << run << ": the sweep ends too low";
  }
}

// The bump map is read in a ring of rows, as the normal map is: on one
// processor, a run of an image eight times as tall fits under an address-
// space limit a few MiB above the least a short image's run needs, though
// its bump map alone takes 16 MiB (read whole, it would not fit). Tiled,
// the bump map's last row comes from a first reading of its own. One malloc
// arena and small thread stacks keep the address space near what is used,
// so that a larger limit never fails where a smaller one passed.
TEST(CliMemory, TallImagesRunInTheMemoryOfShortOnes) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer does not run under an address-space limit";
#endif
#ifdef _WIN32
  GTEST_SKIP() << "address-space limits (setrlimit) are POSIX only";
#else
  cpu_set_t all;
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  cpu_set_t one;
  CPU_ZERO(&one);
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &all)) {
      CPU_SET(cpu, &one);
      break;
    }
  }
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);  // the children's too
  const char* arenas = std::getenv("MALLOC_ARENA_MAX");
  const std::string arenasWere = arenas ? arenas : "";
  ASSERT_EQ(setenv("MALLOC_ARENA_MAX", "1", 1), 0);
  ScratchDir dir;
  const std::uint32_t width = 1024;
  for (auto [name, rows] : {std::pair{"short", 2048u}, {"tall", 16384u}}) {
    const std::size_t pixels = std::size_t{width} * rows;
    ASSERT_TRUE(pngwrite::writeRgb(dir / (std::string(name) + "-n.png"), width, rows,
                                   testsupport::randomBytes(3 * pixels, 7)));
    ASSERT_TRUE(pngwrite::writeGrey(dir / (std::string(name) + "-h.png"), width, rows,
                                    testsupport::randomBytes(pixels, 8)));
  }
  auto runUnder = [&](const std::string& name, bool tiled, std::uint64_t mib) {
    std::vector<std::string> args = {name + "-n.png", name + "-h.png", name + "-out.png", "2.5"};
    if (tiled) args.push_back("tiled");
    testsupport::RunOptions capped;
    capped.addressSpaceLimit = mib << 20;
    capped.stackLimit = std::uint64_t{1} << 20;
    return testsupport::runProgram(NORMWEAVE_BIN, args, dir.path(), capped);
  };
  for (bool tiled : {false, true}) {
    std::uint64_t least = 4;
    while (least < 128 && runUnder("short", tiled, least).exitCode != 0) ++least;
    ASSERT_LT(least, 128u) << "the short run never fits";
    RunResult tall = runUnder("tall", tiled, least + 4);
    EXPECT_EQ(tall.exitCode, 0) << (tiled ? "tiled" : "") << " under " << least + 4
                                << " MiB: " << tall.out << tall.err;
  }
  if (arenas) {
    setenv("MALLOC_ARENA_MAX", arenasWere.c_str(), 1);
  } else {
    unsetenv("MALLOC_ARENA_MAX");
  }
  EXPECT_EQ(sched_setaffinity(0, sizeof all, &all), 0);
#endif
}

}  // namespace
