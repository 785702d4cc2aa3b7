// normweave-batch's command line, list files and folder walk, in process.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "batch/batch.h"
#include "batch/options.h"
#include "batch/pairs.h"
#include "tests/test_support.h"

namespace {

using batch::HeightChannel;
using batch::Job;
using batch::Options;
using normweave::Edges;
using normweave::Green;
using namespace std::string_literals;

// Every field of the options, one a line, so that a case compares them all.
std::string described(const Options& o) {
  // Text rather than a comparison, so that a failed case prints both sets of fields. The brackets
  // keep an empty result suffix, "[]", apart from "none". std::to_string writes six decimals, so
  // scales that differ by less look the same here.
  std::ostringstream out;
  out << "edges " << static_cast<int>(o.settings.edges) << "\ngreen "
      << static_cast<int>(o.settings.green) << "\ndepth " << o.settings.depth << "\nscale "
      << (o.scale ? std::to_string(*o.scale) : "none") << "\njobs " << o.jobs << "\nupdate "
      << o.update << " byContent " << o.byContent << " manifest [" << o.manifest << "]\nreport "
      << o.report << "\ndryRun " << o.dryRun << "\nquiet " << o.quiet << "\nhelp " << o.help
      << "\nversion " << o.version << "\nlist " << o.list << "\nrecursive " << o.recursive
      << "\npairs " << o.pairs << " [" << o.normalSuffix << "] [" << o.heightSuffix << "]\noutDir "
      << o.outDir << "\nresultSuffix " << (o.resultSuffix ? "[" + *o.resultSuffix + "]" : "none")
      << "\ninPlace " << o.inPlace << "\nrange "
      << (o.range ? std::to_string(o.range->first) + "-" + std::to_string(o.range->last) : "none")
      << "\ndepfile " << o.depfile << "\nheightChannel " << static_cast<int>(o.heightChannel)
      << "\noperands";
  for (const std::string& operand : o.operands) out << " [" << operand << "]";
  return out.str() + "\n";
}

struct Parsed {
  bool ok = false;
  Options options;
  std::string error;
};

// Runs parseOptions on `args` as main would get them: the program's name first and a null pointer
// after the last, not counted in argc. `args` is a copy, so the name can be inserted and the
// characters handed over as writable.
Parsed parse(std::vector<std::string> args) {
  args.insert(args.begin(), "normweave-batch");
  std::vector<char*> argv;
  // After the insertion, which moves the strings and would leave earlier pointers dangling.
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  Parsed parsed;
  parsed.ok =
      batch::parseOptions(static_cast<int>(args.size()), argv.data(), parsed.options, parsed.error);
  return parsed;
}

// The brackets make an empty argument visible in a failure message: --pairs followed by "" shows
// as [--pairs] [].
std::string shownArgs(const std::vector<std::string>& args) {
  std::string text;
  for (const std::string& arg : args) text += "[" + arg + "] ";
  return text;
}

// Each case changes a default Options by hand and compares the whole description, so a field the
// command line should have left alone fails the case too.
TEST(BatchOptions, CommandLinesGiveTheirFields) {
  struct Case {
    std::vector<std::string> args;
    std::function<void(Options&)> expected;  // what the command line changes from the defaults
  };
  const std::vector<std::string> job = {"n.png", "h.png", "d.png"};
  // Puts the three operands after the options. Cases that test where operands may stand write out
  // their whole command line instead.
  auto withJob = [&](std::vector<std::string> args) {
    args.insert(args.end(), job.begin(), job.end());
    return args;
  };
  auto jobOf = [&](Options& o) { o.operands = job; };
  const std::vector<Case> cases = {
      {withJob({"-s", "2"}),
       [&](Options& o) {
         o.scale = 2;
         jobOf(o);
       }},
      {withJob({"-qus-1.5"}),
       [&](Options& o) {
         // Short options in one argument: q and u take no value, so s follows them and takes the
         // rest, "-1.5", as its number.
         o.quiet = o.update = true;
         o.scale = -1.5;
         jobOf(o);
       }},
      {{"n.png", "--scale", "3", "h.png", "--", "-d.png"},
       [](Options& o) {
         // Operands may stand between options, and after "--" even "-d.png" is an operand.
         o.scale = 3;
         o.operands = {"n.png", "h.png", "-d.png"};
       }},
      {{"-s1", "-", "h.png", "d.png"},
       [](Options& o) {
         // A lone "-" is an operand, not an option without a name.
         o.scale = 1;
         o.operands = {"-", "h.png", "d.png"};
       }},
      {withJob({"-s1", "--tiled"}),
       [&](Options& o) {
         o.scale = 1;
         o.settings.edges = Edges::kWrap;
         jobOf(o);
       }},
      {withJob({"-s1", "--edges=clamp", "--edges", "wrap", "--tiled"}),
       [&](Options& o) {
         // The last --edges counts: clamp is replaced by wrap, which agrees with --tiled, so the
         // two do not conflict.
         o.scale = 1;
         o.settings.edges = Edges::kWrap;
         jobOf(o);
       }},
      {withJob({"-s1", "--edges=clamp"}),
       [&](Options& o) {
         o.scale = 1;
         o.settings.edges = Edges::kClamp;
         jobOf(o);
       }},
      {withJob({"-s1", "--green=up", "--depth", "16"}),
       [&](Options& o) {
         o.scale = 1;
         // A long option's value may follow '=' or be the next argument; both spellings appear in
         // this command line.
         o.settings.green = Green::kUp;
         o.settings.depth = 16;
         jobOf(o);
       }},
      {withJob({"-s1", "--depth=8", "-j", "4096"}),
       [&](Options& o) {
         o.scale = 1;
         o.settings.depth = 8;
         // The highest number of jobs accepted; 4097 is among the usage errors below.
         o.jobs = 4096;
         jobOf(o);
       }},
      {withJob({"-s1", "--report=r.json", "--depfile", "d.mk", "--dry-run"}),
       [&](Options& o) {
         o.scale = 1;
         o.report = "r.json";
         o.depfile = "d.mk";
         o.dryRun = true;
         jobOf(o);
       }},
      // -u and --update take a value only after '=': the next argument is an operand.
      {withJob({"-s1", "--update"}),
       [&](Options& o) {
         o.scale = 1;
         o.update = true;
         jobOf(o);
       }},
      {withJob({"-s1", "--update=time", "--manifest", "m.json"}),
       [&](Options& o) {
         // Naming time gives the same fields as a bare --update, and --manifest is accepted
         // without content.
         o.scale = 1;
         o.update = true;
         o.manifest = "m.json";
         jobOf(o);
       }},
      {{"--update=content", "--manifest=m.json", "--list", "l.tsv"},
       [](Options& o) {
         // No scale is given, and none is demanded with a list, whose lines can carry their own.
         o.update = o.byContent = true;
         o.manifest = "m.json";
         o.list = "l.tsv";
       }},
      {{"-s1", "--update=content", "--pairs", "_n", "_h", "-o", "out", "a"},
       [](Options& o) {
         // With --pairs, content needs no --manifest on the command line, and the field stays at
         // its default.
         o.update = o.byContent = o.pairs = true;
         o.scale = 1;
         o.normalSuffix = "_n";
         o.heightSuffix = "_h";
         o.outDir = "out";
         o.operands = {"a"};
       }},
      {{"--list=-", "--range=2-5"},
       [](Options& o) {
         o.list = "-", o.range = batch::JobRange{2, 5};
       }},
      {{"--range", "7-7", "--list", "l.tsv", "-s", "0"},
       [](Options& o) {
         // FIRST may equal LAST, for a single job. A scale of 0 counts as given, which the
         // optional keeps apart from none.
         o.list = "l.tsv", o.range = batch::JobRange{7, 7}, o.scale = 0;
       }},
      {withJob({"-s1", "--height-channel=luma"}),
       [&](Options& o) {
         o.scale = 1;
         o.heightChannel = HeightChannel::kLuma;
         jobOf(o);
       }},
      {withJob({"-s1", "--height-channel=r"}),
       [&](Options& o) {
         o.scale = 1;
         o.heightChannel = HeightChannel::kRed;
         jobOf(o);
       }},
      {withJob({"-s1", "--height-channel=g"}),
       [&](Options& o) {
         o.scale = 1;
         o.heightChannel = HeightChannel::kGreen;
         jobOf(o);
       }},
      {withJob({"-s1", "--height-channel=b"}),
       [&](Options& o) {
         o.scale = 1;
         o.heightChannel = HeightChannel::kBlue;
         jobOf(o);
       }},
      {withJob({"-s1", "--height-channel", "a"}),
       [&](Options& o) {
         o.scale = 1;
         o.heightChannel = HeightChannel::kAlpha;
         jobOf(o);
       }},
      // The suffixes with or without .png, in any case.
      {{"-rs", "1", "--pairs", "_n.png", "_H.PNG", "-o", "out", "a", "b/"},
       [](Options& o) {
         // In "-rs" the s ends the argument, so its number is the next one. "_H.PNG" loses its
         // extension but keeps the capital H, and the folder "b/" keeps its slash.
         o.recursive = o.pairs = true;
         o.scale = 1;
         o.normalSuffix = "_n";
         o.heightSuffix = "_H";
         o.outDir = "out";
         o.operands = {"a", "b/"};
       }},
      {{"-s1", "--pairs=_n", "_h", "-oout", "--suffix=_lit.Png", "--in-place", "a"},
       [](Options& o) {
         // The first suffix may be attached with '=', while the second is still the next argument.
         // "_lit.Png" loses its extension as the suffixes of --pairs do.
         o.pairs = o.inPlace = true;
         o.scale = 1;
         o.normalSuffix = "_n";
         o.heightSuffix = "_h";
         o.outDir = "out";
         o.resultSuffix = "_lit";
         o.operands = {"a"};
       }},
      {{"-s1", "--pairs", "", "_h", "-o", "out", "--suffix=", "a"},
       [](Options& o) {
         // The empty normal suffix is accepted and equals the field's default. An empty --suffix=
         // is not the same as leaving it out: the optional then holds "".
         o.pairs = true;
         o.scale = 1;
         o.heightSuffix = "_h";
         o.outDir = "out";
         o.resultSuffix = "";
         o.operands = {"a"};
       }},
      // --help and --version stand alone: the rest is not checked.
      {{"--help", "--tiled", "--edges=clamp", "-r"},
       [](Options& o) {
         // --tiled with --edges=clamp is refused elsewhere. Here neither reaches the settings,
         // which stay at tilt, while -r is still recorded.
         o.help = true;
         o.settings.edges = Edges::kTilt;
         o.recursive = true;
       }},
      {{"--version"}, [](Options& o) { o.version = true; }},
  };
  for (const Case& c : cases) {
    Parsed parsed = parse(c.args);
    // Stops the test at a refused command line, since its half-read options would only add
    // misleading differences.
    ASSERT_TRUE(parsed.ok) << shownArgs(c.args) << parsed.error;
    Options expected;
    c.expected(expected);
    EXPECT_EQ(described(parsed.options), described(expected)) << shownArgs(c.args);
  }
}

// Each command line goes through parseOptions for the bare message, then through runBatch for what
// the user sees and the exit status.
TEST(BatchOptions, UsageErrorsAreOneLineNamingTheOptionAndExitTwo) {
  struct Case {
    std::vector<std::string> args;
    // A message that ends in a space is completed with `range` in the loop.
    const char* error;
  };
  const char* range = "is not FIRST-LAST, two job numbers from 1 with FIRST not above LAST";
  // A named string because the cases keep its c_str(), which has to stay valid until the loop
  // ends.
  const std::string tiled = "--tiled means --edges=wrap; it cannot be used with another --edges";
  // The --range values cover job 0, a reversed range, a missing end on either side, a third
  // number, a sign, and a number beyond 64 bits, which has to be refused rather than wrapped
  // round. In "-qx" the message names -x, the letter at fault, not the whole argument.
  const std::vector<Case> cases = {
      {{"-s", "1", "--range=0-3", "--list=l"}, "--range: '0-3' "},
      {{"-s", "1", "--range=5-2", "--list=l"}, "--range: '5-2' "},
      {{"-s", "1", "--range", "3", "--list=l"}, "--range: '3' "},
      {{"-s", "1", "--range=-3", "--list=l"}, "--range: '-3' "},
      {{"-s", "1", "--range=1-", "--list=l"}, "--range: '1-' "},
      {{"-s", "1", "--range=1-2-3", "--list=l"}, "--range: '1-2-3' "},
      {{"-s", "1", "--range=+1-2", "--list=l"}, "--range: '+1-2' "},
      {{"-s", "1", "--range=1-99999999999999999999", "--list=l"},
       "--range: '1-99999999999999999999' "},
      {{"-s", "1", "--depfile=", "--list=l"}, "--depfile: needs a file name"},
      {{"-s", "1", "--height-channel=rgb", "--list=l"},
       "--height-channel: 'rgb' is not luma, r, g, b or a"},
      {{"-s", "1", "--pairs", "_n", "_h", "-o", "o", "--suffix=a/b", "d"},
       "--suffix: 'a/b' holds a /; it ends a file name, not a folder"},
      {{"-s", "1", "--suffix=_x", "n", "h", "d"}, "--suffix needs --pairs"},
      {{"-s", "1", "--update=size", "n", "h", "d"}, "--update: 'size' is not time or content"},
      {{"-s", "1", "--update=content", "n", "h", "d"},
       "--update=content needs --manifest=FILE for a list or a single job"},
      {{"--update=content", "--list=l"},
       "--update=content needs --manifest=FILE for a list or a single job"},
      {{"-s", "1", "--manifest=", "--list=l"}, "--manifest: needs a file name"},
      {{"-s", "1", "--in-place", "n", "h", "d"}, "--in-place needs --pairs"},
      {{"-s", "1", "--in-place=yes", "n", "h", "d"}, "option '--in-place' takes no value"},
      {{"-s", "1", "-r", "-o", "o", "n", "h", "d"}, "-r/--recursive needs --pairs"},
      {{"-s", "1", "-o", "o", "n", "h", "d"}, "-o/--output needs --pairs"},
      {{"-s", "1", "--pairs", "_n.png", "_n", "-o", "o", "d"},
       "--pairs: the two suffixes must differ"},
      {{"-s", "1", "--pairs", "_n"}, "--pairs: needs two suffixes, NSUFFIX and HSUFFIX"},
      {{"-s", "1", "--pairs"}, "option '--pairs' needs a value"},
      {{"-s", "1", "--pairs", "_n", "_h", "d"}, "--pairs needs -o OUTDIR"},
      {{"-s", "1", "--pairs", "_n", "_h", "-o", "o"}, "--pairs needs at least one folder"},
      {{"-s", "1", "--list=l", "--pairs", "_n", "_h", "-o", "o", "d"},
       "--list and --pairs cannot be used together"},
      {{"-s", "1", "--list", ""}, "--list: needs a file name, or - for standard input"},
      {{"-s", "1", "--list=l", "n"}, "--list takes no NORMAL HEIGHT DESTINATION besides it"},
      {{"-s", "1", "n", "h"}, "expected NORMAL HEIGHT DESTINATION, --list FILE or --pairs"},
      {{"n", "h", "d"}, "-s/--scale is required"},
      {{"-sq", "n", "h", "d"}, "-s: 'q' is not a finite number"},
      {{"-s", "1", "-j", "4097", "n", "h", "d"},
       "-j: '4097' is not a number of processors from 1 to 4096"},
      {{"-s", "1", "--jobs=1x", "n", "h", "d"},
       "--jobs: '1x' is not a number of processors from 1 to 4096"},
      {{"-s", "1", "--tiled", "--edges=clamp", "n", "h", "d"}, tiled.c_str()},
      {{"-s", "1", "--edges=tilt", "--tiled", "n", "h", "d"}, tiled.c_str()},
      // Every option is read before the rules between them are applied.
      {{"-s", "1", "--tiled", "--edges=clamp", "--bogus", "n", "h", "d"},
       "unknown option '--bogus'"},
      {{"-s", "1", "-qx", "n", "h", "d"}, "unknown option '-x'"},
  };
  for (const Case& c : cases) {
    Parsed parsed = parse(c.args);
    EXPECT_FALSE(parsed.ok) << shownArgs(c.args);
    std::string expected = c.error;
    // "--range: '3' " ends in a space and gets the shared explanation; the other messages are
    // complete as they stand.
    if (expected.back() == ' ') expected += range;
    EXPECT_EQ(parsed.error, expected) << shownArgs(c.args);

    // The program says so on standard error, names --help and runs nothing.
    std::vector<std::string> args = c.args;
    // parse() worked on a copy of its own, so the program's name has to be put in front again
    // here.
    args.insert(args.begin(), "normweave-batch");
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    // Started just before the run and ended by GetCapturedStderr(), so the comparison sees what
    // runBatch wrote and nothing else.
    testing::internal::CaptureStderr();
    const int status = batch::runBatch(static_cast<int>(args.size()), argv.data());
    EXPECT_EQ(
        testing::internal::GetCapturedStderr(),
        "normweave-batch: " + expected + "\nTry 'normweave-batch --help' for more information.\n")
        << shownArgs(c.args);
    EXPECT_EQ(status, 2) << shownArgs(c.args);
  }
}

// What a manifest compares: the options that change the result, however
// they were spelled, and nothing else.
TEST(BatchOptions, ResultOptionsAreTheSameExactlyForTheSameResult) {
  // Completes the options with fitting operands, parses them and returns the text that stands for
  // the result. Comparing two such texts tells whether two command lines count as the same.
  auto text = [&](std::vector<std::string> args) {
    // The operations of one map take a map and a destination.
    const bool oneMap = std::any_of(args.begin(), args.end(), [](const std::string& arg) {
      // rfind from position 0 is a test for the prefix. Without --op, or with detail or bump, a
      // height map goes between the normal map and the destination.
      return arg.rfind("--op=", 0) == 0 && arg != "--op=detail" && arg != "--op=bump";
    });
    const std::vector<std::string> job = oneMap
                                             ? std::vector<std::string>{"n.png", "d.png"}
                                             : std::vector<std::string>{"n.png", "h.png", "d.png"};
    args.insert(args.end(), job.begin(), job.end());
    Parsed parsed = parse(args);
    // EXPECT rather than ASSERT, which cannot be used in a function that returns a value.
    EXPECT_TRUE(parsed.ok) << shownArgs(args) << parsed.error;
    // Some of the operations below are given without -s and so have no scale; 0 stands in for it.
    return batch::resultOptions(parsed.options, parsed.options.scale.value_or(0));
  };
  const std::string plain = text({"-s", "2"});
  // Other spellings of the number 2, defaults written out, and options that change how the batch
  // runs or reports but not the bytes of a result. None of them may make a finished result look
  // outdated.
  for (const std::vector<std::string>& same : std::vector<std::vector<std::string>>{
           {"--scale=2.0"},
           {"-s", "2e0", "--edges=tilt", "--green=down", "--depth=same"},
           {"-s2", "-j", "3", "-q", "--report=r.json", "-u", "--update=content", "--manifest=m"},
           {"-s2", "--op=bump"},
       }) {
    EXPECT_EQ(text(same), plain) << shownArgs(same);
  }
  EXPECT_EQ(text({"-s2", "--tiled"}), text({"-s2", "--edges=wrap"}));
  // Grows with every case, so each text is compared with all before it: the 20 texts, `plain`
  // among them, have to differ pairwise.
  std::vector<std::string> seen = {plain};
  // 2.0000000000000004 is the next double above 2, so the text has to carry the scale in full
  // precision; six decimals would merge the two. The operations appear with their defaults and
  // with other methods, kernels and channels, each of which has to show.
  for (const std::vector<std::string>& other : std::vector<std::vector<std::string>>{
           {"-s", "-2"},
           {"-s", "2.0000000000000004"},
           {"-s2", "--tiled"},
           {"-s2", "--edges=clamp"},
           {"-s2", "--green=up"},
           {"-s2", "--depth=8"},
           {"-s2", "--depth=16"},
           {"-s2", "--height-channel=luma"},
           {"-s2", "--height-channel=a"},
           {"--op=detail"},
           {"--op=detail", "--method=whiteout"},
           {"--op=detail", "--method=udn"},
           {"--op=from-height", "-s2"},
           {"--op=from-height", "-s2", "--kernel=scharr"},
           {"--op=from-height", "-s2", "--kernel=central"},
           {"--op=renormalize"},
           {"--op=reconstruct-z"},
           {"--op=reconstruct-z", "--xy=ag"},
           {"--op=flip-green"},
       }) {
    const std::string got = text(other);
    EXPECT_EQ(std::find(seen.begin(), seen.end(), got), seen.end()) << shownArgs(other) << got;
    seen.push_back(got);
  }
  // Another version of the program may write other bytes.
  EXPECT_NE(plain.find(NORMWEAVE_VERSION_STRING), std::string::npos) << plain;
}

// Each piece starts with a newline and the indentation, so it matches at the start of a line only.
// Descriptions begin in column 27; an option too long for that has its description on the next
// line. Pieces that end in spaces pin the column but leave the wording free.
TEST(BatchOptions, HelpListsEveryOptionInItsColumns) {
  const std::string help = batch::helpText();
  for (const char* line : {
           "\n  -s, --scale=NUMBER      how strongly the heights count (required unless\n"
           "                          every line of the list has its own)\n",
           "\n      --pairs NSUFFIX HSUFFIX\n"
           "                          every STEM NSUFFIX.png with a STEM HSUFFIX.png in DIR\n",
           "\n      --range=FIRST-LAST  only the jobs FIRST to LAST of all (counted from 1)\n",
           "\n      --in-place          with --pairs, let results replace the batch's inputs\n",
           "\n      --height-channel=luma|r|g|b|a\n",
           "\n      --depfile=FILE      ",
           "\n      --suffix=TEXT       ",
           "\n  -u, --update[=time|content]\n",
           "\n      --manifest=FILE     ",
       }) {
    EXPECT_NE(help.find(line), std::string::npos) << line << "\n" << help;
  }
  // rfind from position 0 succeeds only where the text starts with the usage line.
  EXPECT_EQ(help.rfind("Usage: normweave-batch [OPTIONS] NORMAL HEIGHT DESTINATION\n", 0), 0u);
}

// The lines of a manual page that head its entries (those after .TP).
std::vector<std::string> entryLines(const std::string& page) {
  std::vector<std::string> lines;
  for (std::size_t at = page.find("\n.TP\n"); at != std::string::npos;
       at = page.find("\n.TP\n", at + 1)) {
    // Past the five characters of "\n.TP\n". A last line without a newline is taken to the end of
    // the page.
    const std::size_t start = at + 5;
    lines.push_back(page.substr(start, page.find('\n', start) - start));
  }
  return lines;
}

// Every option --help lists heads an entry of the manual page.
TEST(BatchOptions, TheManualPageHasAnEntryForEveryOption) {
  // Takes the option names from the help text itself, so an option added to --help without an
  // entry in the page fails here with no change to the test.
  const std::string help = batch::helpText();
  const std::vector<std::string> entries =
      entryLines(testsupport::readFile(NORMWEAVE_SOURCE_DIR "/docs/normweave-batch.1"));
  std::size_t options = 0;
  for (std::size_t at = help.find("\n  "); at != std::string::npos;
       at = help.find("\n  ", at + 1)) {
    const std::size_t dashes = help.find("--", at);
    // A line without "--" finds that of a later line, beyond its own end, and is passed over.
    // Where a line has several, the first is checked.
    if (dashes == std::string::npos || dashes > help.find('\n', at + 1)) continue;
    // Ends the name before its value: "--update[=time|content]" gives "--update".
    const std::size_t end = help.find_first_of("=[ \n", dashes);
    // The page writes a hyphen as "\-", so --dry-run is looked for as "\-\-dry\-run".
    std::string entry = "\\-\\-";
    for (char c : help.substr(dashes + 2, end - dashes - 2)) {
      entry += c == '-' ? std::string("\\-") : std::string(1, c);
    }
    const bool found = std::any_of(entries.begin(), entries.end(), [&](const std::string& line) {
      // The name has to end where the match does: at the end of the line, or before '=', a space
      // or a quote. Otherwise an entry for a longer option that begins the same would pass for
      // this one.
      const std::size_t hit = line.find(entry);
      return hit != std::string::npos &&
             (hit + entry.size() == line.size() ||
              std::string("= \"").find(line[hit + entry.size()]) != std::string::npos);
    });
    EXPECT_TRUE(found) << help.substr(dashes, end - dashes) << " has no entry";
    ++options;
  }
  // Guards the loop above, which would pass without checking anything if the layout of --help
  // changed and no option was found.
  EXPECT_GE(options, 21u) << "the options were not found in --help:\n" << help;
}

TEST(BatchOptions, ListLinesAndWhatIsNoJob) {
  struct Case {
    std::string text;
    std::vector<std::string> jobs;  // "normal|height|destination|scale", or empty with an error
    std::string error;
  };
  // A byte order mark is dropped at the start of the text but belongs to the name on a later line.
  // Comments and blank lines give no job, yet a NUL byte is an error even in a comment. Spaces
  // inside a name stay, and a carriage return before the newline does not. The s suffix keeps the
  // text after a NUL, where a plain literal would end.
  const std::vector<Case> cases = {
      {"\xef\xbb\xbf"
       "a.png\tb.png\tc.png\n",
       {"a.png|b.png|c.png|3"},
       ""},
      {"\xef\xbb\xbf#comment\r\n\r\n \t\na b.png\tb.png\tc.png\t-2.5\r\n",
       {"a b.png|b.png|c.png|-2.5"},
       ""},
      {"a.png\tb.png\tc.png\n\xef\xbb\xbf"
       "d.png\tb.png\tc.png\n",
       {"a.png|b.png|c.png|3",
        "\xef\xbb\xbf"
        "d.png|b.png|c.png|3"},
       ""},
      {"a.png\tb.png\tc.png\na.png\tb", {}, "l.tsv:2: expected NORMAL, HEIGHT, DESTINATION"},
      {"a.png\tb.png\tc.png\nd\0.png\tb.png\tc.png\n"s, {}, "l.tsv:2: a NUL byte in the line"},
      {"#\0\n"s, {}, "l.tsv:1: a NUL byte in the line"},
      {"a.png\tb.png\tc.png\tx\n", {}, "l.tsv:1: the scale 'x' is not a finite number"},
  };
  for (const Case& c : cases) {
    std::vector<Job> jobs;
    std::string error;
    // "l.tsv" is just the name the messages use; no file is read. 3.0 is the scale of lines
    // without a fourth field, hence the "|3" in the expected jobs.
    const bool ok = batch::parseList(c.text, "l.tsv", 3.0, jobs, error);
    std::vector<std::string> got;
    for (const Job& job : jobs) {
      std::ostringstream line;
      line << job.normal << "|" << job.height << "|" << job.destination << "|" << job.scale;
      got.push_back(line.str());
    }
    if (c.error.empty()) {
      EXPECT_TRUE(ok) << error;
      EXPECT_EQ(got, c.jobs) << c.text;
    } else {
      // What `jobs` holds after an error is not compared, as with the first, good line of
      // "l.tsv:2".
      EXPECT_FALSE(ok) << c.text;
      // Compares the beginning only, so a message may go on after the expected words.
      EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
    }
  }
}

// The walk only looks at names: empty files stand for the maps.
class BatchPairs : public testing::Test {
 protected:
  // Builds the tree anew for each test. "tex/f_h.png" is a folder, so f_n.png has no height map to
  // go with it, just as lone_n.png has none. "_n.png" and "_h.png" have an empty stem and give no
  // job either.
  void SetUp() override {
    // Parents stand before the folders inside them, which cannot be made first.
    for (const char* folder : {"tex", "tex/sub", "tex/sub-x", "tex/f_h.png", "tex/sub/deep"}) {
      ASSERT_TRUE(testsupport::makeDirectory(dir_ / folder)) << folder;
    }
    for (const char* file :
         {"tex/a_n.png",         "tex/a_h.png",     "tex/B_n.png",        "tex/B_h.png",
          "tex/sub/m_n.png",     "tex/sub/m_h.png", "tex/sub-x/k_n.png",  "tex/sub-x/k_h.png",
          "tex/sub.b_n.png",     "tex/sub.b_h.png", "tex/\xc3\xa9_n.png", "tex/\xc3\xa9_h.png",
          "tex/c_n.PNG",         "tex/c_h.png",     "tex/d_n.png",        "tex/d_h.Png",
          "tex/e_n.png",         "tex/e_h.PNG",     "tex/e_h.png",        "tex/f_n.png",
          "tex/lone_n.png",      "tex/_n.png",      "tex/_h.png",         "tex/sub/deep/z_n.png",
          "tex/sub/deep/z_h.png"}) {
      testsupport::writeFile(dir_ / file, "");
    }
  }

