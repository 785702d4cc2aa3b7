// normweave-batch: every job on one pool of threads, a line for each failed
// job, a progress line on a terminal, a summary and an optional JSON report.
#include "batch/batch.h"

#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <iterator>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#if __has_include(<malloc.h>)
#include <malloc.h>
#endif

#include "batch/job.h"
#include "batch/options.h"
#include "batch/pairs.h"
#include "destination/file_replacement.h"
#include "destination/signal_cleanup.h"

namespace batch {
namespace {

constexpr const char* kName = "normweave-batch";

// A name for a line on a terminal: control characters as escapes, so that a
// file name cannot start a line of its own or send control sequences.
std::string shown(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) {
      static const char kHex[] = "0123456789abcdef";
      out += c == '\n' ? std::string("\\n") : std::string("\\x") + kHex[c >> 4] + kHex[c & 15];
    } else if (c == '\\') {
      out += "\\\\";
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// A JSON string; bytes that are not UTF-8 become U+FFFD.
std::string json(const std::string& text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
      ++i;
    } else if (c < 0x20 || c == 0x7f) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", c);
      out += escape;
      ++i;
    } else if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
    } else {
      // The length of the sequence the lead byte starts, and whether it is whole.
      std::size_t length = c >= 0xf0 && c <= 0xf4 ? 4 : c >= 0xe0 ? 3 : c >= 0xc2 ? 2 : 0;
      bool whole = length > 0 && i + length <= text.size();
      for (std::size_t k = 1; whole && k < length; ++k) {
        whole = (static_cast<unsigned char>(text[i + k]) & 0xc0) == 0x80;
      }
      if (whole) {
        out.append(text, i, length);
        i += length;
      } else {
        out += "\xef\xbf\xbd";
        ++i;
      }
    }
  }
  return out + "\"";
}

// What identifies a path for the order of jobs: an existing file by its
// device and inode, another by its folder's real path and its name.
std::string identity(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) == 0) {
    return "i" + std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
  }
  std::size_t slash = path.rfind('/');
  std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  char real[PATH_MAX];
  if (realpath(folder.c_str(), real)) return std::string("p") + real + "/" + name;
  return "p" + path;
}

// The jobs as tasks: each job that shares no file with another job's
// destination is a task of its own; the others, in their order, make one
// task, run in turn, so that a job reads what the jobs before it wrote.
std::vector<std::vector<std::size_t>> tasksOf(const std::vector<Job>& jobs) {
  std::map<std::string, int> writers;
  std::map<std::string, int> readers;
  std::vector<std::string> keys[3];
  for (const Job& job : jobs) {
    keys[0].push_back(identity(job.normal));
    keys[1].push_back(identity(job.height));
    keys[2].push_back(identity(job.destination));
    ++readers[keys[0].back()];
    ++readers[keys[1].back()];
    ++writers[keys[2].back()];
  }
  std::vector<std::vector<std::size_t>> tasks;
  std::vector<std::size_t> inTurn;
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    // Each count leaves out the job itself: a job that writes over its own
    // input shares that file with no other.
    const std::string& normal = keys[0][i];
    const std::string& height = keys[1][i];
    const std::string& destination = keys[2][i];
    const int ownReads = (destination == normal) + (destination == height);
    const bool shared = writers[destination] > 1 || readers[destination] > ownReads ||
                        writers[normal] > (destination == normal) ||
                        writers[height] > (destination == height);
    if (shared) {
      inTurn.push_back(i);
    } else {
      tasks.push_back({i});
    }
  }
  if (!inTurn.empty()) tasks.insert(tasks.begin(), inTurn);
  return tasks;
}

const char* statusName(Status status) {
  return status == Status::kDone ? "done" : status == Status::kSkipped ? "skipped" : "failed";
}

