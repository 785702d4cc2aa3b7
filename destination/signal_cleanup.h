// Removing what an unfinished save left behind when a signal ends the process.
#pragma once

#include <signal.h>
#include <sys/stat.h>

/// The signals that end a save which they interrupt: every signal whose
/// default action ends the process and that a process may catch (SIGHUP,
/// SIGINT, SIGQUIT, SIGPIPE, SIGTERM, SIGALRM, SIGUSR1, SIGXFSZ, the
/// real-time signals and the rest), and the faults (SIGSEGV, SIGBUS, SIGFPE,
/// SIGILL). While something is registered here, each of them (unless
/// ignored or handled already) first removes it, then takes its default
/// action, so that the process still ends as that signal makes it end, with
/// its core dump where the signal makes one. On Windows: the console's
/// Ctrl-C, Ctrl-Break, close, logoff and shutdown events. There is one
/// registry per process, for one save at a time.
namespace signalcleanup {

/// Registers a temporary file to remove; null registers none.
void setTemporary(const char* path);

/// Registers a file that the save created, to remove while it is still that
/// file (device and inode) and still empty; null registers none.
void setCreated(const char* path, const struct stat* file);

#ifndef _WIN32
/// As setTemporary(), for the file `name` in the open folder `directory`,
/// which stays open while it is registered: for paths of any length.
void setTemporaryAt(int directory, const char* name);

/// As setCreated(), for the file `name` in the open folder `directory`.
void setCreatedAt(int directory, const char* name, const struct stat* file);
#endif

/// Registers nothing any more and restores the signals' previous handling.
void clear();

/// For a process that saves several files at once and handles these
/// signals itself (heldSignals() blocked in every thread and waited for,
/// each save given up when one comes): from now on nothing is registered
/// and no handler installed. Call before any save starts.
void leaveToCaller();

#ifndef _WIN32
/// The signals Held holds: all of the above but the faults.
void heldSignals(sigset_t* set);
#endif

/// Holds the signals back for its lifetime: a step begun under it runs to
/// its end, and a signal that came meanwhile acts afterwards. A thread
/// started under it takes none of them, so that they come to the thread
/// that saves. The faults are not held: one raised by the code itself must
/// be taken where it happens. On Windows a console event comes on a thread
/// of its own, interrupting none, and only the registry's changes are kept
/// whole (by a lock): Held holds nothing there.
class Held {
 public:
  Held();
  ~Held();
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;

#ifndef _WIN32
 private:
  sigset_t previous_;
#endif
};

}  // namespace signalcleanup
