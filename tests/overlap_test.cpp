// The overlapped run against the run done in turn: for every case the same
// standard output, standard error (also interleaved with the output), exit
// status and files left behind.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <thread>

#include "png_write.h"
#include "test_support.h"

namespace {

using testsupport::readFile;
using testsupport::RunOptions;
using testsupport::RunResult;
using testsupport::ScratchDir;
using testsupport::withChunk;
using testsupport::writeFile;

// An iCCP chunk whose profile libpng rejects with a warning.
std::string badProfile() {
  const std::string profile = "not an ICC profile at all";
  uLongf size = compressBound(profile.size());
  std::string packed(size, '\0');
  compress(reinterpret_cast<Bytef*>(packed.data()), &size,
           reinterpret_cast<const Bytef*>(profile.data()), profile.size());
  packed.resize(size);
  return std::string("bad\0\0", 5) + packed;
}

// The file with one byte of its first IDAT chunk's data flipped.
std::string withBadCrc(const std::string& png) {
  std::string bytes = png;
  std::size_t idat = bytes.find("IDAT");
  bytes[idat + 6] = static_cast<char>(bytes[idat + 6] ^ 0x40);
  return bytes;
}

// Every input the cases use, written into `dir`.
void makeInputs(const ScratchDir& dir) {
  const std::uint32_t w = 40;
  const std::uint32_t h = 30;
  ASSERT_TRUE(pngwrite::writeRgb(dir / "normal.png", w, h, testsupport::randomBytes(3 * w * h, 1)));
  ASSERT_TRUE(pngwrite::writeGrey(dir / "bump.png", w, h, testsupport::randomBytes(w * h, 2)));
  pngwrite::Options interlaced;
  interlaced.interlaced = true;
  ASSERT_TRUE(pngwrite::write(dir / "normal-adam7.png", w, h,
                              testsupport::randomBytes(3 * w * h, 3), interlaced));
  pngwrite::Options rgba;
  rgba.colorType = 6;
  ASSERT_TRUE(
      pngwrite::write(dir / "rgba.png", w, h, std::vector<unsigned char>(4 * w * h, 9), rgba));
  ASSERT_TRUE(pngwrite::writeGrey(dir / "narrow.png", w - 1, h,
                                  std::vector<unsigned char>((w - 1) * h, 7)));
  writeFile(dir / "text.png", "not a png\n");

  std::string normal = readFile(dir / "normal.png");
  std::string bump = readFile(dir / "bump.png");
  writeFile(dir / "normal-cut.png", normal.substr(0, normal.size() / 2));
  writeFile(dir / "bump-cut.png", bump.substr(0, bump.size() / 2));
  writeFile(dir / "normal-crc.png", withBadCrc(normal));
  writeFile(dir / "bump-crc.png", withBadCrc(bump));
  writeFile(dir / "normal-warns.png",
            withChunk(normal, "tEXt", std::string("a\nb\x1b[2J\0text", 10)));
  writeFile(dir / "bump-warns.png", withChunk(bump, "iCCP", badProfile()));
  writeFile(dir / "bump-warns-cut.png",
            withChunk(bump, "iCCP", badProfile()).substr(0, bump.size() / 2 + 40));

  // Noise compresses badly: the result cannot fit under a small file size limit.
  ASSERT_TRUE(
      pngwrite::writeRgb(dir / "big.png", 128, 128, testsupport::randomBytes(3 * 128 * 128, 9)));
  ASSERT_TRUE(
      pngwrite::writeGrey(dir / "big-bump.png", 128, 128, testsupport::randomBytes(128 * 128, 10)));
  // Large enough for the blend to run in several bands.
  const std::uint32_t ww = 2000;
  const std::uint32_t wh = 400;
  ASSERT_TRUE(pngwrite::writeRgb(dir / "wide.png", ww, wh,
                                 testsupport::randomBytes(3 * std::size_t{ww} * wh, 11)));
  ASSERT_TRUE(pngwrite::writeGrey(dir / "wide-bump.png", ww, wh,
                                  testsupport::randomBytes(std::size_t{ww} * wh, 12)));
  pngwrite::Options adam7;
  adam7.interlaced = true;
  ASSERT_TRUE(pngwrite::write(dir / "wide-adam7.png", ww, wh,
                              testsupport::randomBytes(3 * std::size_t{ww} * wh, 13), adam7));
}

// The inputs, made once, copied into `dir`.
void writeInputs(const ScratchDir& dir) {
  static const std::map<std::string, std::string> inputs = [] {
    ScratchDir made;
    makeInputs(made);
    std::map<std::string, std::string> files;
    for (const std::string& name : made.entries()) files[name] = readFile(made / name);
    return files;
  }();
  for (const auto& [name, bytes] : inputs) writeFile(dir / name, bytes);
}

// Names and contents of everything in `dir`, directories as "<dir>".
std::map<std::string, std::string> snapshot(const std::string& dir) {
  std::map<std::string, std::string> files;
  for (const std::string& name : testsupport::listDirectory(dir)) {
    struct stat st;
    std::string path = dir + "/" + name;
    if (lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      files[name] = "<dir>";
      for (const auto& [inner, bytes] : snapshot(path)) files[name + "/" + inner] = bytes;
    } else {
      files[name] = readFile(path);
    }
  }
  return files;
}

struct Outcome {
  RunResult separate;
  std::string merged;
  std::map<std::string, std::string> files;
};

// Runs `program` on fresh inputs, twice: once with the outputs apart, once
// with standard error merged into standard output.
Outcome runOnFreshInputs(const char* program, const std::vector<std::string>& args,
                         RunOptions options) {
  Outcome outcome;
  {
    ScratchDir dir;
    writeInputs(dir);
    options.mergeError = false;
    outcome.separate = testsupport::runProgram(program, args, dir.path(), options);
    outcome.files = snapshot(dir.path());
  }
  ScratchDir dir;
  writeInputs(dir);
  options.mergeError = true;
  outcome.merged = testsupport::runProgram(program, args, dir.path(), options).out;
  return outcome;
}

void expectAlike(const std::vector<std::string>& args, const RunOptions& options,
                 const std::string& what) {
  Outcome overlapped = runOnFreshInputs(NORMWEAVE_BIN, args, options);
  Outcome inTurn = runOnFreshInputs(NORMWEAVE_IN_TURN_BIN, args, options);
  EXPECT_EQ(overlapped.separate.exitCode, inTurn.separate.exitCode) << what;
  EXPECT_EQ(overlapped.separate.out, inTurn.separate.out) << what;
  EXPECT_EQ(overlapped.separate.err, inTurn.separate.err) << what;
  EXPECT_EQ(overlapped.merged, inTurn.merged) << what;
  EXPECT_TRUE(overlapped.files == inTurn.files) << what << ": the files left differ";
}

TEST(Overlap, LooksLikeTheRunInTurn) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::uint64_t fileSizeLimit;
  } cases[] = {
      {"success", {"normal.png", "bump.png", "out.png", "2.5"}, 0},
      {"success, tiled", {"normal.png", "bump.png", "out.png", "-1", "tiled"}, 0},
      {"several bands", {"wide.png", "wide-bump.png", "out.png", "2.5"}, 0},
      {"several bands, tiled, in place", {"wide.png", "wide-bump.png", "wide.png", "-4", "t"}, 0},
      {"several bands, interlaced", {"wide-adam7.png", "wide-bump.png", "out.png", "1", "t"}, 0},
      {"interlaced normal map", {"normal-adam7.png", "bump.png", "out.png", "3"}, 0},
      {"in place", {"normal.png", "bump.png", "normal.png", "2", "tiled"}, 0},
      {"usage", {"normal.png", "bump.png", "out.png"}, 0},
      {"normal map missing", {"missing.png", "bump.png", "out.png", "1"}, 0},
      {"bump map missing", {"normal.png", "missing.png", "out.png", "1"}, 0},
      {"normal map not a PNG", {"text.png", "bump.png", "out.png", "1"}, 0},
      {"bump map not a PNG", {"normal.png", "text.png", "out.png", "1"}, 0},
      {"normal map truncated", {"normal-cut.png", "bump.png", "out.png", "1"}, 0},
      {"bump map truncated", {"normal.png", "bump-cut.png", "out.png", "1"}, 0},
      {"normal map bad CRC", {"normal-crc.png", "bump.png", "out.png", "1"}, 0},
      {"bump map bad CRC", {"normal.png", "bump-crc.png", "out.png", "1"}, 0},
      {"normal map of the wrong format", {"rgba.png", "bump-warns.png", "out.png", "1"}, 0},
      {"bump map of the wrong format", {"normal.png", "normal-warns.png", "out.png", "1"}, 0},
      {"sizes differ", {"normal.png", "narrow.png", "out.png", "1"}, 0},
      {"normal map warns", {"normal-warns.png", "bump.png", "out.png", "1"}, 0},
      {"bump map warns", {"normal.png", "bump-warns.png", "out.png", "1"}, 0},
      {"both warn", {"normal-warns.png", "bump-warns.png", "out.png", "1"}, 0},
      {"both warn, bump map fails", {"normal-warns.png", "bump-warns-cut.png", "out.png", "1"}, 0},
      {"both bad", {"normal-cut.png", "bump-cut.png", "out.png", "1"}, 0},
      {"normal map bad, bump map warns", {"normal-crc.png", "bump-warns.png", "out.png", "1"}, 0},
      {"both warn, destination cannot be opened",
       {"normal-warns.png", "bump-warns.png", "nowhere/out.png", "1"},
       0},
      {"destination cannot be opened", {"normal.png", "bump.png", "nowhere/out.png", "1"}, 0},
      {"destination too large", {"big.png", "big-bump.png", "out.png", "2"}, 16384},
      {"destination too large, in place", {"big.png", "big-bump.png", "big.png", "2"}, 16384},
  };
  for (const Case& c : cases) {
    RunOptions options;
    options.fileSizeLimit = c.fileSizeLimit;
    expectAlike(c.args, options, c.what);
  }
}

