// normweave-batch: every job on one pool of threads, each as soon as the
// jobs it depends on are done, a line for each failed job, a progress line on
// a terminal, a summary, an optional JSON report and an optional depfile.
#include "batch/batch.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "batch/job.h"
#include "batch/limits.h"
#include "batch/manifest.h"
#include "batch/options.h"
#include "batch/order.h"
#include "batch/pairs.h"
#include "batch/report.h"
#include "batch/wake.h"
#include "destination/file_replacement.h"
#include "destination/signal_cleanup.h"
#include "system/memory_tuning.h"
#include "system/stop_requests.h"
#include "system/system_path.h"
#include "system/terminal.h"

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

// errno's words, never "Success": a failure the system gave no number for
// has words of its own.
std::string errorText(int error) {
  return error != 0 ? std::strerror(error) : "an error the system did not name";
}

// The manifest a run keeps: where, and what it holds.
struct KeptManifest {
  std::string path;  // empty: none is kept
  Manifest manifest;

  Manifest* kept() { return path.empty() ? nullptr : &manifest; }

  // Puts it in place when it changed; false, having said why, when it could
  // not be.
  bool save() {
    if (path.empty() || !manifest.changed()) return true;
    errno = 0;
    if (manifest.save(path)) return true;
    std::fprintf(stderr, "%s: %s: cannot write the manifest: %s\n", kName, shown(path).c_str(),
                 errorText(errno).c_str());
    return false;
  }
};

// What the manifest needs of `job`: its maps' digests, read now, and its
// options; nothing when no manifest is kept or a map cannot be read.
std::optional<Fingerprint> fingerprintFor(const Job& job, const Options& options,
                                          const Manifest* manifest) {
  if (!manifest) return std::nullopt;
  std::vector<std::string> inputs;
  for (const std::string* input : {&job.normal, &job.height}) {
    if (!input->empty()) inputs.push_back(*input);
  }
  return fingerprintOf(inputs, resultOptions(options, job.scale));
}

// Whether `job` is skipped: with --update=content when the manifest has its
// destination made from `made`, with -u alone when it is newer than both maps.
bool upToDateFor(const Job& job, const Options& options, const Manifest* manifest,
                 const std::optional<Fingerprint>& made) {
  if (options.byContent) return manifest && made && manifest->current(job.destination, *made);
  return options.update && upToDate(job);
}

// The batch under way: the jobs, the order among them, the outcomes, the
// counts the progress line shows.
struct Run {
  const std::vector<Job>* jobs;
  const Options* options;
  Manifest* manifest = nullptr;  // the one kept, if any
  Settings settings;
  Order order;
  unsigned processors = 1;
  std::uint64_t memoryLimit = UINT64_MAX;  // what the jobs under way may take in all
  std::vector<Reported> reported;
  std::atomic<bool> stop{false};

  std::mutex mutex;  // all below, `reported`, `order.waits` and standard error
  std::condition_variable changed;
  std::set<std::size_t> ready;  // jobs waiting for no other, in list order
  std::size_t taken = 0;
  std::size_t unfinished = 0;
  unsigned active = 0;  // jobs blending now
  std::uint64_t memoryInUse = 0;
  std::size_t done = 0;
  std::size_t skipped = 0;
  std::size_t failed = 0;
  std::uint64_t pixels = 0;
  bool progressShown = false;
  systemcalls::Terminal terminal = systemcalls::Terminal::kNone;
  std::size_t progressLength = 0;  // the characters of the progress line shown
  std::chrono::steady_clock::time_point start;

  void plan() {
    order = orderOf(*jobs);
    reported.resize(jobs->size());
    for (std::size_t i = 0; i < jobs->size(); ++i) {
      reported[i].job = &(*jobs)[i];
      if (order.waits[i] == 0) ready.insert(i);
    }
    unfinished = jobs->size();
  }

