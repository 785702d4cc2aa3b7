#include "system/ending_signals.h"

namespace systemcalls {
namespace {

#ifdef NSIG
static_assert(NSIG <= kSignalLimit, "more signals than kSignalLimit");
#endif

// SIGIO and SIGPWR end the process on Linux alone; the BSDs and macOS
// ignore SIGIO by default.
constexpr int kSentSignals[] = {
    SIGHUP,    SIGINT,  SIGQUIT, SIGTRAP, SIGABRT,   SIGUSR1, SIGUSR2, SIGPIPE,
    SIGALRM,   SIGTERM, SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF, SIGSYS,
#ifdef SIGEMT
    SIGEMT,
#endif
#ifdef SIGSTKFLT
    SIGSTKFLT,
#endif
#ifdef __linux__
    SIGIO,     SIGPWR,
#elif defined(SIGPOLL)
    SIGPOLL,
#endif
};

constexpr int kFaults[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL};

}  // namespace

void endingSignals(sigset_t* set) {
  sigemptyset(set);
  for (int signal : kSentSignals) sigaddset(set, signal);
#if defined(SIGRTMIN) && defined(SIGRTMAX)
  for (int signal = SIGRTMIN; signal <= SIGRTMAX; ++signal) sigaddset(set, signal);
#endif
}

void faultSignals(sigset_t* set) {
  sigemptyset(set);
  for (int signal : kFaults) sigaddset(set, signal);
}

}  // namespace systemcalls