bool writeReport(const std::string& path, const std::vector<Job>& jobs,
                 const std::vector<Outcome>& outcomes, const std::vector<bool>& finished) {
  std::ostringstream out;
  out << "[\n";
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    const Outcome& o = outcomes[i];
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.3f", o.seconds);
    out << "  {\"normal\": " << json(jobs[i].normal) << ", \"height\": " << json(jobs[i].height)
        << ", \"destination\": " << json(jobs[i].destination) << ", \"status\": \""
        << (finished[i] ? statusName(o.status) : "failed")
        << "\", \"message\": " << json(finished[i] ? o.message : "not run: the batch was stopped")
        << ", \"seconds\": " << seconds << "}" << (i + 1 < jobs.size() ? "," : "") << "\n";
  }
  out << "]\n";
  const std::string text = out.str();
  FileReplacement file;
  if (file.open(path.c_str()) != 0) return false;
  // Not committed, the replacement leaves the file as it was.
  if (std::fwrite(text.data(), 1, text.size(), file.stream()) != text.size()) return false;
  return file.commit() == 0;
}

bool readAll(std::FILE* file, std::string& text) {
  char buffer[1 << 16];
  for (;;) {
    std::size_t got = std::fread(buffer, 1, sizeof buffer, file);
    text.append(buffer, got);
    if (got < sizeof buffer) return !std::ferror(file);
  }
}

int usageError(const std::string& message) {
  std::fprintf(stderr, "%s: %s\nTry '%s --help' for more information.\n", kName,
               shown(message).c_str(), kName);
  return 2;
}

// The batch under way: the tasks handed to the workers, the outcomes, the
// counts the progress line shows.
struct Run {
  const std::vector<Job>* jobs;
  const Options* options;
  Settings settings;
  std::vector<std::vector<std::size_t>> tasks;
  std::atomic<std::size_t> nextTask{0};
  unsigned processors = 1;
  std::atomic<unsigned> active{0};  // jobs under way
  std::vector<Outcome> outcomes;
  std::vector<bool> finished;
  std::atomic<bool> stop{false};
  std::mutex mutex;  // outcomes, finished, the counts and standard error
  std::size_t done = 0;
  std::size_t skipped = 0;
  std::size_t failed = 0;
  std::uint64_t pixels = 0;
  bool progressShown = false;
  std::chrono::steady_clock::time_point start;

  void record(std::size_t i, const Outcome& outcome) {
    std::lock_guard<std::mutex> lock(mutex);
    outcomes[i] = outcome;
    finished[i] = true;
    pixels += outcome.pixels;
    if (outcome.status == Status::kDone) ++done;
    if (outcome.status == Status::kSkipped) ++skipped;
    if (outcome.status == Status::kFailed) {
      ++failed;
      if (progressShown) std::fputs("\r\033[K", stderr);
      std::fprintf(stderr, "%s: %s: %s\n", kName, shown(outcome.file).c_str(),
                   shown(outcome.message).c_str());
    }
  }

  void work() {
    for (;;) {
      std::size_t t = nextTask.fetch_add(1);
      if (t >= tasks.size()) return;
      for (std::size_t i : tasks[t]) {
        if (stop.load()) return;
        const Job& job = (*jobs)[i];
        Outcome outcome;
        if (options->update && upToDate(job)) {
          outcome.status = Status::kSkipped;
        } else {
          // Each blend has its share of the processors among the jobs that
          // run beside it: all of them but at the batch's end.
          const unsigned running = active.fetch_add(1) + 1;
          const std::size_t left = tasks.size() - std::min(tasks.size(), nextTask.load());
          const std::size_t beside = std::min<std::size_t>(processors, running + left);
          Settings mine = settings;
          mine.processors = std::max(1u, static_cast<unsigned>(processors / beside));
          outcome = runJob(job, mine, stop);
          active.fetch_sub(1);
          // A job given up for the signal is not a failure of its own.
          if (stop.load() && outcome.status == Status::kFailed) return;
        }
        record(i, outcome);
      }
    }
  }

