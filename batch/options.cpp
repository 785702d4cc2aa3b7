#include "batch/options.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace batch {
namespace {

// Every option: its long and short names, and whether it takes a value.
struct OptionInfo {
  const char* name;
  char shortName;
  bool takesValue;
};

constexpr OptionInfo kOptions[] = {
    {"scale", 's', true},  {"edges", 0, true},        {"tiled", 0, false},    {"green", 0, true},
    {"depth", 0, true},    {"jobs", 'j', true},       {"update", 'u', false}, {"report", 0, true},
    {"dry-run", 0, false}, {"quiet", 'q', false},     {"help", 0, false},     {"version", 0, false},
    {"list", 0, true},     {"recursive", 'r', false}, {"pairs", 0, true},     {"output", 'o', true},
};

bool setOption(const OptionInfo& option, const std::string& shown, const std::string& value,
               char** argv, int& i, Options& o, std::string& error) {
  const std::string name = option.name;
  if (name == "scale") {
    double scale = 0;
    if (!finiteNumber(value, scale)) {
      error = shown + ": '" + value + "' is not a finite number";
      return false;
    }
    o.scale = scale;
  } else if (name == "edges") {
    if (value == "tilt") {
      o.settings.edges = normweave::Edges::kTilt;
    } else if (value == "wrap") {
      o.settings.edges = normweave::Edges::kWrap;
    } else if (value == "clamp") {
      o.settings.edges = normweave::Edges::kClamp;
    } else {
      error = shown + ": '" + value + "' is not tilt, wrap or clamp";
      return false;
    }
    o.edgesGiven = true;
  } else if (name == "tiled") {
    o.tiled = true;
  } else if (name == "green") {
    if (value == "down") {
      o.settings.green = normweave::Green::kDown;
    } else if (value == "up") {
      o.settings.green = normweave::Green::kUp;
    } else {
      error = shown + ": '" + value + "' is not down or up";
      return false;
    }
  } else if (name == "depth") {
    if (value == "same") {
      o.settings.depth = 0;
    } else if (value == "8" || value == "16") {
      o.settings.depth = std::atoi(value.c_str());
    } else {
      error = shown + ": '" + value + "' is not same, 8 or 16";
      return false;
    }
  } else if (name == "jobs") {
    char* end = nullptr;
    errno = 0;
    unsigned long jobs = value.empty() || !std::isdigit(static_cast<unsigned char>(value[0]))
                             ? 0
                             : std::strtoul(value.c_str(), &end, 10);
    if (jobs == 0 || errno != 0 || *end != '\0' || jobs > 4096) {
      error = shown + ": '" + value + "' is not a number of processors from 1 to 4096";
      return false;
    }
    o.jobs = static_cast<unsigned>(jobs);
  } else if (name == "update") {
    o.update = true;
  } else if (name == "report") {
    if (value.empty()) {
      error = shown + ": needs a file name";
      return false;
    }
    o.report = value;
  } else if (name == "dry-run") {
    o.dryRun = true;
  } else if (name == "quiet") {
    o.quiet = true;
  } else if (name == "help") {
    o.help = true;
  } else if (name == "version") {
    o.version = true;
  } else if (name == "list") {
    if (value.empty()) {
      error = shown + ": needs a file name, or - for standard input";
      return false;
    }
    o.list = value;
  } else if (name == "recursive") {
    o.recursive = true;
  } else if (name == "pairs") {
    // --pairs NSUFFIX HSUFFIX: the second suffix is the next argument.
    if (argv[i + 1] == nullptr) {
      error = shown + ": needs two suffixes, NSUFFIX and HSUFFIX";
      return false;
    }
    o.pairs = true;
    o.normalSuffix = value;
    o.heightSuffix = argv[++i];
    if (o.normalSuffix == o.heightSuffix) {
      error = shown + ": the two suffixes must differ";
      return false;
    }
  } else if (name == "output") {
    if (value.empty()) {
      error = shown + ": needs a folder";
      return false;
    }
    o.outDir = value;
  }
  return true;
}

}  // namespace

bool finiteNumber(const std::string& text, double& value) {
  if (text.empty() || std::isspace(static_cast<unsigned char>(text[0]))) return false;
  char* end = nullptr;
  value = std::strtod(text.c_str(), &end);
  return end == text.c_str() + text.size() && std::isfinite(value);
}

