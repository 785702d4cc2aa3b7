// How a run goes (the plan) and what it prints (the report).
#include "run.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>

#include "png_write.h"
#include "row_source.h"
#include "run_plan.h"
#include "run_report.h"
#include "test_support.h"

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
      {"tiled", [](RunFacts& f) { f.tiled = true; }, true, true, false},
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

// Once all `height` rows are read, writes `tail` over the file from its
// IEND chunk on.
struct TailRewrite : RowWatcher {
  TailRewrite(std::string path, std::string tail, std::uint32_t height)
      : path(std::move(path)), tail(std::move(tail)), height(height) {}
  std::string path;
  std::string tail;
  std::uint32_t height;
  int calls = 0;

  void rowsRead(std::uint32_t rows) override {
    if (rows != height) return;
    ++calls;
    std::string bytes = testsupport::readFile(path);
    std::FILE* file = std::fopen(path.c_str(), "r+b");
    ASSERT_NE(file, nullptr);
    std::fseek(file, static_cast<long>(bytes.size() - 12), SEEK_SET);
    std::fwrite(tail.data(), 1, tail.size(), file);
    std::fclose(file);
  }
};

// A normal map rewritten in place while it is read row by row (a chunk
// inserted before its IEND once its rows are read) gives what the run in
// turn gives on the file as it now is: it is read again whole.
TEST(RunRowByRow, NormalMapRewrittenWhileReadIsReadAgain) {
  testsupport::ScratchDir dir;
  const std::uint32_t width = 300;
  const std::uint32_t height = 200;
  ASSERT_TRUE(pngwrite::writeRgb(dir / "normal.png", width, height,
                                 testsupport::randomBytes(3 * width * height, 8)));
  ASSERT_TRUE(pngwrite::writeGrey(dir / "bump.png", width, height,
                                  testsupport::randomBytes(width * height, 9)));
  const std::string original = testsupport::readFile(dir / "normal.png");
  for (bool rewrite : {false, true}) {
    testsupport::writeFile(dir / "normal.png", original);
    TailRewrite hook(dir / "normal.png",
                     rewrite ? testsupport::chunk("tEXt", std::string("Late\0text", 9)) +
                                   testsupport::chunk("IEND", "")
                             : testsupport::chunk("IEND", ""),
                     height);
    std::string normal = dir / "normal.png";
    std::string bump = dir / "bump.png";
    std::string out = dir / "out.png";
    std::string inTurn = dir / "in-turn.png";
    const char* args[] = {"normweave", normal.c_str(), bump.c_str(), out.c_str(), "2.5"};
    EXPECT_EQ(runNormweave(5, args, &hook), 0) << rewrite;
    EXPECT_EQ(hook.calls, 1) << "the normal map was not read row by row";
    const char* inTurnArgs[] = {"normweave", normal.c_str(), bump.c_str(), inTurn.c_str(), "2.5"};
    EXPECT_EQ(runNormweaveInTurn(5, inTurnArgs), 0) << rewrite;
    EXPECT_TRUE(testsupport::readFile(out) == testsupport::readFile(inTurn))
        << (rewrite ? "rewritten" : "unchanged") << ": not the run in turn's bytes";
    unlink(out.c_str());
  }
}

}  // namespace
