// normweave-batch's command line and the jobs it names.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "batch/job.h"

namespace batch {

/// Which samples of a height map are its heights (rows/pixel_format.h).
using ::HeightChannel;

/// A 1-based, inclusive slice of the job list.
struct JobRange {
  std::size_t first = 1;
  std::size_t last = 1;
};

struct Options {
  Settings settings;  // settings.edges as --edges and --tiled leave it
  std::optional<double> scale;
  unsigned jobs = 0;       // 0: the processors this process may run on
  bool update = false;     // -u/--update: skip the jobs that are up to date
  bool byContent = false;  // --update=content: up to date by the manifest, not by time
  std::string manifest;    // --manifest FILE; empty: OUTDIR's for a folder walk, else none
  std::string report;
  bool dryRun = false;
  bool quiet = false;
  bool help = false;
  bool version = false;
  std::string list;  // --list FILE, "-" for standard input
  bool recursive = false;
  bool pairs = false;
  bool files = false;        // --files, its suffix in normalSuffix
  std::string normalSuffix;  // without ".png"
  std::string heightSuffix;  // without ".png"
  std::string outDir;
  std::optional<std::string> resultSuffix;  // --suffix, without ".png"
  bool inPlace = false;
  std::optional<JobRange> range;
  std::string depfile;
  HeightChannel heightChannel = HeightChannel::kGrey;
  std::vector<std::string> operands;
};

/// Parses the arguments; false with `error` set (one line, naming the
/// option) on a usage error.
bool parseOptions(int argc, char** argv, Options& options, std::string& error);

/// Whether `name` ends in ".png", in any case.
bool endsWithPng(const std::string& name);

/// The whole text as a finite number.
bool finiteNumber(const std::string& text, double& value);

/// Jobs of a list file's text, one a line: the job's files as `operation`
/// takes them (bump: normal map, height map, destination; detail: base map,
/// detail map, destination; from-height: height map, destination; the
/// others: normal map, destination) and, for bump and from-height,
/// optionally the scale, separated by tabs; a leading UTF-8 byte order mark,
/// blank lines and lines starting with '#' skipped. `scale` is used where a
/// line has none; false with `error` set (naming `name` and the line)
/// otherwise.
bool parseList(const std::string& text, const std::string& name, std::optional<double> scale,
               std::vector<Job>& jobs, std::string& error, Operation operation = Operation::kBump);

/// The names of a job's files as a list line holds them, in order.
std::vector<const std::string*> listedFiles(const Job& job, Operation operation);
std::vector<std::string*> listedFiles(Job& job, Operation operation);

/// Every option that changes a job's result, with the job's `scale`, as
/// one text: the same for the same result however the command line spelled
/// it (`-s 2` and `--scale=2.0`), and different for any other.
std::string resultOptions(const Options& options, double scale);

/// The usage lines and every option, for --help.
const char* helpText();

}  // namespace batch
