// normweave-batch under hostile conditions, end to end: signals at random
// instants of a run and while a job waits opening a pipe, address-space
// limits from too little to plenty, a full file system, and several runs
// writing the same destinations at once. After each, every destination is
// either as it was or a complete result, and nothing temporary is left.
//
// NORMWEAVE_BATCH_BIN in the environment runs another build of the batch
// under the same sweeps; NORMWEAVE_SWEEP_SEED replays a run of instants.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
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
using Clock = std::chrono::steady_clock;

const char* batchBin() {
  const char* other = std::getenv("NORMWEAVE_BATCH_BIN");
  return other && *other ? other : NORMWEAVE_BATCH_BIN;
}

// Whether `text` is one JSON value and nothing more (RFC 8259's grammar).
class JsonCheck {
 public:
  explicit JsonCheck(const std::string& text) : s_(text) {}
  bool valid() {
    space();
    if (!value(0)) return false;
    space();
    return at_ == s_.size();
  }

 private:
  void space() {
    while (at_ < s_.size() && std::strchr(" \t\r\n", s_[at_]) && s_[at_] != 0) ++at_;
  }
  bool take(char c) {
    space();
    if (at_ < s_.size() && s_[at_] == c) {
      ++at_;
      return true;
    }
    return false;
  }
  bool word(const char* w) {
    const std::size_t n = std::strlen(w);
    if (s_.compare(at_, n, w) != 0) return false;
    at_ += n;
    return true;
  }
  bool string() {
    if (!take('"')) return false;
    while (at_ < s_.size()) {
      const unsigned char c = static_cast<unsigned char>(s_[at_++]);
      if (c == '"') return true;
      if (c < 0x20) return false;
      if (c != '\\') continue;
      if (at_ >= s_.size()) return false;
      const char e = s_[at_++];
      if (e == 'u') {
        for (int i = 0; i < 4; ++i, ++at_) {
          if (at_ >= s_.size() || !std::isxdigit(static_cast<unsigned char>(s_[at_]))) return false;
        }
      } else if (!std::strchr("\"\\/bfnrt", e) || e == 0) {
        return false;
      }
    }
    return false;
  }
  bool digits() {
    const std::size_t from = at_;
    while (at_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[at_]))) ++at_;
    return at_ > from;
  }
  bool number() {
    if (at_ < s_.size() && s_[at_] == '-') ++at_;
    if (!digits()) return false;
    if (at_ < s_.size() && s_[at_] == '.' && (++at_, !digits())) return false;
    if (at_ < s_.size() && (s_[at_] == 'e' || s_[at_] == 'E')) {
      ++at_;
      if (at_ < s_.size() && (s_[at_] == '+' || s_[at_] == '-')) ++at_;
      if (!digits()) return false;
    }
    return true;
  }
  template <typename Item>
  bool items(char close, Item item) {
    if (take(close)) return true;
    do {
      if (!item()) return false;
    } while (take(','));
    return take(close);
  }
  bool value(int depth) {
    space();
    if (depth > 64 || at_ >= s_.size()) return false;
    const char c = s_[at_];
    if (c == '{') {
      ++at_;
      return items('}', [&] { return string() && take(':') && value(depth + 1); });
    }
    if (c == '[') {
      ++at_;
      return items(']', [&] { return value(depth + 1); });
    }
    if (c == '"') return string();
    if (c == 't') return word("true");
    if (c == 'f') return word("false");
    if (c == 'n') return word("null");
    return number();
  }

  const std::string& s_;
  std::size_t at_ = 0;
};

// Paths below `dir` (itself left out) of every entry named like one of the
// destination layer's temporary files.
void findTemporaries(const std::string& dir, std::vector<std::string>& found) {
  for (const std::string& name : testsupport::listDirectory(dir)) {
    const std::string path = dir + "/" + name;
    if (name.rfind(".normweave-", 0) == 0) found.push_back(path);
    struct stat st;
    if (lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) findTemporaries(path, found);
  }
}

std::vector<std::string> temporariesBelow(const std::string& dir) {
  std::vector<std::string> found;
  findTemporaries(dir, found);
  return found;
}

// Starts the batch in `dir` with both output streams in `log`; its pid.
pid_t startBatch(const std::string& dir, const std::vector<std::string>& args,
                 const std::string& log) {
  std::vector<std::string> all = args;
  std::vector<char*> argv = {const_cast<char*>(batchBin())};
  for (std::string& a : all) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out < 0 || dup2(out, 1) < 0 || dup2(out, 2) < 0 || chdir(dir.c_str()) != 0) _exit(126);
    execv(argv[0], argv.data());
    _exit(127);
  }
  return pid;
}

