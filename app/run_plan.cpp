#include "run_plan.h"

#include <sys/resource.h>

namespace {

bool readsNormalRowByRow(const RunFacts& facts) {
  bool destinationIsPlain = facts.destination == FileReplacement::Kind::kAbsent ||
                            facts.destination == FileReplacement::Kind::kRegular;
  return facts.normalIsRegular && facts.bumpIsRegular && destinationIsPlain &&
         !facts.fileSizeLimited && facts.normalLaidOutForRows;
}

}  // namespace

bool bumpLayoutCounts(const RunFacts& facts) { return readsNormalRowByRow(facts) && !facts.tiled; }

RunPlan planRun(const RunFacts& facts) {
  RunPlan plan;
  plan.readBumpEarly = facts.normalIsRegular && facts.bumpIsRegular;
  plan.readNormalRowByRow = readsNormalRowByRow(facts);
  plan.readBumpRowByRow = bumpLayoutCounts(facts) && facts.bumpLaidOutForRows;
  return plan;
}

bool fileSizeLimited() {
  struct rlimit limit;
  return getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur != RLIM_INFINITY;
}