// The bump map from a pipe is read only when it is due: after the normal map
// has been read and checked.
TEST(Overlap, PipedBumpMapLooksLikeTheRunInTurn) {
  ScratchDir source;
  writeInputs(source);
  for (const char* normal : {"normal.png", "normal-cut.png", "rgba.png"}) {
    for (const char* bump : {"bump.png", "bump-warns.png", "bump-cut.png"}) {
      RunOptions piped;
      piped.pipeInput = true;
      piped.input = readFile(source / bump);
      expectAlike({normal, "/dev/stdin", "out.png", "2"}, piped,
                  std::string(normal) + " with " + bump + " piped");
    }
  }
}

// A run that stops at the normal map must leave a named pipe given as the
// bump map untouched, as the run in turn never opens it: its data stays
// there for the next reader.
TEST(Overlap, BumpMapPipeIsLeftAloneWhenTheNormalMapFails) {
  ScratchDir dir;
  writeInputs(dir);
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
  // Held open for reading and writing, so that opening it never blocks.
  int fd = open((dir / "fifo").c_str(), O_RDWR | O_NONBLOCK);
  ASSERT_GE(fd, 0);
  const std::string data = readFile(dir / "bump.png");
  ASSERT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  for (const char* program : {NORMWEAVE_BIN, NORMWEAVE_IN_TURN_BIN}) {
    for (const char* normal : {"missing.png", "normal-cut.png", "rgba.png"}) {
      RunResult r = testsupport::runProgram(program, {normal, "fifo", "out.png", "1"}, dir.path());
      EXPECT_EQ(r.exitCode, 1) << program << " " << normal;
    }
  }
  std::string left(data.size() + 1, '\0');
  EXPECT_EQ(read(fd, left.data(), left.size()), static_cast<ssize_t>(data.size()))
      << "the pipe's data was read";
  close(fd);
}