  // The search most tests start from, returned by value so that a test can change single fields.
  // The slash after "tex" is deliberate: it must not appear twice in the names of the jobs.
  batch::PairSearch search(bool recursive) {
    batch::PairSearch s;
    s.folders = {dir_ / "tex/"};
    s.normalSuffix = "_n";
    s.heightSuffix = "_h";
    s.outDir = dir_ / "out";
    s.recursive = recursive;
    s.scale = 2;
    return s;
  }

  // The jobs as "normal > height > destination", below the scratch directory.
  std::vector<std::string> jobsOf(const batch::FoundPairs& found) {
    std::vector<std::string> lines;
    // One more than the folder's own name, for the separator after it.
    const std::size_t cut = dir_.path().size() + 1;
    for (const Job& job : found.jobs) {
      // Checked here because the lines leave the scale out; 2 is what search() sets.
      EXPECT_EQ(job.scale, 2);
      lines.push_back(job.normal.substr(cut) + " > " + job.height.substr(cut) + " > " +
                      job.destination.substr(cut));
    }
    return lines;
  }

  testsupport::ScratchDir dir_;
};

TEST_F(BatchPairs, JobsComeInBytewisePathOrderWithTheExtensionInAnyCase) {
#ifdef _WIN32
  // e_h.PNG and e_h.png name one file there: the first name it was made by.
  const char* e = "tex/e_n.png > tex/e_h.PNG > out/e_n.png";
#else
  // Both e_h.PNG and e_h.png exist here. The lower-case extension is taken, although the other
  // name sorts first.
  const char* e = "tex/e_n.png > tex/e_h.png > out/e_n.png";
#endif
  batch::FoundPairs found;
  std::string error;
  ASSERT_TRUE(batch::findPairs(search(true), found, error)) << error;
  // Bytes decide, not the alphabet: 'B' (0x42) comes before 'a' (0x61), and 0xC3 after all ASCII.
  // "sub-x", "sub.b" and "sub/" follow the order of '-' (0x2D), '.' (0x2E) and '/' (0x2F), so a
  // folder's jobs are sorted by whole path among the files beside it.
  EXPECT_EQ(jobsOf(found), (std::vector<std::string>{
                               "tex/B_n.png > tex/B_h.png > out/B_n.png",
                               "tex/a_n.png > tex/a_h.png > out/a_n.png",
                               "tex/c_n.PNG > tex/c_h.png > out/c_n.PNG",
                               "tex/d_n.png > tex/d_h.Png > out/d_n.png",
                               e,
                               "tex/sub-x/k_n.png > tex/sub-x/k_h.png > out/sub-x/k_n.png",
                               "tex/sub.b_n.png > tex/sub.b_h.png > out/sub.b_n.png",
                               "tex/sub/deep/z_n.png > tex/sub/deep/z_h.png > out/sub/deep/z_n.png",
                               "tex/sub/m_n.png > tex/sub/m_h.png > out/sub/m_n.png",
                               "tex/\xc3\xa9_n.png > tex/\xc3\xa9_h.png > out/\xc3\xa9_n.png",
                           }));
  // The folder named like a height map is passed over, not reported as a failure.
  EXPECT_TRUE(found.failures.empty());

  // Without -r only the folder itself; with a result suffix, STEM SUFFIX.png.
  batch::PairSearch flat = search(false);
  flat.resultSuffix = "_lit";
  // Emptied so that jobs of the recursive search cannot be counted again.
  found = {};
  ASSERT_TRUE(batch::findPairs(flat, found, error)) << error;
  const std::vector<std::string> jobs = jobsOf(found);
  // B, a, c, d, e, sub.b and the one that begins with 0xC3; the three in subfolders are gone.
  // ASSERT, because the lines below index into the list.
  ASSERT_EQ(jobs.size(), 7u);
  EXPECT_EQ(jobs[0], "tex/B_n.png > tex/B_h.png > out/B_lit.png");
  // With a result suffix the extension is a new ".png"; without one the result above kept the
  // input's ".PNG".
  EXPECT_EQ(jobs[2], "tex/c_n.PNG > tex/c_h.png > out/c_lit.png");
}

// Runs every case with and without inPlace. Where a result would land on an input, the first such
// job in path order, that of B, is the one named.
TEST_F(BatchPairs, AResultOnAnInputIsRefusedUnlessInPlace) {
  struct Case {
    std::string outDir;
    std::optional<std::string> resultSuffix;
    std::string error;  // empty: no result lands on an input
  };
  // Without a result suffix a result has its normal map's name, so writing into "tex" hits the
  // job's own input. The second case spells the folder "tex/", which gives "tex//B_h.png" for the
  // input "tex/B_h.png": the clash has to be found although the two names differ as text.
  const std::vector<Case> cases = {
      {"tex", std::nullopt,
       "the result " + (dir_ / "tex/B_n.png") + " would replace the input " +
           (dir_ / "tex/B_n.png") + " (--in-place allows it)"},
      // A result named as a height map: the first job's result is B_h.png.
      {"tex/", "_h",
       "the result " + (dir_ / "tex//B_h.png") + " would replace the input " +
           (dir_ / "tex/B_h.png") + " (--in-place allows it)"},
      {"tex", "_lit", ""},
      {"out", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    for (bool inPlace : {false, true}) {
      batch::PairSearch s = search(false);
      s.folders = {dir_ / "tex"};
      s.outDir = dir_ / c.outDir;
      s.resultSuffix = c.resultSuffix;
      s.inPlace = inPlace;
      batch::FoundPairs found;
      std::string error;
      const bool ok = batch::findPairs(s, found, error);
      // The same clash is no error with inPlace, and the message then has to stay empty.
      const bool refused = !c.error.empty() && !inPlace;
      EXPECT_EQ(ok, !refused) << c.outDir << " " << inPlace;
      EXPECT_EQ(error, refused ? c.error : "") << c.outDir << " " << inPlace;
    }
  }
}

TEST_F(BatchPairs, AMissingFolderIsAnErrorAndNothingFoundIsSaid) {
  batch::PairSearch s = search(true);
  // The first folder is good and full of pairs, yet the search fails as a whole. The message names
  // the second without its trailing slash.
  s.folders = {dir_ / "tex", dir_ / "nope/"};
  batch::FoundPairs found;
  std::string error;
  EXPECT_FALSE(batch::findPairs(s, found, error));
  EXPECT_EQ(error, "cannot read the folder " + (dir_ / "nope") + ": No such file or directory");

  // nothingFound() is called directly, with no search before it, so these folders need not exist.
  // `recursive` is still set from above, which adds the words about the folders below.
  s.folders = {"a", "b", "c"};
  EXPECT_EQ(batch::nothingFound(s),
            "no job found: no STEM_n.png with a STEM_h.png beside it in a, b or c or the folders "
            "below");
  s.folders = {"a"};
  // With one folder and no recursion, both the list and the words about the folders below go.
  s.recursive = false;
  EXPECT_EQ(batch::nothingFound(s), "no job found: no STEM_n.png with a STEM_h.png beside it in a");
}

}  // namespace
