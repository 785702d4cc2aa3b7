// How a run goes (the plan) and what it prints (the report).
#include "app/run.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>

#include "app/run_plan.h"
#include "app/run_report.h"
#include "rows/row_source.h"
#include "tests/test_support.h"
#include "tools/png_write.h"

namespace {

using Kind = FileReplacement::Kind;

// Facts that allow every way, each case changing some by name.
RunFacts allowingEverything() {
  RunFacts facts;
  facts.normalIsRegular = true;
  facts.bumpIsRegular = true;
  facts.destination = Kind::kRegular;
  facts.fileSizeLimited = false;
  facts.normalLaidOutForRows = true;
  facts.tiled = false;
  facts.bumpLaidOutForRows = true;
  return facts;
}

TEST(RunPlan, ReadsEarlyAndRowByRowOnlyWhereNothingCanTell) {
  struct Case {
    const char* what;
    void (*change)(RunFacts& facts);
    bool bumpEarly;
    bool rowByRow;
    bool bumpRowByRow;
  } cases[] = {
      {"everything allows it", [](RunFacts&) {}, true, true, true},
      {"a new destination", [](RunFacts& f) { f.destination = Kind::kAbsent; }, true, true, true},
      {"tiled", [](RunFacts& f) { f.tiled = true; }, true, true, true},
      {"a bump map to read whole", [](RunFacts& f) { f.bumpLaidOutForRows = false; }, true, true,
       false},
      {"a piped normal map", [](RunFacts& f) { f.normalIsRegular = false; }, false, false, false},
      {"a piped bump map", [](RunFacts& f) { f.bumpIsRegular = false; }, false, false, false},
      {"a pipe or device as destination", [](RunFacts& f) { f.destination = Kind::kOther; }, true,
       false, false},
      {"a file size limit", [](RunFacts& f) { f.fileSizeLimited = true; }, true, false, false},
      {"a normal map to read whole",
       [](RunFacts& f) {
         f.destination = Kind::kAbsent;
         f.normalLaidOutForRows = false;
       },
       true, false, false},
  };
  for (const Case& c : cases) {
    RunFacts facts = allowingEverything();
    c.change(facts);
    RunPlan plan = planRun(facts);
    EXPECT_EQ(plan.readBumpEarly, c.bumpEarly) << c.what;
    EXPECT_EQ(plan.readNormalRowByRow, c.rowByRow) << c.what;
    EXPECT_EQ(plan.readBumpRowByRow, c.bumpRowByRow) << c.what;
  }
}

void keep(RunReport& report, Step step, const char* line) {
  report.lines(step).lines.append(line, std::strlen(line));
}

struct Printed {
  int status;
  std::string out;
  std::string err;
};

// Records the steps in the order given (as overlapped work may finish them),
// each with one kept line, and prints the report.
Printed report(std::initializer_list<std::pair<Step, bool>> steps) {
  RunReport report;
  const char* lines[] = {"normal\n", "", "bump\n", "", "", "save\n"};
  for (const auto& [step, passed] : steps) {
    keep(report, step, lines[static_cast<int>(step)]);
    if (passed) {
      report.pass(step);
    } else {
      report.fail(step);
    }
  }
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  int status = report.finish();
  std::string err = testing::internal::GetCapturedStderr();
  return Printed{status, testing::internal::GetCapturedStdout(), err};
}

TEST(RunReport, PrintsInTheRunsOrderUpToTheFirstFailure) {
  using S = Step;
  struct Case {
    const char* what;
    Printed got;
    Printed want;
  } cases[] = {
      {"all passed, recorded out of order",
       report({{S::kSave, true},
               {S::kLoadBump, true},
               {S::kCheckBump, true},
               {S::kCompareSizes, true},
               {S::kLoadNormal, true},
               {S::kCheckNormal, true}}),
       {0, "", "normal\nbump\nsave\n"}},
      {"the normal map failed late, after the bump map was read",
       report({{S::kLoadBump, false}, {S::kCheckNormal, true}, {S::kLoadNormal, false}}),
       {1, "Error loading normal map\n", "normal\n"}},
      {"the bump map failed",
       report({{S::kLoadBump, false}, {S::kCheckNormal, true}, {S::kLoadNormal, true}}),
       {1, "Error loading bump map\n", "normal\nbump\n"}},
      {"the sizes differ",
       report({{S::kLoadNormal, true},
               {S::kCheckNormal, true},
               {S::kLoadBump, true},
               {S::kCheckBump, true},
               {S::kCompareSizes, false}}),
       {1, "The pictures must be of same size\n", "normal\nbump\n"}},
      {"the save failed",
       report({{S::kLoadNormal, true},
               {S::kCheckNormal, true},
               {S::kLoadBump, true},
               {S::kCheckBump, true},
               {S::kCompareSizes, true},
               {S::kSave, false}}),
       {1, "Error writing normal map\n", "normal\nbump\nsave\n"}},
      {"a step never reached is no success",
       report({{S::kLoadNormal, true}, {S::kCheckNormal, true}}),
       {1, "", "normal\n"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.got.status, c.want.status) << c.what;
    EXPECT_EQ(c.got.out, c.want.out) << c.what;
    EXPECT_EQ(c.got.err, c.want.err) << c.what;
  }
}

// A step gone live prints the lines kept before it, then its own as they
// come; nothing is printed twice.
TEST(RunReport, LiveStepPrintsWhatCameBeforeItOnce) {
  RunReport report;
  keep(report, Step::kLoadNormal, "normal\n");
  report.pass(Step::kLoadNormal);
  report.pass(Step::kCheckNormal);
  keep(report, Step::kLoadBump, "bump\n");
  report.pass(Step::kLoadBump);
  report.pass(Step::kCheckBump);
  report.pass(Step::kCompareSizes);
  testing::internal::CaptureStderr();
  report.goLive(Step::kSave);
  std::string early = testing::internal::GetCapturedStderr();
  EXPECT_EQ(early, "normal\nbump\n");
  EXPECT_TRUE(report.lines(Step::kSave).passing);
  report.pass(Step::kSave);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  EXPECT_EQ(report.finish(), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

}  // namespace

namespace {

// Once `rows` rows of the normal map are read, rewrites the file in place
// (the same file, as `cp` or an editor saving over it would): from its
// IEND chunk on with `tail`, or whole with `whole`.
struct Rewrite : RowWatcher {
  std::string path;
  std::uint32_t rows;
  std::string tail;
  std::string whole;
  int calls = 0;

  void rowsRead(std::uint32_t read) override {
    if (read != rows) return;
    ++calls;
    std::string bytes = whole;
    if (!tail.empty()) {
      bytes = testsupport::readFile(path);
      bytes.replace(bytes.size() - 12, 12, tail);
    }
    std::FILE* file = std::fopen(path.c_str(), "wb");  // truncated, the same inode
    ASSERT_NE(file, nullptr);
    std::fwrite(bytes.data(), 1, bytes.size(), file);
    std::fclose(file);
  }
};

struct Outcome {
  int status;
  std::string out;
  std::string err;
  std::string result;  // the destination's bytes, empty if there is none
};

Outcome outcomeOf(bool overlapped, const std::string& normal, const std::string& bump,
                  const std::string& destination, RowWatcher* watcher) {
  const char* args[] = {"normweave", normal.c_str(), bump.c_str(), destination.c_str(), "2.5"};
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  int status = overlapped ? runNormweave(5, args, watcher) : runNormweaveInTurn(5, args);
  std::string err = testing::internal::GetCapturedStderr();
  std::string out = testing::internal::GetCapturedStdout();
  std::string result = testsupport::exists(destination) ? testsupport::readFile(destination) : "";
  unlink(destination.c_str());
  return Outcome{status, out, err, result};
}

// A normal map rewritten in place while it is read row by row gives what the
// run in turn gives on the file as it now is: where the read succeeds on a
// file whose layout changed meanwhile (a chunk inserted before its IEND), or
// fails on a file that is no longer the one opened (of another size and
// times), it is read again whole; the attempt given up prints nothing, not
// even the lines of its save (the map's tRNS, out of range for its depth,
// makes libpng warn at every save).
TEST(RunRowByRow, NormalMapRewrittenWhileReadGivesWhatTheFileNowGives) {
  testsupport::ScratchDir dir;
  const std::uint32_t width = 300;
  const std::uint32_t height = 200;
  // Random pixels: the file is larger than the input's buffer, so a rewrite
  // early on changes what the read is given.
  ASSERT_TRUE(pngwrite::writeRgb(dir / "plain.png", width, height,
                                 testsupport::randomBytes(3 * width * height, 8)));
  std::string original = testsupport::readFile(dir / "plain.png");
  original.insert(33, testsupport::chunk("tRNS", std::string("\x12\x34\x12\x34\x12\x34", 6)));
  ASSERT_TRUE(pngwrite::writeGrey(dir / "bump.png", width, height,
                                  testsupport::randomBytes(width * height, 9)));
  ASSERT_TRUE(pngwrite::writeRgb(dir / "other.png", width, height,
                                 testsupport::randomBytes(3 * width * height, 10)));
  ASSERT_TRUE(pngwrite::writeRgb(dir / "small.png", width, height / 2,
                                 std::vector<unsigned char>(3 * width * height / 2, 77)));
  const std::string other = testsupport::readFile(dir / "other.png");
  const std::string small = testsupport::readFile(dir / "small.png");
  const std::string lateText =
      testsupport::chunk("tEXt", std::string("Late\0text", 9)) + testsupport::chunk("IEND", "");
  struct Case {
    const char* what;
    std::uint32_t rows;
    std::string tail;
    std::string whole;
  } cases[] = {
      {"unchanged", height, testsupport::chunk("IEND", ""), ""},
      {"a chunk inserted at the end", height, lateText, ""},
      {"another map after the first row", 1, "", other},
      {"another map half way", height / 2, "", other},
      {"another map at the end", height, "", other},
      {"a map of another size half way", height / 2, "", small},
      {"no PNG at all half way", height / 2, "", "not a PNG"},
  };
  const std::string normal = dir / "normal.png";
  for (const Case& c : cases) {
    testsupport::writeFile(normal, original);
    Rewrite rewrite;
    rewrite.path = normal;
    rewrite.rows = c.rows;
    rewrite.tail = c.tail;
    rewrite.whole = c.whole;
    Outcome got = outcomeOf(true, normal, dir / "bump.png", dir / "out.png", &rewrite);
    EXPECT_EQ(rewrite.calls, 1) << c.what << ": the normal map was not read row by row";
    Outcome want = outcomeOf(false, normal, dir / "bump.png", dir / "in-turn.png", nullptr);
    EXPECT_EQ(got.status, want.status) << c.what;
    EXPECT_EQ(got.out, want.out) << c.what;
    EXPECT_EQ(got.err, want.err) << c.what;
    EXPECT_TRUE(got.result == want.result) << c.what << ": not the run in turn's bytes";
  }
  // The map itself warns at its save, once a line.
  testsupport::writeFile(normal, original);
  Outcome plain = outcomeOf(false, normal, dir / "bump.png", dir / "in-turn.png", nullptr);
  EXPECT_NE(plain.err.find("libpng warning"), std::string::npos) << plain.err;
}

}  // namespace