// A normal map from a pipe can take any time to arrive; a bump map replaced
// meanwhile is read as it is when the normal map is complete, as the run in
// turn reads it. (The pause gives an early read the time to happen.)
TEST(Overlap, BumpMapIsReadAfterAPipedNormalMap) {
  ScratchDir dir;
  writeInputs(dir);
  ASSERT_TRUE(
      pngwrite::writeGrey(dir / "new-bump.png", 40, 30, testsupport::randomBytes(40 * 30, 77)));
  std::map<std::string, std::string> results;
  for (const char* program : {NORMWEAVE_BIN, NORMWEAVE_IN_TURN_BIN}) {
    writeFile(dir / "current.png", readFile(dir / "bump.png"));
    unlink((dir / "fifo").c_str());
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
    RunResult r;
    std::thread run([&] {
      r = testsupport::runProgram(program, {"fifo", "current.png", "out.png", "2"}, dir.path());
    });
    // Opens once the run has opened the pipe to read the normal map.
    int fd = -1;
    for (int tries = 0; fd < 0 && tries < 1000; ++tries) {
      fd = open((dir / "fifo").c_str(), O_WRONLY | O_NONBLOCK);
      if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (fd < 0) {
      run.join();
      FAIL() << program << " never opened the normal map";
    }
    fcntl(fd, F_SETFL, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_EQ(rename((dir / "new-bump.png").c_str(), (dir / "current.png").c_str()), 0);
    std::string normal = readFile(dir / "normal.png");
    EXPECT_EQ(write(fd, normal.data(), normal.size()), static_cast<ssize_t>(normal.size()));
    close(fd);
    run.join();
    EXPECT_EQ(r.exitCode, 0) << program << ": " << r.out << r.err;
    results[program] = readFile(dir / "out.png");
    writeFile(dir / "new-bump.png", readFile(dir / "current.png"));
  }
  EXPECT_FALSE(results[NORMWEAVE_BIN].empty());
  EXPECT_TRUE(results[NORMWEAVE_BIN] == results[NORMWEAVE_IN_TURN_BIN])
      << "the overlapped run read the bump map before it was due";
}

// Where the directory takes no new file, the result goes over the
// destination in place once it is complete.
TEST(Overlap, InPlaceWriteLooksLikeTheRunInTurn) {
  testsupport::User user;
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run as another user";
  if (!testsupport::nobody(&user)) GTEST_SKIP() << "no user nobody";
  RunOptions asNobody;
  asNobody.user = &user;
  std::map<std::string, std::string> results;
  for (const char* program : {NORMWEAVE_BIN, NORMWEAVE_IN_TURN_BIN}) {
    ScratchDir dir;
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dir / "ro").c_str(), 0755), 0);
    ASSERT_TRUE(pngwrite::writeRgb(dir / "ro/normal.png", 64, 64,
                                   testsupport::randomBytes(3 * 64 * 64, 4)));
    ASSERT_TRUE(
        pngwrite::writeGrey(dir / "ro/bump.png", 64, 64, testsupport::randomBytes(64 * 64, 5)));
    ASSERT_EQ(chmod((dir / "ro/normal.png").c_str(), 0666), 0);
    ASSERT_EQ(chmod((dir / "ro/bump.png").c_str(), 0644), 0);
    ASSERT_EQ(chmod((dir / "ro").c_str(), 0555), 0);
    struct stat before;
    ASSERT_EQ(stat((dir / "ro/normal.png").c_str(), &before), 0);
    RunResult r = testsupport::runProgram(
        program, {"ro/normal.png", "ro/bump.png", "ro/normal.png", "2"}, dir.path(), asNobody);
    EXPECT_EQ(r.exitCode, 0) << program << ": " << r.out << r.err;
    struct stat after;
    ASSERT_EQ(stat((dir / "ro/normal.png").c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino) << program << ": written in place";
    results[program] = readFile(dir / "ro/normal.png");
  }
  EXPECT_TRUE(results[NORMWEAVE_BIN] == results[NORMWEAVE_IN_TURN_BIN]);
}

