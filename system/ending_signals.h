// The signals that end a process from outside it (POSIX only).
#pragma once

#include <signal.h>

namespace systemcalls {

/// Every signal whose default action ends the process and that a process
/// may catch, the faults aside: SIGHUP, SIGINT, SIGQUIT, SIGPIPE, SIGTERM,
/// SIGALRM, SIGUSR1, SIGXFSZ, the real-time signals and the rest.
void endingSignals(sigset_t* set);

/// The faults, raised by the code itself on the thread that runs it:
/// SIGSEGV, SIGBUS, SIGFPE, SIGILL.
void faultSignals(sigset_t* set);

/// Above every signal number: Linux's end at 64, FreeBSD's real-time ones
/// at 126 (beyond its NSIG, which counts only the older signals).
constexpr int kSignalLimit = 129;

}  // namespace systemcalls