  double seconds() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }

  void showProgress() {
    std::lock_guard<std::mutex> lock(mutex);
    const std::size_t finishedCount = done + skipped + failed;
    const double elapsed = seconds();
    char line[160];
    int length = std::snprintf(line, sizeof line, "\r\033[K%s: %zu of %zu jobs, %.1f MP/s", kName,
                               finishedCount, jobs->size(),
                               elapsed > 0 ? static_cast<double>(pixels) / 1e6 / elapsed : 0.0);
    if (finishedCount > 0 && finishedCount < jobs->size()) {
      double left = elapsed / static_cast<double>(finishedCount) *
                    static_cast<double>(jobs->size() - finishedCount);
      std::snprintf(line + length, sizeof line - static_cast<std::size_t>(length), ", %.0f s left",
                    left);
    }
    std::fputs(line, stderr);
    std::fflush(stderr);
    progressShown = true;
  }
};

// The signals that end the batch, as they would end normweave's run (every
// one a process may catch that ends it by default, the faults aside): blocked
// in every thread, waited for by the main thread. A write to a closed pipe or
// past the file size limit fails its job alone: SIGPIPE and SIGXFSZ are
// blocked but not waited for.
void batchSignals(sigset_t* blocked, sigset_t* ending) {
  signalcleanup::heldSignals(blocked);
  *ending = *blocked;
  sigdelset(ending, SIGPIPE);
  sigdelset(ending, SIGXFSZ);
}

// Takes the pending SIGPIPE and SIGXFSZ, which stand for writes that failed.
void dropWriteSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  sigaddset(&set, SIGXFSZ);
  const timespec now{0, 0};
  while (sigtimedwait(&set, nullptr, &now) > 0) {
  }
}

// Every job allocates and frees images of megabytes, a row at a time, on
// threads of its own. glibc grows a thread's arena a page or so at each
// allocation past its top, each time by mprotect under the process's one
// lock on its memory map, and hands freed memory back to the system: with
// every thread of the batch doing that at once, they wait on each other.
// Each arena is instead begun with room for a job's images, and what the
// jobs free is kept for the next.
void keepFreedMemory() {
#if defined(M_MMAP_THRESHOLD) && defined(M_TRIM_THRESHOLD) && defined(M_TOP_PAD)
  mallopt(M_MMAP_THRESHOLD, 32 << 20);  // the most 64-bit glibc allows
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
  mallopt(M_TOP_PAD, 32 << 20);
#endif
}

// `walkFailures` folders could not be read: each counts as a failed job.
int runJobs(const std::vector<Job>& jobs, const Options& options, std::size_t walkFailures) {
  const unsigned processors = options.jobs ? options.jobs : normweave::usableProcessors();
  Run run;
  run.jobs = &jobs;
  run.options = &options;
  run.settings = options.settings;
  run.tasks = tasksOf(jobs);
  run.outcomes.resize(jobs.size());
  run.finished.assign(jobs.size(), false);
  std::size_t workers = processors < run.tasks.size() ? processors : run.tasks.size();
  if (workers == 0) workers = 1;
  run.processors = processors;
  const bool progress = !options.quiet && isatty(STDERR_FILENO);
  keepFreedMemory();

  // The saves are given up here when a signal comes, not by the saves' own
  // handler.
  signalcleanup::leaveToCaller();
  sigset_t blocked;
  sigset_t ending;
  batchSignals(&blocked, &ending);
  sigset_t previous;
  pthread_sigmask(SIG_BLOCK, &blocked, &previous);

  run.start = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  std::atomic<std::size_t> running{0};
  for (std::size_t i = 0; i < workers; ++i) {
    try {
      threads.emplace_back([&run, &running] {
        run.work();
        running.fetch_sub(1);
      });
      running.fetch_add(1);
    } catch (const std::system_error&) {
      break;
    }
  }
  // With no thread at all, the jobs run here, with the signals still taken
  // between them.
  if (threads.empty()) run.work();

  // The main thread waits for the signals, in ticks short enough that the
  // batch's end is seen at once, and redraws the progress line every 100th.
  int signal = 0;
  const timespec tick{0, 2000000};  // 2 ms
  for (unsigned ticks = 0; running.load() > 0; ++ticks) {
    if (progress && signal == 0 && ticks % 100 == 0) run.showProgress();
    int got = sigtimedwait(&ending, nullptr, &tick);
    if (got > 0 && signal == 0) {
      signal = got;
      run.stop.store(true);
    }
  }
  for (std::thread& t : threads) t.join();
  if (progress) std::fputs("\r\033[K", stderr);

  std::string reportError;
  if (!options.report.empty() && !writeReport(options.report, jobs, run.outcomes, run.finished)) {
    std::fprintf(stderr, "%s: %s: cannot write the report: %s\n", kName,
                 shown(options.report).c_str(), std::strerror(errno));
    ++run.failed;
  }
  if (!options.quiet) {
    std::fprintf(stderr, "%s: %zu done, %zu skipped, %zu failed of %zu jobs in %.2f s\n", kName,
                 run.done, run.skipped, run.failed + walkFailures, jobs.size() + walkFailures,
                 run.seconds());
  }
  if (signal != 0) {
    // Every finished destination is complete and every save under way was
    // given up: the process ends as the signal makes it end.
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigaction(signal, &fallback, nullptr);
    std::fflush(nullptr);
    raise(signal);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal);
    pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    return 128 + signal;
  }
  dropWriteSignals();
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return run.failed + walkFailures > 0 ? 1 : 0;
}

