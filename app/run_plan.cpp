#include "run_plan.h"

#include <sys/resource.h>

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

bool fileSizeLimited() {
  struct rlimit limit;
  return getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur != RLIM_INFINITY;
}
