// A fault raised by the code itself, during a save, still removes the save's
// leftovers, and the process ends as that fault would have ended it.
#include "destination/signal_cleanup.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cstdlib>
#include <string>

#include "tests/test_support.h"

namespace {

#ifdef _WIN32
TEST(SignalCleanup, AFaultRemovesTheTemporaryFileAndEndsTheProcessAsItWould) {
  GTEST_SKIP() << "faults are POSIX signals; Windows' structured exceptions (an access violation) "
                  "are not handled by the save";
}
#else

// Whether a process that dumps core here writes it to a file in its working
// directory, and no further (not piped to a system-wide collector).
bool coresStayInTheWorkingDirectory() {
  std::string pattern = testsupport::readFile("/proc/sys/kernel/core_pattern");
  return !pattern.empty() && pattern[0] != '|' && pattern.find('/') == std::string::npos;
}

// The status of a child that runs `fault` in `dir`, its temporary file
// `temporary` registered for removal when `registered`.
int statusOfFault(void (*fault)(), const testsupport::ScratchDir& dir, const std::string& temporary,
                  bool registered, bool cores) {
  pid_t pid = fork();
  if (pid == 0) {
    struct rlimit limit {};
    if (cores) getrlimit(RLIMIT_CORE, &limit), limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_CORE, &limit);
    if (chdir(dir.path().c_str()) != 0) _exit(2);
    if (registered) signalcleanup::setTemporary(temporary.c_str());
    fault();
    _exit(3);
  }
  int status = 0;
  EXPECT_EQ(waitpid(pid, &status, 0), pid);
  return status;
}

void trap() { __builtin_trap(); }
void abortNow() { std::abort(); }

TEST(SignalCleanup, AFaultRemovesTheTemporaryFileAndEndsTheProcessAsItWould) {
  bool cores = coresStayInTheWorkingDirectory();
  if (!cores) std::cout << "core dumps not compared: they would leave the working directory\n";
  struct {
    const char* name;
    void (*fault)();
  } faults[] = {{"trap", trap}, {"abort", abortNow}};
  for (const auto& f : faults) {
    SCOPED_TRACE(f.name);
    testsupport::ScratchDir dir;
    std::string temporary = dir / ".normweave-partial";
    testsupport::writeFile(temporary, "partial");
    int plain = statusOfFault(f.fault, dir, temporary, false, cores);
    ASSERT_TRUE(WIFSIGNALED(plain)) << "status " << plain;
    ASSERT_TRUE(testsupport::exists(temporary));
    int handled = statusOfFault(f.fault, dir, temporary, true, cores);
    EXPECT_TRUE(WIFSIGNALED(handled) && WTERMSIG(handled) == WTERMSIG(plain))
        << "status " << handled << ", unhandled " << plain;
    EXPECT_EQ(WCOREDUMP(handled), WCOREDUMP(plain)) << "status " << handled;
    EXPECT_FALSE(testsupport::exists(temporary));
  }
}

#endif

}  // namespace