// The jobs of --pairs, with a line for each folder below those given that
// could not be read; 0, or the exit status when there is no job to run.
int pairJobs(const Options& options, std::vector<Job>& jobs, std::size_t& walkFailures) {
  const PairSearch search = pairSearchOf(options);
  FoundPairs found;
  std::string error;
  if (!findPairs(search, found, error)) return usageError(error);
  jobs = std::move(found.jobs);
  walkFailures = found.failures.size();
  for (const WalkFailure& failure : found.failures) {
    std::fprintf(stderr, "%s: %s: %s\n", kName, shown(failure.folder).c_str(),
                 shown(failure.message).c_str());
  }
  if (!jobs.empty()) return 0;
  std::fprintf(stderr, "%s: %s\n", kName, shown(nothingFound(search)).c_str());
  return 1;
}

}  // namespace

int runBatch(int argc, char** argv) {
  Options options;
  std::string error;
  if (!parseOptions(argc, argv, options, error)) return usageError(error);
  if (options.help) {
    std::fputs(helpText(), stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
  }
  if (options.version) {
    std::printf("%s %s\n", kName, NORMWEAVE_VERSION_STRING);
    return std::fflush(stdout) == 0 ? 0 : 1;
  }

  std::vector<Job> jobs;
  std::size_t walkFailures = 0;  // folders below those given that could not be read
  if (!options.list.empty()) {
    std::string text;
    if (options.list == "-") {
      if (!readAll(stdin, text)) return usageError("cannot read the list from standard input");
    } else {
      std::FILE* file = std::fopen(options.list.c_str(), "rb");
      if (!file) {
        return usageError("cannot read the list " + options.list + ": " + std::strerror(errno));
      }
      bool read = readAll(file, text);
      std::fclose(file);
      if (!read) return usageError("cannot read the list " + options.list);
    }
    if (!parseList(text, options.list == "-" ? "standard input" : options.list, options.scale, jobs,
                   error)) {
      return usageError(error);
    }
  } else if (options.pairs) {
    if (const int status = pairJobs(options, jobs, walkFailures)) return status;
    options.settings.makeFolders = true;
  } else {
    jobs.push_back(
        Job{options.operands[0], options.operands[1], options.operands[2], *options.scale});
  }

  if (options.dryRun) {
    // The jobs that would run, as lines of a list; those up to date as comments.
    for (const Job& job : jobs) {
      if (options.update && upToDate(job)) {
        std::printf("# up to date: %s\n", job.destination.c_str());
        continue;
      }
      std::printf("%s\t%s\t%s\t%.17g\n", job.normal.c_str(), job.height.c_str(),
                  job.destination.c_str(), job.scale);
    }
    return std::fflush(stdout) == 0 && walkFailures == 0 ? 0 : 1;
  }
  return runJobs(jobs, options, walkFailures);
}

}  // namespace batch
