// Removing what an unfinished save left behind when a signal ends the process.
#pragma once

#include <signal.h>
#include <sys/stat.h>

/// The signals that end a save which they interrupt: SIGHUP, SIGINT, SIGPIPE,
/// SIGTERM and SIGXFSZ; on Windows the console's Ctrl-C, Ctrl-Break, close,
/// logoff and shutdown events. While something is registered here, each of them
/// (unless ignored) first removes it, then takes its default action, so that
/// the process still ends as that signal makes it end. There is one
/// registry per process, for one save at a time.
namespace signalcleanup {

/// Registers a temporary file to remove; null registers none.
void setTemporary(const char* path);

/// Registers a file that the save created, to remove while it is still that
/// file (device and inode) and still empty; null registers none.
void setCreated(const char* path, const struct stat* file);

/// Registers nothing any more and restores the signals' previous handling.
void clear();

/// Holds the signals back for its lifetime: a step begun under it runs to
/// its end, and a signal that came meanwhile acts afterwards. On Windows a
/// console event comes on a thread of its own, interrupting none, and only
/// the registry's changes are kept whole (by a lock): Held holds nothing.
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
