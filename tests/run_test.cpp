// How a run goes (the plan) and what it prints (the report).
#include <gtest/gtest.h>

#include <cstring>

#include "run_plan.h"
#include "run_report.h"

namespace {

using Kind = FileReplacement::Kind;

TEST(RunPlan, ReadsEarlyAndRowByRowOnlyWhereNothingCanTell) {
  struct Case {
    const char* what;
    RunFacts facts;
    bool bumpEarly;
    bool rowByRow;
  } cases[] = {
      {"everything allows it", {true, true, Kind::kRegular, false, true}, true, true},
      {"a new destination", {true, true, Kind::kAbsent, false, true}, true, true},
      {"a piped normal map", {false, true, Kind::kRegular, false, true}, false, false},
      {"a piped bump map", {true, false, Kind::kRegular, false, true}, false, false},
      {"a pipe or device as destination", {true, true, Kind::kOther, false, true}, true, false},
      {"a file size limit", {true, true, Kind::kRegular, true, true}, true, false},
      {"a normal map to read whole", {true, true, Kind::kAbsent, false, false}, true, false},
  };
  for (const Case& c : cases) {
    RunPlan plan = planRun(c.facts);
    EXPECT_EQ(plan.readBumpEarly, c.bumpEarly) << c.what;
    EXPECT_EQ(plan.readNormalRowByRow, c.rowByRow) << c.what;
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
