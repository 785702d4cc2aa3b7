#include <dirent.h>
#include <pthread.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/syscall.h>
#endif

#include <cstdlib>

#include "batch/wake.h"

namespace batch {
namespace {

constexpr int kWake = SIGURG;

// Does nothing: caught only so that a worker's blocked system call fails
// with EINTR and its job is given up.
extern "C" void onWake(int) {}

}  // namespace

WakeUps::WakeUps() {
  struct sigaction wake {};
  wake.sa_handler = onWake;
  wake.sa_flags = 0;  // no SA_RESTART: a blocked call fails with EINTR
  sigemptyset(&wake.sa_mask);
  sigaction(kWake, &wake, &previous_);
}

WakeUps::~WakeUps() { sigaction(kWake, &previous_, nullptr); }

void WakeUps::takeHere() {
  sigset_t wake;
  sigemptyset(&wake);
  sigaddset(&wake, kWake);
  pthread_sigmask(SIG_UNBLOCK, &wake, nullptr);
}

void WakeUps::wake(std::vector<std::thread>& threads) {
  for (std::thread& t : threads) pthread_kill(t.native_handle(), kWake);
#ifdef __linux__
  DIR* tasks = opendir("/proc/self/task");
  if (!tasks) return;
  const long self = syscall(SYS_gettid);
  while (const dirent* entry = readdir(tasks)) {
    const long thread = std::strtol(entry->d_name, nullptr, 10);
    if (thread > 0 && thread != self) syscall(SYS_tgkill, getpid(), thread, kWake);
  }
  closedir(tasks);
#endif
}

}  // namespace batch