  // The next job that waits for no other, once there is one; false when the
  // batch is over or stopping.
  bool take(std::size_t& i) {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [this] { return stop.load() || !ready.empty() || unfinished == 0; });
    if (stop.load() || ready.empty()) return false;
    i = *ready.begin();
    ready.erase(ready.begin());
    ++taken;
    return true;
  }

  // Waits until the job fits beside the jobs under way, with fewer
  // processors if that makes it fit (a job alone always does); returns the
  // processors it may use, 0 when the batch stops, and the memory it counts
  // for in `memory`. Each blend has its share of the processors among the
  // jobs that run beside it: all of them but at the batch's end.
  unsigned admit(const Header& normal, const Header& height, std::uint64_t& memory) {
    const int depth = settings.depth != 0 ? settings.depth : normal.depth;
    std::unique_lock<std::mutex> lock(mutex);
    unsigned share = 1;
    changed.wait(lock, [&] {
      const std::size_t beside =
          std::min<std::size_t>(processors, active + 1 + jobs->size() - taken);
      share = std::max(1u, static_cast<unsigned>(processors / std::max<std::size_t>(1, beside)));
      const std::uint64_t room = memoryLimit - std::min(memoryLimit, memoryInUse);
      memory = jobMemory(normal, height, depth, share);
      while (share > 1 && memory > room) memory = jobMemory(normal, height, depth, --share);
      return stop.load() || active == 0 || memory <= room;
    });
    if (stop.load()) return 0;
    ++active;
    memoryInUse += memory;
    return share;
  }

  void record(std::size_t i, const Outcome& outcome, const Header& normal, const Header& height,
              std::uint64_t memory) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      reported[i].outcome = outcome;
      reported[i].finished = true;
      reported[i].normal = normal;
      reported[i].height = height;
      pixels += outcome.pixels;
      if (outcome.status == Status::kDone) ++done;
      if (outcome.status == Status::kSkipped) ++skipped;
      if (outcome.status == Status::kFailed) {
        ++failed;
        if (progressShown) std::fputs(clearedLine().c_str(), stderr);
        progressLength = 0;
        std::fprintf(stderr, "%s: %s: %s\n", kName, shown(outcome.file).c_str(),
                     shown(outcome.message).c_str());
      } else if (outcome.counted && !options->quiet) {
        // The operation's line: how many texels were off unit length or
        // pointed inward.
        if (progressShown) std::fputs("\r\033[K", stderr);
        std::fprintf(stderr, "%s: %s: off_unit %llu, negative_z %llu\n", kName,
                     shown((*jobs)[i].destination).c_str(),
                     static_cast<unsigned long long>(outcome.counts.offUnit),
                     static_cast<unsigned long long>(outcome.counts.negativeZ));
      }
      if (memory > 0) {
        --active;
        memoryInUse -= memory;
      }
      --unfinished;
      for (std::size_t next : order.next[i]) {
        if (--order.waits[next] == 0) ready.insert(next);
      }
    }
    changed.notify_all();
  }

  // Runs job `i`; false when it was given up for the signal.
  bool runOne(std::size_t i) {
    const Job& job = (*jobs)[i];
    const Header normal = headerOf(job.normal);
    const Header height = headerOf(job.height);
    const std::optional<Fingerprint> made = fingerprintFor(job, *options, manifest);
    if (upToDateFor(job, *options, manifest, made)) {
      Outcome skip;
      skip.status = Status::kSkipped;
      record(i, skip, normal, height, 0);
      return true;
    }
    std::uint64_t memory = 0;
    Settings mine = settings;
    // From heights, the output's rows are those of an RGB map of their size.
    Header rows = normal;
    if (!takesNormalMap(settings.operation) && height.known) {
      rows = height;
      rows.channels = 3;
    }
    mine.processors = admit(rows, height, memory);
    if (mine.processors == 0) return false;
    const Outcome outcome = runJob(job, mine, stop);
    // A job given up for the signal is not a failure of its own.
    if (stop.load() && outcome.status == Status::kFailed) return false;
    if (manifest && outcome.status == Status::kDone && made) {
      manifest->record(job.destination, *made);
    } else if (manifest) {
      manifest->forget(job.destination);
    }
    record(i, outcome, normal, height, memory);
    return true;
  }

  void work() {
    std::size_t i = 0;
    while (take(i) && runOne(i)) {
    }
  }

  void stopNow() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      stop.store(true);
    }
    changed.notify_all();
  }

  double seconds() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }

  // What clears the progress line on the terminal.
  std::string clearedLine() const { return systemcalls::clearLine(terminal, progressLength); }

  void showProgress() {
    std::lock_guard<std::mutex> lock(mutex);
    const std::size_t finishedCount = done + skipped + failed;
    const double elapsed = seconds();
    char line[160];
    int length = std::snprintf(line, sizeof line, "%s: %zu of %zu jobs, %.1f MP/s", kName,
                               finishedCount, jobs->size(),
                               elapsed > 0 ? static_cast<double>(pixels) / 1e6 / elapsed : 0.0);
    if (finishedCount > 0 && finishedCount < jobs->size()) {
      double left = elapsed / static_cast<double>(finishedCount) *
                    static_cast<double>(jobs->size() - finishedCount);
      std::snprintf(line + length, sizeof line - static_cast<std::size_t>(length), ", %.0f s left",
                    left);
    }
    std::fputs(clearedLine().c_str(), stderr);
    std::fputs(line, stderr);
    std::fflush(stderr);
    progressShown = true;
    progressLength = std::strlen(line);
  }
};