// The child's wait status; it is killed, and the test fails, should it still
// run 10 s from now.
int statusOf(pid_t pid) {
  int status = 0;
  for (int i = 0; i < 10000; ++i) {
    if (waitpid(pid, &status, WNOHANG) == pid) return status;
    usleep(1000);
  }
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  ADD_FAILURE() << "still running 10 s after the signal";
  return status;
}

std::string statusText(int status) {
  if (WIFSIGNALED(status)) return std::string("ended by ") + strsignal(WTERMSIG(status));
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  return "wait status " + std::to_string(status);
}

// Pairs of a normal map and a height map in `in/`, each with its job's
// destination in `out/`, and the results of a run that finished.
class BatchSweep : public testing::Test {
 protected:
  // `count` pairs of `side` pixels a side; random heights compress badly,
  // so that the writes take a while.
  // Every `largeEvery`th pair (when above 0) is four times as wide.
  void makeJobs(int count, std::uint32_t side, std::uint32_t seed, int largeEvery = 0) {
    ASSERT_TRUE(testsupport::makeDirectory(dir_ / "in"));
    ASSERT_TRUE(testsupport::makeDirectory(dir_ / "out"));
    ASSERT_TRUE(testsupport::makeDirectory(dir_ / "ref"));
    std::string list;
    std::string reference;
    for (int k = 0; k < count; ++k) {
      const std::uint32_t width =
          largeEvery > 0 && k % largeEvery == largeEvery - 1 ? 4 * side : side;
      const std::size_t pixels = std::size_t{width} * side;
      const std::string n = "in/" + std::to_string(k) + "_n.png";
      const std::string h = "in/" + std::to_string(k) + "_h.png";
      ASSERT_TRUE(pngwrite::writeRgb(dir_ / n, width, side,
                                     testsupport::randomBytes(3 * pixels, seed + 2 * k)));
      ASSERT_TRUE(pngwrite::writeGrey(dir_ / h, width, side,
                                      testsupport::randomBytes(pixels, seed + 2 * k + 1)));
      destinations_.push_back("out/" + std::to_string(k) + ".png");
      list += n + "\t" + h + "\t" + destinations_.back() + "\n";
      reference += n + "\t" + h + "\tref/" + std::to_string(k) + ".png\n";
    }
    testsupport::writeFile(dir_ / "jobs.tsv", list);
    testsupport::writeFile(dir_ / "ref.tsv", reference);
    const Clock::time_point start = Clock::now();
    RunResult r = run({"-q", "-s", "2", "-j", "4", "--list", "ref.tsv"});
    fullRun_ = std::chrono::duration<double>(Clock::now() - start).count();
    ASSERT_EQ(r.exitCode, 0) << r.err;
    for (int k = 0; k < count; ++k) {
      expected_.push_back(readFile(dir_ / ("ref/" + std::to_string(k) + ".png")));
    }
  }

  RunResult run(const std::vector<std::string>& args, const testsupport::RunOptions& options = {}) {
    return testsupport::runProgram(batchBin(), args, dir_.path(), options);
  }

  // Every other destination holds old contents; the others are removed.
  void resetDestinations() {
    for (std::size_t k = 0; k < destinations_.size(); ++k) {
      unlink((dir_ / destinations_[k]).c_str());
      if (k % 2 == 1) testsupport::writeFile(dir_ / destinations_[k], oldContents(k));
    }
  }
  static std::string oldContents(std::size_t k) { return "old " + std::to_string(k); }

  // Each destination is as resetDestinations() left it or the complete
  // result; how many are results.
  std::size_t checkDestinations(const std::string& what) {
    std::size_t results = 0;
    for (std::size_t k = 0; k < destinations_.size(); ++k) {
      const std::string path = dir_ / destinations_[k];
      if (!exists(path)) {
        EXPECT_EQ(k % 2, 0u) << what << ": " << destinations_[k] << " was removed";
        continue;
      }
      const std::string bytes = readFile(path);
      if (bytes == expected_[k]) {
        ++results;
      } else if (k % 2 == 0 || bytes != oldContents(k)) {
        ADD_FAILURE() << what << ": " << destinations_[k] << " is damaged (" << bytes.size()
                      << " bytes, the result has " << expected_[k].size() << ")";
      }
    }
    return results;
  }