bool parseOptions(int argc, char** argv, Options& o, std::string& error) {
  bool optionsEnded = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (optionsEnded || arg == "-" || arg.size() < 2 || arg[0] != '-') {
      o.operands.push_back(arg);
      continue;
    }
    if (arg == "--") {
      optionsEnded = true;
      continue;
    }
    if (arg[1] == '-') {
      // --name, --name=value or --name value.
      std::size_t equals = arg.find('=');
      const std::string name = arg.substr(2, equals == std::string::npos ? equals : equals - 2);
      const OptionInfo* known = nullptr;
      for (const OptionInfo& s : kOptions) {
        if (name == s.name) known = &s;
      }
      if (!known) {
        error = "unknown option '--" + name + "'";
        return false;
      }
      const std::string shown = "--" + name;
      std::string value;
      if (!known->takesValue) {
        if (equals != std::string::npos) {
          error = "option '" + shown + "' takes no value";
          return false;
        }
      } else if (equals != std::string::npos) {
        value = arg.substr(equals + 1);
      } else if (i + 1 < argc) {
        value = argv[++i];
      } else {
        error = "option '" + shown + "' needs a value";
        return false;
      }
      if (!setOption(*known, shown, value, argv, i, o, error)) return false;
      continue;
    }
    // -abc, and -sVALUE or -s VALUE for an option with a value.
    for (std::size_t k = 1; k < arg.size(); ++k) {
      const OptionInfo* known = nullptr;
      for (const OptionInfo& s : kOptions) {
        if (s.shortName == arg[k]) known = &s;
      }
      const std::string shown = std::string("-") + arg[k];
      if (!known) {
        error = "unknown option '" + shown + "'";
        return false;
      }
      std::string value;
      if (known->takesValue) {
        if (k + 1 < arg.size()) {
          value = arg.substr(k + 1);
        } else if (i + 1 < argc) {
          value = argv[++i];
        } else {
          error = "option '" + shown + "' needs a value";
          return false;
        }
        if (!setOption(*known, shown, value, argv, i, o, error)) return false;
        break;
      }
      if (!setOption(*known, shown, value, argv, i, o, error)) return false;
    }
  }
  if (o.help || o.version) return true;
  if (o.tiled) {
    if (o.edgesGiven && o.settings.edges != normweave::Edges::kWrap) {
      error = "--tiled means --edges=wrap; it cannot be used with another --edges";
      return false;
    }
    o.settings.edges = normweave::Edges::kWrap;
  }
  const int forms = (o.list.empty() ? 0 : 1) + (o.pairs ? 1 : 0);
  if (forms > 1) {
    error = "--list and --pairs cannot be used together";
    return false;
  }
  if (!o.pairs && (o.recursive || !o.outDir.empty())) {
    error = std::string(o.recursive ? "-r/--recursive" : "-o/--output") + " needs --pairs";
    return false;
  }
  if (o.pairs && o.outDir.empty()) {
    error = "--pairs needs -o OUTDIR";
    return false;
  }
  if (o.pairs && o.operands.empty()) {
    error = "--pairs needs at least one folder";
    return false;
  }
  if (!o.list.empty() && !o.operands.empty()) {
    error = "--list takes no NORMAL HEIGHT DESTINATION besides it";
    return false;
  }
  if (forms == 0 && o.operands.size() != 3) {
    error = "expected NORMAL HEIGHT DESTINATION, --list FILE or --pairs";
    return false;
  }
  if (o.list.empty() && !o.scale) {
    error = "-s/--scale is required";
    return false;
  }
  return true;
}

bool parseList(const std::string& text, const std::string& name, std::optional<double> scale,
               std::vector<Job>& jobs, std::string& error) {
  std::size_t lineNumber = 0;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    at = end + 1;
    ++lineNumber;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#' ||
        std::all_of(line.begin(), line.end(),
                    [](unsigned char c) { return c == ' ' || c == '\t'; })) {
      continue;
    }
    std::vector<std::string> fields;
    for (std::size_t from = 0;;) {
      std::size_t tab = line.find('\t', from);
      fields.push_back(line.substr(from, tab == std::string::npos ? tab : tab - from));
      if (tab == std::string::npos) break;
      from = tab + 1;
    }
    const std::string where = name + ":" + std::to_string(lineNumber) + ": ";
    if (fields.size() < 3 || fields.size() > 4 ||
        std::any_of(fields.begin(), fields.end(), [](const std::string& f) { return f.empty(); })) {
      error = where + "expected NORMAL, HEIGHT, DESTINATION and an optional SCALE, tab-separated";
      return false;
    }
    Job job{fields[0], fields[1], fields[2], 0};
    if (fields.size() == 4) {
      if (!finiteNumber(fields[3], job.scale)) {
        error = where + "the scale '" + fields[3] + "' is not a finite number";
        return false;
      }
    } else if (scale) {
      job.scale = *scale;
    } else {
      error = where + "no scale on the line and no -s/--scale";
      return false;
    }
    jobs.push_back(job);
  }
  return true;
}

