// The test helpers that differ between systems: POSIX.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "tests/test_support.h"

namespace testsupport {

ScratchDir::ScratchDir() {
  const char* base = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset. mkdtemp replaces the X's in place, so the string must be
  // writable and is copied to path_ only afterwards.
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/normweave-test-XXXXXX";
  if (!mkdtemp(pattern.data())) {
    ADD_FAILURE() << "cannot create a scratch directory";
  }
  path_ = pattern;
}

namespace {

// Removes `path` and, for a directory (not a link to one), all it holds.
void removeTree(const std::string& path) {
  struct stat st;
  // lstat does not follow links, so a link to a directory is unlinked and what it points to stays
  // untouched.
  if (lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    // rmdir only takes an empty directory, so the entries go first.
    for (const std::string& name : listDirectory(path)) removeTree(path + "/" + name);
    rmdir(path.c_str());
  } else {
    unlink(path.c_str());
  }
}

}  // namespace

ScratchDir::~ScratchDir() { removeTree(path_); }

std::vector<std::string> ScratchDir::entries() const { return listDirectory(path_); }

std::vector<std::string> listDirectory(const std::string& path) {
  std::vector<std::string> names;
  DIR* dir = opendir(path.c_str());
  if (!dir) return names;
  while (dirent* entry = readdir(dir)) {
    std::string name = entry->d_name;
    // Without this check removeTree would follow "." and ".." back into the same directory and its
    // parent.
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

bool exists(const std::string& path) {
  struct stat st;
  // A dangling symbolic link counts as existing, since lstat looks at the link itself.
  return lstat(path.c_str(), &st) == 0;
}

bool lookAt(const std::string& path, FileFacts* facts) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return false;
  facts->kind = S_ISREG(st.st_mode)   ? FileFacts::Kind::kRegular
                : S_ISDIR(st.st_mode) ? FileFacts::Kind::kDirectory
                : S_ISLNK(st.st_mode) ? FileFacts::Kind::kLink
                                      : FileFacts::Kind::kOther;
  facts->id = st.st_ino;
  // The mask keeps the set-user-ID, set-group-ID and sticky bits along with the nine permission
  // bits.
  facts->mode = st.st_mode & 07777;
  return true;
}

std::string linkTarget(const std::string& path) {
  char target[4096];
  ssize_t n = readlink(path.c_str(), target, sizeof target);
  // readlink adds no terminating null, so the length comes from its result; -1, as for a path that
  // is no link, becomes an empty string.
  return std::string(target, n > 0 ? static_cast<std::size_t>(n) : 0);
}

bool makeDirectory(const std::string& path) { return mkdir(path.c_str(), 0755) == 0; }

bool renameOver(const std::string& from, const std::string& to) {
  return std::rename(from.c_str(), to.c_str()) == 0;
}

bool nobody(User* user) {
  const passwd* entry = getpwnam("nobody");
  if (!entry) return false;
  user->uid = entry->pw_uid;
  user->gid = entry->pw_gid;
  user->groups.clear();
  return true;
}

bool becomeUser(const User& user) {
  std::vector<gid_t> groups(user.groups.begin(), user.groups.end());
  // The user ID goes last, because giving up root also gives up the right to change groups. The
  // first step that fails stops the rest.
  return setgroups(groups.size(), groups.data()) == 0 && setgid(user.gid) == 0 &&
         setuid(user.uid) == 0;
}

namespace {

void setLimit(int resource, std::uint64_t value) {
  // Soft and hard limit are both set, so an unprivileged child cannot raise its limit again.
  struct rlimit limit {
    value, value
  };
  setrlimit(resource, &limit);
}

// Reads until end of file, which on a pipe comes only once every copy of the write end is closed.
std::string readAll(int fd) {
  std::string bytes;
  char buf[65536];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) bytes.append(buf, static_cast<std::size_t>(n));
  return bytes;
}

}  // namespace

// Forks, sets up the child's streams and limits, and executes the program, while the parent feeds
// input, collects output and waits. Output that is not piped goes to temporary files, which are
// read after the child has ended, so a large amount cannot block it.
RunResult runProgram(const std::string& program, const std::vector<std::string>& args,
                     const std::string& dir, const RunOptions& options) {
  RunResult result;
  char outName[] = "/tmp/normweave-out-XXXXXX";
  char errName[] = "/tmp/normweave-err-XXXXXX";
  int outFd = mkstemp(outName);
  int errFd = mkstemp(errName);
  int inPipe[2] = {-1, -1};
  int outPipe[2] = {-1, -1};
  if (options.pipeInput && pipe(inPipe) != 0) ADD_FAILURE() << "no pipe";
  if (options.pipeOutput && pipe(outPipe) != 0) ADD_FAILURE() << "no pipe";
  if (options.input.size() > 65536) ADD_FAILURE() << "input larger than a pipe holds";
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  // Empties the stdio buffers so that the child does not inherit a copy of pending output.
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    // Exit codes tell which step of the setup failed: 126 for the directory, 125 for the user, 127
    // for execv. The directory is entered before the user changes, so with the parent's rights.
    if (chdir(dir.c_str()) != 0) _exit(126);
    if (options.user && !becomeUser(*options.user)) _exit(125);
    dup2(options.pipeOutput ? outPipe[1] : outFd, 1);
    // Descriptor 1 must already point at its target here, since merging copies it.
    dup2(options.mergeError ? 1 : errFd, 2);
    if (options.pipeInput) dup2(inPipe[0], 0);
    for (int fd : {inPipe[0], inPipe[1], outPipe[0], outPipe[1]}) {
      // Leaves out unused ends (-1) and the standard streams. If the child kept the write end of
      // its own input pipe, it would never see end of file there.
      if (fd > 2) close(fd);
    }
    if (options.fileSizeLimit > 0) {
      // An ignored signal stays ignored across execv, so a write past the limit fails with an
      // error in the program.
      signal(SIGXFSZ, SIG_IGN);
      setLimit(RLIMIT_FSIZE, options.fileSizeLimit);
    }
    if (options.addressSpaceLimit > 0) setLimit(RLIMIT_AS, options.addressSpaceLimit);
    if (options.stackLimit > 0) setLimit(RLIMIT_STACK, options.stackLimit);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  // Runs before input is written or output read, so a child that needs its input may still be
  // waiting for it.
  if (options.started) options.started(pid);
  if (options.pipeInput) {
    close(inPipe[0]);
    // The child may be gone without reading (a run that stops before its
    // input is due): that is EPIPE here, not a signal, and no failure.
    void (*previous)(int) = signal(SIGPIPE, SIG_IGN);
    if (write(inPipe[1], options.input.data(), options.input.size()) < 0 && errno != EPIPE) {
      ADD_FAILURE() << "cannot feed the child";
    }
    signal(SIGPIPE, previous);
    // Closing the last write end gives the child end of file after its input.
    close(inPipe[1]);
  }
  if (options.pipeOutput) {
    // The parent's own write end must go first, or readAll would wait forever. Reading comes
    // before waitpid because a child that fills the pipe blocks until someone drains it.
    close(outPipe[1]);
    result.out = readAll(outPipe[0]);
    close(outPipe[0]);
  }
  int status = 0;
  // A failed fork or a child ended by a signal leaves exitCode at -1.
  if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status)) {
    result.exitCode = WEXITSTATUS(status);
  }
  close(outFd);
  close(errFd);
  if (!options.pipeOutput) result.out = readFile(outName);
  // With mergeError nothing reaches this file, so err stays empty.
  result.err = readFile(errName);
  unlink(outName);
  unlink(errName);
  return result;
}