  // The report says "done" for exactly the jobs whose destination is now
  // their result (none was before the run).
  void expectReportAgrees(const std::string& report, const std::string& what) {
    for (std::size_t k = 0; k < destinations_.size(); ++k) {
      const std::string done =
          "\"destination\": \"" + destinations_[k] + "\", \"status\": \"done\"";
      const bool written = readFile(dir_ / destinations_[k]) == expected_[k];
      EXPECT_EQ(report.find(done) != std::string::npos, written)
          << what << ": " << destinations_[k] << "\n"
          << report;
    }
  }

  void expectNoTemporaries(const std::string& what) {
    EXPECT_EQ(temporariesBelow(dir_.path()), std::vector<std::string>()) << what;
  }

  ScratchDir dir_;
  std::vector<std::string> destinations_;
  std::vector<std::string> expected_;
  double fullRun_ = 0;  // seconds the reference run took
};

// A signal at a pseudo-random instant of a run of 30 jobs ends the process
// by that signal (or comes once it has finished); every destination is
// either as it was or the complete result, no temporary file is left, and
// the report, when there is one, is whole JSON. SIGKILL may leave anything
// but a damaged destination.
TEST_F(BatchSweep, SignalsAtRandomInstantsLeaveWholeResults) {
  makeJobs(30, 160, 100, 10);
  const char* given = std::getenv("NORMWEAVE_SWEEP_SEED");
  const std::uint32_t seed =
      given ? static_cast<std::uint32_t>(std::strtoul(given, nullptr, 10)) : 20270103u;
  std::mt19937 random(seed);
  // The instants spread over the whole run and a little beyond its end.
  std::uniform_real_distribution<double> instant(0.0, 1.2 * fullRun_);
  const int signals[] = {SIGTERM, SIGINT, SIGHUP, SIGKILL};
  const std::string log = dir_ / "log.txt";
  int midRun = 0;  // trials that ended with some results written and not all
  for (int trial = 0; trial < 32; ++trial) {
    const int signal = signals[trial % 4];
    const double delay = instant(random);
    const bool report = trial % 8 < 4;
    const std::string what = std::string(strsignal(signal)) + " after " +
                             std::to_string(delay * 1000) + " ms of a " +
                             std::to_string(fullRun_ * 1000) + " ms run (seed " +
                             std::to_string(seed) + ", trial " + std::to_string(trial) + ")";
    resetDestinations();
    unlink((dir_ / "report.json").c_str());
    std::vector<std::string> args = {"-q", "-s", "2", "-j", "4", "--list", "jobs.tsv"};
    if (report) args.push_back("--report=report.json");
    const pid_t pid = startBatch(dir_.path(), args, log);
    ASSERT_GT(pid, 0);
    std::this_thread::sleep_for(std::chrono::duration<double>(delay));
    kill(pid, signal);
    const int status = statusOf(pid);
    const bool finished = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    EXPECT_TRUE(finished || (WIFSIGNALED(status) && WTERMSIG(status) == signal))
        << what << ": " << statusText(status) << "\n"
        << readFile(log);
    const std::size_t results = checkDestinations(what);
    if (!finished && results > 0 && results < destinations_.size()) ++midRun;
    if (finished) {
      EXPECT_EQ(results, destinations_.size()) << what << ": exit status 0";
    }
    if (signal == SIGKILL) {
      // Killed between linking its file under a temporary name and renaming
      // it over an old destination, a save leaves that name: cleared here.
      for (const std::string& path : temporariesBelow(dir_.path())) unlink(path.c_str());
      continue;
    }
    expectNoTemporaries(what);
    // Once a job is done the report has been opened: it is written at the end.
    if (report && results > 0) {
      EXPECT_TRUE(exists(dir_ / "report.json")) << what;
    }
    if (report && exists(dir_ / "report.json")) {
      const std::string text = readFile(dir_ / "report.json");
      EXPECT_TRUE(JsonCheck(text).valid()) << what << ": the report\n" << text;
      expectReportAgrees(text, what);
    }
  }
  EXPECT_GT(midRun, 0) << "no signal came in the middle of the run (seed " << seed << ")";
}