// After a signal, how long the jobs under way have to give up before the
// process ends without them: only a job blocked where the wake-up does not
// reach takes that long (elsewhere than Linux, a map read on a thread of
// its own that opens a pipe no one opens).
constexpr auto kGiveUpTime = std::chrono::milliseconds(80);

// The workers of a run, each taking every signal but the wake-up.
struct Workers {
  std::vector<std::thread> threads;
  std::atomic<std::size_t> running{0};

  void start(Run& run, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
      try {
        running.fetch_add(1);
        threads.emplace_back([this, &run] {
          WakeUps::takeHere();
          run.work();
          running.fetch_sub(1);
        });
      } catch (const std::exception&) {  // no thread, or no memory for one
        running.fetch_sub(1);
        break;
      }
    }
  }

  // Wakes the workers, and on Linux every thread their jobs started too (a
  // map read on a thread of its own), all of which take the wake-up.
  void wake() { WakeUps::wake(threads); }

  // Joins them, or, with some still blocked, leaves them to the end of the
  // process.
  void end(bool wait) {
    for (std::thread& t : threads) {
      if (wait) {
        t.join();
      } else {
        t.detach();
      }
    }
  }
};

// The main thread waits for the requests to stop (signals, console events),
// in ticks short enough that the batch's end is seen at once, and redraws
// the progress line every 100th. After a request, the workers are woken
// every tick until they have given up their jobs, or the time for that is
// over. Returns the request, none for none; `stuck` tells whether workers
// are left.
systemcalls::StopRequest waitForTheEnd(Run& run, Workers& workers,
                                       systemcalls::StopRequests& requests, bool progress,
                                       bool& stuck) {
  systemcalls::StopRequest signal;
  std::chrono::steady_clock::time_point signalled;
  const int tick = 2;  // milliseconds
  for (unsigned ticks = 0; workers.running.load() > 0; ++ticks) {
    if (progress && !signal && ticks % 100 == 0) run.showProgress();
    const systemcalls::StopRequest got = requests.wait(tick);
    if (got && !signal) {
      signal = got;
      signalled = std::chrono::steady_clock::now();
      run.stopNow();
    }
    if (signal) {
      if (std::chrono::steady_clock::now() - signalled > kGiveUpTime) break;
      workers.wake();
    }
  }
  stuck = workers.running.load() > 0;
  return signal;
}

// A file the run writes at its end (the report, the depfile), opened before
// any job so that one that cannot be written stops the run before it starts.
struct Output {
  const char* what = nullptr;
  std::string path;
  FileReplacement file;

  // False, having said why, when it cannot be written.
  bool open() {
    if (path.empty()) return true;
    errno = 0;
    if (file.open(path.c_str()) == 0) return true;
    std::fprintf(stderr, "%s: %s: cannot write the %s: %s\n", kName, shown(path).c_str(), what,
                 errorText(errno).c_str());
    return false;
  }

