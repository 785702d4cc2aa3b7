// normweave-batch --update=content end to end: what the manifest lets it
// skip, and what it redoes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/test_support.h"
#include "tools/png_write.h"

namespace {

using testsupport::exists;
using testsupport::readFile;
using testsupport::RunResult;
using testsupport::writeFile;

constexpr std::uint32_t kWidth = 19;
constexpr std::uint32_t kHeight = 13;

// The summary's counts: "D done, S skipped, F failed".
std::string counts(const RunResult& r) {
  const std::size_t done = r.err.find(" done, ");
  if (done == std::string::npos) return "no summary in: " + r.err;
  const std::size_t start = r.err.rfind(": ", done) + 2;
  return r.err.substr(start, r.err.find(" of ", done) - start);
}

// A file's contents replaced, its modification time kept, as a checkout
// that leaves the times alone would.
void rewriteKeepingTime(const std::string& path, const std::function<void()>& write) {
  struct stat before;
  ASSERT_EQ(stat(path.c_str(), &before), 0) << path;
  write();
  const timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

class BatchUpdate : public testing::Test {
 protected:
  RunResult run(const std::vector<std::string>& args) {
    return testsupport::runProgram(NORMWEAVE_BATCH_BIN, args, dir_.path());
  }
  RunResult run(const std::vector<std::string>& args, const testsupport::RunOptions& options) {
    return testsupport::runProgram(NORMWEAVE_BATCH_BIN, args, dir_.path(), options);
  }

  void writeHeight(const std::string& stem, std::uint32_t seed, std::uint32_t width,
                   std::uint32_t height) {
    ASSERT_TRUE(pngwrite::writeGrey(dir_ / (stem + "_h.png"), width, height,
                                    testsupport::randomBytes(std::size_t{width} * height, seed)));
  }
  void writePair(const std::string& stem, std::uint32_t seed, std::uint32_t width = kWidth,
                 std::uint32_t height = kHeight) {
    ASSERT_TRUE(
        pngwrite::writeRgb(dir_ / (stem + "_n.png"), width, height,
                           testsupport::randomBytes(3 * std::size_t{width} * height, seed)));
    writeHeight(stem, seed + 1, width, height);
  }

  // What normweave makes of the pair `stem` with scale 2.
  std::string expected(const std::string& stem) {
    const RunResult r = testsupport::runProgram(
        NORMWEAVE_BIN, {stem + "_n.png", stem + "_h.png", "expected.png", "2"}, dir_.path());
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return readFile(dir_ / "expected.png");
  }

  testsupport::ScratchDir dir_;
};

// Each change to what a result is made from redoes exactly the jobs it
// touches, whatever the files' times say; a manifest that cannot be read
// redoes them all.
TEST_F(BatchUpdate, ContentRedoesOnlyTheJobsWhoseResultWouldChange) {
  ASSERT_TRUE(testsupport::makeDirectory(dir_ / "tex"));
  writePair("tex/a", 100);
  writePair("tex/b", 102);
  const std::vector<std::string> base = {
      "--update=content", "-s", "2", "--pairs", "_n", "_h", "-o", "out", "tex"};
  const std::string manifest = dir_ / "out/.normweave-manifest.json";
  const std::vector<std::string> left = {".normweave-manifest.json", "a_n.png", "b_n.png"};
  RunResult r = run(base);
  ASSERT_EQ(counts(r), "2 done, 0 skipped, 0 failed") << r.err;
  ASSERT_EQ(testsupport::listDirectory(dir_ / "out"), left);

  struct Case {
    const char* what;
    std::function<void()> change;
    std::vector<std::string> args;  // after the base's
    const char* counts;
  };
  const std::vector<Case> cases = {
      {"nothing", [] {}, {}, "0 done, 2 skipped, 0 failed"},
      {"the options as spelled",
       [] {},
       {"--scale=2.0", "--edges=tilt"},
       "0 done, 2 skipped, 0 failed"},
      {"a height map's content, its time kept",
       [&] {
         rewriteKeepingTime(dir_ / "tex/a_h.png",
                            [&] { writeHeight("tex/a", 7, kWidth, kHeight); });
       },
       {},
       "1 done, 1 skipped, 0 failed"},
      {"a result edited, its time kept",
       [&] {
         rewriteKeepingTime(dir_ / "out/b_n.png", [&] { writeFile(dir_ / "out/b_n.png", "x"); });
       },
       {},
       "1 done, 1 skipped, 0 failed"},
      {"the scale", [] {}, {"-s", "3"}, "2 done, 0 skipped, 0 failed"},
      {"the edges", [] {}, {"--tiled"}, "2 done, 0 skipped, 0 failed"},
      {"the green", [] {}, {"--green=up"}, "2 done, 0 skipped, 0 failed"},
      {"the depth", [] {}, {"--depth=16"}, "2 done, 0 skipped, 0 failed"},
      {"the manifest damaged",
       [&] { writeFile(manifest, "{\"normweave-manifest\": 1,"); },
       {},
       "2 done, 0 skipped, 0 failed"},
      {"the manifest of another version",
       [&] {
         std::string text = readFile(manifest);
         ASSERT_EQ(text.rfind("{\"normweave-manifest\": 1,", 0), 0u) << text;
         writeFile(manifest, "{\"normweave-manifest\": 2," + text.substr(text.find(',') + 1));
       },
       {},
       "2 done, 0 skipped, 0 failed"},
      {"the manifest missing",
       [&] { ASSERT_EQ(unlink(manifest.c_str()), 0); },
       {},
       "2 done, 0 skipped, 0 failed"},
      // -u alone goes by the times: results older than their maps are redone.
      {"-u alone, the results older",
       [&] {
         const timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
         for (const char* name : {"out/a_n.png", "out/b_n.png"})
           ASSERT_EQ(utimensat(AT_FDCWD, (dir_ / name).c_str(), old, 0), 0);
       },
       {"-u"},
       "2 done, 0 skipped, 0 failed"},
  };
  for (const Case& c : cases) {
    // Each case starts from results the manifest holds as made with the base.
    ASSERT_EQ(run(base).exitCode, 0);
    ASSERT_EQ(counts(run(base)), "0 done, 2 skipped, 0 failed") << c.what;
    c.change();
    std::vector<std::string> args = base;
    args.insert(args.end(), c.args.begin(), c.args.end());
    r = run(args);
    EXPECT_EQ(r.exitCode, 0) << c.what << "\n" << r.err;
    EXPECT_EQ(counts(r), c.counts) << c.what;
    EXPECT_EQ(testsupport::listDirectory(dir_ / "out"), left) << c.what;
    if (c.args.empty()) {
      // What was skipped is what a run would have written.
      EXPECT_EQ(readFile(dir_ / "out/a_n.png"), expected("tex/a")) << c.what;
      EXPECT_EQ(readFile(dir_ / "out/b_n.png"), expected("tex/b")) << c.what;
    }
  }

  // The dry run shows what would be skipped as comments.
  ASSERT_EQ(run(base).exitCode, 0);
  std::vector<std::string> dry = base;
  dry.push_back("--dry-run");
  r = run(dry);
  EXPECT_EQ(r.out, "# job 1\n# up to date: out/a_n.png\n# job 2\n# up to date: out/b_n.png\n");

  // The manifest is replaced by a new file, not written over, and only
  // where it changed.
  struct stat before;
  ASSERT_EQ(stat(manifest.c_str(), &before), 0);
  const std::string text = readFile(manifest);
  ASSERT_EQ(counts(run(base)), "0 done, 2 skipped, 0 failed");
  struct stat after;
  ASSERT_EQ(stat(manifest.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino) << "rewritten with nothing changed";
  std::vector<std::string> other = base;
  other.push_back("-s3");
  ASSERT_EQ(run(other).exitCode, 0);
  ASSERT_EQ(stat(manifest.c_str(), &after), 0);
  EXPECT_NE(after.st_ino, before.st_ino);
  EXPECT_NE(readFile(manifest), text);
  EXPECT_EQ(testsupport::listDirectory(dir_ / "out"), left);
}

// A manifest in a folder the walk reads is never taken for a map.
TEST_F(BatchUpdate, TheManifestInAWalkedFolderIsNoInput) {
  ASSERT_TRUE(testsupport::makeDirectory(dir_ / "tex"));
  writePair("tex/a", 110);
  const std::vector<std::string> args = {
      "--update=content", "-s", "2", "-r", "--pairs", "_n", "_h", "-o", "tex",
      "--suffix=_lit",    "tex"};
  ASSERT_EQ(counts(run(args)), "1 done, 0 skipped, 0 failed");
  ASSERT_TRUE(exists(dir_ / "tex/.normweave-manifest.json"));
  const RunResult r = run(args);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.err.find("0 done, 1 skipped, 0 failed of 1 jobs"), std::string::npos) << r.err;
}

// The operations of one map keep OUTDIR's manifest too, and another
// operation, or another of its options, redoes the jobs.
TEST_F(BatchUpdate, FilesOfOneMapAreSkippedByTheirOperation) {
  ASSERT_TRUE(testsupport::makeDirectory(dir_ / "tex"));
  writePair("tex/a", 140);
  writePair("tex/b", 142);
  struct Case {
    std::vector<std::string> args;
    const char* counts;
  };
  const Case cases[] = {
      {{"--op=renormalize"}, "2 done, 0 skipped, 0 failed"},
      {{"--op=renormalize"}, "0 done, 2 skipped, 0 failed"},
      {{"--op=flip-green"}, "2 done, 0 skipped, 0 failed"},
      {{"--op=reconstruct-z"}, "2 done, 0 skipped, 0 failed"},
      {{"--op=reconstruct-z", "--xy=rg"}, "0 done, 2 skipped, 0 failed"},
      {{"--op=reconstruct-z", "--depth=16"}, "2 done, 0 skipped, 0 failed"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    for (const char* arg : {"--update=content", "--files", "_n", "-o", "out", "tex"})
      args.push_back(arg);
    const RunResult r = run(args);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(counts(r), c.counts) << args[0] << " " << args.size();
  }
  EXPECT_EQ(testsupport::listDirectory(dir_ / "out"),
            (std::vector<std::string>{".normweave-manifest.json", "a_n.png", "b_n.png"}));
}

// A list's manifest is the one named; a job that fails leaves it, and the
// report counts a skipped job as skipped.
TEST_F(BatchUpdate, AListKeepsTheManifestNamedAndForgetsFailedJobs) {
  writePair("a", 120);
  writePair("b", 122);
  writeFile(dir_ / "jobs.tsv", "a_n.png\ta_h.png\ta.png\nb_n.png\tb_h.png\tb.png\n");
  const std::vector<std::string> args = {
      "--update=content", "--manifest=kept.json", "-s", "2", "--list",
      "jobs.tsv",         "--report=report.json"};
  ASSERT_EQ(counts(run(args)), "2 done, 0 skipped, 0 failed");
  RunResult r = run(args);
  EXPECT_EQ(counts(r), "0 done, 2 skipped, 0 failed");
  const std::string report = readFile(dir_ / "report.json");
  EXPECT_NE(report.find("\"destination\": \"a.png\", \"status\": \"skipped\""), std::string::npos)
      << report;

  writeFile(dir_ / "b_h.png", "no longer a PNG file");
  r = run(args);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(counts(r), "0 done, 1 skipped, 1 failed");
  const std::string kept = readFile(dir_ / "kept.json");
  EXPECT_NE(kept.find("\"destination\": \"a.png\""), std::string::npos) << kept;
  EXPECT_EQ(kept.find("\"destination\": \"b.png\""), std::string::npos) << kept;

  // A manifest that cannot be written fails the run once its jobs are done.
  r = run({"--update=content", "--manifest=no/kept.json", "-s", "2", "--list", "jobs.tsv"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("no/kept.json: cannot write the manifest: No such file or directory"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(counts(r), "1 done, 0 skipped, 1 failed");

  // Nor may the manifest be one of the jobs' files.
  r = run({"--update=content", "--manifest=b.png", "-s", "2", "--list", "jobs.tsv"});
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_NE(r.err.find("--manifest: b.png is a job's file"), std::string::npos) << r.err;
}

// A run stopped by a signal keeps in its manifest the jobs it finished, and
// no others.
TEST_F(BatchUpdate, ASignalKeepsTheJobsDoneSoFar) {
  constexpr int kJobs = 16;
  std::string list;
  for (int i = 0; i < kJobs; ++i) list += "a_n.png\ta_h.png\tout" + std::to_string(i) + ".png\n";
  writePair("a", 130, 600, 600);
  writeFile(dir_ / "jobs.tsv", list);
  const std::vector<std::string> args = {
      "-j", "2", "-s", "2", "--list", "jobs.tsv", "--update=content", "--manifest=kept.json"};
  auto written = [&] {
    int count = 0;
    for (int k = 0; k < kJobs; ++k) count += exists(dir_ / ("out" + std::to_string(k) + ".png"));
    return count;
  };
  testsupport::RunOptions options;
  options.started = [&](int pid) {
    for (int i = 0; i < 2000 && written() == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    kill(pid, SIGTERM);
  };
  RunResult r = run(args, options);
  ASSERT_EQ(r.exitCode, -1) << "ended by the signal: " << r.err;
  const int finished = written();
  ASSERT_GE(finished, 1);
  ASSERT_LT(finished, kJobs) << "the batch ran to its end before the signal";
  for (const std::string& name : dir_.entries()) {
    EXPECT_EQ(name.find(".tmp"), std::string::npos) << "left behind: " << name;
  }

  r = run(args);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const std::string summary = counts(r);
  const int skipped = std::atoi(summary.substr(summary.find(", ") + 2).c_str());
  // A job finishing as the process ended may have missed the manifest: it
  // is only done again.
  EXPECT_GE(skipped, 1) << summary;
  EXPECT_LE(skipped, finished) << summary;
  EXPECT_EQ(summary, std::to_string(kJobs - skipped) + " done, " + std::to_string(skipped) +
                         " skipped, 0 failed");
}

}  // namespace
