// normweave-batch run end to end in a scratch directory.
#include <gtest/gtest.h>
#include <sys/stat.h>
#ifdef _WIN32
#include <sys/utime.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "blend/blend_internal.h"
#include "image/png_image.h"
#include "normweave/operations.h"
#include "tests/test_support.h"
#include "tools/png_write.h"

namespace {

using normweave::Edges;
using normweave::Green;
using testsupport::exists;
using testsupport::readFile;
using testsupport::RunResult;
using testsupport::ScratchDir;

// The default map size. The size-mismatch test expects the words "19 x 13" in the batch's message,
// so changing either number means changing that text as well.
constexpr std::uint32_t kWidth = 19;
constexpr std::uint32_t kHeight = 13;

// A decoded image: its format and its samples, 16-bit ones as numbers.
struct Decoded {
  // Stays -1 when the file could not be loaded. No PNG colour type is negative, so a missing or
  // broken output shows up as a failed comparison of colour types.
  int colorType = -1;
  int depth = 0;
  int channels = 0;
  // Row after row from the top, with the channels of a pixel side by side. A loaded image has
  // width * height * channels entries, whatever its depth.
  std::vector<unsigned> samples;
};

// Loads a PNG through PngImage and flattens its rows into numbers. A failed load returns the
// default Decoded instead of stopping the test, so the caller's check of the colour type or the
// sample count reports it.
Decoded decode(const std::string& path) {
  Decoded d;
  PngImage image;
  if (image.load(path.c_str()) != 0) return d;
  const PixelFormat format = image.format();
  // PNG's colour type: 0 grey, 2 RGB, 3 palette, 4 grey with alpha, 6 RGBA.
  d.colorType = format.palette ? 3 : (format.colour() ? 2 : 0) + (format.alpha ? 4 : 0);
  d.depth = format.bitDepth;
  d.channels = format.channels;
  // Counts samples, not bytes. A 16-bit row holds twice this many bytes, which is why the loop
  // below doubles its index for that depth.
  const std::size_t perRow = std::size_t{format.width} * d.channels;
  for (std::uint32_t y = 0; y < image.height(); ++y) {
    const unsigned char* row = image.rows()[y];
    for (std::size_t i = 0; i < perRow; ++i) {
      // PNG stores 16-bit samples with the high byte first: the bytes 0x12 0x34 become 0x1234, or
      // 4660. The shift binds tighter than the |, so no parentheses are needed, and widening to
      // unsigned first keeps the arithmetic unsigned.
      d.samples.push_back(d.depth == 16 ? unsigned{row[2 * i]} << 8 | row[2 * i + 1] : row[i]);
    }
  }
  return d;
}

// Samples of a `depth`-bit image as the bytes pngwrite takes.
std::vector<unsigned char> packed(const std::vector<unsigned>& samples, int depth) {
  // The inverse of what decode does to a row: 0x1234 becomes the bytes 0x12 0x34 at 16 bits. At 8
  // bits the high byte is not written and the cast keeps the low one, so a sample must already fit
  // its depth or it is cut silently.
  std::vector<unsigned char> bytes;
  for (unsigned v : samples) {
    if (depth == 16) bytes.push_back(static_cast<unsigned char>(v >> 8));
    bytes.push_back(static_cast<unsigned char>(v));
  }
  return bytes;
}

// Draws two bytes per sample at either depth. At 16 bits they are joined, high byte first; at 8
// bits the first `count` bytes are the samples and the rest go unused.
std::vector<unsigned> randomSamples(std::size_t count, int depth, std::uint32_t seed) {
  std::vector<unsigned char> bytes = testsupport::randomBytes(2 * count, seed);
  std::vector<unsigned> samples(count);
  for (std::size_t i = 0; i < count; ++i) {
    samples[i] = depth == 16 ? unsigned{bytes[2 * i]} << 8 | bytes[2 * i + 1] : bytes[i];
  }
  return samples;
}

// The fixture that runs the two programs with the scratch directory as their folder. Tests
// therefore pass names such as "a_n.png" on the command line and look at the same file as dir_ /
// "a_n.png". GoogleTest builds a new fixture for each test, so no test sees another's files.
class Batch : public testing::Test {
 protected:
  RunResult run(const std::vector<std::string>& args) {
    return testsupport::runProgram(NORMWEAVE_BATCH_BIN, args, dir_.path());
  }
  // The same run with special conditions: input through a pipe, another user, memory limits, or a
  // callback that is given the process's id once it has started.
  RunResult run(const std::vector<std::string>& args, const testsupport::RunOptions& options) {
    return testsupport::runProgram(NORMWEAVE_BATCH_BIN, args, dir_.path(), options);
  }
  // Runs the single-job tool, whose output is the yardstick for the batch's. It takes its
  // arguments by position: normal map, height map, destination, scale and, where wanted, the word
  // "tiled".
  RunResult normweave(const std::vector<std::string>& args) {
    return testsupport::runProgram(NORMWEAVE_BIN, args, dir_.path());
  }

  // An 8-bit RGB normal map and grey height map, named NAME_n.png and
  // NAME_h.png under `folder` (relative to the scratch directory).
  void writePair(const std::string& stem, std::uint32_t seed, std::uint32_t width = kWidth,
                 std::uint32_t height = kHeight) {
    std::size_t count = std::size_t{width} * height;
    // A failed ASSERT leaves this helper and not the test that called it: the failure is recorded,
    // but the test's next statements still run.
    ASSERT_TRUE(pngwrite::writeRgb(dir_ / (stem + "_n.png"), width, height,
                                   testsupport::randomBytes(3 * count, seed)));
    // The height map takes the seed after the normal map's. Tests that write several pairs
    // therefore step their seeds by two (20 and 22, or 30, 32 and 34), so that no two maps share a
    // seed.
    ASSERT_TRUE(pngwrite::writeGrey(dir_ / (stem + "_h.png"), width, height,
                                    testsupport::randomBytes(count, seed + 1)));
  }

