// Waking the workers of a stopping batch that are blocked in a system call
// (opening a pipe that no one opens), so that their jobs fail and are given
// up instead of holding the batch's end.
#pragma once

#include <thread>
#include <vector>

#ifndef _WIN32
#include <signal.h>
#endif

namespace batch {

/// For its lifetime, the wake-up is caught. POSIX: SIGURG, which the system
/// sends to no process unasked and which is ignored by default, caught
/// without SA_RESTART so that a blocked call fails with EINTR. Windows:
/// nothing; an open there seldom blocks (no FIFOs), and a worker that does
/// is left to the end of the process.
class WakeUps {
 public:
  WakeUps();
  ~WakeUps();
  WakeUps(const WakeUps&) = delete;
  WakeUps& operator=(const WakeUps&) = delete;

  /// Lets the calling thread, a worker, take the wake-up.
  static void takeHere();

  /// Wakes `threads`, and on Linux every other thread of the process (a map
  /// read on a thread of its own), but the caller.
  static void wake(std::vector<std::thread>& threads);

#ifndef _WIN32
 private:
  struct sigaction previous_ {};
#endif
};

}  // namespace batch
