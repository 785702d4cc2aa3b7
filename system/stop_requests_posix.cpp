/*
 * Blocks the signals that end a process, then lets one thread collect them with sigtimedwait. The
 * constructor fills taken_, the set wait() listens for, and previous_, the mask the destructor
 * puts back. endAsRequested() gives a taken signal its default action again and raises it, so that
 * unblocking it ends the process.
 */
#include <pthread.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

#include "system/ending_signals.h"
#include "system/stop_requests.h"

namespace systemcalls {
namespace {

// Takes the pending SIGPIPE and SIGXFSZ, which stand for writes that failed.
void dropWriteSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  sigaddset(&set, SIGXFSZ);
  const timespec now{0, 0};
  while (sigtimedwait(&set, nullptr, &now) > 0) {
  }
}

}  // namespace

StopRequests::StopRequests() {
  sigset_t blocked;
  endingSignals(&blocked);
  taken_ = blocked;
  sigdelset(&taken_, SIGPIPE);
  sigdelset(&taken_, SIGXFSZ);
  pthread_sigmask(SIG_BLOCK, &blocked, &previous_);
}

StopRequests::~StopRequests() {
  // Before the mask is restored: a SIGPIPE still pending would be delivered the moment it is
  // unblocked.
  dropWriteSignals();
  pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
}

StopRequest StopRequests::wait(int milliseconds) {
  if (milliseconds < 0) milliseconds = 0;
  // 1500 milliseconds become 1 second and 500000000 nanoseconds; tv_nsec has to stay below a
  // second.
  const timespec tick{milliseconds / 1000, static_cast<long>(milliseconds % 1000) * 1000000L};
  const int got = sigtimedwait(&taken_, nullptr, &tick);
  StopRequest request;
  // A timeout or an interrupting handler gives -1, reported as no request.
  if (got > 0) {
    request.kind = StopRequest::Kind::kSignal;
    request.number = got;
  }
  return request;
}

int StopRequests::endAsRequested(const StopRequest& request) {
  if (request.kind != StopRequest::Kind::kSignal) return 0;
  const int signal = request.number;
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  sigaction(signal, &fallback, nullptr);
  std::fflush(nullptr);
  // Pending on this thread, and taken by it once unblocked.
  raise(signal);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal);
  pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  return 128 + signal;
}

}  // namespace systemcalls