// Every PngSuite file as the normal map and as the bump map, beside a
// generated partner of its size, through both runs.
TEST(Overlap, PngSuitePairsLookLikeTheRunInTurn) {
  const char* suite = std::getenv("NORMWEAVE_PNGSUITE");
  if (!suite || !*suite || access((std::string(suite) + "/basn2c08.png").c_str(), R_OK) != 0) {
    GTEST_SKIP() << "PngSuite not found: set NORMWEAVE_PNGSUITE to the suite's directory to run "
                    "both runs on it";
  }
  int compared = 0;
  for (const std::string& name : testsupport::listDirectory(suite)) {
    if (name.size() < 4 || name.compare(name.size() - 4, 4, ".png") != 0) continue;
    std::string path = std::string(suite) + "/" + name;
    std::string bytes = readFile(path);
    std::uint32_t w = 1;
    std::uint32_t h = 1;
    if (bytes.size() >= 24) {
      auto at = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
      std::uint32_t cw = std::uint32_t{at(16)} << 24 | at(17) << 16 | at(18) << 8 | at(19);
      std::uint32_t ch = std::uint32_t{at(20)} << 24 | at(21) << 16 | at(22) << 8 | at(23);
      if (cw >= 1 && ch >= 1 && cw <= 1024 && ch <= 1024) {
        w = cw;
        h = ch;
      }
    }
    std::map<std::string, std::string> seen[2];
    for (int which = 0; which < 2; ++which) {
      const char* program = which == 0 ? NORMWEAVE_BIN : NORMWEAVE_IN_TURN_BIN;
      ScratchDir dir;
      ASSERT_TRUE(pngwrite::writeGrey(dir / "bump.png", w, h,
                                      testsupport::randomBytes(std::size_t{w} * h, w * h)));
      ASSERT_TRUE(pngwrite::writeRgb(dir / "normal.png", w, h,
                                     testsupport::randomBytes(3 * std::size_t{w} * h, w + h)));
      RunOptions merged;
      merged.mergeError = true;
      RunResult asNormal =
          testsupport::runProgram(program, {path, "bump.png", "n.png", "1"}, dir.path(), merged);
      RunResult asBump = testsupport::runProgram(program, {"normal.png", path, "b.png", "-2", "t"},
                                                 dir.path(), merged);
      seen[which] = snapshot(dir.path());
      seen[which]["normal run"] = std::to_string(asNormal.exitCode) + asNormal.out;
      seen[which]["bump run"] = std::to_string(asBump.exitCode) + asBump.out;
    }
    EXPECT_TRUE(seen[0] == seen[1]) << name << ": the runs differ";
    ++compared;
  }
  EXPECT_GT(compared, 140);
}

}  // namespace
