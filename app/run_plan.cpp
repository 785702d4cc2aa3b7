#include "run_plan.h"

#ifndef _WIN32
#include <sys/resource.h>
#endif

RunPlan planRun(const RunFacts& facts) {
  RunPlan plan;
  plan.readBumpEarly = facts.normalIsRegular && facts.bumpIsRegular;
  bool destinationIsPlain = facts.destination == FileReplacement::Kind::kAbsent ||
                            facts.destination == FileReplacement::Kind::kRegular;
  plan.readNormalRowByRow =
      plan.readBumpEarly && destinationIsPlain && !facts.fileSizeLimited && facts.normalRowByRow;
  plan.readBumpRowByRow = plan.readNormalRowByRow && facts.notTiled && facts.bumpRowByRow;
  return plan;
}

// Windows limits no file's size by process.
bool fileSizeLimited() {
#ifdef _WIN32
  return false;
#else
  struct rlimit limit;
  return getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur != RLIM_INFINITY;
#endif
}
