#include "app/run_report.h"

#include <cstdio>

namespace {

// The banner's version is part of the fixed text that scripts compare, so
// it stays as it is whatever the project's version (NORMWEAVE_VERSION_STRING).
const char kBanner[] =
    "Normweave v0.0 by the normweave developers <normweave@users.noreply.github.com>";
const char kUsage[] = "Usage: normweave <normalmap> <bumpmap> <destination> <bumpscale> [tiled]";

// The line each step prints when it fails, by Step.
constexpr const char* kFailures[kStepCount] = {
    "Error loading normal map",
    "Normal map has to be 24-bit RGB",
    "Error loading bump map",
    "Bumpmap has to be 8-bit grayscale",
    "The pictures must be of same size",
    "Error writing normal map",
};

void say(const char* line) {
  std::fputs(line, stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace

void RunReport::goLive(Step step) {
  for (int i = 0; i < static_cast<int>(step); ++i) {
    if (!entries_[i].printed) entries_[i].lines.print();
    entries_[i].printed = true;
  }
  entry(step).lines.printAndPass();
}

int RunReport::finish() {
  for (int i = 0; i < kStepCount; ++i) {
    Entry& e = entries_[i];
    if (!e.printed) e.lines.print();
    e.printed = true;
    if (e.verdict == Verdict::kFailed) {
      say(kFailures[i]);
      return 1;
    }
    // A step not reached without a failure before it would be a fault of
    // the run; it ends as a failure, never as a success.
    if (e.verdict == Verdict::kNotReached) return 1;
  }
  return 0;
}

int RunReport::failUnfinished() {
  for (Entry& e : entries_) {
    if (e.verdict == Verdict::kNotReached) {
      e.verdict = Verdict::kFailed;
      break;
    }
  }
  return finish();
}

int printUsage() {
  say(kBanner);
  say(kUsage);
  return 1;
}
