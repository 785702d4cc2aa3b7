#include "destination/signal_cleanup.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "system/ending_signals.h"

namespace signalcleanup {
namespace {

using systemcalls::kSignalLimit;

// Calls `visit` for every signal handled here (systemcalls::endingSignals),
// the faults among them when `faults` is set.
template <typename Visit>
void forEachSignal(bool faults, Visit visit) {
  sigset_t set;
  systemcalls::endingSignals(&set);
  sigset_t faultSet;
  systemcalls::faultSignals(&faultSet);
  for (int signal = 1; signal < kSignalLimit; ++signal) {
    if (sigismember(&set, signal) == 1 || (faults && sigismember(&faultSet, signal) == 1)) {
      visit(signal);
    }
  }
}

// Read by the handler, so plain storage only; changed with the signals held.
// `changing` is set meanwhile, for a fault, which is not held.
char temporary[PATH_MAX + 64];
int temporaryAt = AT_FDCWD;  // the folder it is named in
char created[PATH_MAX + 64];
int createdAt = AT_FDCWD;
dev_t createdDevice;
ino_t createdInode;
volatile sig_atomic_t changing = 0;
bool installed = false;
bool leftToCaller = false;  // set once, before any save
struct sigaction previous[kSignalLimit];
bool replaced[kSignalLimit];

void removeLeftovers() {
  if (temporary[0]) unlinkat(temporaryAt, temporary, 0);
  struct stat st;
  if (created[0] && fstatat(createdAt, created, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      st.st_dev == createdDevice && st.st_ino == createdInode && S_ISREG(st.st_mode) &&
      st.st_size == 0) {
    unlinkat(createdAt, created, 0);
  }
}

void onSignal(int signal) {
  int savedErrno = errno;
  if (!changing) removeLeftovers();
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  sigaction(signal, &fallback, nullptr);
  // Blocked until this handler returns, then acts with the default action
  // (a fault that the code raised would also come again).
  raise(signal);
  errno = savedErrno;
}

void heldSet(sigset_t* set) { systemcalls::endingSignals(set); }

// Installs the handler where the signal would otherwise end the process.
void install() {
  if (installed) return;
  struct sigaction action {};
  action.sa_handler = onSignal;
  heldSet(&action.sa_mask);
  forEachSignal(true, [&action](int signal) {
    // Some systems give two names one number (SIGPOLL and SIGEMT on macOS).
    if (signal <= 0 || signal >= kSignalLimit || replaced[signal]) return;
    if (sigaction(signal, nullptr, &previous[signal]) != 0) return;
    if (previous[signal].sa_handler == SIG_DFL && !(previous[signal].sa_flags & SA_SIGINFO)) {
      replaced[signal] = sigaction(signal, &action, nullptr) == 0;
    }
  });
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

// Marks the registry as being changed for its lifetime, the signals held.
class Changing {
 public:
  Changing() { changing = 1; }
  ~Changing() { changing = 0; }
  Changing(const Changing&) = delete;
  Changing& operator=(const Changing&) = delete;

 private:
  Held held_;
};

}  // namespace

Held::Held() {
  sigset_t set;
  heldSet(&set);
  pthread_sigmask(SIG_BLOCK, &set, &previous_);
}

Held::~Held() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }

void leaveToCaller() { leftToCaller = true; }

void heldSignals(sigset_t* set) { heldSet(set); }

void setTemporary(const char* path) { setTemporaryAt(AT_FDCWD, path); }

void setTemporaryAt(int directory, const char* name) {
  if (leftToCaller) return;
  Changing changing;
  temporaryAt = directory;
  if (copyPath(temporary, name) && name) install();
}

void setCreated(const char* path, const struct stat* file) { setCreatedAt(AT_FDCWD, path, file); }

void setCreatedAt(int directory, const char* name, const struct stat* file) {
  if (leftToCaller) return;
  Changing changing;
  createdAt = directory;
  const char* path = name;
  if (!copyPath(created, file ? path : nullptr) || !path || !file) return;
  createdDevice = file->st_dev;
  createdInode = file->st_ino;
  install();
}

void clear() {
  if (leftToCaller) return;
  Changing changing;
  temporary[0] = '\0';
  created[0] = '\0';
  if (!installed) return;
  forEachSignal(true, [](int signal) {
    if (signal <= 0 || signal >= kSignalLimit || !replaced[signal]) return;
    struct sigaction current {};
    sigaction(signal, nullptr, &current);
    if (current.sa_handler == onSignal) sigaction(signal, &previous[signal], nullptr);
    replaced[signal] = false;
  });
  installed = false;
}

}  // namespace signalcleanup