  // False, having said why, when `text` could not be put in place.
  bool write(const std::string& text) {
    if (path.empty()) return true;
    errno = 0;
    // Not committed, the replacement leaves the file as it was.
    if (std::fwrite(text.data(), 1, text.size(), file.stream()) == text.size() &&
        file.commit() == 0) {
      return true;
    }
    std::fprintf(stderr, "%s: %s: cannot write the %s: %s\n", kName, shown(path).c_str(), what,
                 errorText(errno).c_str());
    return false;
  }
};

// Writes the report and the depfile of what was run; false when either
// could not be written, or the depfile leaves a job out.
bool writeOutputs(Run& run, Output& report, Output& depfile) {
  std::vector<Reported> reported;
  {
    std::lock_guard<std::mutex> lock(run.mutex);
    reported = run.reported;
  }
  bool written = report.write(reportText(reported, run.settings, run.options->update));
  if (depfile.path.empty()) return written;
  std::vector<std::string> unnamed;
  const std::string text = depfileText(reported, unnamed);
  for (const std::string& name : unnamed) {
    std::fprintf(stderr, "%s: %s: cannot be named in a depfile; its job is left out\n", kName,
                 shown(name).c_str());
  }
  return depfile.write(text) && written && unnamed.empty();
}

// Ends the process as `signal` makes it end, once every finished
// destination is complete and every save under way was given up.
int endBySignal(systemcalls::StopRequests& requests, const systemcalls::StopRequest& signal,
                bool stuck) {
  const int status = requests.endAsRequested(signal);
  // Workers still blocked use what this frame holds: they may not outlive it.
  if (stuck) std::_Exit(status);
  return status;
}

// The workers to start: one a processor, fewer where the open files would
// not suffice for more jobs at once; within a memory limit, as many as leave
// room for a job each (a worker takes memory as it waits), at least one.
// What the workers take is left out of what the jobs may use.
unsigned workersFor(Run& run) {
  const std::size_t jobs = std::max<std::size_t>(1, run.jobs->size());
  const unsigned openFileWorkers =
      jobsWithinOpenFiles(static_cast<unsigned>(std::min<std::size_t>(run.processors, jobs)), 2);
  run.memoryLimit = memoryLeft();
  const std::uint64_t workerRoom = kThreadMemory + jobMemory({}, {}, 0, 1);
  const auto workers = static_cast<unsigned>(std::min<std::uint64_t>(
      openFileWorkers, std::max<std::uint64_t>(1, run.memoryLimit / workerRoom)));
  run.memoryLimit -= std::min(run.memoryLimit, std::uint64_t{workers} * kThreadMemory);
  return workers;
}

// `walkFailures` folders could not be read: each counts as a failed job.
int runJobs(const std::vector<Job>& jobs, const Options& options, std::size_t walkFailures,
            KeptManifest& manifest, Output& report, Output& depfile) {
  const unsigned processors = options.jobs ? options.jobs : normweave::usableProcessors();
  Run run;
  run.jobs = &jobs;
  run.options = &options;
  run.manifest = manifest.kept();
  run.settings = options.settings;
  run.processors = processors;
  run.plan();
  const unsigned workers = workersFor(run);
  run.terminal =
      options.quiet ? systemcalls::Terminal::kNone : systemcalls::standardErrorTerminal();
  const bool progress = run.terminal != systemcalls::Terminal::kNone;
  systemcalls::keepFreedMemory();

  // The signals that end the batch, as they would end normweave's run, and
  // on Windows the console's events: held in every thread, taken by this
  // one. A write to a closed pipe or past the file size limit fails its
  // job alone.
  systemcalls::StopRequests requests;
  const WakeUps wakeUps;

  run.start = std::chrono::steady_clock::now();
  Workers pool;
  pool.start(run, workers);
  // With no thread at all, the jobs run here, with the signals still taken
  // between them.
  if (pool.threads.empty()) run.work();
  bool stuck = false;
  const systemcalls::StopRequest signal = waitForTheEnd(run, pool, requests, progress, stuck);
  pool.end(!stuck);
  if (progress) std::fputs(run.clearedLine().c_str(), stderr);

  // What was done so far, also when a signal stopped the run or jobs failed.
  const bool saved = manifest.save();
  const bool written = writeOutputs(run, report, depfile) && saved;
  if (!options.quiet) {
    std::lock_guard<std::mutex> lock(run.mutex);
    // Jobs a signal kept from running are neither done nor failed here; the
    // report lists them as failed, "not run".
    const std::size_t notRun =
        jobs.size() - std::min(jobs.size(), run.done + run.skipped + run.failed);
    const std::string unrun = notRun > 0 ? " (" + std::to_string(notRun) + " not run)" : "";
    std::fprintf(stderr, "%s: %zu done, %zu skipped, %zu failed of %zu jobs%s in %.2f s\n", kName,
                 run.done, run.skipped, run.failed + walkFailures, jobs.size() + walkFailures,
                 unrun.c_str(), run.seconds());
  }
  if (signal) return endBySignal(requests, signal, stuck);
  return run.failed + walkFailures > 0 || !written ? 1 : 0;
}

