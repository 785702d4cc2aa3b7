#include "signal_cleanup.h"

#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

namespace signalcleanup {
namespace {

constexpr int kSignals[] = {SIGHUP, SIGINT, SIGPIPE, SIGTERM, SIGXFSZ};
constexpr int kSignalCount = sizeof kSignals / sizeof kSignals[0];

// Read by the handler, so plain storage only; changed with the signals held.
char temporary[PATH_MAX + 64];
char created[PATH_MAX + 64];
dev_t createdDevice;
ino_t createdInode;
bool installed = false;
bool leftToCaller = false;  // set once, before any save
struct sigaction previous[kSignalCount];

void removeLeftovers() {
  if (temporary[0]) unlink(temporary);
  struct stat st;
  if (created[0] && lstat(created, &st) == 0 && st.st_dev == createdDevice &&
      st.st_ino == createdInode && S_ISREG(st.st_mode) && st.st_size == 0) {
    unlink(created);
  }
}

void onSignal(int signal) {
  int savedErrno = errno;
  removeLeftovers();
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  sigaction(signal, &fallback, nullptr);
  // Blocked until this handler returns, then acts with the default action.
  raise(signal);
  errno = savedErrno;
}

void sigsetOf(sigset_t* set) {
  sigemptyset(set);
  for (int signal : kSignals) sigaddset(set, signal);
}

// Installs the handler where the signal would otherwise end the process.
void install() {
  if (installed) return;
  struct sigaction action {};
  action.sa_handler = onSignal;
  sigsetOf(&action.sa_mask);
  for (int i = 0; i < kSignalCount; ++i) {
    sigaction(kSignals[i], nullptr, &previous[i]);
    if (previous[i].sa_handler == SIG_DFL && !(previous[i].sa_flags & SA_SIGINFO)) {
      sigaction(kSignals[i], &action, nullptr);
    }
  }
  installed = true;
}

bool copyPath(char* to, const char* path) {
  std::size_t length = path ? std::strlen(path) : 0;
  if (length >= PATH_MAX + 64) {
    to[0] = '\0';
    return false;
  }
  std::memcpy(to, path ? path : "", length + 1);
  return true;
}

}  // namespace

Held::Held() {
  sigset_t set;
  sigsetOf(&set);
  pthread_sigmask(SIG_BLOCK, &set, &previous_);
}

Held::~Held() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }

void leaveToCaller() { leftToCaller = true; }

void setTemporary(const char* path) {
  if (leftToCaller) return;
  Held held;
  if (copyPath(temporary, path) && path) install();
}

void setCreated(const char* path, const struct stat* file) {
  if (leftToCaller) return;
  Held held;
  if (!copyPath(created, file ? path : nullptr) || !path || !file) return;
  createdDevice = file->st_dev;
  createdInode = file->st_ino;
  install();
}

void clear() {
  if (leftToCaller) return;
  Held held;
  temporary[0] = '\0';
  created[0] = '\0';
  if (!installed) return;
  for (int i = 0; i < kSignalCount; ++i) {
    struct sigaction current {};
    sigaction(kSignals[i], nullptr, &current);
    if (current.sa_handler == onSignal) sigaction(kSignals[i], &previous[i], nullptr);
  }
  installed = false;
}

}  // namespace signalcleanup
