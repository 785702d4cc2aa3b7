// Requests from outside to stop the process, taken by one waiting thread
// instead of ending the process where they come.
#pragma once

#ifndef _WIN32
#include <signal.h>
#endif

namespace systemcalls {

/// A request to stop, or none.
struct StopRequest {
  enum class Kind { kNone, kSignal, kConsoleEvent };
  Kind kind = Kind::kNone;
  /// The signal's number (SIGINT...), or the console event's (CTRL_C_EVENT...).
  int number = 0;

  explicit operator bool() const { return kind != Kind::kNone; }
};

/// Takes the requests to stop for its lifetime; one at a time in a process,
/// made before the threads that should take none of them are started.
///
/// POSIX: the signals that end a process from outside it (endingSignals())
/// are blocked in the thread that makes it and so in every thread started
/// from it afterwards; wait() takes them. SIGPIPE and SIGXFSZ are blocked
/// but not taken: they stand for a write that failed, and fail that write
/// alone; the destructor drops those still pending and restores the
/// thread's signal mask.
///
/// Windows: the console's events (Ctrl-C, Ctrl-Break, closing the window,
/// logoff, shutdown) reach a handler, which leaves them to wait(). After a
/// close, logoff or shutdown the system ends the process as soon as the
/// handler returns, so the handler waits (within the system's time limit,
/// some seconds) for endAsRequested() to end it.
class StopRequests {
 public:
  StopRequests();
  ~StopRequests();
  StopRequests(const StopRequests&) = delete;
  StopRequests& operator=(const StopRequests&) = delete;

  /// Waits up to `milliseconds` for a request: the one that came, or none.
  StopRequest wait(int milliseconds);

  /// Ends the process as the request would have ended it had nothing taken
  /// it, standard streams flushed first: by the same signal (a core dump
  /// where it makes one), or with the status Windows gives a process that a
  /// console event ends (STATUS_CONTROL_C_EXIT). Returns only where the
  /// process did not end: for none, 0; else the status to exit with
  /// (128 + the signal).
  int endAsRequested(const StopRequest& request);

#ifndef _WIN32
 private:
  sigset_t taken_;
  sigset_t previous_;
#endif
};

}  // namespace systemcalls