// A signal ends the batch while a job waits opening a pipe no one opens, as
// its normal map, as its destination or as the report, with other jobs
// before it done and whole. The time from the signal to the end is printed.
TEST_F(BatchSweep, SignalsActWhileAJobWaitsOnAPipe) {
  makeJobs(4, 64, 300);
  ASSERT_EQ(mkfifo((dir_ / "in/fifo.png").c_str(), 0600), 0);
  const std::string head = "in/0_n.png\tin/0_h.png\tout/0.png\nin/1_n.png\tin/1_h.png\tout/1.png\n";
  testsupport::writeFile(dir_ / "normal.tsv", head + "in/fifo.png\tin/2_h.png\tout/2.png\n");
  testsupport::writeFile(dir_ / "destination.tsv", head + "in/2_n.png\tin/2_h.png\tin/fifo.png\n");
  struct Case {
    const char* blocked;
    std::vector<std::string> args;
    bool jobsFirst;  // jobs end before the one that waits
  };
  const Case cases[] = {
      {"normal map", {"-j", "1", "--list", "normal.tsv"}, true},
      {"destination", {"-j", "1", "--list", "destination.tsv"}, true},
      {"report", {"--report=in/fifo.png", "--list", "normal.tsv"}, false},
  };
  const std::string log = dir_ / "log.txt";
  for (const Case& c : cases) {
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
      const std::string what = std::string(c.blocked) + ", " + strsignal(signal);
      resetDestinations();
      std::vector<std::string> args = {"-q", "-s", "2"};
      args.insert(args.end(), c.args.begin(), c.args.end());
      const pid_t pid = startBatch(dir_.path(), args, log);
      ASSERT_GT(pid, 0);
      for (int i = 0; c.jobsFirst && i < 2000 && readFile(dir_ / "out/1.png") != expected_[1];
           ++i) {
        usleep(5000);
      }
      // Time to reach the open that waits.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      const Clock::time_point sent = Clock::now();
      kill(pid, signal);
      const int status = statusOf(pid);
      const double ms = std::chrono::duration<double, std::milli>(Clock::now() - sent).count();
      std::printf("%s: ended %.1f ms after the signal\n", what.c_str(), ms);
      const bool ended = WIFSIGNALED(status) && WTERMSIG(status) == signal;
      EXPECT_TRUE(ended) << what << ": " << statusText(status) << "\n" << readFile(log);
      if (c.jobsFirst) {
        EXPECT_EQ(readFile(dir_ / "out/0.png"), expected_[0]) << what;
        EXPECT_EQ(readFile(dir_ / "out/1.png"), expected_[1]) << what;
      }
      checkDestinations(what);
      expectNoTemporaries(what);
      if (!ended) break;  // the other signals would wait as long
    }
  }
}

// Under every address-space limit from 12 MB to 2 GB, at 4 and at 15 jobs at
// once, the batch never aborts: each job succeeds or fails on a line that
// names its file and "out of memory", the summary and the report are
// written, and no destination is damaged.
TEST_F(BatchSweep, MemoryLimitsFailJobsCleanly) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer does not run under an address-space limit";
#endif
  makeJobs(4, 1024, 500);
  for (const char* jobs : {"4", "15"}) {
    int failed = 0;
    int succeeded = 0;
    // Steps of 1 MB where the first allocations of each stage fail in turn,
    // then ten geometric ones from 20 MB to 2 GB.
    std::vector<double> limits;
    for (double mb = 12; mb < 20; mb += 1) limits.push_back(mb);
    for (int step = 0; step < 10; ++step) limits.push_back(20.0 * std::pow(100.0, step / 9.0));
    for (const double mb : limits) {
      const std::string what = std::string("-j ") + jobs + " under " + std::to_string(mb) + " MB";
      resetDestinations();
      unlink((dir_ / "report.json").c_str());
      testsupport::RunOptions capped;
      capped.addressSpaceLimit = static_cast<std::uint64_t>(mb * 1e6);
      RunResult r =
          run({"-s", "2", "-j", jobs, "--list", "jobs.tsv", "--report=report.json"}, capped);
      ASSERT_TRUE(r.exitCode == 0 || r.exitCode == 1) << what << ": " << r.exitCode << "\n"
                                                      << r.err;
      std::size_t lines = 0;
      bool summary = false;
      for (std::size_t at = 0; at < r.err.size(); at = r.err.find('\n', at) + 1) {
        const std::string line = r.err.substr(at, r.err.find('\n', at) - at);
        ++lines;
        if (line.find(" jobs in ") != std::string::npos &&
            line.find(" done, ") != std::string::npos) {
          summary = true;
          continue;
        }
        bool named = false;
        for (const char* prefix : {"in/", "out/"}) {
          named = named || line.rfind(std::string("normweave-batch: ") + prefix, 0) == 0;
        }
        EXPECT_TRUE(named && line.find("ut of memory") != std::string::npos)
            << what << ": " << line;
      }
      EXPECT_TRUE(summary) << what << ": no summary\n" << r.err;
      (lines > 1 ? failed : succeeded) += 1;
      EXPECT_EQ(r.exitCode, lines > 1 ? 1 : 0) << what << "\n" << r.err;
      const std::string report = readFile(dir_ / "report.json");
      EXPECT_TRUE(JsonCheck(report).valid()) << what << ": the report\n" << report;
      expectReportAgrees(report, what);
      checkDestinations(what);
      expectNoTemporaries(what);
    }
    EXPECT_GT(failed, 0) << "-j " << jobs << ": the sweep starts too high";
    EXPECT_GT(succeeded, 0) << "-j " << jobs << ": the sweep ends too low";
  }
}

