// normweave-batch's command line and the jobs it names.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "batch/job.h"

namespace batch {

struct Options {
  Settings settings;
  std::optional<double> scale;
  bool tiled = false;
  bool edgesGiven = false;
  unsigned jobs = 0;  // 0: the processors this process may run on
  bool update = false;
  std::string report;
  std::string depfile;         // --depfile=FILE
  std::size_t rangeFirst = 0;  // --range=FIRST-LAST, 1-based; 0: every job
  std::size_t rangeLast = 0;
  bool dryRun = false;
  bool quiet = false;
  bool help = false;
  bool version = false;
  std::string list;  // --list FILE, "-" for standard input
  bool recursive = false;
  bool pairs = false;
  std::string normalSuffix;
  std::string heightSuffix;
  std::string outDir;
  std::vector<std::string> operands;
};

/// Parses the arguments; false with `error` set (one line, naming the
/// option) on a usage error.
bool parseOptions(int argc, char** argv, Options& options, std::string& error);

/// The whole text as a finite number.
bool finiteNumber(const std::string& text, double& value);

/// Jobs of a list file's text, one a line: normal map, height map,
/// destination and optionally the scale, separated by tabs; blank lines and
/// lines starting with '#' skipped. `scale` is used where a line has none;
/// false with `error` set (naming `name` and the line) otherwise.
bool parseList(const std::string& text, const std::string& name, std::optional<double> scale,
               std::vector<Job>& jobs, std::string& error);

/// Every STEM NSUFFIX .png in each of `folders` (and below them, with
/// `recursive`) with a STEM HSUFFIX .png beside it, as a job written to
/// `outDir` under the same relative folder and the normal map's name; in
/// each folder's sorted order.
bool findPairs(const std::vector<std::string>& folders, const std::string& normalSuffix,
               const std::string& heightSuffix, const std::string& outDir, bool recursive,
               double scale, std::vector<Job>& jobs, std::string& error);

/// The usage lines and every option, for --help.
const char* helpText();

}  // namespace batch
