/*
 * Turns the command line and job lists into Options and Jobs, and the settings back into text.
 * parseOptions() reads the arguments from left to right into a Parse, finding each option in one
 * table, kOptions, whose entries either name a flag or call a setter. What depends on several
 * options, such as the edges and the operands due, is settled after the last argument, so options
 * may come in any order. parseList() splits a list's lines into jobs, with a scale from its caller
 * for lines that have none. Failures return false with a message in `error`.
 */
#include "batch/options.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <iterator>

namespace batch {
namespace {

using normweave::Edges;

// The command line as it is read: the options filled in, the argument the
// reading is at, and what --edges and --tiled asked for, which decide the
// edges once every option is read.
struct Parse {
  // `optionCount` must be the size of kOptions, as apply() indexes `given` by an option's position
  // there.
  Parse(Options& options, int count, char** arguments, std::size_t optionCount)
      : o(options), argc(count), argv(arguments), given(optionCount, false) {}
  Options& o;
  int argc;
  char** argv;
  int at = 1;  // the argument being read
  bool tiled = false;
  // Empty until --edges is read, which lets settleEdges() tell a mode that was asked for from a
  // default.
  std::optional<Edges> edges;
  std::vector<bool> given;  // each option of the table, in its order
};

// Takes the option's value (empty for one without, or for an optional value
// not given); false with `error` set.
using Setter = bool (*)(Parse& p, const std::string& shown, const std::string& value,
                        std::string& error);

// A set of operations, one bit each.
constexpr unsigned char bit(Operation operation) {
  // The operation's value is the shift, so value 3 gives 0x08; a value of 8 or more would be lost
  // in the unsigned char.
  return static_cast<unsigned char>(1u << static_cast<unsigned>(operation));
}
// Six bits, as many as kOperations has entries. A new operation needs a bit here too, or
// checkOperation() refuses it every option marked with this set.
constexpr unsigned char kEveryOperation = 0x3f;
constexpr unsigned char kBumpOnly = bit(Operation::kBump);
constexpr unsigned char kScaled = bit(Operation::kBump) | bit(Operation::kFromHeight);
constexpr unsigned char kTwoMaps = bit(Operation::kBump) | bit(Operation::kDetail);
// The complement of kTwoMaps: --pairs and --files share no operation, so checkOperation() refuses
// them together whatever --op says.
constexpr unsigned char kOneMap = kEveryOperation & ~kTwoMaps;

constexpr Operation kOperations[] = {Operation::kBump,         Operation::kDetail,
                                     Operation::kFromHeight,   Operation::kRenormalize,
                                     Operation::kReconstructZ, Operation::kFlipGreen};

// An option: how it is spelled, what it takes, what it sets, what --help
// says of it and the operations it means something for.
// NOLINTNEXTLINE(clang-analyzer-optin.performance.Padding): fields as rows read
struct OptionEntry {
  const char* name;
  char shortName;            // 0 for none
  const char* argument;      // as --help shows it after the name; nullptr: takes no value;
                             // "[=...]": an optional value, only ever after '='
  Setter set;                // for an option with a value
  // apply() looks here first and calls `set` when this is null, so an entry needs one of the two.
  // --tiled takes no value yet has a setter, because it fills a field of Parse and not of Options.
  bool Options::*flag;       // for one without
  bool needsPairs;           // a usage error without --pairs
  unsigned char operations;  // those it means something for
  const char* help;          // its lines in --help
};

bool refused(std::string& error, const std::string& shown, const std::string& value,
             const char* why) {
  // Returns false so that a setter can end with this call. The message reads like: --depth: '12'
  // is not same, 8 or 16.
  error = shown + ": '" + value + "' " + why;
  return false;
}

// The position of `value` among `names`; -1 when it is none of them.
int indexOf(const std::string& value, std::initializer_list<const char*> names) {
  // Callers turn the position into a value of their own, so the names must keep the order the
  // caller expects. The match is exact, case included.
  int index = 0;
  for (const char* name : names) {
    if (value == name) return index;
    ++index;
  }
  return -1;
}

// The next argument as a value; false when there is none.
bool nextArgument(Parse& p, std::string& value) {
  // Moves `at` onto the value, so the loop in parseOptions() steps past it next. Whatever follows
  // is taken, even with a leading dash: `--scale -2` gives -2.
  if (p.at + 1 >= p.argc) return false;
  value = p.argv[++p.at];
  return true;
}

// Lets a suffix be given with or without its extension: _n.png, _n.PNG and _n all become _n.
std::string withoutPng(const std::string& name) {
  return endsWithPng(name) ? name.substr(0, name.size() - 4) : name;
}

bool setScale(Parse& p, const std::string& shown, const std::string& value, std::string& error) {
  double scale = 0;
  if (!finiteNumber(value, scale)) return refused(error, shown, value, "is not a finite number");
  // The scale stays an empty optional until a valid number is read; checkForm() tells a missing
  // one by that.
  p.o.scale = scale;
  return true;
}

bool setEdges(Parse& p, const std::string& shown, const std::string& value, std::string& error) {
  const int index = indexOf(value, {"tilt", "wrap", "clamp"});
  if (index < 0) return refused(error, shown, value, "is not tilt, wrap or clamp");
  // Only noted here, since --op and --tiled may still follow and settleEdges() weighs all three.
  p.edges = index == 0 ? Edges::kTilt : index == 1 ? Edges::kWrap : Edges::kClamp;
  return true;
}

bool setTiled(Parse& p, const std::string&, const std::string&, std::string&) {
  p.tiled = true;
  return true;
}

bool setGreen(Parse& p, const std::string& shown, const std::string& value, std::string& error) {
  const int index = indexOf(value, {"down", "up"});
  if (index < 0) return refused(error, shown, value, "is not down or up");
  p.o.settings.green = index == 0 ? normweave::Green::kDown : normweave::Green::kUp;
  return true;
}

bool setDepth(Parse& p, const std::string& shown, const std::string& value, std::string& error) {
  const int index = indexOf(value, {"same", "8", "16"});
  if (index < 0) return refused(error, shown, value, "is not same, 8 or 16");
  // The position times eight is the depth: same gives 0, 8 gives 1 * 8 and 16 gives 2 * 8.
  // resultOptions() reads the 0 as same.
  p.o.settings.depth = index * 8;
  return true;
}

bool setHeightChannel(Parse& p, const std::string& shown, const std::string& value,
                      std::string& error) {
  const int index = indexOf(value, {"luma", "r", "g", "b", "a"});
  if (index < 0) return refused(error, shown, value, "is not luma, r, g, b or a");
  constexpr HeightChannel kChannels[] = {HeightChannel::kLuma, HeightChannel::kRed,
                                         HeightChannel::kGreen, HeightChannel::kBlue,
                                         HeightChannel::kAlpha};
  // Kept in two places that must agree: resultOptions() reads the one in Options, not the one in
  // the settings.
  p.o.heightChannel = kChannels[index];
  p.o.settings.heightChannel = kChannels[index];
  return true;
}

// -u and --update alone mean time; --update=content, the manifest.
bool setUpdate(Parse& p, const std::string& shown, const std::string& value, std::string& error) {
  // An empty value comes from -u, --update or --update= and counts as time.
  const int index = value.empty() ? 0 : indexOf(value, {"time", "content"});
  if (index < 0) return refused(error, shown, value, "is not time or content");
  p.o.update = true;
  // Assigned each time, so the last one given counts: -u after --update=content goes back to time.
  p.o.byContent = index == 1;
  return true;
}

bool setJobs(Parse& p, const std::string& shown, const std::string& value, std::string& error) {
  char* end = nullptr;
  // strtoul() reports overflow through errno but does not clear it on success.
  errno = 0;
  // strtoul() would skip spaces and accept a sign, making a huge number of -1, so the first
  // character must be a digit. Otherwise the count is 0 and `end` stays null, which is why the
  // test for 0 has to come before *end is read. A tail, as in 8x, is caught by *end.
  unsigned long jobs = value.empty() || !std::isdigit(static_cast<unsigned char>(value[0]))
                           ? 0
                           : std::strtoul(value.c_str(), &end, 10);
  if (jobs == 0 || errno != 0 || *end != '\0' || jobs > 4096) {
    return refused(error, shown, value, "is not a number of processors from 1 to 4096");
  }
  p.o.jobs = static_cast<unsigned>(jobs);
  return true;
}

// A job number: digits only, from 1, within what a size holds.
bool jobNumber(const std::string& digits, std::size_t& number) {
  // Nineteen digits reach at most 9999999999999999999, which is below 2^64, so strtoull() cannot
  // overflow.
  if (digits.empty() || digits.size() > 19) return false;
  if (!std::all_of(digits.begin(), digits.end(), [](unsigned char c) { return std::isdigit(c); }))
    return false;
  const unsigned long long value = std::strtoull(digits.c_str(), nullptr, 10);
  number = static_cast<std::size_t>(value);
  // Where a size is narrower than unsigned long long the cast may drop bits, and the comparison
  // then fails.
  return value >= 1 && number == value;
}

bool setRange(Parse& p, const std::string& shown, const std::string& value, std::string& error) {
  // Split at the first dash: 3-7 gives 3 and 7. In -7 and 3- one part is empty, and in 3-7-9 the
  // second part is 7-9, so jobNumber() refuses them. Equal ends, as in 5-5, select one job.
  const std::size_t dash = value.find('-');
  JobRange range;
  if (dash == std::string::npos || !jobNumber(value.substr(0, dash), range.first) ||
      !jobNumber(value.substr(dash + 1), range.last) || range.first > range.last) {
    return refused(error, shown, value,
                   "is not FIRST-LAST, two job numbers from 1 with FIRST not above LAST");
  }
  p.o.range = range;
  return true;
}

// Sets `field` to a value that may not be empty.
bool setName(std::string& field, const std::string& shown, const std::string& value,
             const char* needs, std::string& error) {
  // checkForm() takes an empty string in Options for an option not given, so --list= must not pass
  // as a name.
  if (value.empty()) {
    error = shown + ": needs " + needs;
    return false;
  }
  field = value;
  return true;
}

bool setReport(Parse& p, const std::string& shown, const std::string& value, std::string& error) {
  return setName(p.o.report, shown, value, "a file name", error);
}

bool setDepfile(Parse& p, const std::string& shown, const std::string& value, std::string& error) {
  return setName(p.o.depfile, shown, value, "a file name", error);
}

bool setManifest(Parse& p, const std::string& shown, const std::string& value, std::string& error) {
  return setName(p.o.manifest, shown, value, "a file name", error);
}

bool setList(Parse& p, const std::string& shown, const std::string& value, std::string& error) {
  return setName(p.o.list, shown, value, "a file name, or - for standard input", error);
}

bool setOutput(Parse& p, const std::string& shown, const std::string& value, std::string& error) {
  return setName(p.o.outDir, shown, value, "a folder", error);
}

bool setOperation(Parse& p, const std::string& shown, const std::string& value,
                  std::string& error) {
  // Names come from operationName(), so they cannot differ from those in the errors and in
  // resultOptions(). The list in the message below is written by hand and has to follow them.
  for (Operation operation : kOperations) {
    if (value == operationName(operation)) {
      p.o.settings.operation = operation;
      return true;
    }
  }
  return refused(error, shown, value,
                 "is not bump, detail, from-height, renormalize, reconstruct-z or flip-green");
}

bool setMethod(Parse& p, const std::string& shown, const std::string& value, std::string& error) {
  const int index = indexOf(value, {"rnm", "whiteout", "udn"});
  if (index < 0) return refused(error, shown, value, "is not rnm, whiteout or udn");
  // In the order of the names above, as the index is shared.
  constexpr normweave::DetailMethod kMethods[] = {normweave::DetailMethod::kRnm,
                                                  normweave::DetailMethod::kWhiteout,
                                                  normweave::DetailMethod::kUdn};
  p.o.settings.method = kMethods[index];
  return true;
}

bool setKernel(Parse& p, const std::string& shown, const std::string& value, std::string& error) {
  const int index = indexOf(value, {"sobel", "scharr", "central"});
  if (index < 0) return refused(error, shown, value, "is not sobel, scharr or central");
  constexpr normweave::HeightKernel kKernels[] = {normweave::HeightKernel::kSobel,
                                                  normweave::HeightKernel::kScharr,
                                                  normweave::HeightKernel::kCentral};
  p.o.settings.kernel = kKernels[index];
  return true;
}

bool setXy(Parse& p, const std::string& shown, const std::string& value, std::string& error) {
  const int index = indexOf(value, {"rg", "ag"});
  if (index < 0) return refused(error, shown, value, "is not rg or ag");
  p.o.settings.xy = index == 0 ? normweave::ZSource::kRg : normweave::ZSource::kAg;
  return true;
}

bool setFiles(Parse& p, const std::string&, const std::string& value, std::string&) {
  // The suffix goes where --pairs keeps its first one, for from-height too, though its files hold
  // heights.
  p.o.files = true;
  p.o.normalSuffix = withoutPng(value);
  return true;
}

// --pairs NSUFFIX HSUFFIX: the second suffix is the next argument.
bool setPairs(Parse& p, const std::string& shown, const std::string& value, std::string& error) {
  // `value` is the first suffix, whether it came after = or as an argument, so `--pairs _n _h` and
  // `--pairs=_n _h` mean the same.
  std::string heightSuffix;
  if (!nextArgument(p, heightSuffix)) {
    error = shown + ": needs two suffixes, NSUFFIX and HSUFFIX";
    return false;
  }
  p.o.pairs = true;
  p.o.normalSuffix = withoutPng(value);
  p.o.heightSuffix = withoutPng(heightSuffix);
  // Compared without the extension, so _n and _n.png count as equal. Equal suffixes would pair a
  // file with itself.
  if (p.o.normalSuffix == p.o.heightSuffix) {
    error = shown + ": the two suffixes must differ";
    return false;
  }
  return true;
}

bool setSuffix(Parse& p, const std::string& shown, const std::string& value, std::string& error) {
  if (value.find('/') != std::string::npos) {
    return refused(error, shown, value, "holds a /; it ends a file name, not a folder");
  }
  p.o.resultSuffix = withoutPng(value);
  return true;
}

// Every option, in the order --help lists them.
const OptionEntry kOptions[] = {
    {"op", 0, "=NAME", setOperation, nullptr, false, kEveryOperation,
     "what each job does: bump (default), detail,\n"
     "from-height, renormalize, reconstruct-z or flip-green"},
    {"scale", 's', "=NUMBER", setScale, nullptr, false, kScaled,
     "how strongly the heights count (required unless\n"
     "every line of the list has its own)"},
    {"edges", 0, "=MODE", setEdges, nullptr, false, kScaled,
     "tilt (default), wrap or clamp: what a neighbour\n"
     "beyond the top or left edge counts as (from-height:\n"
     "wrap or clamp, default clamp)"},
    {"tiled", 0, nullptr, setTiled, nullptr, false, kScaled, "the same as --edges=wrap"},
    {"method", 0, "=rnm|whiteout|udn", setMethod, nullptr, false, bit(Operation::kDetail),
     "detail: how the detail map's relief is combined\n"
     "with the base map's (default rnm)"},
    {"kernel", 0, "=sobel|scharr|central", setKernel, nullptr, false, bit(Operation::kFromHeight),
     "from-height: the differences the slopes are taken\n"
     "from (default sobel)"},
    {"xy", 0, "=rg|ag", setXy, nullptr, false, bit(Operation::kReconstructZ),
     "reconstruct-z: x and y in red and green (default),\n"
     "or in alpha and green (an RGBA map; the output RGB)"},
    {"green", 0, "=down|up", setGreen, nullptr, false, kEveryOperation,
     "the normal maps' green convention (default down)"},
    {"depth", 0, "=same|8|16", setDepth, nullptr, false, kEveryOperation,
     "the output's bits a channel (default same)"},
    {"height-channel", 0, "=luma|r|g|b|a", setHeightChannel, nullptr, false, kBumpOnly,
     "the heights of a colour height map: its luma, or its\n"
     "red, green, blue or alpha (default: grey maps only)"},
    {"jobs", 'j', "=N", setJobs, nullptr, false, kEveryOperation,
     "processors used in all (default: all available)"},
    {"update", 'u', "[=time|content]", setUpdate, nullptr, false, kEveryOperation,
     "skip a job whose destination is newer than its\n"
     "inputs; with content, one made from inputs of the\n"
     "same content with the same options"},
    {"manifest", 0, "=FILE", setManifest, nullptr, false, kEveryOperation,
     "what --update=content reads and keeps; by default,\n"
     "with --pairs or --files, OUTDIR/.normweave-manifest.json"},
    {"report", 0, "=FILE", setReport, nullptr, false, kEveryOperation,
     "write a JSON report of every job to FILE"},
    {"depfile", 0, "=FILE", setDepfile, nullptr, false, kEveryOperation,
     "write each destination with the inputs it is made\n"
     "from to FILE, as rules make(1) reads"},
    {"dry-run", 0, nullptr, nullptr, &Options::dryRun, false, kEveryOperation,
     "print the jobs, as list lines, and run none"},
    {"range", 0, "=FIRST-LAST", setRange, nullptr, false, kEveryOperation,
     "only the jobs FIRST to LAST of all (counted from 1)"},
    {"quiet", 'q', nullptr, nullptr, &Options::quiet, false, kEveryOperation,
     "no progress and no summary"},
    {"list", 0, "=FILE", setList, nullptr, false, kEveryOperation,
     "jobs from FILE (- for standard input), a job a line:\n"
     "its files as on the command line and, for bump and\n"
     "from-height, an optional SCALE, tab-separated"},
    {"pairs", 0, " NSUFFIX HSUFFIX", setPairs, nullptr, false, kTwoMaps,
     "every STEM NSUFFIX.png with a STEM HSUFFIX.png in DIR\n"
     "(bump: normal and height map; detail: base and detail)"},
    {"files", 0, " SUFFIX", setFiles, nullptr, false, kOneMap,
     "every STEM SUFFIX.png in DIR, a job each (the\n"
     "operations of one map; -r, -o, --suffix and\n"
     "--in-place as with --pairs)"},
    {"recursive", 'r', nullptr, nullptr, &Options::recursive, true, kEveryOperation,
     "with --pairs, the folders below DIR too"},
    {"output", 'o', "=OUTDIR", setOutput, nullptr, true, kEveryOperation,
     "with --pairs, where the results go"},
    {"suffix", 0, "=TEXT", setSuffix, nullptr, true, kEveryOperation,
     "with --pairs, results named STEM TEXT.png (default:\n"
     "the normal map's name)"},
    {"in-place", 0, nullptr, nullptr, &Options::inPlace, true, kEveryOperation,
     "with --pairs, let results replace the batch's inputs"},
    {"help", 0, nullptr, nullptr, &Options::help, false, kEveryOperation, "this help"},
    {"version", 0, nullptr, nullptr, &Options::version, false, kEveryOperation, "the version"},
};

constexpr std::size_t kHelpColumn = 26;

// Finds whole names only, so --rec is not --recursive. The pointer is into kOptions itself, which
// apply() relies on.
const OptionEntry* optionNamed(const std::string& name) {
  for (const OptionEntry& entry : kOptions) {
    if (name == entry.name) return &entry;
  }
  return nullptr;
}

const OptionEntry* optionSpelled(char shortName) {
  for (const OptionEntry& entry : kOptions) {
    // An entry without a short name holds 0 and must match no character.
    if (entry.shortName != 0 && entry.shortName == shortName) return &entry;
  }
  return nullptr;
}

// Whether the option's value may be left out: then it is only given after
// '=', and its short name takes none.
bool optionalValue(const OptionEntry& entry) { return entry.argument && entry.argument[0] == '['; }

bool apply(Parse& p, const OptionEntry& entry, const std::string& shown, const std::string& value,
           std::string& error) {
  // The distance from the table's start is the option's position, so `entry` must be the table's
  // own element and not a copy.
  p.given[static_cast<std::size_t>(&entry - kOptions)] = true;
  if (entry.flag) {
    p.o.*entry.flag = true;
    return true;
  }
  return entry.set(p, shown, value, error);
}

// --name, --name=value or --name value.
bool readLong(Parse& p, const std::string& arg, std::string& error) {
  const std::size_t equals = arg.find('=');
  // In --scale=2 the = is at 7, so the name is the 5 characters from 2 on; without an =, npos
  // takes the rest. Only the first = splits, so a value may hold others.
  const std::string name = arg.substr(2, equals == std::string::npos ? equals : equals - 2);
  const OptionEntry* entry = optionNamed(name);
  if (!entry) {
    error = "unknown option '--" + name + "'";
    return false;
  }
  const std::string shown = "--" + name;
  // Stays empty for an optional value that is not given: in `--update content` the second word is
  // an operand.
  std::string value;
  if (!entry->argument) {
    if (equals != std::string::npos) {
      error = "option '" + shown + "' takes no value";
      return false;
    }
  } else if (equals != std::string::npos) {
    // May be empty, as in --scale=; the setter decides whether that will do.
    value = arg.substr(equals + 1);
  } else if (!optionalValue(*entry) && !nextArgument(p, value)) {
    error = "option '" + shown + "' needs a value";
    return false;
  }
  return apply(p, *entry, shown, value, error);
}

// -abc, and -sVALUE or -s VALUE for an option with a value.
bool readShort(Parse& p, const std::string& arg, std::string& error) {
  for (std::size_t k = 1; k < arg.size(); ++k) {
    const OptionEntry* entry = optionSpelled(arg[k]);
    const std::string shown = std::string("-") + arg[k];
    if (!entry) {
      error = "unknown option '" + shown + "'";
      return false;
    }
    // Letters that take no value can be run together, and one that needs a value ends the run:
    // -qrs2 is -q, -r and a scale of 2. In -ucontent the c is looked up as an option of its own
    // and refused.
    if (!entry->argument || optionalValue(*entry)) {
      if (!apply(p, *entry, shown, "", error)) return false;
      continue;
    }
    std::string value;
    if (k + 1 < arg.size()) {
      // The rest is the value as it stands, so -s=2 gives =2, which setScale() refuses.
      value = arg.substr(k + 1);
    } else if (!nextArgument(p, value)) {
      error = "option '" + shown + "' needs a value";
      return false;
    }
    return apply(p, *entry, shown, value, error);
  }
  return true;
}

// --tiled means --edges=wrap, and no other --edges with it.
bool settleEdges(Parse& p, std::string& error) {
  // --tiled beside --edges=wrap says the same thing twice and passes.
  if (p.tiled && p.edges && *p.edges != Edges::kWrap) {
    error = "--tiled means --edges=wrap; it cannot be used with another --edges";
    return false;
  }
  // Heights made normals have no tilted edge: clamped unless wrapped.
  if (p.o.settings.operation == Operation::kFromHeight) {
    // An empty optional equals no mode, so this refuses tilt only when it was asked for; without
    // --edges, clamp applies.
    if (p.edges == Edges::kTilt) {
      error = "--edges: 'tilt' is not wrap or clamp, the edges of --op=from-height";
      return false;
    }
    p.o.settings.edges = p.tiled ? Edges::kWrap : p.edges.value_or(Edges::kClamp);
    return true;
  }
  // With neither option the settings keep the edges they came with.
  p.o.settings.edges = p.tiled ? Edges::kWrap : p.edges.value_or(p.o.settings.edges);
  return true;
}

// The option's names as an error shows them: "-s/--scale".
std::string namesOf(const OptionEntry& entry) {
  std::string names = entry.shortName ? std::string("-") + entry.shortName + "/" : std::string();
  return names + "--" + entry.name;
}

// The first option given that means nothing for the chosen operation.
bool checkOperation(const Parse& p, std::string& error) {
  // Read after the last argument, so `--scale=1 --op=detail` fails just as the reverse order does.
  // The table's order, not the command line's, decides which option the error names.
  const Operation operation = p.o.settings.operation;
  for (const OptionEntry& entry : kOptions) {
    if ((entry.operations & bit(operation)) == 0 &&
        p.given[static_cast<std::size_t>(&entry - kOptions)]) {
      error = namesOf(entry) + " does not apply to --op=" + operationName(operation);
      return false;
    }
  }
  return true;
}

// What a job's files are called in the usage errors.
const char* operandsOf(Operation operation) {
  switch (operation) {
    case Operation::kBump:
      return "NORMAL HEIGHT DESTINATION";
    case Operation::kDetail:
      return "BASE DETAIL DESTINATION";
    case Operation::kFromHeight:
      return "HEIGHT DESTINATION";
    // Renormalize, reconstruct-z and flip-green, which take one normal map each.
    default:
      return "NORMAL DESTINATION";
  }
}

// The first option given that means nothing without --pairs or --files;
// nullptr if none.
const OptionEntry* givenWithoutPairs(const Parse& p) {
  if (p.o.pairs || p.o.files) return nullptr;
  for (const OptionEntry& entry : kOptions) {
    if (entry.needsPairs && p.given[static_cast<std::size_t>(&entry - kOptions)]) return &entry;
  }
  return nullptr;
}

// Whether the options and operands make one of the three forms of a run.
bool checkForm(const Parse& p, std::string& error) {
  // The first test that fails gives the message, so conflicts between options are reported before
  // missing files or a missing scale.
  const Options& o = p.o;
  const Operation operation = o.settings.operation;
  // From-height is ruled out by name, whatever takesSecondMap() says of it, so that its errors
  // speak of --files, the form kOneMap allows it.
  const std::string folders =
      takesSecondMap(operation) && operation != Operation::kFromHeight ? "--pairs" : "--files";
  const bool walk = o.pairs || o.files;
  // The files of a single job, its destination included.
  const std::size_t operands =
      operation == Operation::kBump || operation == Operation::kDetail ? 3 : 2;
  if (!o.list.empty() && walk) {
    error = "--list and " + folders + " cannot be used together";
  } else if (const OptionEntry* entry = givenWithoutPairs(p)) {
    error = namesOf(*entry) + " needs " + folders;
  } else if (walk && o.outDir.empty()) {
    error = folders + " needs -o OUTDIR";
  } else if (walk && o.operands.empty()) {
    error = folders + " needs at least one folder";
  } else if (!o.list.empty() && !o.operands.empty()) {
    error = std::string("--list takes no ") + operandsOf(operation) + " besides it";
  } else if (o.list.empty() && !walk && o.operands.size() != operands) {
    // The count must be exact: a scale as a fourth operand of bump is refused, since a single job
    // takes it from -s.
    error = std::string("expected ") + operandsOf(operation) + ", --list FILE or " + folders;
  } else if (o.list.empty() && !o.scale && takesScale(operation)) {
    // Not asked of a list, where a line may bring its own scale; parseList() refuses a line left
    // without one.
    error = "-s/--scale is required";
  } else if (o.byContent && !walk && o.manifest.empty()) {
    // Only the folder forms have an OUTDIR where a default manifest can go.
    error = "--update=content needs --manifest=FILE for a list or a single job";
  } else {
    return true;
  }
  return false;
}

// Each option's lines for --help: its names, and its text from the column on.
std::string optionLines() {
  std::string text;
  for (const OptionEntry& entry : kOptions) {
    std::string names = entry.shortName ? std::string("  -") + entry.shortName + ", " : "      ";
    names += std::string("--") + entry.name + (entry.argument ? entry.argument : "");
    text += names;
    // `  -s, --scale=NUMBER` has 20 characters and gets 6 spaces. `
    // --height-channel=luma|r|g|b|a` has 35, so its text begins on the next line. So would that of
    // a name of exactly 26, which would otherwise touch its text.
    if (names.size() < kHelpColumn) {
      text.append(kHelpColumn - names.size(), ' ');
    } else {
      text += '\n';
      text.append(kHelpColumn, ' ');
    }
    // The column's spaces follow each line break within the text, so that its later lines align
    // with the first.
    for (const char* c = entry.help; *c != '\0'; ++c) {
      text += *c;
      if (*c == '\n') text.append(kHelpColumn, ' ');
    }
    text += '\n';
  }
  return text;
}

}  // namespace

bool endsWithPng(const std::string& name) {
  // Four characters are enough: .png alone counts, and withoutPng() makes an empty suffix of it.
  if (name.size() < 4) return false;
  // ASCII's cases differ in one bit, whatever the locale.
  const char* tail = name.c_str() + name.size() - 4;
  // With bit 0x20 set, only P and p give p. The dot is compared as it is, because byte 0x0e with
  // that bit set would pass for one.
  return tail[0] == '.' && (tail[1] | 0x20) == 'p' && (tail[2] | 0x20) == 'n' &&
         (tail[3] | 0x20) == 'g';
}

bool finiteNumber(const std::string& text, double& value) {
  // strtod() skips leading white space, so that has to be refused beforehand.
  if (text.empty() || std::isspace(static_cast<unsigned char>(text[0]))) return false;
  char* end = nullptr;
  value = std::strtod(text.c_str(), &end);
  // The whole text must be used, so 1.5x fails. inf, nan and an overflow such as 1e999 are read
  // but are not finite. `value` is written even when the result is false.
  return end == text.c_str() + text.size() && std::isfinite(value);
}

bool parseOptions(int argc, char** argv, Options& o, std::string& error) {
  // Parse refers to `o`, so options are stored as they are read and stay there after a failure.
  Parse p(o, argc, argv, std::size(kOptions));
  bool optionsEnded = false;
  for (p.at = 1; p.at < argc; ++p.at) {
    const std::string arg = argv[p.at];
    // An empty argument and a lone dash are operands, as is everything after --. A file named
    // -a.png needs the -- before it, or its letters are read as options.
    if (optionsEnded || arg == "-" || arg.size() < 2 || arg[0] != '-') {
      o.operands.push_back(arg);
    } else if (arg == "--") {
      optionsEnded = true;
    } else if (!(arg[1] == '-' ? readLong(p, arg, error) : readShort(p, arg, error))) {
      return false;
    }
  }
  // Help and version need no operands, so the checks below are passed over. An unknown option has
  // already failed above, even beside --help.
  if (o.help || o.version) return true;
  // checkOperation() comes first, so `--op=detail --tiled` is reported as not applying, and
  // settleEdges() meets --edges and --tiled only with operations that use them.
  return checkOperation(p, error) && settleEdges(p, error) && checkForm(p, error);
}

namespace {

// What a list line of the operation holds, in words.
std::string listFields(Operation operation) {
  switch (operation) {
    case Operation::kBump:
      return "NORMAL, HEIGHT, DESTINATION and an optional SCALE";
    case Operation::kDetail:
      return "BASE, DETAIL and DESTINATION";
    case Operation::kFromHeight:
      return "HEIGHT, DESTINATION and an optional SCALE";
    default:
      return "NORMAL and DESTINATION";
  }
}

// One line of a list as a job; false with `error` set (after `where`) when
// it is no job.
bool listJob(const std::string& line, const std::string& where, std::optional<double> scale,
             Operation operation, Job& job, std::string& error) {
  std::vector<std::string> fields;
  // Empty fields are kept: two tabs in a row, or one at the end of the line, give an empty field
  // that is refused below.
  for (std::size_t from = 0;;) {
    std::size_t tab = line.find('\t', from);
    fields.push_back(line.substr(from, tab == std::string::npos ? tab : tab - from));
    if (tab == std::string::npos) break;
    from = tab + 1;
  }
  job = Job{};
  // These point into `job`, so storing the fields through them fills it.
  const std::vector<std::string*> files = listedFiles(job, operation);
  const bool scaled = takesScale(operation);
  // Bump has 3 files and may have a scale, so 3 or 4 fields pass; detail has 3 files and no scale,
  // so only 3 do. The lower bound also keeps fields[k] within range below.
  if (fields.size() < files.size() || fields.size() > files.size() + (scaled ? 1 : 0) ||
      std::any_of(fields.begin(), fields.end(), [](const std::string& f) { return f.empty(); })) {
    error = where + "expected " + listFields(operation) + ", tab-separated";
    return false;
  }
  for (std::size_t k = 0; k < files.size(); ++k) *files[k] = fields[k];
  if (!scaled) return true;
  // The line's own scale wins over the one passed in.
  if (fields.size() > files.size()) {
    if (finiteNumber(fields.back(), job.scale)) return true;
    error = where + "the scale '" + fields.back() + "' is not a finite number";
    return false;
  }
  if (scale) {
    job.scale = *scale;
    return true;
  }
  error = where + "no scale on the line and no -s/--scale";
  return false;
}

bool blank(const std::string& line) {
  return std::all_of(line.begin(), line.end(),
                     [](unsigned char c) { return c == ' ' || c == '\t'; });
}

}  // namespace

std::vector<std::string*> listedFiles(Job& job, Operation operation) {
  // The order is that of the command line and of a list's fields, destination last. Detail keeps
  // its second map in job.height. From-height is tested first, so its input goes there too,
  // whatever takesSecondMap() says. The pointers hold only while `job` stays in place.
  if (operation == Operation::kFromHeight) return {&job.height, &job.destination};
  if (!takesSecondMap(operation)) return {&job.normal, &job.destination};
  return {&job.normal, &job.height, &job.destination};
}

// Must give the same files in the same order as the overload above.
std::vector<const std::string*> listedFiles(const Job& job, Operation operation) {
  if (operation == Operation::kFromHeight) return {&job.height, &job.destination};
  if (!takesSecondMap(operation)) return {&job.normal, &job.destination};
  return {&job.normal, &job.height, &job.destination};
}

bool parseList(const std::string& text, const std::string& name, std::optional<double> scale,
               std::vector<Job>& jobs, std::string& error, Operation operation) {
  // An editor's byte order mark does not begin the first name.
  const std::size_t start = text.compare(0, 3, "\xef\xbb\xbf") == 0 ? 3 : 0;
  // Comments and blank lines are counted too, so an error gives the number an editor shows.
  std::size_t lineNumber = 0;
  for (std::size_t at = start; at < text.size();) {
    std::size_t end = text.find('\n', at);
    // The last line may lack its newline; `at` then passes the end of the text and stops the loop.
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    at = end + 1;
    ++lineNumber;
    const std::string where = name + ":" + std::to_string(lineNumber) + ": ";
    // No file name holds one: a NUL would cut the name short.
    if (line.find('\0') != std::string::npos) {
      // Found before comments are skipped, so a NUL in a comment fails the list as well.
      error = where + "a NUL byte in the line";
      return false;
    }
    // Taken off before the tests below, so that an empty line ending in CR LF is skipped and no
    // name or scale keeps the CR.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // A # counts only as the first character of the line. A first file whose name begins with one
    // can be written as ./#name.
    if (line.empty() || line[0] == '#' || blank(line)) continue;
    Job job;
    if (!listJob(line, where, scale, operation, job, error)) return false;
    // Added to what `jobs` already holds; the jobs before a faulty line stay there when the list
    // fails.
    jobs.push_back(job);
  }
  return true;
}

std::string resultOptions(const Options& o, double scale) {
  // Indexed by the value of HeightChannel, so it has to follow the order of that type.
  static const char* const kChannels[] = {"grey", "luma", "r", "g", "b", "a"};
  const Settings& s = o.settings;
  char number[32];
  // Seventeen significant digits tell any two different doubles apart: 0.1 becomes
  // 0.10000000000000001. The scale is a parameter because a list's lines may each have their own.
  std::snprintf(number, sizeof number, "%.17g", scale);
  using normweave::DetailMethod;
  using normweave::HeightKernel;
  // The last name stands for every remaining value. A new method or kernel needs its own branch,
  // or its text equals that of udn or central and Manifest::current() sees no difference.
  const char* method = s.method == DetailMethod::kRnm        ? "rnm"
                       : s.method == DetailMethod::kWhiteout ? "whiteout"
                                                             : "udn";
  const char* kernel = s.kernel == HeightKernel::kSobel    ? "sobel"
                       : s.kernel == HeightKernel::kScharr ? "scharr"
                                                           : "central";
  // The version too: another one may write other bytes from the same maps.
  return std::string("normweave-batch ") + NORMWEAVE_VERSION_STRING +
         "; op=" + operationName(s.operation) + "; scale=" + number + "; edges=" +
         (s.edges == Edges::kTilt   ? "tilt"
          : s.edges == Edges::kWrap ? "wrap"
                                    : "clamp") +
         "; green=" + (s.green == normweave::Green::kUp ? "up" : "down") +
         "; depth=" + (s.depth == 0 ? std::string("same") : std::to_string(s.depth)) +
         "; height-channel=" + kChannels[static_cast<int>(o.heightChannel)] + "; method=" + method +
         "; kernel=" + kernel + "; xy=" + (s.xy == normweave::ZSource::kAg ? "ag" : "rg");
}

const char* helpText() {
  // Built at the first call and kept, so the pointer returned stays valid after the call.
  static const std::string text =
      "Usage: normweave-batch [OPTIONS] NORMAL HEIGHT DESTINATION\n"
      "       normweave-batch [OPTIONS] --list FILE\n"
      "       normweave-batch [OPTIONS] [-r] --pairs NSUFFIX HSUFFIX -o OUTDIR DIR...\n"
      "       normweave-batch --op=detail [OPTIONS] BASE DETAIL DESTINATION\n"
      "       normweave-batch --op=from-height [OPTIONS] HEIGHT DESTINATION\n"
      "       normweave-batch --op=NAME [OPTIONS] NORMAL DESTINATION\n"
      "       normweave-batch --op=NAME [OPTIONS] [-r] --files SUFFIX -o OUTDIR DIR...\n"
      "Tilts the normals of tangent-space normal maps by the slope of height maps,\n"
      "or changes normal maps, or makes them from height maps (--op).\n"
      "\n" +
      optionLines() +
      "Exit status: 0 when every job was done or skipped, 1 when any failed or\n"
      "--pairs found none, 2 for a usage error.\n";
  return text.c_str();
}

}  // namespace batch
