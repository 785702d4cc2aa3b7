/*
 * Turns the facts about a run's paths into its plan, one shared predicate deciding both row-by-row
 * normal reading and whether the bump layout matters.
 */
#include "app/run_plan.h"

#ifndef _WIN32
#include <sys/resource.h>
#endif

namespace {

bool readsNormalRowByRow(const RunFacts& facts) {
  bool destinationIsPlain = facts.destination == FileReplacement::Kind::kAbsent ||
                            facts.destination == FileReplacement::Kind::kRegular;
  return facts.normalIsRegular && facts.bumpIsRegular && destinationIsPlain &&
         !facts.fileSizeLimited && facts.normalLaidOutForRows;
}

}  // namespace

bool bumpLayoutCounts(const RunFacts& facts) { return readsNormalRowByRow(facts); }

RunPlan planRun(const RunFacts& facts) {
  RunPlan plan;
  plan.readBumpEarly = facts.normalIsRegular && facts.bumpIsRegular;
  plan.readNormalRowByRow = readsNormalRowByRow(facts);
  // True only when both flags above are, since the predicate also requires both inputs to be
  // regular.
  plan.readBumpRowByRow = bumpLayoutCounts(facts) && facts.bumpLaidOutForRows;
  return plan;
}

// Windows limits no file's size by process.
bool fileSizeLimited() {
#ifdef _WIN32
  return false;
#else
  struct rlimit limit;
  // A failed query counts as limited, which rules out row-by-row reading.
  return getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur != RLIM_INFINITY;
#endif
}