  ScratchDir dir_;
};

// Runs one bad command line per row of the table. Usage errors have their own exit status, 2,
// where a job that fails gives 1. Both input maps exist, so a refusal cannot be put down to a
// missing map.
TEST_F(Batch, UsageErrorsExitWithTwoNamingTheOption) {
  writePair("a", 1);
  struct Case {
    std::vector<std::string> args;
    const char* named;  // the text the message must hold
  };
  // A number has to be used up whole and be finite: a trailing letter, a leading space, an empty
  // argument, "inf", "nan" and 1e999, which overflows a double, are all refused. The messages name
  // the option as it was typed, so "-s" and "--scale" are expected separately.
  const std::vector<Case> cases = {
      {{"-s", "abc", "a_n.png", "a_h.png", "o.png"}, "-s: 'abc' is not a finite number"},
      {{"--scale=2.5x", "a_n.png", "a_h.png", "o.png"}, "--scale: '2.5x'"},
      {{"--scale", " 1", "a_n.png", "a_h.png", "o.png"}, "--scale: ' 1'"},
      {{"-s", "", "a_n.png", "a_h.png", "o.png"}, "-s: ''"},
      {{"-s", "inf", "a_n.png", "a_h.png", "o.png"}, "-s: 'inf'"},
      {{"-s", "nan", "a_n.png", "a_h.png", "o.png"}, "-s: 'nan'"},
      {{"-s", "1e999", "a_n.png", "a_h.png", "o.png"}, "-s: '1e999'"},
      {{"a_n.png", "a_h.png", "o.png"}, "-s/--scale is required"},
      {{"-s", "1", "--edges=mirror", "a_n.png", "a_h.png", "o.png"}, "--edges: 'mirror'"},
      {{"-s", "1", "--tiled", "--edges=clamp", "a_n.png", "a_h.png", "o.png"}, "--tiled"},
      {{"-s", "1", "--green", "left", "a_n.png", "a_h.png", "o.png"}, "--green: 'left'"},
      {{"-s", "1", "--depth=12", "a_n.png", "a_h.png", "o.png"}, "--depth: '12'"},
      {{"-s", "1", "-j", "0", "a_n.png", "a_h.png", "o.png"}, "-j: '0'"},
      {{"-s", "1", "--jobs=-3", "a_n.png", "a_h.png", "o.png"}, "--jobs: '-3'"},
      {{"-s", "1", "--bogus", "a_n.png", "a_h.png", "o.png"}, "unknown option '--bogus'"},
      {{"-s", "1", "-x", "a_n.png", "a_h.png", "o.png"}, "unknown option '-x'"},
      {{"-s", "1", "--quiet=yes", "a_n.png", "a_h.png", "o.png"}, "'--quiet' takes no value"},
      {{"a_n.png", "a_h.png", "o.png", "-s"}, "option '-s' needs a value"},
      {{"-s", "1", "-r", "a_n.png", "a_h.png", "o.png"}, "-r/--recursive needs --pairs"},
      {{"-s", "1", "--pairs", "_n", "_h", "."}, "--pairs needs -o OUTDIR"},
      {{"-s", "1", "--pairs", "_n", "_n", "-o", "out", "."}, "the two suffixes must differ"},
      {{"-s", "1", "--list", "l.txt", "a_n.png"}, "--list takes no"},
      {{"-s", "1", "a_n.png", "a_h.png"}, "expected NORMAL HEIGHT DESTINATION"},
  };
  for (const Case& c : cases) {
    RunResult r = run(c.args);
    std::string shown;
    // Brackets around each argument make empty ones and ones with spaces visible in a failure
    // message: {"-s", ""} is shown as "[-s] [] ".
    for (const std::string& a : c.args) shown += "[" + a + "] ";
    EXPECT_EQ(r.exitCode, 2) << shown;
    EXPECT_NE(r.err.find(c.named), std::string::npos) << shown << "\n" << r.err;
    EXPECT_NE(r.err.find("Try 'normweave-batch --help'"), std::string::npos) << shown;
    // Standard output must stay empty, since a script may be reading it; the message and the hint
    // to use --help belong on standard error.
    EXPECT_TRUE(r.out.empty()) << shown;
    EXPECT_FALSE(exists(dir_ / "o.png")) << shown;
  }
  // `--` ends the options: a name that starts with '-' is a name.
  ASSERT_EQ(rename((dir_ / "a_n.png").c_str(), (dir_ / "-n.png").c_str()), 0);
  RunResult r = run({"-q", "-s", "1", "--", "-n.png", "a_h.png", "o.png"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(exists(dir_ / "o.png"));
}

// Each option that means nothing for the operation chosen is refused, named,
// as are an operation's other usage errors.
TEST_F(Batch, OperationsRefuseTheOptionsThatDoNotApply) {
  // One normal map and one height map serve all the operations. Where a case needs two normal
  // maps, as detail does, a_n.png is given twice.
  writePair("a", 1);
  struct Case {
    std::vector<std::string> args;
    const char* named;  // the text the message must hold
  };
  // Two sorts of refusal are mixed here: options that belong to another operation, and values or
  // numbers of files that the chosen operation does not accept. The rows without --op expect
  // "--op=bump" in the message, because bump is the operation used when none is named.
  const std::vector<Case> cases = {
      {{"--op=flatten", "a_n.png", "o.png"}, "--op: 'flatten'"},
      {{"--op=renormalize", "--method=udn", "a_n.png", "o.png"},
       "--method does not apply to --op=renormalize"},
      {{"-s", "1", "--kernel=sobel", "a_n.png", "a_h.png", "o.png"},
       "--kernel does not apply to --op=bump"},
      {{"--op=detail", "-s", "1", "a_n.png", "a_n.png", "o.png"},
       "-s/--scale does not apply to --op=detail"},
      {{"--op=detail", "--edges=wrap", "a_n.png", "a_n.png", "o.png"},
       "--edges does not apply to --op=detail"},
      {{"--op=flip-green", "--tiled", "a_n.png", "o.png"}, "--tiled does not apply"},
      {{"--op=renormalize", "--xy=ag", "a_n.png", "o.png"},
       "--xy does not apply to --op=renormalize"},
      {{"--op=reconstruct-z", "--height-channel=luma", "a_n.png", "o.png"},
       "--height-channel does not apply to --op=reconstruct-z"},
      {{"--op=from-height", "-s", "1", "--pairs", "_h", "_n", "-o", "out", "."},
       "--pairs does not apply to --op=from-height"},
      {{"--op=detail", "--files", "_n", "-o", "out", "."}, "--files does not apply to --op=detail"},
      {{"-s", "1", "--files", "_n", "-o", "out", "."}, "--files does not apply to --op=bump"},
      {{"--op=from-height", "a_h.png", "o.png"}, "-s/--scale is required"},
      {{"--op=from-height", "-s", "1", "--edges=tilt", "a_h.png", "o.png"}, "--edges: 'tilt'"},
      {{"--op=renormalize", "a_n.png", "a_h.png", "o.png"}, "expected NORMAL DESTINATION"},
      {{"--op=detail", "a_n.png", "o.png"}, "expected BASE DETAIL DESTINATION"},
      {{"--op=from-height", "-s", "1", "a_h.png"}, "expected HEIGHT DESTINATION"},
      {{"--op=flip-green", "--files", "_n", "."}, "--files needs -o OUTDIR"},
      {{"--op=flip-green", "-r", "a_n.png", "o.png"}, "-r/--recursive needs --files"},
      {{"--op=detail", "--method=blend", "a_n.png", "a_n.png", "o.png"}, "--method: 'blend'"},
  };
  for (const Case& c : cases) {
    RunResult r = run(c.args);
    std::string shown;
    for (const std::string& a : c.args) shown += "[" + a + "] ";
    EXPECT_EQ(r.exitCode, 2) << shown;
    EXPECT_NE(r.err.find(c.named), std::string::npos) << shown << "\n" << r.err;
    EXPECT_FALSE(exists(dir_ / "o.png")) << shown;
  }
}

// Help and version are answers and not errors: they exit with 0, print to standard output and
// leave standard error empty. The help is searched for option names, so its wording may change
// freely, but the version line is compared whole.
TEST_F(Batch, HelpAndVersionGoToStandardOutput) {
  RunResult help = run({"--help"});
  EXPECT_EQ(help.exitCode, 0);
  for (const char* option : {"--scale", "--edges", "--tiled", "--green", "--depth", "--jobs",
                             "--update", "--report", "--dry-run", "--quiet", "--list", "--pairs"}) {
    EXPECT_NE(help.out.find(option), std::string::npos) << option;
  }
  RunResult version = run({"--version"});
  EXPECT_EQ(version.exitCode, 0);
  // The version macro is a string literal, so the compiler joins the three pieces into one. The
  // comparison fails on any extra line or missing newline.
  EXPECT_EQ(version.out, "normweave-batch " NORMWEAVE_VERSION_STRING "\n");
  EXPECT_TRUE(help.err.empty() && version.err.empty());
}

// 8-bit RGB jobs with the default options give normweave's bytes, the
// normal map's chunks included.
TEST_F(Batch, EightBitJobsGiveNormweavesBytes) {
  // n.png carries a gamma and a text chunk. The outputs are compared as files and not as pixels,
  // so a chunk that was dropped, moved or written differently would fail the test.
  pngwrite::Options withChunks;
  withChunks.gamma = 0.45455;
  withChunks.text = "made by hand";
  ASSERT_TRUE(pngwrite::write(dir_ / "n.png", 40, 33, testsupport::randomBytes(3 * 40 * 33, 3),
                              withChunks));
  ASSERT_TRUE(pngwrite::writeGrey(dir_ / "h.png", 40, 33, testsupport::randomBytes(40 * 33, 4)));
  // An interlaced PNG does not store its rows from top to bottom in one pass, so i.png takes the
  // batch through input that cannot be blended row by row as it is read.
  pngwrite::Options interlaced;
  interlaced.interlaced = true;
  ASSERT_TRUE(pngwrite::write(dir_ / "i.png", 40, 33, testsupport::randomBytes(3 * 40 * 33, 5),
                              interlaced));
  for (const char* normal : {"n.png", "i.png"}) {
    for (const char* scale : {"-16", "2.5", "0"}) {
      for (bool tiled : {false, true}) {
        std::vector<std::string> tool = {normal, "h.png", "tool.png", scale};
        // The two programs spell the same request differently: a last word "tiled" for normweave,
        // the option --tiled for the batch. The loops make 2 * 3 * 2 = 12 comparisons, and both
        // outputs are overwritten in each round.
        if (tiled) tool.push_back("tiled");
        ASSERT_EQ(normweave(tool).exitCode, 0);
        std::vector<std::string> args = {"-q", "-s", scale, normal, "h.png", "batch.png"};
        if (tiled) args.insert(args.begin(), "--tiled");
        RunResult r = run(args);
        ASSERT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(readFile(dir_ / "batch.png"), readFile(dir_ / "tool.png"))
            << normal << " scale " << scale << (tiled ? " tiled" : "");
      }
    }
  }
}

// What the library's reference pass makes of the maps after the depth
// conversion the batch applies.
template <typename Bump, typename Normal>
std::vector<unsigned> referenceResult(std::uint32_t width, std::uint32_t height,
                                      const std::vector<unsigned>& heights,
                                      const std::vector<unsigned>& rgb, double scale, Edges edges,
                                      Green green) {
  // Works on copies typed as the library wants them. The values must already be within the range
  // of Bump and Normal, because these constructors narrow them without a check.
  std::vector<Bump> bump(heights.begin(), heights.end());
  std::vector<Normal> normal(rgb.begin(), rgb.end());
  // The library takes tables of row pointers. A height row is `width` samples long and a normal
  // row 3 * width, so alpha must have been taken out by the caller. The tables point into `bump`
  // and `normal`, which must not be resized after this.
  std::vector<const Bump*> bumpRows;
  std::vector<Normal*> normalRows;
  for (std::uint32_t y = 0; y < height; ++y) {
    bumpRows.push_back(bump.data() + std::size_t{y} * width);
    normalRows.push_back(normal.data() + 3 * std::size_t{y} * width);
  }
  // The pass blends in place: it reads the normals through normalRows and leaves the result there,
  // which is why `normal` is returned afterwards.
  normweave::blendPassReference(
      normweave::PassRows<Bump, Normal>{bumpRows.data(), normalRows.data(), width, height},
      {scale, edges, green});
  return std::vector<unsigned>(normal.begin(), normal.end());
}

// Changes a sample's depth; `from` and `to` must each be 8 or 16. Widening by 257 repeats the
// byte, so 0x12 becomes 0x1212 and 255 becomes 65535 exactly. Narrowing rounds to nearest: 128
// gives (32640 + 32767) / 65535 = 0, while 129 gives (32895 + 32767) / 65535 = 1. The largest
// product, 65535 * 255, fits in 32 bits.
unsigned converted(unsigned v, int from, int to) {
  if (from == to) return v;
  return to == 16 ? v * 257 : (v * 255 + 32767) / 65535;
}

// Every format of normal and height map, every output depth, both green
// conventions and the clamped edges, against the reference pass; alpha kept
// (converted only with the depth). The wide images are blended in several
// bands of rows while they are encoded.
TEST_F(Batch, FormatsDepthsGreenAndEdgesMatchTheReference) {
  struct Case {
    int normalType;  // 2 RGB, 6 RGBA
    int normalDepth;
    int heightType;  // 0 grey, 4 grey with alpha, 3 palette
    int heightDepth;
    // The text given to --depth. "same" keeps the normal map's depth; the height map's depth has
    // no say in the output's.
    const char* depthOption;
    Green green;
    Edges edges;
    std::uint32_t width = kWidth;
    std::uint32_t height = kHeight;
  };
  // The rows vary several things at once instead of covering all combinations. Together they reach
  // the four pairings of 8- and 16-bit heights with 8- and 16-bit output, the three edge rules and
  // both green conventions. Palette maps appear at 8 bits only, as PNG allows no deeper ones.
  const Case cases[] = {
      {2, 16, 0, 16, "same", Green::kDown, Edges::kTilt},
      {2, 16, 0, 8, "same", Green::kUp, Edges::kClamp},
      {2, 8, 0, 16, "same", Green::kDown, Edges::kClamp},
      {6, 8, 0, 8, "same", Green::kUp, Edges::kWrap},
      {6, 16, 4, 16, "same", Green::kDown, Edges::kClamp},
      {2, 8, 4, 8, "16", Green::kUp, Edges::kTilt},
      {6, 8, 3, 8, "16", Green::kDown, Edges::kClamp},
      {2, 16, 0, 16, "8", Green::kUp, Edges::kClamp},
      {6, 16, 3, 8, "8", Green::kDown, Edges::kWrap},
      {2, 8, 0, 8, "same", Green::kUp, Edges::kClamp},
      {2, 8, 0, 8, "same", Green::kUp, Edges::kClamp, 4100, 37},
      {2, 8, 0, 8, "same", Green::kDown, Edges::kWrap, 4100, 37},
      {6, 16, 0, 16, "same", Green::kDown, Edges::kTilt, 4100, 37},
      {2, 16, 0, 8, "8", Green::kUp, Edges::kWrap, 4100, 37},
  };
  // Must be the same number as the "-3.25" on the command line below. It is exact in binary, so
  // the parsed text and this constant are the same double.
  const double scale = -3.25;
  std::uint32_t seed = 10;
  for (const Case& c : cases) {
    const std::size_t pixels = std::size_t{c.width} * c.height;
    const int normalChannels = c.normalType == 6 ? 4 : 3;
    std::vector<unsigned> normal = randomSamples(normalChannels * pixels, c.normalDepth, seed++);
    pngwrite::Options normalFormat;
    normalFormat.colorType = c.normalType;
    normalFormat.bitDepth = c.normalDepth;
    ASSERT_TRUE(pngwrite::write(dir_ / "n.png", c.width, c.height, packed(normal, c.normalDepth),
                                normalFormat));
    const int heightChannels = c.heightType == 4 ? 2 : 1;
    std::vector<unsigned> height = randomSamples(heightChannels * pixels, c.heightDepth, seed++);
    pngwrite::Options heightFormat;
    heightFormat.colorType = c.heightType;
    heightFormat.bitDepth = c.heightDepth;
    // A full palette makes each of the 256 values a random byte can take a valid index. With fewer
    // entries some samples would point past the palette's end.
    if (c.heightType == 3) {
      heightFormat.paletteSize = 256;
    }
    ASSERT_TRUE(pngwrite::write(dir_ / "h.png", c.width, c.height, packed(height, c.heightDepth),
                                heightFormat));

    const std::string edges = c.edges == Edges::kTilt   ? "tilt"
                              : c.edges == Edges::kWrap ? "wrap"
                                                        : "clamp";
    RunResult r = run({"-q", "-s", "-3.25", "--edges", edges,
                       c.green == Green::kUp ? "--green=up" : "--green=down",
                       std::string("--depth=") + c.depthOption, "n.png", "h.png", "out.png"});
    const std::string what = "normal type " + std::to_string(c.normalType) + "/" +
                             std::to_string(c.normalDepth) + " height type " +
                             std::to_string(c.heightType) + "/" + std::to_string(c.heightDepth) +
                             " depth " + c.depthOption + " edges " + edges + " " +
                             std::to_string(c.width) + " x " + std::to_string(c.height);
    ASSERT_EQ(r.exitCode, 0) << what << ": " << r.err;

    // The depth the output should have. atoi sees just "8" or "16" here, since "same" has been
    // dealt with first.
    const int outDepth =
        std::string(c.depthOption) == "same" ? c.normalDepth : std::atoi(c.depthOption);
    std::vector<unsigned> heights(pixels);
    std::vector<unsigned> rgb(3 * pixels);
    for (std::size_t i = 0; i < pixels; ++i) {
      // The height is the pixel's first sample: the grey of a grey and alpha pair, or the palette
      // index itself and not the colour it stands for. It keeps the height map's own depth even
      // when the output's differs.
      heights[i] = height[i * heightChannels];
      for (int k = 0; k < 3; ++k) {
        // The normal map is converted first and blended afterwards. The order shows in the result:
        // blending at the old depth and rounding then can give other values.
        rgb[3 * i + k] = converted(normal[i * normalChannels + k], c.normalDepth, outDepth);
      }
    }
    std::vector<unsigned> expected;
    // The sample types are template arguments, fixed when compiling, so the two depths known at
    // run time choose among four instantiations: the first type follows the height map's depth,
    // the second the output's.
    if (c.heightDepth == 8 && outDepth == 8) {
      expected = referenceResult<unsigned char, unsigned char>(c.width, c.height, heights, rgb,
                                                               scale, c.edges, c.green);
    } else if (c.heightDepth == 8) {
      expected = referenceResult<unsigned char, std::uint16_t>(c.width, c.height, heights, rgb,
                                                               scale, c.edges, c.green);
    } else if (outDepth == 8) {
      expected = referenceResult<std::uint16_t, unsigned char>(c.width, c.height, heights, rgb,
                                                               scale, c.edges, c.green);
    } else {
      expected = referenceResult<std::uint16_t, std::uint16_t>(c.width, c.height, heights, rgb,
                                                               scale, c.edges, c.green);
    }

    Decoded out = decode(dir_ / "out.png");
    // The output keeps the normal map's colour type, so RGBA stays RGBA. These three checks are
    // ASSERTs because the loop below indexes `samples` on the strength of them.
    ASSERT_EQ(out.colorType, c.normalType) << what;
    ASSERT_EQ(out.depth, outDepth) << what;
    ASSERT_EQ(out.samples.size(), normalChannels * pixels) << what;
    // Mismatches are counted and checked once per case. A 4100 x 37 RGB image has 455,100 samples,
    // and a separate expectation for each would bury the report if the blend went wrong.
    std::size_t wrongRgb = 0;
    std::size_t wrongAlpha = 0;
    for (std::size_t i = 0; i < pixels; ++i) {
      for (int k = 0; k < 3; ++k)
        wrongRgb += out.samples[i * normalChannels + k] != expected[3 * i + k];
      if (normalChannels == 4) {
        // Alpha is not blended: it should be the input's alpha, changed by nothing but the depth
        // conversion.
        wrongAlpha +=
            out.samples[i * 4 + 3] != converted(normal[i * 4 + 3], c.normalDepth, outDepth);
      }
    }
    EXPECT_EQ(wrongRgb, 0u) << what;
    EXPECT_EQ(wrongAlpha, 0u) << what;
  }
}

// The data of the first `type` chunk of a PNG file's bytes; empty if none.
std::string chunkData(const std::string& png, const std::string& type) {
  // Walks the PNG's layout: an 8-byte signature, then chunks of a 4-byte length, a 4-byte type,
  // the data and a 4-byte CRC. The 13-byte IHDR at 8 is thus followed by a chunk at 8 + 12 + 13 =
  // 33. The loop's condition makes sure that length and type can be read. A chunk that is present
  // but empty gives the same result as one that is absent.
  for (std::size_t at = 8; at + 8 <= png.size();) {
    const std::uint32_t length = testsupport::be32At(png, at);
    if (png.compare(at + 4, 4, type) == 0) return png.substr(at + 8, length);
    at += 12 + std::size_t{length};
  }
  return {};
}

// The chunks whose values follow the depth are written at the new depth.
TEST_F(Batch, DepthChangesCarryTheDepthsChunks) {
  writePair("a", 100);
  using testsupport::withChunk;
  std::string png = readFile(dir_ / "a_n.png");
  // The length is given with each literal because the chunk data holds zero bytes, where a plain
  // string literal would end. The three values are the significant bits of red, green and blue.
  png = withChunk(png, "sBIT", std::string("\x05\x06\x07", 3));
  // For RGB images, bKGD and tRNS store each channel in two bytes even at a depth of 8, so this is
  // 0x0010, 0x0080 and 0x00ff.
  png = withChunk(png, "bKGD", std::string("\x00\x10\x00\x80\x00\xff", 6));
  png = withChunk(png, "tRNS", std::string("\x00\x01\x00\x02\x00\x03", 6));
  testsupport::writeFile(dir_ / "chunks.png", png);
  RunResult r = run({"-q", "-s", "2", "--depth=16", "chunks.png", "a_h.png", "wide.png"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const std::string wide = readFile(dir_ / "wide.png");
  // Widening adds no precision, so the counts of significant bits stay at 5, 6 and 7, while the
  // colours in the two chunks below are scaled like samples: 0x10 * 257 = 0x1010.
  EXPECT_EQ(chunkData(wide, "sBIT"), std::string("\x05\x06\x07", 3));
  EXPECT_EQ(chunkData(wide, "bKGD"), std::string("\x10\x10\x80\x80\xff\xff", 6));
  EXPECT_EQ(chunkData(wide, "tRNS"), std::string("\x01\x01\x02\x02\x03\x03", 6));
  EXPECT_TRUE(r.err.empty()) << r.err;

  // And narrower: (v * 255 + 32767) / 65535, significant bits at most 8.
  pngwrite::Options wideFormat;
  wideFormat.bitDepth = 16;
  ASSERT_TRUE(pngwrite::write(dir_ / "n16.png", kWidth, kHeight,
                              testsupport::randomBytes(6 * kWidth * kHeight, 101), wideFormat));
  png = readFile(dir_ / "n16.png");
  // Significant bits of 12, 16 and 9: each is possible at 16 bits and more than an 8-bit sample
  // has, so all three must come down to 8.
  png = withChunk(png, "sBIT", std::string("\x0c\x10\x09", 3));
  png = withChunk(png, "bKGD", std::string("\x12\x34\x00\xff\xab\xcd", 6));
  png = withChunk(png, "tRNS", std::string("\x12\x34\x00\xff\xab\xcd", 6));
  testsupport::writeFile(dir_ / "chunks16.png", png);
  r = run({"-q", "-s", "2", "--depth=8", "chunks16.png", "a_h.png", "narrow.png"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const std::string narrow = readFile(dir_ / "narrow.png");
  EXPECT_EQ(chunkData(narrow, "sBIT"), std::string("\x08\x08\x08", 3));
  // Worked through: 0x1234 is 4660, and (4660 * 255 + 32767) / 65535 = 18, or 0x12. 0x00ff gives 1
  // and not 0, because it is rounded and not cut to its high byte. 0xabcd gives 171, or 0xab.
  EXPECT_EQ(chunkData(narrow, "bKGD"), std::string("\x00\x12\x00\x01\x00\xab", 6));
  EXPECT_EQ(chunkData(narrow, "tRNS"), std::string("\x00\x12\x00\x01\x00\xab", 6));
  // With -q a successful job prints nothing, so text here would be a complaint about one of the
  // chunks.
  EXPECT_TRUE(r.err.empty()) << r.err;
}

// A height map in colour gives the heights of the channel chosen: the same
// bytes as the grey map of those heights, worked out here (luma as the
// manual page defines it); without --height-channel it is refused, naming
// the option.
TEST_F(Batch, ColourHeightMapsGiveTheChannelChosen) {
  for (int depth : {8, 16}) {
    const std::string d = std::to_string(depth);
    const std::size_t pixels = std::size_t{kWidth} * kHeight;
    // Random RGBA, so the four channels differ from each other and reading the wrong one would
    // change the output.
    const std::vector<unsigned> rgba = randomSamples(4 * pixels, depth, 300 + depth);
    pngwrite::Options colour;
    colour.colorType = 6;
    colour.bitDepth = depth;
    ASSERT_TRUE(pngwrite::write(dir_ / ("rgba" + d + ".png"), kWidth, kHeight, packed(rgba, depth),
                                colour));
    ASSERT_TRUE(pngwrite::writeRgb(dir_ / "n.png", kWidth, kHeight,
                                   testsupport::randomBytes(3 * pixels, 301)));
    const double most = depth == 16 ? 65535.0 : 255.0;
    struct Case {
      const char* channel;
      // The channel's position in an RGBA pixel. Luma is a mix of three channels, so it has no
      // position and takes the branch that computes it.
      int index;  // -1: luma
    } cases[] = {{"r", 0}, {"g", 1}, {"b", 2}, {"a", 3}, {"luma", -1}};
    for (const Case& c : cases) {
      std::vector<unsigned> grey(pixels);
      for (std::size_t i = 0; i < pixels; ++i) {
        const unsigned* p = &rgba[4 * i];
        if (c.index >= 0) {
          grey[i] = p[c.index];
        } else {
          // The weights add up to 1, and adding 0.5 before floor rounds to nearest. For red 10,
          // green 200 and blue 30 the sum is 2.125 + 143.08 + 2.163 = 147.368, which gives 147.
          // The parentheses fix the order of the additions, on which the last bits of a
          // floating-point sum depend. The min keeps the value within the depth's range before it
          // is narrowed.
          double y = std::floor((0.2125 * p[0] + 0.7154 * p[1]) + 0.0721 * p[2] + 0.5);
          grey[i] = static_cast<unsigned>(std::min(y, most));
        }
      }
      pngwrite::Options greyFormat;
      greyFormat.colorType = 0;
      greyFormat.bitDepth = depth;
      ASSERT_TRUE(
          pngwrite::write(dir_ / "grey.png", kWidth, kHeight, packed(grey, depth), greyFormat));
      const std::string what = std::string(c.channel) + ", " + d + " bits";
      // Both runs use the same normal map and scale, and differ in the height map alone. Equal
      // files therefore mean equal heights, and want.png needs no knowledge of how the blend
      // works.
      RunResult r = run({"-q", "-s", "-3", "n.png", "grey.png", "want.png"});
      ASSERT_EQ(r.exitCode, 0) << what << r.err;
      r = run({"-q", "-s", "-3", std::string("--height-channel=") + c.channel, "n.png",
               "rgba" + d + ".png", "got.png"});
      ASSERT_EQ(r.exitCode, 0) << what << r.err;
      EXPECT_EQ(readFile(dir_ / "got.png"), readFile(dir_ / "want.png")) << what;
    }
    RunResult r = run({"-q", "-s", "-3", "n.png", "rgba" + d + ".png", "refused.png"});
    // Status 1 and not 2: the command line is well formed, and that the map is in colour comes out
    // when the file is opened. It is the job that fails.
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("or colour with --height-channel"), std::string::npos) << r.err;
    EXPECT_FALSE(testsupport::exists(dir_ / "refused.png"));
  }
  // The alpha of a map without one is refused too.
  RunResult r = run({"-q", "-s", "-3", "--height-channel=a", "n.png", "grey.png", "none.png"});
  // grey.png is the file left by the loop's last pass, a grey map without alpha, so asking for
  // channel "a" cannot be met.
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("--height-channel=a needs a map with alpha"), std::string::npos) << r.err;
}

TEST_F(Batch, ListLinesAreParsedAndEachScaleUsed) {
  writePair("a", 20);
  writePair("b b", 22);  // a name with a space
  // Three jobs among six lines. A line starting with '#', an empty line and one of nothing but
  // spaces and a tab are passed over. The second job ends in "\r\n" and has no scale: the carriage
  // return must not become part of the name, and -s 3 supplies the scale.
  testsupport::writeFile(dir_ / "jobs.tsv",
                         "# normal\theight\tdestination\tscale\n"
                         "\n"
                         "a_n.png\ta_h.png\tout a.png\t-16\n"
                         "   \t \n"
                         "b b_n.png\tb b_h.png\tout b.png\r\n"
                         "a_n.png\ta_h.png\tout c.png\t2.5\n");
  RunResult r = run({"-q", "-s", "3", "--list", "jobs.tsv"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  struct Expect {
    const char* normal;
    const char* height;
    const char* out;
    const char* scale;
  };
  for (const Expect& e : {Expect{"a_n.png", "a_h.png", "out a.png", "-16"},
                          Expect{"b b_n.png", "b b_h.png", "out b.png", "3"},
                          Expect{"a_n.png", "a_h.png", "out c.png", "2.5"}}) {
    // normweave repeats each job into tool.png, which is overwritten every time, so the comparison
    // has to follow at once. The scale "3" for the second job is the one from the command line;
    // the other two come from their lines.
    ASSERT_EQ(normweave({e.normal, e.height, "tool.png", e.scale}).exitCode, 0);
    EXPECT_EQ(readFile(dir_ / e.out), readFile(dir_ / "tool.png")) << e.out;
  }

  // The same list from standard input, every line with its scale: no -s needed.
  testsupport::RunOptions fromStdin;
  // A list named "-" is read from standard input. The result must equal "out a.png", written above
  // from the same maps and scale.
  fromStdin.pipeInput = true;
  fromStdin.input = "a_n.png\ta_h.png\tin.png\t-16\n";
  r = run({"-q", "--list", "-"}, fromStdin);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(readFile(dir_ / "in.png"), readFile(dir_ / "out a.png"));

  // Lines that do not make a job: a usage error naming the line, nothing run.
  const std::pair<const char*, const char*> bad[] = {
      {"a_n.png\ta_h.png\tx.png\t1\na_n.png\ta_h.png\n", "jobs.tsv:2: expected"},
      {"a_n.png\t\tx.png\n", "jobs.tsv:1: expected"},
      {"a_n.png\ta_h.png\tx.png\t1\t2\n", "jobs.tsv:1: expected"},
      {"#\na_n.png\ta_h.png\tx.png\tabc\n", "jobs.tsv:2: the scale 'abc'"},
      {"a_n.png a_h.png x.png\n", "jobs.tsv:1: expected"},
  };
  // Line numbers count all lines, comments too: in the case that starts with "#\n" the faulty line
  // is number 2. The first case has a good job before the bad line, and x.png must still not
  // appear, so the whole list has to be checked before any job is run.
  for (const auto& [text, message] : bad) {
    testsupport::writeFile(dir_ / "jobs.tsv", text);
    // -s is given so that a missing scale cannot be the reason for the refusal. The case after the
    // loop leaves it out on purpose, with no scale on the line either.
    r = run({"-s", "1", "--list", "jobs.tsv"});
    EXPECT_EQ(r.exitCode, 2) << text;
    EXPECT_NE(r.err.find(message), std::string::npos) << text << r.err;
    EXPECT_FALSE(exists(dir_ / "x.png")) << text;
  }
  testsupport::writeFile(dir_ / "jobs.tsv", "a_n.png\ta_h.png\tx.png\n");
  r = run({"--list", "jobs.tsv"});
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_NE(r.err.find("jobs.tsv:1: no scale"), std::string::npos) << r.err;
}

TEST_F(Batch, PairsAreFoundBySuffixAndWrittenUnderTheOutputFolder) {
  // Two pairs directly in tex, one of them with a space in its name, and a third a level down,
  // which a run finds with -r and not without.
  ASSERT_TRUE(testsupport::makeDirectory(dir_ / "tex"));
  ASSERT_TRUE(testsupport::makeDirectory(dir_ / "tex/sub"));
  writePair("tex/rock", 30);
  writePair("tex/old wall", 32);
  writePair("tex/sub/moss", 34);
  // A normal map without its height map, and a height map alone: no job.
  ASSERT_TRUE(pngwrite::writeRgb(dir_ / "tex/lone_n.png", 2, 2, std::vector<unsigned char>(12)));
  ASSERT_TRUE(pngwrite::writeGrey(dir_ / "tex/only_h.png", 2, 2, std::vector<unsigned char>(4)));

  RunResult r = run({"-q", "-s", "-16", "--pairs", "_n", "_h", "-o", "out", "tex"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // Comparing the whole listing also proves what is absent: no result for lone_n.png or
  // only_h.png, none for the folder below, and no temporary file.
  EXPECT_EQ(testsupport::listDirectory(dir_ / "out"),
            (std::vector<std::string>{"old wall_n.png", "rock_n.png"}));

  // With -r the folders below the one given are repeated under the output folder, so
  // tex/sub/moss_n.png gives out2/sub/moss_n.png. The slash at the end of "tex/" must not change
  // that.
  r = run({"-q", "-s", "-16", "-r", "--pairs", "_n", "_h", "-o", "out2", "tex/"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(testsupport::listDirectory(dir_ / "out2"),
            (std::vector<std::string>{"old wall_n.png", "rock_n.png", "sub"}));
  ASSERT_EQ(normweave({"tex/sub/moss_n.png", "tex/sub/moss_h.png", "tool.png", "-16"}).exitCode, 0);
  EXPECT_EQ(readFile(dir_ / "out2/sub/moss_n.png"), readFile(dir_ / "tool.png"));

  // The dry run lists the jobs as list lines, each after its number, and
  // writes nothing.
  r = run({"-s", "-16", "-r", "--dry-run", "--pairs", "_n", "_h", "-o", "out3", "tex"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // The text is compared whole, so the order of the jobs is part of the contract: by name within a
  // folder, and the folder below after the files beside it. The scale appears on each line
  // although it was given once, so the lines could be used as a list.
  EXPECT_EQ(r.out,
            "# job 1\n"
            "tex/old wall_n.png\ttex/old wall_h.png\tout3/old wall_n.png\t-16\n"
            "# job 2\n"
            "tex/rock_n.png\ttex/rock_h.png\tout3/rock_n.png\t-16\n"
            "# job 3\n"
            "tex/sub/moss_n.png\ttex/sub/moss_h.png\tout3/sub/moss_n.png\t-16\n");
  EXPECT_FALSE(exists(dir_ / "out3"));
}

// A folder job whose result would replace one of the batch's inputs is
// refused before any job runs, unless --in-place says so.
TEST_F(Batch, PairsThatWouldReplaceTheirInputsNeedInPlace) {
  ASSERT_TRUE(testsupport::makeDirectory(dir_ / "tex"));
  writePair("tex/rock", 200);
  writePair("tex/moss", 202);
  const std::string rock = readFile(dir_ / "tex/rock_n.png");
  const std::string moss = readFile(dir_ / "tex/moss_n.png");
  // The expected result has to be made now: the run with --in-place at the end replaces
  // rock_n.png, and its old pixels are gone after that.
  ASSERT_EQ(normweave({"tex/rock_n.png", "tex/rock_h.png", "tool.png", "-16"}).exitCode, 0);

  RunResult r = run({"-s", "-16", "--pairs", "_n", "_h", "-o", "tex", "tex"});
  // A usage error, found while the jobs are planned. The moss pair is the one named, though rock
  // was written first, because the jobs are taken in order of name.
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_EQ(r.err,
            "normweave-batch: the result tex/moss_n.png would replace the input tex/moss_n.png "
            "(--in-place allows it)\nTry 'normweave-batch --help' for more information.\n");
  // Named as the height maps, the results would replace those.
  r = run({"-s", "-16", "--pairs", "_n", "_h", "-o", "tex/", "--suffix=_h", "tex"});
  EXPECT_EQ(r.exitCode, 2);
  // "tex//moss_h.png" and "tex/moss_h.png" are different strings for the same file, so comparing
  // the names as text would miss the clash. The message shows the result's name as it was put
  // together from "tex/".
  EXPECT_NE(r.err.find("the result tex//moss_h.png would replace the input tex/moss_h.png"),
            std::string::npos)
      << r.err;
  // Neither normal map may have changed after the two refusals, not even the one the messages do
  // not mention.
  EXPECT_EQ(readFile(dir_ / "tex/rock_n.png"), rock);
  EXPECT_EQ(readFile(dir_ / "tex/moss_n.png"), moss);

  r = run({"-q", "-s", "-16", "--in-place", "--pairs", "_n", "_h", "-o", "tex", "tex"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(readFile(dir_ / "tex/rock_n.png"), readFile(dir_ / "tool.png"));
  // For the second pair it is enough that the file has changed; rock_n.png has already been
  // compared with normweave's result.
  EXPECT_NE(readFile(dir_ / "tex/moss_n.png"), moss);
}

// --pairs' suffixes with or without .png, the extension in any case, and
// the results named by --suffix.
TEST_F(Batch, PairsMatchAnyCaseOfTheExtensionAndSuffixNamesTheResults) {
  ASSERT_TRUE(testsupport::makeDirectory(dir_ / "tex"));
  writePair("tex/rock", 210);
  // By a name between: wine leaves a rename that changes only the case undone.
  ASSERT_TRUE(testsupport::renameOver(dir_ / "tex/rock_n.png", dir_ / "tex/rock"));
  ASSERT_TRUE(testsupport::renameOver(dir_ / "tex/rock", dir_ / "tex/rock_n.PNG"));
  ASSERT_EQ(normweave({"tex/rock_n.PNG", "tex/rock_h.png", "tool.png", "-16"}).exitCode, 0);
  // Each suffix is given in the other case than its file has: "_n.png" for rock_n.PNG and "_h.PNG"
  // for rock_h.png. The result takes the normal map's name as it stands on the disk, so it ends in
  // .PNG.
  RunResult r = run({"-q", "-s", "-16", "--pairs", "_n.png", "_h.PNG", "-o", "out", "tex"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(testsupport::listDirectory(dir_ / "out"), std::vector<std::string>{"rock_n.PNG"});
  EXPECT_EQ(readFile(dir_ / "out/rock_n.PNG"), readFile(dir_ / "tool.png"));

  r = run({"-q", "-s", "-16", "--suffix=_lit", "--pairs", "_n", "_h", "-o", "lit", "tex"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // With --suffix the name is built anew from the stem, the suffix and ".png", so the input's
  // capital extension is not carried over.
  EXPECT_EQ(testsupport::listDirectory(dir_ / "lit"), std::vector<std::string>{"rock_lit.png"});
  EXPECT_EQ(readFile(dir_ / "lit/rock_lit.png"), readFile(dir_ / "tool.png"));
}

// Names beyond ASCII, as UTF-8 (wide names behind them on Windows): a folder
// of pairs, the output folder, a list, a report and a depfile.
TEST_F(Batch, NamesBeyondAsciiAreFoundReadAndWritten) {
  const std::string folder = "t\xc3\xa9xtures";         // "téxtures"
  const std::string stem = "m\xc3\xb6os \xe6\x9c\xa8";  // "möos" and a CJK letter
  const std::string out = "\xc3\xa9out";
  const std::string normal = folder + "/" + stem + "_n.png";
  const std::string height = folder + "/" + stem + "_h.png";
  ASSERT_TRUE(testsupport::makeDirectory(dir_ / folder));
  // The maps are written under a plain name and then renamed, so the PNG writer never has to open
  // a name beyond ASCII; the two programs under test do.
  writePair("pair", 240);
  ASSERT_TRUE(testsupport::renameOver(dir_ / "pair_n.png", dir_ / normal));
  ASSERT_TRUE(testsupport::renameOver(dir_ / "pair_h.png", dir_ / height));
  ASSERT_EQ(normweave({normal, height, "tool.png", "-16"}).exitCode, 0);
  const std::string expected = readFile(dir_ / "tool.png");
  // The checks below compare other files with this string. Were it empty, an empty output would
  // pass as correct.
  ASSERT_FALSE(expected.empty());

  RunResult r = run({"-q", "-s", "-16", "--pairs", "_n", "_h", "-o", out, folder});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(testsupport::listDirectory(dir_ / out), std::vector<std::string>{stem + "_n.png"});
  EXPECT_EQ(readFile(dir_ / (out + "/" + stem + "_n.png")), expected);

  const std::string list = "l\xc3\xafst.tsv";
  const std::string report = "r\xc3\xa9port.json";
  const std::string depfile = "d\xc3\xa9p.d";
  testsupport::writeFile(dir_ / list, normal + "\t" + height + "\t" + stem + ".png\t-16\n");
  r = run({"-q", "--list", list, "--report=" + report, "--depfile=" + depfile});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(readFile(dir_ / (stem + ".png")), expected);
  EXPECT_NE(readFile(dir_ / report).find("\"" + stem + ".png\""), std::string::npos)
      << readFile(dir_ / report);
  // Looks for the part of the name after its space, which keeps the check independent of how a
  // depfile writes the space itself.
  EXPECT_NE(readFile(dir_ / depfile).find("\xe6\x9c\xa8_h.png"), std::string::npos)
      << readFile(dir_ / depfile);
}

// A run of --pairs that finds nothing says what it looked for, and fails.
TEST_F(Batch, PairsFindingNoJobSayWhatWasLookedFor) {
  ASSERT_TRUE(testsupport::makeDirectory(dir_ / "tex"));
  ASSERT_TRUE(testsupport::makeDirectory(dir_ / "more"));
  writePair("tex/rock", 220);
  // Both suffixes are well formed but match no file, though tex holds a pair with others. The
  // message must repeat the suffixes, join the two folders with "or" and, because of -r, mention
  // the folders below.
  RunResult r = run({"-s", "2", "-r", "--pairs", "_normal", "_height", "-o", "out", "tex", "more"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err,
            "normweave-batch: no job found: no STEM_normal.png with a STEM_height.png beside it in "
            "tex or more or the folders below\n");
  // The output folder is not made until there is something to put in it.
  EXPECT_FALSE(exists(dir_ / "out"));
}

// A folder below those given that cannot be read fails alone: the others
// are walked and their jobs run.
TEST_F(Batch, AnUnreadableFolderFailsAndTheRestRuns) {
#ifdef _WIN32
  GTEST_SKIP() << "folder permissions (chmod) are POSIX only";
#else
  testsupport::User user;
  testsupport::RunOptions options;
  // Permission bits do not hold root back, so a test started by root runs the batch as the user
  // nobody. An ordinary user runs it as themselves.
  if (geteuid() == 0) {
    if (!testsupport::nobody(&user)) GTEST_SKIP() << "no user nobody to run as";
    options.user = &user;
  }
  // The batch may be running as another user, who has to be able to create "out" here.
  ASSERT_EQ(chmod(dir_.path().c_str(), 0777), 0);
  for (const char* folder : {"tex", "tex/locked", "tex/open"}) {
    ASSERT_EQ(mkdir((dir_ / folder).c_str(), 0777), 0);
    // The mode given to mkdir is reduced by the process's umask; chmod sets it exactly.
    ASSERT_EQ(chmod((dir_ / folder).c_str(), 0777), 0);
  }
  writePair("tex/locked/moss", 230);
  writePair("tex/open/rock", 232);
  // Closed after the pair has been written into it, since a folder with mode 0 takes no new files
  // from its ordinary owner.
  ASSERT_EQ(chmod((dir_ / "tex/locked").c_str(), 0), 0);
  const char* failure = "normweave-batch: tex/locked: cannot read the folder: permission denied\n";

  RunResult r = run({"-s", "2", "-r", "--pairs", "_n", "_h", "-o", "out", "tex"}, options);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find(failure), std::string::npos) << r.err;
  // The folder counts as one failed job beside the pair that was found in tex/open, which makes 1
  // done and 1 failed of 2. The pair inside the locked folder cannot be seen, so it is not
  // counted.
  EXPECT_NE(r.err.find("1 done, 0 skipped, 1 failed of 2 jobs"), std::string::npos) << r.err;
  EXPECT_TRUE(exists(dir_ / "out/open/rock_n.png"));

  r = run({"-s", "2", "-r", "--dry-run", "--pairs", "_n", "_h", "-o", "dry", "tex"}, options);
  EXPECT_EQ(r.exitCode, 1);
  // A dry run prints no summary, so the folder's failure is all there is on standard error. The
  // list on standard output still shows the job that was found.
  EXPECT_EQ(r.err, failure);
  EXPECT_EQ(r.out, "# job 1\ntex/open/rock_n.png\ttex/open/rock_h.png\tdry/open/rock_n.png\t2\n");
  // Gives the folder its permissions back, without which an ordinary owner could not empty it. The
  // checks after the first run are EXPECTs, which do not leave the test, so this line is reached
  // even when they fail.
  ASSERT_EQ(chmod((dir_ / "tex/locked").c_str(), 0777), 0);
#endif
}

// A list saved with a byte order mark runs; one with a NUL byte is refused.
TEST_F(Batch, ListsWithAByteOrderMarkRunAndWithANulByteAreRefused) {
  writePair("a", 240);
  // The three bytes of the mark come directly before the first name. Taken as part of it they
  // would make a file name that does not exist.
  testsupport::writeFile(dir_ / "jobs.tsv",
                         "\xef\xbb\xbf"
                         "a_n.png\ta_h.png\tbom.png\n");
  RunResult r = run({"-q", "-s", "2", "--list", "jobs.tsv"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(exists(dir_ / "bom.png"));

  std::string list = "a_n.png\ta_h.png\tx.png\na_n.png";
  // Appended as a character because the constructor from a string literal stops at the first NUL,
  // which would cut the list short here.
  list += '\0';
  list += "\ta_h.png\ty.png\n";
  testsupport::writeFile(dir_ / "jobs.tsv", list);
  r = run({"-q", "-s", "2", "--list", "jobs.tsv"});
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_EQ(r.err,
            "normweave-batch: jobs.tsv:2: a NUL byte in the line\n"
            "Try 'normweave-batch --help' for more information.\n");
  EXPECT_FALSE(exists(dir_ / "x.png"));
}

// Sets a file's access and modification times to a whole second. It returns nothing because
// ASSERT_EQ leaves a function with a plain return, which does not compile where a value is due.
void setModified(const std::string& path, std::time_t seconds) {
#ifdef _WIN32
  struct _utimbuf times {};
  times.actime = seconds;
  times.modtime = seconds;
  ASSERT_EQ(_utime(path.c_str(), &times), 0) << path;
#else
  timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
#endif
}

TEST_F(Batch, UpdateSkipsWhatIsNewerThanBothInputsAndRedoesTheRest) {
  writePair("a", 40);
  writePair("b", 42);
  testsupport::writeFile(dir_ / "jobs.tsv", "a_n.png\ta_h.png\ta.png\nb_n.png\tb_h.png\tb.png\n");
  // A first run creates both outputs, so that the second run has something it could skip.
  ASSERT_EQ(run({"-q", "-s", "2", "--list", "jobs.tsv"}).exitCode, 0);
  for (const char* input : {"a_n.png", "a_h.png", "b_n.png", "b_h.png"}) {
    setModified(dir_ / input, 1000000000);
  }
  // The times are set by hand, so the test need not wait for the clock. Inputs are at 1000000000
  // and outputs 100 seconds later, but b_h.png is then moved to 200 seconds later. So a.png is
  // newer than both its inputs, and b.png is newer than one of them.
  setModified(dir_ / "a.png", 1000000100);
  setModified(dir_ / "b.png", 1000000100);
  // b's height map changed after b.png was written.
  setModified(dir_ / "b_h.png", 1000000200);
  RunResult r = run({"-u", "-s", "2", "--list", "jobs.tsv", "--report=report.json"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.err.find("1 done, 1 skipped, 0 failed of 2 jobs"), std::string::npos) << r.err;
  struct stat a;
  struct stat b;
  ASSERT_EQ(stat((dir_ / "a.png").c_str(), &a), 0);
  ASSERT_EQ(stat((dir_ / "b.png").c_str(), &b), 0);
  // The skipped file keeps the very time set above. The redone one has the time of this run, which
  // is far later than any of those set by hand.
  EXPECT_EQ(a.st_mtime, 1000000100);
  EXPECT_GT(b.st_mtime, 1000000200);
  const std::string report = readFile(dir_ / "report.json");
  EXPECT_NE(report.find("\"destination\": \"a.png\", \"status\": \"skipped\""), std::string::npos)
      << report;
  EXPECT_NE(report.find("\"destination\": \"b.png\", \"status\": \"done\""), std::string::npos)
      << report;
}

TEST_F(Batch, ABadJobIsNamedAndTheOthersAreWritten) {
  writePair("a", 50);
  writePair("b", 52);
  ASSERT_TRUE(testsupport::makeDirectory(dir_ / "folder.png"));
  testsupport::writeFile(dir_ / "text.png", "not an image at all");
  const std::string whole = readFile(dir_ / "a_n.png");
  // The first half of a sound PNG: it still starts with the signature, so it must be called
  // truncated, unlike text.png, which is not a PNG at all.
  testsupport::writeFile(dir_ / "cut.png", whole.substr(0, whole.size() / 2));
  ASSERT_TRUE(pngwrite::writeGrey(dir_ / "grey.png", kWidth, kHeight,
                                  std::vector<unsigned char>(kWidth * kHeight)));
  ASSERT_TRUE(pngwrite::writeGrey(dir_ / "small.png", 3, 3, std::vector<unsigned char>(9)));
  // The first and last of the nine jobs are sound and seven bad ones lie between, with
  // destinations x1 to x7. The last one shows that the failures before it did not stop the batch.
  testsupport::writeFile(dir_ / "jobs.tsv",
                         "a_n.png\ta_h.png\ta.png\n"
                         "missing.png\ta_h.png\tx1.png\n"
                         "folder.png\ta_h.png\tx2.png\n"
                         "text.png\ta_h.png\tx3.png\n"
                         "cut.png\ta_h.png\tx4.png\n"
                         "grey.png\ta_h.png\tx5.png\n"
                         "a_n.png\tsmall.png\tx6.png\n"
                         "a_n.png\ta_n.png\tx7.png\n"
                         "b_n.png\tb_h.png\tb.png\n");
  RunResult r = run({"-s", "2", "--list", "jobs.tsv", "--report", "report.json"});
  // One failed job is enough for exit status 1, even though other jobs were written.
  EXPECT_EQ(r.exitCode, 1);
  for (const char* line : {
           "normweave-batch: missing.png: normal map: no such file\n",
           "normweave-batch: folder.png: normal map: a directory, not a PNG file\n",
           "normweave-batch: text.png: normal map: not a PNG file\n",
           "normweave-batch: cut.png: normal map: truncated\n",
           "normweave-batch: grey.png: normal map: 8-bit grey; it takes 8- or 16-bit RGB or RGBA\n",
           "normweave-batch: small.png: height map is 3 x 3 pixels but normal map a_n.png is 19 x "
           "13\n",
           "normweave-batch: a_n.png: height map: 8-bit RGB; it takes",
           "2 done, 0 skipped, 7 failed of 9 jobs",
       }) {
    // The lines are searched for one by one and not compared as a block, because jobs may run side
    // by side and their messages need not come in the list's order.
    EXPECT_NE(r.err.find(line), std::string::npos) << line << "\n" << r.err;
  }
  EXPECT_TRUE(exists(dir_ / "a.png"));
  EXPECT_TRUE(exists(dir_ / "b.png"));
  for (int i = 1; i <= 7; ++i) {
    EXPECT_FALSE(exists(dir_ / ("x" + std::to_string(i) + ".png"))) << i;
  }
  const std::string report = readFile(dir_ / "report.json");
  // In the report the message leaves out the file's name, which the record gives in fields of its
  // own. The check stops before the number of seconds, which differs from run to run.
  EXPECT_NE(report.find("{\"normal\": \"missing.png\", \"height\": \"a_h.png\", \"destination\": "
                        "\"x1.png\", \"status\": \"failed\", \"message\": \"normal map: no such "
                        "file\", \"seconds\": "),
            std::string::npos)
      << report;
  EXPECT_EQ(report.front(), '[');
}

// Files the user may not read or write are named with the reason.
TEST_F(Batch, PermissionsAreNamedInWords) {
#ifdef _WIN32
  GTEST_SKIP() << "file modes and other users are POSIX only";
#else
  testsupport::User user;
  // Only root can start the batch as another user, and for root itself the modes set below would
  // not count.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run as another user";
  if (!testsupport::nobody(&user)) GTEST_SKIP() << "no user nobody";
  // Others may enter and read the scratch directory but not create files in it. The folder "open",
  // with mode 0777, is the one place where the batch can write.
  ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
  writePair("a", 110);
  ASSERT_EQ(chmod((dir_ / "a_n.png").c_str(), 0600), 0);
  ASSERT_TRUE(testsupport::makeDirectory(dir_ / "open"));
  ASSERT_EQ(chmod((dir_ / "open").c_str(), 0777), 0);
  testsupport::RunOptions asNobody;
  asNobody.user = &user;
  // The destination could be written here, so the normal map, readable by its owner alone, is the
  // one obstacle.
  RunResult r = run({"-s", "2", "a_n.png", "a_h.png", "open/x.png"}, asNobody);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("normweave-batch: a_n.png: normal map: permission denied\n"),
            std::string::npos)
      << r.err;
  ASSERT_EQ(chmod((dir_ / "a_n.png").c_str(), 0644), 0);
  // Now the inputs can be read, and the destination lies in the scratch directory itself, where
  // this user may not create a file. The run after it has both permissions and succeeds, which
  // shows that nothing else was in the way.
  r = run({"-s", "2", "a_n.png", "a_h.png", "x.png"}, asNobody);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("normweave-batch: x.png: cannot write: permission denied\n"),
            std::string::npos)
      << r.err;
  r = run({"-q", "-s", "2", "a_n.png", "a_h.png", "open/x.png"}, asNobody);
  EXPECT_EQ(r.exitCode, 0) << r.err;
#endif
}

// A destination that is the job's own normal map is replaced once the
// result is complete, as normweave replaces it.
TEST_F(Batch, DestinationMayBeTheNormalMap) {
  writePair("a", 60);
  // Has to come before the batch's run, which replaces a_n.png. A job given by name on the command
  // line needs no --in-place, unlike one found in a folder.
  ASSERT_EQ(normweave({"a_n.png", "a_h.png", "tool.png", "-16"}).exitCode, 0);
  RunResult r = run({"-q", "-s", "-16", "a_n.png", "a_h.png", "a_n.png"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(readFile(dir_ / "a_n.png"), readFile(dir_ / "tool.png"));
}

// Jobs that read what an earlier job of the list writes run after it.
TEST_F(Batch, AJobReadsWhatTheJobBeforeItWrote) {
  writePair("a", 70);
  testsupport::writeFile(dir_ / "jobs.tsv",
                         "a_n.png\ta_h.png\tonce.png\t-16\n"
                         "once.png\ta_h.png\ttwice.png\t-16\n");
  // With four jobs allowed at once and two in the list, nothing but the dependency holds the
  // second one back. once.png does not exist at the start, so a second job that did not wait would
  // fail or read an unfinished file.
  ASSERT_EQ(run({"-q", "-j", "4", "--list", "jobs.tsv"}).exitCode, 0);
  // The expected result comes from running the tool twice by hand, the second time on the first
  // one's output.
  ASSERT_EQ(normweave({"a_n.png", "a_h.png", "t1.png", "-16"}).exitCode, 0);
  ASSERT_EQ(normweave({"t1.png", "a_h.png", "t2.png", "-16"}).exitCode, 0);
  EXPECT_EQ(readFile(dir_ / "twice.png"), readFile(dir_ / "t2.png"));
}

#ifdef _WIN32
// Ctrl-Break to the batch's own process group (Ctrl-C reaches no process
// started in a group of its own); what ends a process that takes none.
const std::vector<int> kEndings = {CTRL_BREAK_EVENT};
const int kEndedStatus = static_cast<int>(0xC000013Au);  // STATUS_CONTROL_C_EXIT
// 0, or the system's error.
int sendEnding(int pid, int event) {
  if (GenerateConsoleCtrlEvent(static_cast<DWORD>(event), static_cast<DWORD>(pid))) return 0;
  return static_cast<int>(GetLastError());
}
#else
// The default action of both signals is to end the process, so a batch that catches them to tidy
// up still has to end by the signal afterwards.
const std::vector<int> kEndings = {SIGTERM, SIGUSR1};
const int kEndedStatus = -1;  // ended by the signal, not by exiting
// Returns 0 or errno, which is above zero. The caller starts from -1, so it can tell "refused"
// from "never sent".
int sendEnding(int pid, int signal) { return kill(pid, signal) == 0 ? 0 : errno; }
#endif

// A signal that ends normweave (on Windows a console event) ends the batch:
// the files it finished are complete, and nothing else is left.
TEST_F(Batch, SignalsLeaveFinishedFilesCompleteAndNoTemporaryFiles) {
  std::string list;
  for (int i = 0; i < 24; ++i) list += "a_n.png\ta_h.png\tout" + std::to_string(i) + ".png\n";
  // Larger maps than elsewhere make each job last long enough for the signal to arrive while
  // others are still waiting.
  writePair("a", 80, 700, 700);
  testsupport::writeFile(dir_ / "jobs.tsv", list);
  ASSERT_EQ(normweave({"a_n.png", "a_h.png", "tool.png", "-16"}).exitCode, 0);
  const std::string expected = readFile(dir_ / "tool.png");
  // Listed after tool.png and the list file have been written, so a name that turns up later can
  // only come from the batch.
  const std::vector<std::string> before = dir_.entries();

  for (int signal : kEndings) {
    int refused = -1;  // not sent at all
    testsupport::RunOptions options;
    options.started = [&](int pid) {
      // Once the first result is in place, the batch is told to end.
      for (int i = 0; i < 2000; ++i) {
        // Looks for a finished result up to 2000 times, 5 ms apart, so for about ten seconds at
        // least. If none appears the request is sent all the same, and the check on `written`
        // fails instead of the test hanging.
        bool any = false;
        for (int k = 0; k < 24; ++k) {
          any = any || exists(dir_ / ("out" + std::to_string(k) + ".png"));
        }
        if (any) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      refused = sendEnding(pid, signal);
    };
    RunResult r = run({"-j", "2", "-s", "-16", "--list", "jobs.tsv"}, options);
#ifdef _WIN32
    if (refused > 0) {
      GTEST_SKIP() << "no console event can be sent to the batch (GenerateConsoleCtrlEvent: error "
                   << refused << "; wine refuses it)";
    }
#endif
    EXPECT_EQ(refused, 0);
    // The process must be seen to have been ended by the signal, so that a calling shell can tell.
    // The summary is still expected below, so it has to be printed before the end.
    EXPECT_EQ(r.exitCode, kEndedStatus) << "ended by the request, not by exiting: " << r.err;
    std::size_t written = 0;
    for (const std::string& name : dir_.entries()) {
      if (std::find(before.begin(), before.end(), name) != before.end()) continue;
      // rfind with a start of 0 tests for a prefix. A new file whose name does not begin with
      // "out" is a temporary one that was not removed.
      ASSERT_EQ(name.rfind("out", 0), 0u) << "left behind: " << name;
      EXPECT_EQ(readFile(dir_ / name), expected) << name;
      ++written;
      // Removed so that the next signal starts from the same folder; otherwise the wait would take
      // an old result for the first new one.
      std::remove((dir_ / name).c_str());
    }
    EXPECT_GE(written, 1u) << signal;
    // If all 24 were there, the signal came too late and this round has shown nothing about being
    // interrupted.
    EXPECT_LT(written, 24u) << "the batch ran to its end before signal " << signal;
    // The summary counts the jobs the signal kept from running.
    const std::size_t unrun = r.err.find("of 24 jobs (");
    // Takes apart text such as "of 24 jobs (17 not run) in ". `digits` is where the number starts
    // and `after` where it ends; `after` being the greater means there is at least one digit. The
    // 13 in the last comparison is the length of " not run) in ".
    ASSERT_NE(unrun, std::string::npos) << r.err;
    const std::size_t digits = unrun + std::string("of 24 jobs (").size();
    const std::size_t after = r.err.find_first_not_of("0123456789", digits);
    EXPECT_GT(after, digits) << r.err;
    EXPECT_EQ(r.err.compare(after, 13, " not run) in "), 0) << r.err;
  }
}

// The progress line appears on a terminal, and only there.
TEST_F(Batch, ProgressIsShownOnATerminalOnly) {
  writePair("a", 90);
  const std::vector<std::string> args = {"-s", "2", "a_n.png", "a_h.png", "p.png"};
  RunResult piped = run(args);
  ASSERT_EQ(piped.exitCode, 0);
  // A progress line is redrawn by going back to the start of the line with '\r', so the absence of
  // that character shows that none was written to the pipe. The summary appears in both settings.
  EXPECT_EQ(piped.err.find('\r'), std::string::npos) << piped.err;
  EXPECT_NE(piped.err.find("1 done, 0 skipped, 0 failed of 1 jobs"), std::string::npos);

#ifdef _WIN32
  GTEST_SKIP() << "no console to run the batch on here (a terminal is forkpty's, POSIX only)";
#else
  int terminal = -1;
  // Starts a child whose standard streams are a new pseudo-terminal and gives the parent its other
  // end. The batch then finds a terminal where it looks for one.
  pid_t pid = forkpty(&terminal, nullptr, nullptr, nullptr);
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The child leaves with _exit, because exit would flush stdio buffers copied from the parent
    // and run its exit handlers a second time. 127 is the shell's status for a command that could
    // not be started.
    if (chdir(dir_.path().c_str()) != 0) _exit(127);
    execl(NORMWEAVE_BATCH_BIN, NORMWEAVE_BATCH_BIN, "-s", "2", "a_n.png", "a_h.png", "t.png",
          static_cast<char*>(nullptr));
    _exit(127);
  }
  std::string seen;
  char buffer[4096];
  for (;;) {
    // The output is read to its end before waitpid. The other way round, a child that filled the
    // terminal's buffer would wait for a reader while the parent waited for the child.
    ssize_t got = read(terminal, buffer, sizeof buffer);
    if (got <= 0) break;  // EIO once the child has closed the terminal
    seen.append(buffer, static_cast<std::size_t>(got));
  }
  int status = 0;
  waitpid(pid, &status, 0);
  close(terminal);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << seen;
  // '\r' goes to the start of the line and ESC [ K clears the rest of it, so a shorter progress
  // line leaves nothing of a longer one behind.
  EXPECT_NE(seen.find("\r\033[Knormweave-batch: 0 of 1 jobs, "), std::string::npos) << seen;
  EXPECT_NE(seen.find("1 done, 0 skipped, 0 failed of 1 jobs"), std::string::npos) << seen;
#endif
}

// Out of memory anywhere in a job, on any of its threads, fails that job
// naming a file and "out of memory", never aborting; a job that succeeds
// gives the uncapped bytes. The limits sweep from too little to load
// anything to enough for the whole job.
TEST_F(Batch, OutOfMemoryFailsTheJobAtEveryLimit) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer does not run under an address-space limit";
#elif defined(_WIN32)
  GTEST_SKIP() << "address-space limits (setrlimit) are POSIX only";
#endif
  writePair("m", 95, 512, 512);
  const std::vector<std::string> args = {"-j", "2", "-s", "2.5", "m_n.png", "m_h.png", "new.png"};
  // The bytes to compare with come from a run without a limit, on the same maps and scale.
  ASSERT_EQ(run({"-s", "2.5", "m_n.png", "m_h.png", "full.png"}).exitCode, 0);
  const std::string expected = readFile(dir_ / "full.png");
  int failed = 0;
  int succeeded = 0;
  // 29 runs, from 8 to 64 MiB in steps of 2. The small steps let the shortage strike at different
  // points of the job: while loading, while blending or while writing.
  for (std::uint64_t mib = 8; mib <= 64; mib += 2) {
    testsupport::RunOptions capped;
    // Shifting by 20 turns MiB into bytes, so 8 becomes 8,388,608.
    capped.addressSpaceLimit = mib << 20;
    RunResult r = run(args, capped);
    const std::string what = "under " + std::to_string(mib) + " MiB";
    // A crash or an abort would end the process by a signal and give neither 0 nor 1.
    ASSERT_TRUE(r.exitCode == 0 || r.exitCode == 1) << what << ": " << r.exitCode << " " << r.err;
    if (r.exitCode == 1) {
      ++failed;
      // Which file is blamed depends on where the memory ran out, so any of the three will do, but
      // its name has to open the very first line.
      const bool named = r.err.find("normweave-batch: m_n.png: ") == 0 ||
                         r.err.find("normweave-batch: m_h.png: ") == 0 ||
                         r.err.find("normweave-batch: new.png: ") == 0;
      EXPECT_TRUE(named) << what << ": " << r.err;
      // Without its first letter the phrase matches both "Out of memory" and "out of memory". The
      // search is kept to the first line, the one that names the file.
      EXPECT_NE(r.err.substr(0, r.err.find('\n')).find("ut of memory"), std::string::npos)
          << what << ": " << r.err;
      EXPECT_FALSE(exists(dir_ / "new.png")) << what << ": a new destination was left";
    } else {
      ++succeeded;
      // Written as EXPECT_TRUE of a comparison because EXPECT_EQ would print both whole files if
      // they differed.
      EXPECT_TRUE(readFile(dir_ / "new.png") == expected) << what;
    }
    // Each round has to start without the destination, or a file left by a run that succeeded
    // would be taken for one left by a run that failed.
    std::remove((dir_ / "new.png").c_str());
  }
  // Both outcomes must occur in the sweep; with only one of them, half of the checks above would
  // never have run.
  EXPECT_GT(failed, 0) << "the sweep starts too high";
  EXPECT_GT(succeeded, 0) << "the sweep ends too low";
}

// A normal map that cannot be read row by row (a pipe, here) is read whole,
// through the same depth conversion and stage: the same bytes as the file's.
TEST_F(Batch, NormalMapReadWholeGivesTheBytesOfOneReadRowByRow) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows names no file for standard input (/dev/stdin)";
#endif
  writePair("p", 97);
  for (const char* depth : {"--depth=16", "--depth=same"}) {
    // The options are the same in both runs. The two depths take the whole-image path once with a
    // conversion and once without.
    const std::vector<std::string> options = {"-q", "-s", "1.5", "--green=up", "--edges=clamp",
                                              depth};
    std::vector<std::string> fromFile = options;
    fromFile.insert(fromFile.end(), {"p_n.png", "p_h.png", "file.png"});
    ASSERT_EQ(run(fromFile).exitCode, 0) << depth;
    testsupport::RunOptions piped;
    piped.pipeInput = true;
    piped.input = readFile(dir_ / "p_n.png");
    std::vector<std::string> fromPipe = options;
    // /dev/stdin is an ordinary name to the batch but leads to a pipe, which can be read once and
    // from front to back only.
    fromPipe.insert(fromPipe.end(), {"/dev/stdin", "p_h.png", "pipe.png"});
    RunResult r = run(fromPipe, piped);
    ASSERT_EQ(r.exitCode, 0) << depth << ": " << r.err;
    EXPECT_EQ(readFile(dir_ / "pipe.png"), readFile(dir_ / "file.png")) << depth;
  }
}

}  // namespace

// The operations ------------------------------------------------------------

using normweave::DetailMethod;
using normweave::HeightEdges;
using normweave::HeightKernel;
using normweave::NormalCounts;
using normweave::ZSource;

// A job of an operation: the command line's options for it, its maps' PNG
// colour types and depths (the second -1 for none) and its size.
struct OperationCase {
  const char* op;
  std::vector<std::string> options;
  int firstType;
  int firstDepth;
  // A type below zero means there is no second map. writeMaps then writes one file, and the folder
  // run uses --files in place of --pairs.
  int secondType = -1;
  int secondDepth = 0;
  // Used by from-height alone; the other operations' command lines are built without -s.
  double scale = 0;
  std::uint32_t width = kWidth;
  std::uint32_t height = kHeight;
};

// What the library is asked for, as the case's options ask it.
struct Asked {
  int depth = 0;  // the output's; 0: the first map's
  Green green = Green::kDown;
  DetailMethod method = DetailMethod::kRnm;
  HeightKernel kernel = HeightKernel::kSobel;
  HeightEdges edges = HeightEdges::kClamp;
  ZSource xy = ZSource::kRg;
};

// Compares each option as a whole string. A spelling that is not listed is passed over without a
// word and leaves the default: right for "-j" and its number, which do not affect the pixels, but
// a new option in a case needs a line here too.
Asked askedBy(const OperationCase& c) {
  Asked a;
  for (const std::string& option : c.options) {
    if (option == "--green=up") a.green = Green::kUp;
    if (option == "--depth=8") a.depth = 8;
    if (option == "--depth=16") a.depth = 16;
    if (option == "--method=whiteout") a.method = DetailMethod::kWhiteout;
    if (option == "--method=udn") a.method = DetailMethod::kUdn;
    if (option == "--kernel=scharr") a.kernel = HeightKernel::kScharr;
    if (option == "--kernel=central") a.kernel = HeightKernel::kCentral;
    if (option == "--edges=wrap" || option == "--tiled") a.edges = HeightEdges::kWrap;
    if (option == "--xy=ag") a.xy = ZSource::kAg;
  }
  return a;
}

// The test's maps as samples, in order.
struct Maps {
  std::vector<unsigned> first;
  int firstChannels = 0;
  std::vector<unsigned> second;
  int secondChannels = 0;
};

// Samples per pixel by PNG colour type: 4 for RGBA, 3 for RGB, 2 for grey with alpha, and 1 for
// what remains, grey and palette.
int channelsOf(int colorType) {
  return colorType == 6 ? 4 : colorType == 2 ? 3 : colorType == 4 ? 2 : 1;
}

template <typename T>
std::vector<T*> rowTable(std::vector<T>& samples, std::size_t perRow, std::uint32_t height) {
  // The pointers lead into the caller's vector. It must outlive the table and not be resized while
  // the table is in use.
  std::vector<T*> rows(height);
  for (std::uint32_t y = 0; y < height; ++y) rows[y] = samples.data() + perRow * y;
  return rows;
}

// `samples` of `from` bits as the library's samples of type T, at T's depth.
template <typename T>
std::vector<T> atDepthOf(const std::vector<unsigned>& samples, int from) {
  // The target depth follows from the sample's size: one byte means 8 bits, anything larger is
  // taken as 16.
  const int to = sizeof(T) == 1 ? 8 : 16;
  std::vector<T> out(samples.size());
  for (std::size_t i = 0; i < samples.size(); ++i)
    out[i] = static_cast<T>(converted(samples[i], from, to));
  return out;
}

// The library's result for the case: the output's samples and the counts.
template <typename T, typename H>
NormalCounts libraryResult(const OperationCase& c, const Maps& m, std::vector<unsigned>& result) {
  const std::string op = c.op;
  const Asked a = askedBy(c);
  const std::uint32_t w = c.width;
  const std::uint32_t h = c.height;
  const std::size_t pixels = std::size_t{w} * h;
  const unsigned channels = static_cast<unsigned>(m.firstChannels);
  // Where the normal is made afresh the output has three channels: from heights, and from alpha
  // and green. Otherwise it has as many as the first map, so alpha is carried along.
  const bool rgbOut = op == "from-height" || (op == "reconstruct-z" && a.xy == ZSource::kAg);
  const unsigned outChannels = rgbOut ? 3 : channels;
  std::vector<T> out(outChannels * pixels);
  std::vector<T*> outRows = rowTable(out, outChannels * std::size_t{w}, h);
  NormalCounts counts;
  if (op == "from-height") {
    std::vector<H> heights(pixels);
    // Heights stay at their own depth, hence the separate type H; only the output has type T. The
    // first sample of each pixel is the height, so alpha is left out and a palette map gives its
    // indices.
    for (std::size_t i = 0; i < pixels; ++i) heights[i] = static_cast<H>(m.first[i * channels]);
    std::vector<H*> rows = rowTable(heights, w, h);
    counts = normweave::fromHeight(rows.data(), outRows.data(), w, h,
                                   {a.kernel, a.edges, c.scale, a.green, true});
  } else {
    // The other operations first bring their input to the output's depth and then work at that
    // depth, as the batch is expected to.
    std::vector<T> in = atDepthOf<T>(m.first, c.firstDepth);
    std::vector<T*> rows = rowTable(in, channels * std::size_t{w}, h);
    if (op == "renormalize") {
      counts = normweave::renormalize(rows.data(), outRows.data(), w, h, {channels, a.green, true});
    } else if (op == "flip-green") {
      counts = normweave::flipGreen(rows.data(), outRows.data(), w, h, {channels, a.green, true});
    } else if (op == "reconstruct-z") {
      counts = normweave::reconstructZ(rows.data(), outRows.data(), w, h,
                                       {a.xy, channels, a.green, true});
    } else {
      // The detail map is converted from its own depth as well: beside an 8-bit base with an 8-bit
      // result, 16-bit detail samples are narrowed before they are combined. An operation name not
      // tested for above also ends up in this branch.
      std::vector<T> detail = atDepthOf<T>(m.second, c.secondDepth);
      const unsigned detailChannels = static_cast<unsigned>(m.secondChannels);
      std::vector<T*> detailRows = rowTable(detail, detailChannels * std::size_t{w}, h);
      counts = normweave::detail(rows.data(), detailRows.data(), outRows.data(), w, h,
                                 {a.method, channels, detailChannels, a.green, true});
    }
  }
  result.assign(out.begin(), out.end());
  return counts;
}

// Turns the case's depths into template arguments. The output's depth is the one asked for or else
// the first map's. The height type matters to from-height alone, so the others use the 8-bit one.
NormalCounts libraryResultOf(const OperationCase& c, const Maps& m, std::vector<unsigned>& out) {
  const int outDepth = askedBy(c).depth != 0 ? askedBy(c).depth : c.firstDepth;
  const bool wideHeights = std::string(c.op) == "from-height" && c.firstDepth == 16;
  if (outDepth == 8) {
    return wideHeights ? libraryResult<unsigned char, std::uint16_t>(c, m, out)
                       : libraryResult<unsigned char, unsigned char>(c, m, out);
  }
  return wideHeights ? libraryResult<std::uint16_t, std::uint16_t>(c, m, out)
                     : libraryResult<std::uint16_t, unsigned char>(c, m, out);
}

// Writes a map of random samples at `path`; its samples.
std::vector<unsigned> writeMap(const std::string& path, std::uint32_t width, std::uint32_t height,
                               int colorType, int depth, std::uint32_t seed) {
  const std::size_t count = std::size_t{width} * height * channelsOf(colorType);
  std::vector<unsigned> samples = randomSamples(count, depth, seed);
  pngwrite::Options format;
  format.colorType = colorType;
  format.bitDepth = depth;
  // Each map carries a gamma and a text chunk, so tests can check that the output still has them.
  format.gamma = 0.5;
  format.text = "kept";
  if (colorType == 3) format.paletteSize = 256;
  // EXPECT and not ASSERT, because this function returns a value and ASSERT's plain return would
  // not compile in it.
  EXPECT_TRUE(pngwrite::write(path, width, height, packed(samples, depth), format)) << path;
  return samples;
}

// Runs operation cases: their maps written to a folder of their own, and
// the job run in each form.
class BatchOperations : public Batch {
 protected:
  // The case's maps, written as FOLDER/a_1.png (and a_2.png); their names.
  std::vector<std::string> writeMaps(const OperationCase& c, const std::string& folder,
                                     Maps& maps) {
    EXPECT_TRUE(testsupport::makeDirectory(dir_ / folder));
    std::vector<std::string> files = {folder + "/a_1.png"};
    // The counter moves on with each map, so a base map and its detail map get different seeds.
    maps.first = writeMap(dir_ / files[0], c.width, c.height, c.firstType, c.firstDepth, seed_++);
    maps.firstChannels = channelsOf(c.firstType);
    if (c.secondType >= 0) {
      files.push_back(folder + "/a_2.png");
      maps.second =
          writeMap(dir_ / files[1], c.width, c.height, c.secondType, c.secondDepth, seed_++);
      maps.secondChannels = channelsOf(c.secondType);
    }
    return files;
  }

  // One job on the command line, into one.png, with its report: the
  // library's pixels, and its counts in the report and the job's line.
  void checkOneJob(const OperationCase& c, const std::vector<std::string>& files, const Maps& maps,
                   const std::string& what) {
    const std::string op = c.op;
    std::vector<std::string> args = optionsOf(c);
    // The scale is added for from-height alone, because an operation that takes none refuses the
    // option. There is no -q, since the job's line with the counts is checked below.
    if (op == "from-height") args.insert(args.end(), {"-s", scaleOf(c)});
    args.push_back("--report=r.json");
    args.insert(args.end(), files.begin(), files.end());
    args.push_back("one.png");
    RunResult r = run(args);
    ASSERT_EQ(r.exitCode, 0) << what << ": " << r.err;

    std::vector<unsigned> expected;
    const NormalCounts counts = libraryResultOf(c, maps, expected);
    const Decoded out = decode(dir_ / "one.png");
    const Asked asked = askedBy(c);
    // Shorter than the test in libraryResult, but equal to it for these cases: the xy choice is
    // set by --xy=ag, which only the reconstruct-z cases give.
    const bool rgbOut = op == "from-height" || asked.xy == ZSource::kAg;
    EXPECT_EQ(out.colorType, rgbOut ? 2 : c.firstType) << what;
    EXPECT_EQ(out.depth, asked.depth != 0 ? asked.depth : c.firstDepth) << what;
    EXPECT_TRUE(out.samples == expected) << what;
    // The closing brace is part of the text, so the number has to end there. Without it an
    // expected "negative_z" of 1 would also match 12. The newline in the next check does the same
    // work.
    const std::string countText = "\"off_unit\": " + std::to_string(counts.offUnit) +
                                  ", \"negative_z\": " + std::to_string(counts.negativeZ) + "}";
    EXPECT_NE(readFile(dir_ / "r.json").find(countText), std::string::npos)
        << what << " " << countText << "\n"
        << readFile(dir_ / "r.json");
    EXPECT_NE(r.err.find("one.png: off_unit " + std::to_string(counts.offUnit) + ", negative_z " +
                         std::to_string(counts.negativeZ) + "\n"),
              std::string::npos)
        << what << ": " << r.err;
    // Makes sure the counts compared are not all zero, which would match even if nothing were
    // counted. from-height is let off by the added 1, since it starts from heights and has no
    // normals coming in.
    EXPECT_GT(counts.offUnit + counts.negativeZ + (op == "from-height" ? 1 : 0), 0u)
        << what << ": random maps have normals off unit length";
  }

  // The job as a list line, the scale on it, and found in its folder: the
  // bytes of one.png each time.
  void checkListAndFolder(const OperationCase& c, const std::vector<std::string>& files,
                          const std::string& folder, const std::string& what) {
    // Compares with one.png, so checkOneJob must have run for the same case just before.
    const bool heights = std::string(c.op) == "from-height";
    std::string line;
    // A list line has the inputs first, then the destination, and the scale last for the operation
    // that takes one: "in12/a_1.png", "listed.png" and "2.5", with tabs between.
    for (const std::string& file : files) line += file + "\t";
    line += "listed.png";
    if (heights) line += "\t" + scaleOf(c);
    testsupport::writeFile(dir_ / "jobs.tsv", line + "\n");
    std::vector<std::string> listed = optionsOf(c);
    listed.insert(listed.end(), {"-q", "--list", "jobs.tsv"});
    RunResult r = run(listed);
    ASSERT_EQ(r.exitCode, 0) << what << ": " << r.err;
    EXPECT_EQ(readFile(dir_ / "listed.png"), readFile(dir_ / "one.png")) << what;

    std::vector<std::string> walked = optionsOf(c);
    if (heights) walked.insert(walked.end(), {"-s", scaleOf(c)});
    if (files.size() == 2) {
      walked.insert(walked.end(), {"--pairs", "_1", "_2"});
    } else {
      // The suffix is given with a capital extension while the file is a_1.png, so the run also
      // depends on the extension being matched in any case.
      walked.insert(walked.end(), {"--files", "_1.PNG"});
    }
    // An output folder of the case's own, so that none is left from another.
    const std::string out = "out-" + folder;
    walked.insert(walked.end(), {"-q", "-o", out, folder});
    r = run(walked);
    ASSERT_EQ(r.exitCode, 0) << what << ": " << r.err;
    EXPECT_EQ(readFile(dir_ / (out + "/a_1.png")), readFile(dir_ / "one.png")) << what;
    // The result is named after the first map, and the second must not give a result of its own.
    EXPECT_FALSE(exists(dir_ / (out + "/a_2.png"))) << what;
  }

  static std::vector<std::string> optionsOf(const OperationCase& c) {
    std::vector<std::string> options = c.options;
    options.push_back(std::string("--op=") + c.op);
    return options;
  }
  static std::string scaleOf(const OperationCase& c) {
    char scale[32];
    // 17 significant digits are enough to get the same double back when the text is parsed, so the
    // batch and the library work with one scale. -1.5 is still written as "-1.5".
    std::snprintf(scale, sizeof scale, "%.17g", c.scale);
    return scale;
  }

  std::uint32_t seed_ = 500;
};

// Each operation over every form of its maps, through each job form (one
// job, a list, a folder): the same bytes each way, whose pixels are the
// library's for the same input, and whose counts the report and the job's
// line give.
TEST_F(BatchOperations, OperationsGiveTheLibrarysPixelsInEveryJobForm) {
  // The values after the options are the first map's type and depth, the second map's, the scale,
  // the width and the height. Rows that need a later value fill in the earlier ones with their
  // defaults, as in "-1, 0, 0, 700, 400".
  const OperationCase cases[] = {
      {"renormalize", {}, 2, 8},
      {"renormalize", {"--green=up", "--depth=16"}, 6, 8},
      {"renormalize", {}, 6, 16, -1, 0, 0, 700, 400},
      {"flip-green", {}, 2, 16},
      {"flip-green", {"--depth=8", "--green=up"}, 6, 16},
      {"reconstruct-z", {}, 2, 8},
      {"reconstruct-z", {"--xy=ag"}, 6, 8},
      {"reconstruct-z", {"--xy=ag", "--green=up"}, 6, 16, -1, 0, 0, 700, 400},
      {"detail", {}, 2, 8, 2, 8},
      {"detail", {"--method=whiteout"}, 6, 8, 6, 16},
      {"detail", {"--method=udn", "--green=up"}, 6, 16, 2, 8},
      {"detail", {"--depth=16"}, 2, 8, 2, 8, 0, 700, 400},
      {"from-height", {}, 0, 8, -1, 0, 2.5},
      {"from-height", {"--kernel=scharr", "--edges=wrap", "--green=up"}, 0, 16, -1, 0, -4},
      {"from-height", {"--kernel=central", "--tiled", "--depth=16"}, 3, 8, -1, 0, 7},
      {"from-height", {"--depth=8", "--edges=wrap"}, 4, 16, -1, 0, -1.5, 700, 400},
      {"from-height", {}, 0, 16, -1, 0, 3, 700, 400},
  };
  int number = 0;
  for (const OperationCase& c : cases) {
    const std::string what = std::string(c.op) + " case " + std::to_string(number);
    const std::string folder = "in" + std::to_string(number++);
    Maps maps;
    const std::vector<std::string> files = writeMaps(c, folder, maps);
    // checkOneJob writes the one.png that checkListAndFolder compares with, so the two cannot
    // change places.
    checkOneJob(c, files, maps, what);
    checkListAndFolder(c, files, folder, what);
  }
}

// Detail maps taller than the pipeline's ring, read into it: the library's
// pixels, in the same bytes on one processor or several, for bands of few
// rows (4096 wide) and of many (1000 wide, a 16-bit detail map).
TEST_F(BatchOperations, DetailMapsInARingGiveTheLibrarysPixelsOnAnyProcessors) {
  const OperationCase cases[] = {
      {"detail", {}, 2, 8, 2, 8, 0, 4096, 600},
      {"detail", {"--method=whiteout"}, 2, 8, 6, 16, 0, 1000, 2000},
  };
  int number = 0;
  for (const OperationCase& c : cases) {
    const std::string folder = "ring" + std::to_string(number++);
    Maps maps;
    const std::vector<std::string> files = writeMaps(c, folder, maps);
    std::string first;
    for (const char* processors : {"1", "2", "6"}) {
      const std::string what = folder + " -j " + processors;
      OperationCase on = c;
      // A copy of the case with the number of processors added. askedBy ignores these two words,
      // so the library's result is the same in all three rounds.
      on.options.insert(on.options.end(), {"-j", processors});
      checkOneJob(on, files, maps, what);
      const std::string bytes = readFile(dir_ / "one.png");
      // Keeps the file made with -j 1 as the measure for the other two. Equal bytes ask more than
      // equal pixels: the compressed data must not depend on how the work was divided.
      if (first.empty()) first = bytes;
      EXPECT_TRUE(bytes == first) << what << ": not the bytes of -j 1";
    }
  }
}

// From heights: an RGB map with the height map's chunks but those of its
// samples; reconstructing z from alpha and green: RGB, the header's other
// chunks kept.
TEST_F(Batch, OperationsOutputsKeepTheChunksThatStillApply) {
  using testsupport::withChunk;
  writePair("a", 700);
  std::string png = readFile(dir_ / "a_h.png");
  // These three chunks describe grey samples, with one value each where RGB has three, so they
  // cannot be carried into the normal map. pHYs, the size of a pixel, says nothing about samples
  // and stays.
  png = withChunk(png, "sBIT", std::string("\x05", 1));
  png = withChunk(png, "bKGD", std::string("\x00\x10", 2));
  png = withChunk(png, "tRNS", std::string("\x00\x20", 2));
  png = withChunk(png, "pHYs", std::string("\x00\x00\x0b\x13\x00\x00\x0b\x13\x01", 9));
  testsupport::writeFile(dir_ / "grey.png", png);
  writeMap(dir_ / "palette.png", kWidth, kHeight, 3, 8, 701);
  for (const char* heights : {"grey.png", "palette.png"}) {
    RunResult r = run({"-q", "--op=from-height", "-s", "2", heights, "n.png"});
    ASSERT_EQ(r.exitCode, 0) << heights << ": " << r.err;
    EXPECT_EQ(decode(dir_ / "n.png").colorType, 2) << heights;
    const std::string out = readFile(dir_ / "n.png");
    for (const char* gone : {"PLTE", "sBIT", "bKGD", "tRNS", "hIST"}) {
      EXPECT_TRUE(chunkData(out, gone).empty()) << heights << " " << gone;
    }
    const std::string in = readFile(dir_ / heights);
    for (const char* kept : {"gAMA", "tEXt", "pHYs"}) {
      // Two absent chunks also compare equal. The check after the loop closes that gap for gAMA:
      // n.png is then the result from palette.png, which writeMap gave a gamma.
      EXPECT_EQ(chunkData(out, kept), chunkData(in, kept)) << heights << " " << kept;
    }
  }
  EXPECT_FALSE(chunkData(readFile(dir_ / "n.png"), "gAMA").empty());

  writeMap(dir_ / "rgba.png", kWidth, kHeight, 6, 16, 702);
  png = withChunk(readFile(dir_ / "rgba.png"), "sBIT", std::string("\x0c\x0d\x0e\x0f", 4));
  testsupport::writeFile(dir_ / "rgba.png", png);
  RunResult r = run({"-q", "--op=reconstruct-z", "--xy=ag", "--depth=8", "rgba.png", "z.png"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const Decoded z = decode(dir_ / "z.png");
  EXPECT_EQ(z.colorType, 2);
  EXPECT_EQ(z.depth, 8);
  const std::string out = readFile(dir_ / "z.png");
  // The input's four counts were 12, 13, 14 and 15. The result has three channels at 8 bits, so
  // one count is dropped and the others come down to 8.
  EXPECT_EQ(chunkData(out, "sBIT"), std::string("\x08\x08\x08", 3));
  EXPECT_EQ(chunkData(out, "tEXt"), chunkData(readFile(dir_ / "rgba.png"), "tEXt"));
}

// A detail map read row by row beside the base map fails its job, named, as
// a bad height map does, and leaves no destination; so does one of another
// size or format.
TEST_F(Batch, ABadDetailMapFailsItsJobAlone) {
  writeMap(dir_ / "base.png", 600, 400, 2, 8, 800);
  writeMap(dir_ / "detail.png", 600, 400, 6, 8, 801);
  // A single row shorter than the base map, so a comparison of widths alone would not notice it.
  writeMap(dir_ / "small.png", 600, 399, 2, 8, 802);
  writeMap(dir_ / "grey.png", 600, 400, 0, 8, 803);
  const std::string detail = readFile(dir_ / "detail.png");
  // Two thirds of the file: the header is whole and promises the right size, and the fault shows
  // only when the rows are read, after work on the job has begun.
  testsupport::writeFile(dir_ / "cut.png", detail.substr(0, detail.size() * 2 / 3));
  struct Case {
    const char* detail;
    const char* message;
  };
  for (const Case& c : {Case{"cut.png", "cut.png: detail map: truncated"},
                        Case{"small.png", "small.png: detail map is 600 x 399 pixels but base map"},
                        Case{"grey.png", "grey.png: detail map: 8-bit grey; it takes"}}) {
    RunResult r = run({"-q", "--op=detail", "base.png", c.detail, "out.png"});
    EXPECT_EQ(r.exitCode, 1) << c.detail;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_FALSE(exists(dir_ / "out.png")) << c.detail;
  }
  // The unharmed detail map goes through with the same base map, so the failures above come from
  // the files and not from the command line.
  RunResult r = run({"-q", "--op=detail", "base.png", "detail.png", "out.png"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(exists(dir_ / "out.png"));
}

// A detail map taller than the pipeline's ring, read into it beside a base
// map read row by row, that ends early or is damaged part-way fails its job
// in the words it gets beside a base map read whole (interlaced), on one
// processor or several, and leaves no destination.
TEST_F(Batch, ADetailMapFailingInItsRingGivesTheWordsOfOneReadWhole) {
  const std::uint32_t width = 2048;
  const std::uint32_t height = 1200;
  const std::vector<unsigned> base = writeMap(dir_ / "base.png", width, height, 2, 8, 810);
  pngwrite::Options interlaced;
  interlaced.interlaced = true;
  // The same pixels as base.png, stored interlaced. That makes the batch read the base map whole,
  // and its message in that case is the standard for the runs that follow.
  ASSERT_TRUE(pngwrite::write(dir_ / "interlaced.png", width, height, packed(base, 8), interlaced));
  writeMap(dir_ / "detail.png", width, height, 2, 8, 811);
  const std::string detail = readFile(dir_ / "detail.png");
  testsupport::writeFile(dir_ / "cut.png", detail.substr(0, detail.size() * 2 / 3));
  std::string damaged = detail;
  // XOR with a value other than zero is sure to change the byte. The file keeps its length, so
  // this is damage and not truncation.
  damaged[damaged.size() * 2 / 3] ^= 0x5a;
  testsupport::writeFile(dir_ / "damaged.png", damaged);
  // The first line without its newline. If there is none, find returns npos and substr gives the
  // whole text.
  auto firstLine = [](const std::string& text) { return text.substr(0, text.find('\n')); };
  for (auto [bad, words] : {std::pair{"cut.png", "normweave-batch: cut.png: detail map: truncated"},
                            {"damaged.png", "normweave-batch: damaged.png: detail map: damaged"}}) {
    RunResult whole = run({"-q", "-j", "1", "--op=detail", "interlaced.png", bad, "out.png"});
    ASSERT_EQ(whole.exitCode, 1) << bad << ": " << whole.err;
    // The expected words have to open the line. The runs beside base.png are then compared with
    // this entire line, so its ending must agree as well.
    EXPECT_EQ(firstLine(whole.err).rfind(words, 0), 0u) << whole.err;
    for (const char* processors : {"1", "4"}) {
      RunResult r = run({"-q", "-j", processors, "--op=detail", "base.png", bad, "out.png"});
      EXPECT_EQ(r.exitCode, 1) << bad << " -j " << processors;
      EXPECT_EQ(firstLine(r.err), firstLine(whole.err)) << bad << " -j " << processors;
      EXPECT_FALSE(exists(dir_ / "out.png")) << bad << " -j " << processors;
    }
  }
}

// A detail map is read into a ring of rows beside its base map: on one
// processor, a job eight times as tall fits under an address-space limit a
// few MiB above the least a short job needs, though its detail map alone
// takes 48 MiB. One malloc arena and small thread stacks keep the address
// space near what is used, as for the tool's (CliMemory).
TEST_F(Batch, TallDetailJobsRunInTheMemoryOfShortOnes) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer does not run under an address-space limit";
#elif defined(_WIN32)
  GTEST_SKIP() << "address-space limits (setrlimit) are POSIX only";
#else
  const char* arenas = std::getenv("MALLOC_ARENA_MAX");
  // Copied at once, because a later setenv may change or free the text getenv points to. After
  // that `arenas` serves only to tell whether the variable was set at all.
  const std::string arenasWere = arenas ? arenas : "";
  ASSERT_EQ(setenv("MALLOC_ARENA_MAX", "1", 1), 0);
  const std::uint32_t width = 1024;
  for (auto [name, rows] : {std::pair{"short", 2048u}, {"tall", 16384u}}) {
    // The short maps take 3 * 1024 * 2048 bytes, or 6 MiB, and the tall ones 48 MiB, as raw
    // samples.
    const std::size_t bytes = 3 * std::size_t{width} * rows;
    for (auto [map, seed] : {std::pair{"-base.png", 820u}, {"-detail.png", 821u}}) {
      ASSERT_TRUE(pngwrite::writeRgb(dir_ / (std::string(name) + map), width, rows,
                                     testsupport::randomBytes(bytes, seed)));
    }
  }
  auto runUnder = [&](const std::string& name, std::uint64_t mib) {
    testsupport::RunOptions capped;
    capped.addressSpaceLimit = mib << 20;
    // A thread's stack counts against the address space in full, used or not, so 1 MiB stacks keep
    // it from drowning the memory the test is about.
    capped.stackLimit = std::uint64_t{1} << 20;
    return run({"-q", "-j", "1", "--op=detail", name + "-base.png", name + "-detail.png",
                name + "-out.png"},
               capped);
  };
  // Finds the smallest limit, in MiB, under which the short job succeeds by trying one after
  // another. A measured value adapts to the machine and its libraries where a fixed one would not;
  // 128 stops the search if the job never fits.
  std::uint64_t least = 4;
  while (least < 128 && runUnder("short", least).exitCode != 0) ++least;
  ASSERT_LT(least, 128u) << "the short job never fits";
  // The tall job gets 4 MiB more than that, while its detail map is 42 MiB larger than the short
  // one's. A batch that held the map whole could not pass.
  RunResult tall = runUnder("tall", least + 4);
  EXPECT_EQ(tall.exitCode, 0) << "under " << least + 4 << " MiB: " << tall.err;
  // Puts the environment back for the tests that follow in this process, removing the variable if
  // it was not set before.
  if (arenas) {
    setenv("MALLOC_ARENA_MAX", arenasWere.c_str(), 1);
  } else {
    unsetenv("MALLOC_ARENA_MAX");
  }
#endif
}

// An interlaced height map gives an interlaced normal map (its header kept)
// with the pixels of the same heights not interlaced.
TEST_F(Batch, FromHeightKeepsAnInterlacedHeader) {
  const std::vector<unsigned char> heights = testsupport::randomBytes(kWidth * kHeight, 900);
  pngwrite::Options grey;
  grey.colorType = 0;
  // Two files from the same heights, one plain and one interlaced, so their results must have the
  // same pixels although the files differ.
  ASSERT_TRUE(pngwrite::write(dir_ / "h.png", kWidth, kHeight, heights, grey));
  grey.interlaced = true;
  ASSERT_TRUE(pngwrite::write(dir_ / "hi.png", kWidth, kHeight, heights, grey));
  for (const char* in : {"h.png", "hi.png"}) {
    RunResult r = run({"-q", "--op=from-height", "-s", "3", in, std::string("o") + in});
    ASSERT_EQ(r.exitCode, 0) << in << ": " << r.err;
  }
  const std::string interlaced = readFile(dir_ / "ohi.png");
  ASSERT_GT(interlaced.size(), 29u);
  // The signature takes 8 bytes, the chunk's length and type another 8, and the interlace method
  // is the last of IHDR's 13 data bytes, at offset 12: 8 + 8 + 12 = 28. The size check above makes
  // this index valid.
  EXPECT_EQ(interlaced[28], 1) << "the IHDR's interlace method";
  const Decoded plain = decode(dir_ / "oh.png");
  // Three samples per pixel, 3 * 19 * 13 = 741. It also rules out that both files failed to load,
  // since two empty sample lists would compare equal on the next line.
  EXPECT_EQ(plain.samples.size(), 3u * kWidth * kHeight);
  EXPECT_EQ(decode(dir_ / "ohi.png").samples, plain.samples);
}

// A dry run shows an operation's jobs as its list lines: its files, and a
// scale only where it takes one; skipped with -u where the result is newer
// than its one input.
TEST_F(Batch, DryRunsShowAnOperationsListLines) {
  ASSERT_TRUE(testsupport::makeDirectory(dir_ / "in"));
  writePair("in/a", 910);
  RunResult r =
      run({"--op=from-height", "--dry-run", "-s", "1.5", "--files", "_h", "-o", "out", "in"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "# job 1\nin/a_h.png\tout/a_h.png\t1.5\n");
  // a_h.png is grey, which a real detail job would refuse. The dry run lists it all the same, as
  // it pairs files by name.
  r = run({"--op=detail", "--dry-run", "--pairs", "_n", "_h", "-o", "out", "in"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "# job 1\nin/a_n.png\tin/a_h.png\tout/a_n.png\n");
  r = run({"-q", "--op=renormalize", "in/a_n.png", "r.png"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // Puts the input far into the past, so that r.png, written a moment ago, is certainly newer.
  setModified(dir_ / "in/a_n.png", 1000);
  r = run({"--op=renormalize", "--dry-run", "-u", "in/a_n.png", "r.png"});
  EXPECT_EQ(r.out, "# job 1\n# up to date: r.png\n");
  // Without -u the same job is listed again: the age of the result counts only when asked for.
  r = run({"--op=renormalize", "--dry-run", "in/a_n.png", "r.png"});
  EXPECT_EQ(r.out, "# job 1\nin/a_n.png\tr.png\n");
}
