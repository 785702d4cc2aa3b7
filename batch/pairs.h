// The jobs --pairs finds: the walk through the folders it names.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "batch/job.h"
#include "batch/options.h"

namespace batch {

/// A folder the walk could not read: reported as a failed job would be.
struct WalkFailure {
  std::string folder;
  std::string message;
};

/// What --pairs (or --files) looks for and where its results go.
struct PairSearch {
  Operation operation = Operation::kBump;
  bool single = false;  // --files: one map a job, named by normalSuffix
  std::vector<std::string> folders;
  std::string normalSuffix;
  std::string heightSuffix;
  std::string outDir;
  std::optional<std::string> resultSuffix;
  bool recursive = false;
  bool inPlace = false;  // results may replace the batch's inputs
  double scale = 0;
};

/// The search --pairs and its options describe.
PairSearch pairSearchOf(const Options& options);

struct FoundPairs {
  std::vector<Job> jobs;
  std::vector<WalkFailure> failures;  // folders below the given ones
};

/// Every STEM NSUFFIX .png (the extension in any case) in each folder (and
/// below it, with `recursive`) with a STEM HSUFFIX .png beside it, as a job
/// written to `outDir` under the same relative folder and the normal map's
/// name, or STEM SUFFIX .png with a result suffix; each folder's jobs in
/// bytewise order of their paths. With `single`, every STEM NSUFFIX .png is
/// a job of its own: the normal map, or for from-height the height map. False with `error` set when
/// a given folder cannot be read, or, without `inPlace`, when a result would replace one of the
/// inputs.
bool findPairs(const PairSearch& search, FoundPairs& found, std::string& error);

/// The line saying what --pairs looked for, when it found nothing.
std::string nothingFound(const PairSearch& search);

}  // namespace batch
