// What a run found, step by step, and the one place that prints it.
#pragma once

#include <array>

#include "image/png_messages.h"

/// The steps of a run, in the order in which their outcomes are reported.
enum class Step {
  kLoadNormal,
  kCheckNormal,
  kLoadBump,
  kCheckBump,
  kCompareSizes,
  kSave,
};
inline constexpr int kStepCount = static_cast<int>(Step::kSave) + 1;

/// Each step records its verdict and keeps its libpng lines here, whatever
/// thread does its work and whenever; finish() prints them in the steps'
/// order up to the first failure, with that step's message, so that the
/// output is the same however the work was overlapped.
class RunReport {
 public:
  /// Where `step`'s libpng lines go (kept until printed, or let through).
  PngMessageLog& lines(Step step) { return entry(step).lines; }

  void pass(Step step) { entry(step).verdict = Verdict::kPassed; }
  void fail(Step step) { entry(step).verdict = Verdict::kFailed; }
  /// pass() or fail() by a 0 or 1 status.
  void record(Step step, int status) { status == 0 ? pass(step) : fail(step); }
  bool passed(Step step) const { return entryOf(step).verdict == Verdict::kPassed; }

  /// Prints the lines of the steps before `step`, which must all have
  /// passed, and from now on lets `step`'s lines through as they come: for
  /// a step whose lines are due now, done on the thread that makes them (or
  /// before it starts).
  void goLive(Step step);

  /// Fails the first step that has no verdict yet (the one under way when
  /// the run had to stop), then finish().
  int failUnfinished();

  /// Prints what has not been printed, in order, up to the first failure
  /// (its lines, then its message) and returns the exit status: 0 when every
  /// step passed, else 1.
  int finish();

 private:
  enum class Verdict { kNotReached, kPassed, kFailed };
  struct Entry {
    Verdict verdict = Verdict::kNotReached;
    PngMessageLog lines;
    bool printed = false;
  };
  Entry& entry(Step step) { return entries_[static_cast<int>(step)]; }
  const Entry& entryOf(Step step) const { return entries_[static_cast<int>(step)]; }

  std::array<Entry, kStepCount> entries_;
};

/// Prints the banner and the usage line; returns the exit status, 1.
int printUsage();