namespace {

bool endsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// The folder's entries, sorted; false when it cannot be read.
bool entriesOf(const std::string& folder, std::vector<std::string>& names) {
  DIR* dir = opendir(folder.c_str());
  if (!dir) return false;
  while (const dirent* entry = readdir(dir)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(dir);
  std::sort(names.begin(), names.end());
  return true;
}

bool walk(const std::string& folder, const std::string& relative, const std::string& normalSuffix,
          const std::string& heightSuffix, const std::string& outDir, bool recursive, double scale,
          std::vector<Job>& jobs, std::string& error) {
  std::vector<std::string> names;
  if (!entriesOf(folder, names)) {
    error = "cannot read the folder " + folder + ": " + std::strerror(errno);
    return false;
  }
  const std::string normalTail = normalSuffix + ".png";
  for (const std::string& name : names) {
    std::string path = folder;
    path += '/';
    path += name;
    struct stat st;
    // Subfolders reached through links are not followed: no loops.
    if (lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      if (recursive && !walk(path, relative + name + "/", normalSuffix, heightSuffix, outDir,
                             recursive, scale, jobs, error)) {
        return false;
      }
      continue;
    }
    if (!endsWith(name, normalTail) || name.size() == normalTail.size()) continue;
    const std::string stem = name.substr(0, name.size() - normalTail.size());
    std::string height = folder;
    height += '/';
    height += stem;
    height += heightSuffix;
    height += ".png";
    struct stat heightStat;
    if (stat(height.c_str(), &heightStat) != 0 || S_ISDIR(heightStat.st_mode)) continue;
    std::string out = outDir;
    out += '/';
    out += relative;
    out += name;
    jobs.push_back(Job{path, height, out, scale});
  }
  return true;
}

}  // namespace

bool findPairs(const std::vector<std::string>& folders, const std::string& normalSuffix,
               const std::string& heightSuffix, const std::string& outDir, bool recursive,
               double scale, std::vector<Job>& jobs, std::string& error) {
  for (const std::string& folder : folders) {
    std::string root = folder;
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    if (!walk(root, "", normalSuffix, heightSuffix, outDir, recursive, scale, jobs, error)) {
      return false;
    }
  }
  return true;
}

const char* helpText() {
  return R"(Usage: normweave-batch [OPTIONS] NORMAL HEIGHT DESTINATION
       normweave-batch [OPTIONS] --list FILE
       normweave-batch [OPTIONS] [-r] --pairs NSUFFIX HSUFFIX -o OUTDIR DIR...
Tilts the normals of tangent-space normal maps by the slope of height maps.

  -s, --scale=NUMBER      how strongly the heights count (required unless
                          every line of the list has its own)
      --edges=MODE        tilt (default), wrap or clamp: what a neighbour
                          beyond the top or left edge counts as
      --tiled             the same as --edges=wrap
      --green=down|up     the normal maps' green convention (default down)
      --depth=same|8|16   the output's bits a channel (default same)
  -j, --jobs=N            processors used in all (default: all available)
  -u, --update            skip a job whose destination is newer than both inputs
      --report=FILE       write a JSON report of every job to FILE
      --dry-run           print the jobs, as list lines, and run none
  -q, --quiet             no progress and no summary
      --list=FILE         jobs from FILE (- for standard input): NORMAL, HEIGHT,
                          DESTINATION and an optional SCALE, tab-separated
      --pairs NSUFFIX HSUFFIX
                          every STEM NSUFFIX.png with a STEM HSUFFIX.png in DIR
  -r, --recursive         with --pairs, the folders below DIR too
  -o, --output=OUTDIR     with --pairs, where the results go
      --help              this help
      --version           the version
Exit status: 0 when every job was done or skipped, 1 when any failed,
2 for a usage error.
)";
}

}  // namespace batch