unsigned processorsOfThisProcess() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 0;
  // Counts the processors set in the mask: one that allows 0, 2 and 3 gives 3.
  return static_cast<unsigned>(CPU_COUNT(&set));
}

long peakMemoryKiB() {
  struct rusage usage {};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

std::vector<NamedSignal> catchableFatalSignals() {
  std::vector<NamedSignal> all = {
      {SIGHUP, "HUP"},   {SIGINT, "INT"},   {SIGQUIT, "QUIT"},     {SIGILL, "ILL"},
      {SIGTRAP, "TRAP"}, {SIGABRT, "ABRT"}, {SIGBUS, "BUS"},       {SIGFPE, "FPE"},
      {SIGUSR1, "USR1"}, {SIGSEGV, "SEGV"}, {SIGUSR2, "USR2"},     {SIGPIPE, "PIPE"},
      {SIGALRM, "ALRM"}, {SIGTERM, "TERM"}, {SIGXCPU, "XCPU"},     {SIGXFSZ, "XFSZ"},
      {SIGPROF, "PROF"}, {SIGSYS, "SYS"},   {SIGVTALRM, "VTALRM"},
  };
#ifdef SIGEMT
  all.push_back({SIGEMT, "EMT"});
#endif
#ifdef SIGSTKFLT
  all.push_back({SIGSTKFLT, "STKFLT"});
#endif
#ifdef __linux__
  all.push_back({SIGIO, "IO"});  // ignored by default on the BSDs and macOS
  all.push_back({SIGPWR, "PWR"});
#endif
#if defined(SIGRTMIN) && defined(SIGRTMAX)
  all.push_back({SIGRTMIN, "RTMIN"});
  all.push_back({SIGRTMIN + 1, "RTMIN_1"});
  all.push_back({SIGRTMAX, "RTMAX"});
#endif
  return all;
}

// Decided when this file is compiled: GCC defines __SANITIZE_ADDRESS__, while Clang answers
// through __has_feature. That test is nested because a preprocessor without __has_feature could
// not parse the call.
bool sanitizerTakes(int signal) {
#if defined(__SANITIZE_ADDRESS__)
  return signal == SIGSEGV || signal == SIGBUS || signal == SIGFPE;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
  return signal == SIGSEGV || signal == SIGBUS || signal == SIGFPE;
#else
  (void)signal;
  return false;
#endif
#else
  (void)signal;
  return false;
#endif
}

}  // namespace testsupport