// Results that do not fit a 5 MB file system fail with the system's reason,
// "No space left on device"; the others succeed; no partial file is left and
// the old destinations stay as they were.
TEST_F(BatchSweep, AFullFileSystemFailsTheJobsThatDoNotFit) {
  makeJobs(8, 640, 700);  // results of about 1.2 MB each
  const std::string out = dir_ / "out";
  if (mount("tmpfs", out.c_str(), "tmpfs", 0, "size=5m") != 0) {
    GTEST_SKIP() << "cannot mount a 5 MB tmpfs on " << out << ": " << std::strerror(errno)
                 << " (the test needs root, or CAP_SYS_ADMIN)";
  }
  // Unmounted however the test ends, before the scratch folder goes.
  struct Mounted {
    std::string at;
    ~Mounted() { EXPECT_EQ(umount(at.c_str()), 0) << at << ": " << std::strerror(errno); }
  } mounted{out};
  for (const char* jobs : {"1", "8"}) {
    const std::string what = std::string("-j ") + jobs;
    resetDestinations();
    RunResult r = run({"-q", "-s", "2", "-j", jobs, "--list", "jobs.tsv", "--report=report.json"});
    EXPECT_EQ(r.exitCode, 1) << what << "\n" << r.err;
    std::size_t failures = 0;
    for (std::size_t at = 0; at < r.err.size(); at = r.err.find('\n', at) + 1) {
      const std::string line = r.err.substr(at, r.err.find('\n', at) - at);
      ++failures;
      EXPECT_TRUE(line.rfind("normweave-batch: out/", 0) == 0 &&
                  line.find("No space left on device") != std::string::npos)
          << what << ": " << line;
    }
    const std::size_t results = checkDestinations(what);
    // One job at a time, the first results fit; at once, all may be part
    // written when the room runs out.
    if (jobs[0] == '1') {
      EXPECT_GE(results, 3u) << what << ": too few fitted\n" << r.err;
    }
    EXPECT_EQ(results + failures, destinations_.size()) << what << "\n" << r.err;
    expectNoTemporaries(what);
    expectReportAgrees(readFile(dir_ / "report.json"), what);
    std::vector<std::string> names;
    for (std::size_t k = 0; k < destinations_.size(); ++k) {
      if (exists(dir_ / destinations_[k])) names.push_back(std::to_string(k) + ".png");
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(testsupport::listDirectory(out), names) << what;
  }
}

// Three batches writing the same destinations at once each succeed, each
// destination is one complete result, and no message gives "Success" (an
// error number 0) as a reason.
TEST_F(BatchSweep, ConcurrentRunsEachSucceed) {
  makeJobs(12, 200, 900);
  for (int round = 0; round < 5; ++round) {
    const std::string what = "round " + std::to_string(round);
    resetDestinations();
    std::vector<pid_t> pids;
    for (int k = 0; k < 3; ++k) {
      pids.push_back(startBatch(dir_.path(), {"-q", "-s", "2", "-j", "4", "--list", "jobs.tsv"},
                                dir_ / ("log" + std::to_string(k) + ".txt")));
      ASSERT_GT(pids.back(), 0);
    }
    for (int k = 0; k < 3; ++k) {
      const int status = statusOf(pids[k]);
      const std::string log = readFile(dir_ / ("log" + std::to_string(k) + ".txt"));
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
          << what << ", run " << k << ": " << statusText(status) << "\n"
          << log;
      EXPECT_EQ(log.find("Success"), std::string::npos) << what << ", run " << k << "\n" << log;
    }
    EXPECT_EQ(checkDestinations(what), destinations_.size()) << what;
    expectNoTemporaries(what);
  }
}

}  // namespace