// A name in a comment of the dry run: tabs, line breaks, backslashes and
// other control characters as escapes, so that the comment stays one line.
std::string escapedName(const std::string& name) {
  std::string out;
  for (unsigned char c : name) {
    static const char kHex[] = "0123456789abcdef";
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\t' || c == '\n' || c == '\r') {
      out += c == '\t' ? "\\t" : c == '\n' ? "\\n" : "\\r";
    } else if (c < 0x20 || c == 0x7f) {
      out += std::string("\\x") + kHex[c >> 4] + kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// The job's files as escaped names, tab-separated.
std::string escapedFiles(const Job& job, Operation operation) {
  std::string out;
  for (const std::string* name : listedFiles(job, operation)) {
    out += (out.empty() ? "" : "\t") + escapedName(*name);
  }
  return out;
}

// The job as a line of a list, when reading that line back gives the job
// again exactly.
bool listLine(const Job& job, Operation operation, std::string& line) {
  line.clear();
  for (const std::string* name : listedFiles(job, operation)) {
    if (name->find_first_of("\t\n\r") != std::string::npos) return false;
    line += (line.empty() ? "" : "\t") + *name;
  }
  if (takesScale(operation)) {
    char scale[32];
    std::snprintf(scale, sizeof scale, "%.17g", job.scale);
    line += std::string("\t") + scale;
  }
  std::vector<Job> back;
  std::string error;
  return parseList(line + "\n", "", std::nullopt, back, error, operation) && back.size() == 1 &&
         back[0].normal == job.normal && back[0].height == job.height &&
         back[0].destination == job.destination && back[0].scale == job.scale;
}

// The jobs that would run, as lines of a list, each after a comment with its
// number in the whole list; those up to date as comments; those a list
// cannot hold as comments too, which make the status 1.
int dryRun(const std::vector<Job>& jobs, std::size_t firstNumber, const Options& options,
           const Manifest* manifest) {
  bool unlisted = false;
  for (std::size_t k = 0; k < jobs.size(); ++k) {
    const Job& job = jobs[k];
    std::printf("# job %zu\n", firstNumber + k);
    std::string line;
    if (upToDateFor(job, options, manifest, fingerprintFor(job, options, manifest))) {
      std::printf("# up to date: %s\n", escapedName(job.destination).c_str());
    } else if (listLine(job, options.settings.operation, line)) {
      std::printf("%s\n", line.c_str());
    } else {
      std::printf("# cannot be listed: %s\n",
                  escapedFiles(job, options.settings.operation).c_str());
      std::fprintf(stderr, "%s: job %zu: a list cannot hold its names; shown as a comment\n", kName,
                   firstNumber + k);
      unlisted = true;
    }
  }
  return std::fflush(stdout) == 0 && !unlisted ? 0 : 1;
}

// The jobs of the list that the run takes: those of options.range (numbered
// from 1), or all; `first` is the number of the first.
std::vector<Job> slice(std::vector<Job> jobs, const Options& options, std::size_t& first) {
  first = 1;
  if (!options.range) return jobs;
  first = options.range->first;
  const std::size_t from = std::min(jobs.size(), first - 1);
  const std::size_t to = std::min(jobs.size(), std::max(from, options.range->last));
  return std::vector<Job>(jobs.begin() + static_cast<std::ptrdiff_t>(from),
                          jobs.begin() + static_cast<std::ptrdiff_t>(to));
}

// The jobs of the list file or of standard input; 0, or the status of a
// usage error.
int listedJobs(const Options& options, std::vector<Job>& jobs) {
  std::string text;
  if (options.list == "-") {
    if (!readAll(stdin, text)) return usageError("cannot read the list from standard input");
  } else {
    std::FILE* file = openFile(options.list.c_str(), "rb");
    if (!file) {
      return usageError("cannot read the list " + options.list + ": " + errorText(errno));
    }
    bool read = readAll(file, text);
    std::fclose(file);
    if (!read) return usageError("cannot read the list " + options.list);
  }
  std::string error;
  if (!parseList(text, options.list == "-" ? "standard input" : options.list, options.scale, jobs,
                 error, options.settings.operation)) {
    return usageError(error);
  }
  return 0;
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

// The jobs the command line names; 0, or the status to exit with at once.
// Folders below those given that could not be read are counted in
// `walkFailures`, each a failed job apart from the progress line's, and named.
int jobsOf(Options& options, std::vector<Job>& jobs, std::size_t& walkFailures) {
  if (!options.list.empty()) return listedJobs(options, jobs);
  if (options.pairs || options.files) {
    if (const int status = pairJobs(options, jobs, walkFailures)) return status;
    options.settings.makeFolders = true;
    return 0;
  }
  Job job;
  const std::vector<std::string*> files = listedFiles(job, options.settings.operation);
  for (std::size_t k = 0; k < files.size(); ++k) *files[k] = options.operands[k];
  job.scale = options.scale.value_or(0);
  jobs.push_back(job);
  return 0;
}

// The manifest the run keeps, read: --manifest's, or with --update=content
// and --pairs or --files OUTDIR's; 0, or the status of a usage error when it is one of
// the jobs' own files.
int manifestOf(const Options& options, const std::vector<Job>& jobs, KeptManifest& kept) {
  kept.path = options.manifest;
  if (kept.path.empty() && options.byContent && (options.pairs || options.files)) {
    const bool slash = !options.outDir.empty() && options.outDir.back() == '/';
    kept.path = options.outDir + (slash ? "" : "/") + ".normweave-manifest.json";
  }
  if (kept.path.empty()) return 0;
  for (const Job& job : jobs) {
    for (const std::string* name : {&job.normal, &job.height, &job.destination}) {
      if (*name == kept.path) return usageError("--manifest: " + kept.path + " is a job's file");
    }
  }
  kept.manifest = Manifest::load(kept.path);
  return 0;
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
  std::vector<Job> all;
  std::size_t walkFailures = 0;
  if (int status = jobsOf(options, all, walkFailures)) return status;
  std::size_t first = 1;
  const std::vector<Job> jobs = slice(std::move(all), options, first);
  KeptManifest manifest;
  if (int status = manifestOf(options, jobs, manifest)) return status;
  if (options.dryRun) {
    const int status = dryRun(jobs, first, options, manifest.kept());
    return walkFailures == 0 ? status : 1;
  }

  // Until the run holds the signals, one ends the process at once, as
  // opening the report or the depfile (a pipe, say) may wait. The report's
  // temporary file, where it is a named one, is removed then by the saves'
  // own handler; from the depfile on, the saves are given up by the run when
  // a signal comes, not by that handler, which keeps one file at a time.
  Output report;
  report.what = "report";
  report.path = options.report;
  if (!report.open()) return 2;
  signalcleanup::leaveToCaller();
  Output depfile;
  depfile.what = "depfile";
  depfile.path = options.depfile;
  if (!depfile.open()) return 2;
  return runJobs(jobs, options, walkFailures, manifest, report, depfile);
}

}  // namespace batch
