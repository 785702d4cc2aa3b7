// normweave-batch's runner, end to end in a scratch directory: signals in
// every state, the order among jobs, the limits, the report, the dry run,
// slices and depfiles.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "tests/test_support.h"
#include "tools/png_write.h"

namespace {

using testsupport::exists;
using testsupport::readFile;
using testsupport::RunResult;
using testsupport::ScratchDir;

constexpr std::uint32_t kWidth = 19;
constexpr std::uint32_t kHeight = 13;

// Polls `ready` every 5 ms for up to 10 s; whether it came true.
template <typename Ready>
bool waitFor(Ready ready) {
  for (int i = 0; i < 2000; ++i) {
    if (ready()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return ready();
}

class BatchRunner : public testing::Test {
 protected:
  RunResult run(const std::vector<std::string>& args) {
    return testsupport::runProgram(NORMWEAVE_BATCH_BIN, args, dir_.path());
  }
  RunResult run(const std::vector<std::string>& args, const testsupport::RunOptions& options) {
    return testsupport::runProgram(NORMWEAVE_BATCH_BIN, args, dir_.path(), options);
  }
  // normweave's result for one pair, as the batch's reference.
  std::string tool(const std::string& normal, const std::string& height, const char* scale) {
    RunResult r =
        testsupport::runProgram(NORMWEAVE_BIN, {normal, height, "tool.png", scale}, dir_.path());
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return readFile(dir_ / "tool.png");
  }

  void writePair(const std::string& stem, std::uint32_t seed, std::uint32_t width = kWidth,
                 std::uint32_t height = kHeight) {
    std::size_t count = std::size_t{width} * height;
    ASSERT_TRUE(pngwrite::writeRgb(dir_ / (stem + "_n.png"), width, height,
                                   testsupport::randomBytes(3 * count, seed)));
    ASSERT_TRUE(pngwrite::writeGrey(dir_ / (stem + "_h.png"), width, height,
                                    testsupport::randomBytes(count, seed + 1)));
  }

  ScratchDir dir_;
};

#ifndef _WIN32
// The child's wait status, once it has ended; it is killed (and the test
// fails) should it still run after 10 s.
int statusOf(pid_t pid) {
  int status = 0;
  const bool ended = waitFor([&] { return waitpid(pid, &status, WNOHANG) == pid; });
  if (!ended) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    ADD_FAILURE() << "still running 10 s after the signal";
  }
  return status;
}
#endif

// A signal acts while a job is blocked opening a pipe that no one opens (as
// its normal map, its height map on a thread of its own, or its
// destination) and while the report is: the process ends by that signal,
// the job finished before is complete and nothing else is left.
TEST_F(BatchRunner, SignalsActWhileBlockedOpeningAPipe) {
#ifdef _WIN32
  GTEST_SKIP() << "FIFOs and signals are POSIX only";
#else
  writePair("a", 1);
  const std::string expected = tool("a_n.png", "a_h.png", "2");
  unlink((dir_ / "tool.png").c_str());
  ASSERT_EQ(mkfifo((dir_ / "fifo.png").c_str(), 0600), 0);
  struct Case {
    const char* blocked;
    std::vector<std::string> args;
    bool firstJobDone;  // a job ends before the one that blocks
  };
  const Case cases[] = {
      {"normal map", {"-j", "1", "--list", "normal.tsv"}, true},
      {"height map", {"-j", "2", "fifo_n.png", "fifo.png", "x.png"}, false},
      {"destination", {"-j", "1", "--list", "destination.tsv"}, true},
      {"report", {"--report=fifo.png", "a_n.png", "a_h.png", "x.png"}, false},
  };
  testsupport::writeFile(dir_ / "normal.tsv",
                         "a_n.png\ta_h.png\tdone.png\nfifo.png\ta_h.png\tx.png\n");
  testsupport::writeFile(dir_ / "destination.tsv",
                         "a_n.png\ta_h.png\tdone.png\na_n.png\ta_h.png\tfifo.png\n");
  ASSERT_TRUE(pngwrite::writeRgb(dir_ / "fifo_n.png", kWidth, kHeight,
                                 testsupport::randomBytes(3 * kWidth * kHeight, 3)));
  const std::vector<std::string> before = dir_.entries();
  for (const Case& c : cases) {
    for (int signal : {SIGTERM, SIGINT}) {
      std::vector<std::string> args = {"-q", "-s", "2"};
      args.insert(args.end(), c.args.begin(), c.args.end());
      std::vector<char*> argv = {const_cast<char*>(NORMWEAVE_BATCH_BIN)};
      for (std::string& a : args) argv.push_back(&a[0]);
      argv.push_back(nullptr);
      std::fflush(nullptr);
      const pid_t pid = fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        if (chdir(dir_.path().c_str()) != 0) _exit(126);
        execv(NORMWEAVE_BATCH_BIN, argv.data());
        _exit(127);
      }
      if (c.firstJobDone) {
        EXPECT_TRUE(waitFor([&] { return exists(dir_ / "done.png"); }));
      }
      // Time to reach the open that waits.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      kill(pid, signal);
      const int status = statusOf(pid);
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal)
          << c.blocked << ", signal " << signal << ": status " << status;
      if (c.firstJobDone) {
        EXPECT_EQ(readFile(dir_ / "done.png"), expected) << c.blocked;
      }
      unlink((dir_ / "done.png").c_str());
      EXPECT_EQ(dir_.entries(), before) << c.blocked << ", signal " << signal;
    }
  }
#endif
}

