#include "batch/wake.h"

// No wake-up: the runner ends the process without a worker still blocked
// once the time for giving up is over.
namespace batch {

WakeUps::WakeUps() = default;

WakeUps::~WakeUps() = default;

void WakeUps::takeHere() {}

void WakeUps::wake(std::vector<std::thread>&) {}

}  // namespace batch