// The report's strings are UTF-8 whatever the names hold: each byte that
// does not begin a well-formed sequence (RFC 3629) is one U+FFFD.
TEST_F(BatchRunner, ReportNamesAreStrictUtf8) {
  const std::string r = "\xef\xbf\xbd";  // U+FFFD
  const std::pair<std::string, std::string> cases[] = {
      {"\xf8\x80\x80", r + r + r},                                       // no lead byte above 0xf4
      {"\xff", r},                                                       //
      {"\xe0\x80\x80", r + r + r},                                       // overlong
      {"\xc0\xaf", r + r},                                               // overlong
      {"\xf0\x8f\xbf\xbf", r + r + r + r},                               // overlong
      {"\xed\xa0\x80", r + r + r},                                       // a surrogate
      {"\xf4\x90\x80\x80", r + r + r + r},                               // above U+10FFFF
      {"\xe2\x82", r + r},                                               // cut short
      {"\x80x", r + "x"},                                                // a lone continuation
      {"a\xe2\x82\xac\xc3\xa9", "a\xe2\x82\xac\xc3\xa9"},                // euro and e-acute kept
      {"\xf4\x8f\xbf\xbf\xef\xbf\xbf", "\xf4\x8f\xbf\xbf\xef\xbf\xbf"},  // U+10FFFF, U+FFFF
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
  };
  std::string list;
  for (const auto& c : cases) list += c.first + "\ta_h.png\tx.png\t1\n";
  testsupport::writeFile(dir_ / "jobs.tsv", list);
  RunResult result = run({"-q", "-j", "1", "--list", "jobs.tsv", "--report=report.json"});
  EXPECT_EQ(result.exitCode, 1);
  const std::string report = readFile(dir_ / "report.json");
  std::size_t at = 0;
  for (const auto& c : cases) {
    const std::string field = "{\"normal\": \"" + c.second + "\", ";
    const std::size_t found = report.find(field, at);
    EXPECT_NE(found, std::string::npos) << testing::PrintToString(c.first) << "\n" << report;
    if (found != std::string::npos) at = found + field.size();
  }
}

// A name that a list cannot hold is a comment in the dry run, which exits
// with 1: replaying its output runs only the jobs it lists.
TEST_F(BatchRunner, DryRunPrintsOnlyLinesThatReplay) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows names hold no tab, line break or carriage return";
#endif
  ASSERT_TRUE(testsupport::makeDirectory(dir_ / "in"));
  const std::string stem = "\tx\tx\nmine_n.png\tmine_h.png\tkeep.txt\n#";
  writePair("in/" + stem, 10);
  writePair("in/good", 12);
  writePair("in/#hash", 14);  // a '#' that starts no line
  writePair("in/cr\rname", 16);
  testsupport::writeFile(dir_ / "keep.txt", "keep me");
  RunResult r = run({"-s", "2", "--dry-run", "--pairs", "_n", "_h", "-o", "out", "in"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.out.find("\\tx\\tx\\nmine_n.png\\tmine_h.png\\tkeep.txt\\n#_n.png"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("cr\\rname_n.png"), std::string::npos) << r.out;
  EXPECT_EQ(r.err,
            "normweave-batch: job 1: a list cannot hold its names; shown as a comment\n"
            "normweave-batch: job 3: a list cannot hold its names; shown as a comment\n");
  std::vector<std::string> lines;  // those that are no comment
  for (std::size_t at = 0; at < r.out.size(); at = r.out.find('\n', at) + 1) {
    const std::string line = r.out.substr(at, r.out.find('\n', at) - at);
    if (line[0] != '#') lines.push_back(line);
  }
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "in/#hash_n.png\tin/#hash_h.png\tout/#hash_n.png\t2",
                       "in/good_n.png\tin/good_h.png\tout/good_n.png\t2",
                   }))
      << r.out;
  testsupport::writeFile(dir_ / "replay.tsv", r.out);
  ASSERT_TRUE(testsupport::makeDirectory(dir_ / "out"));
  r = run({"-q", "--list", "replay.tsv"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(readFile(dir_ / "keep.txt"), "keep me");
  EXPECT_EQ(testsupport::listDirectory(dir_ / "out"),
            (std::vector<std::string>{"#hash_n.png", "good_n.png"}));
}

// Jobs that write one file, once through a dangling symbolic link, run in
// the list's order, and a job reading a file that an earlier one writes
// through such a link waits for it.
TEST_F(BatchRunner, JobsAreOrderedThroughDanglingLinks) {
#ifdef _WIN32
  GTEST_SKIP() << "symbolic links are POSIX only here (Windows needs a privilege for them)";
#else
  writePair("big", 20, 900, 700);
  writePair("a", 22);
  ASSERT_EQ(symlink("made.png", (dir_ / "link.png").c_str()), 0);
  ASSERT_EQ(symlink("same.png", (dir_ / "link2.png").c_str()), 0);
  testsupport::writeFile(dir_ / "jobs.tsv",
                         "big_n.png\tbig_h.png\tlink.png\n"
                         "made.png\tbig_h.png\ttwice.png\n"
                         "big_n.png\tbig_h.png\tlink2.png\n"
                         "a_n.png\ta_h.png\tsame.png\n");
  RunResult r = run({"-q", "-j", "4", "-s", "2", "--list", "jobs.tsv"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(readFile(dir_ / "same.png"), tool("a_n.png", "a_h.png", "2"));
  tool("big_n.png", "big_h.png", "2");
  ASSERT_EQ(rename((dir_ / "tool.png").c_str(), (dir_ / "once.png").c_str()), 0);
  EXPECT_EQ(readFile(dir_ / "twice.png"), tool("once.png", "big_h.png", "2"));
#endif
}

// Chains of jobs that depend on each other run beside each other: the
// second chain ends while the first waits for its input.
TEST_F(BatchRunner, SeparateChainsRunInParallel) {
#ifdef _WIN32
  GTEST_SKIP() << "FIFOs are POSIX only";
#else
  writePair("a", 30);
  ASSERT_EQ(mkfifo((dir_ / "fifo.png").c_str(), 0600), 0);
  testsupport::writeFile(dir_ / "jobs.tsv",
                         "fifo.png\ta_h.png\tc1.png\n"
                         "c1.png\ta_h.png\tc2.png\n"
                         "a_n.png\ta_h.png\td1.png\n"
                         "d1.png\ta_h.png\td2.png\n");
  bool secondChainFirst = false;
  testsupport::RunOptions options;
  options.started = [&](int) {
    secondChainFirst = waitFor([&] { return exists(dir_ / "d2.png"); });
    testsupport::writeFile(dir_ / "fifo.png", readFile(dir_ / "a_n.png"));
  };
  RunResult r = run({"-q", "-j", "2", "-s", "2", "--list", "jobs.tsv"}, options);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(secondChainFirst);
  EXPECT_EQ(readFile(dir_ / "c2.png"), readFile(dir_ / "d2.png"));
#endif
}

// A report that cannot be written stops the run before its first job; one
// that fails at the end is named, is no job, and makes the status 1. A
// job's entry holds its scale, options, size and depths.
TEST_F(BatchRunner, TheReportIsCheckedFirstAndIsNoJob) {
  writePair("a", 40);
  RunResult r = run({"-s", "2", "--report=missing/report.json", "a_n.png", "a_h.png", "x.png"});
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_EQ(r.err,
            "normweave-batch: missing/report.json: cannot write the report: No such file or "
            "directory\n");
  EXPECT_FALSE(exists(dir_ / "x.png"));

#ifndef _WIN32  // no device there that is always full
  r = run({"-s", "2", "--report=/dev/full", "a_n.png", "a_h.png", "x.png"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("normweave-batch: /dev/full: cannot write the report: No space left"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("1 done, 0 skipped, 0 failed of 1 jobs"), std::string::npos) << r.err;
  EXPECT_TRUE(exists(dir_ / "x.png"));
#endif

  r = run({"-q", "-s", "-2.5", "--depth=16", "--edges=clamp", "--green=up", "--report=r.json",
           "a_n.png", "a_h.png", "y.png"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(
      readFile(dir_ / "r.json").find("\"status\": \"done\", \"message\": \"\", \"seconds\": "),
      std::string::npos);
  EXPECT_NE(readFile(dir_ / "r.json")
                .find(", \"scale\": -2.5, \"options\": {\"edges\": \"clamp\", \"green\": \"up\", "
                      "\"depth\": 16, \"update\": false}, \"size\": [19, 13], \"depths\": "
                      "{\"normal\": 8, \"height\": 8, \"output\": 16}}\n"),
            std::string::npos)
      << readFile(dir_ / "r.json");
}

// With few files allowed open, fewer jobs run at once, and all are done.
TEST_F(BatchRunner, FewerJobsRunAtOnceWithinTheOpenFileLimit) {
#ifdef _WIN32
  GTEST_SKIP() << "open-file limits (ulimit -n) are POSIX only";
#endif
  writePair("a", 50);
  std::string list;
  for (int i = 0; i < 30; ++i) list += "a_n.png\ta_h.png\tout" + std::to_string(i) + ".png\n";
  testsupport::writeFile(dir_ / "jobs.tsv", list);
  RunResult r =
      testsupport::runProgram("/bin/sh",
                              {"-c", "ulimit -n 16 && exec \"$0\" \"$@\"", NORMWEAVE_BATCH_BIN,
                               "-j", "15", "-s", "2", "--list", "jobs.tsv"},
                              dir_.path());
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.err.find("30 done, 0 skipped, 0 failed of 30 jobs"), std::string::npos) << r.err;
}

// Within an address-space limit that many jobs at once would pass, jobs
// are held back until they fit, and all are done.
TEST_F(BatchRunner, JobsAreHeldBackToFitTheMemoryLimit) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer does not run under an address-space limit";
#elif defined(_WIN32)
  GTEST_SKIP() << "address-space limits (setrlimit) are POSIX only";
#endif
  writePair("big", 60, 2000, 2000);
  std::string list;
  for (int i = 0; i < 16; ++i) list += "big_n.png\tbig_h.png\tout" + std::to_string(i) + ".png\n";
  testsupport::writeFile(dir_ / "jobs.tsv", list);
  testsupport::RunOptions capped;
  capped.addressSpaceLimit = std::uint64_t{400} << 20;
  RunResult r = run({"-j", "15", "-s", "2", "--list", "jobs.tsv"}, capped);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.err.find("16 done, 0 skipped, 0 failed of 16 jobs"), std::string::npos) << r.err;
}

// --range runs the jobs of that slice of the list, numbered as the dry run
// numbers them; a slice past the end is nothing to do.
TEST_F(BatchRunner, RangeRunsASliceOfTheJobs) {
  writePair("a", 70);
  std::string list = "# a comment\n";
  for (int i = 1; i <= 5; ++i) list += "a_n.png\ta_h.png\tout" + std::to_string(i) + ".png\n";
  testsupport::writeFile(dir_ / "jobs.tsv", list);
  RunResult r = run({"-s", "2", "--dry-run", "--range=2-3", "--list", "jobs.tsv"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out,
            "# job 2\na_n.png\ta_h.png\tout2.png\t2\n"
            "# job 3\na_n.png\ta_h.png\tout3.png\t2\n");
  r = run({"-s", "2", "--range=2-4", "--list", "jobs.tsv", "--report=r.json"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.err.find("3 done, 0 skipped, 0 failed of 3 jobs"), std::string::npos) << r.err;
  for (int i = 1; i <= 5; ++i) {
    EXPECT_EQ(exists(dir_ / ("out" + std::to_string(i) + ".png")), i >= 2 && i <= 4) << i;
  }
  r = run({"-s", "2", "--range=6-9", "--list", "jobs.tsv"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.err.find("0 done, 0 skipped, 0 failed of 0 jobs"), std::string::npos) << r.err;
  r = run({"-s", "2", "--range=4-9", "--list", "jobs.tsv"});
  EXPECT_NE(r.err.find("2 done, 0 skipped, 0 failed of 2 jobs"), std::string::npos) << r.err;
}

#ifndef _WIN32
std::string ninja() {
  for (const char* path : {"/usr/bin/ninja", "/usr/local/bin/ninja", "/bin/ninja"}) {
    if (access(path, X_OK) == 0) return path;
  }
  return {};
}
#endif

// The depfile, read back by Ninja: each destination depends on its maps,
// names with spaces, '#', '$' and a backslash before a space included; a
// failed job is left out.
TEST_F(BatchRunner, NinjaReadsTheDepfile) {
#ifdef _WIN32
  GTEST_SKIP() << "no Windows ninja under wine here; the depfile's text is the same";
#else
  const std::string tool = ninja();
  if (tool.empty()) GTEST_SKIP() << "no ninja";
  writePair("a b#$", 80);
  writePair("c", 82);
  writePair("s\\ t", 84);  // a backslash before a space
  testsupport::writeFile(dir_ / "jobs.tsv",
                         "a b#$_n.png\ta b#$_h.png\to 1.png\n"
                         "s\\ t_n.png\ts\\ t_h.png\to3.png\n"
                         "c_n.png\tc_h.png\to#2$.png\n"
                         "c_n.png\tmissing.png\tfailed.png\n");
  testsupport::writeFile(dir_ / "build.ninja",
                         "rule batch\n"
                         "  command = " NORMWEAVE_BATCH_BIN
                         " -q -s 2 --depfile=out.d --list jobs.tsv || true\n"
                         "  depfile = out.d\n"
                         "  deps = gcc\n"
                         "build o$ 1.png o#2$$.png o3.png: batch\n");
  RunResult r = testsupport::runProgram(tool, {}, dir_.path());
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_FALSE(exists(dir_ / "out.d")) << "ninja keeps the dependencies, not the file";
  r = testsupport::runProgram(tool, {"-t", "deps"}, dir_.path());
  EXPECT_NE(r.out.find("    a b#$_n.png\n    a b#$_h.png\n    s\\ t_n.png\n    s\\ t_h.png\n"
                       "    c_n.png\n    c_h.png\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("missing.png"), std::string::npos) << r.out;
  r = testsupport::runProgram(tool, {"-n"}, dir_.path());
  EXPECT_NE(r.out.find("no work to do"), std::string::npos) << r.out;
  // A newer map makes the outputs out of date.
  const std::time_t later = std::time(nullptr) + 100;
  const timespec times[2] = {{later, 0}, {later, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, (dir_ / "a b#$_h.png").c_str(), times, 0), 0);
  r = testsupport::runProgram(tool, {"-n"}, dir_.path());
  EXPECT_EQ(r.out.find("no work to do"), std::string::npos) << r.out;

  // A name that Ninja would read otherwise leaves its job out, and says so.
  ASSERT_EQ(rename((dir_ / "c_n.png").c_str(), (dir_ / "it's_n.png").c_str()), 0);
  r = run({"-q", "-s", "2", "--depfile=x.d", "it's_n.png", "c_h.png", "x.png"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("it's_n.png: cannot be named in a depfile"), std::string::npos) << r.err;
  EXPECT_TRUE(exists(dir_ / "x.png"));
  EXPECT_EQ(readFile(dir_ / "x.d"), "");
#endif
}

}  // namespace
