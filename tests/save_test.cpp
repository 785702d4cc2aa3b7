// Where and how the normweave command writes its destination: only where a
// plain write may, replacing a file whole or not at all, streams directly.
#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <functional>
#include <iostream>
#include <thread>

#include "tests/test_support.h"
#include "tools/png_write.h"

#ifdef _WIN32
namespace {

using testsupport::exists;
using testsupport::readFile;
using testsupport::RunResult;
using testsupport::ScratchDir;

const char kWriteError[] = "Error writing normal map\n";

#define POSIX_ONLY(suite, name, why) \
  TEST(suite, name) { GTEST_SKIP() << why; }
POSIX_ONLY(Save, KeepsTheGroupWhereOnlyTheGroupMayBeSet, "owners and groups are POSIX only")
POSIX_ONLY(Save, LackOfSpaceNeverDamagesTheFileInPlace,
           "other users and file size limits (setrlimit) are POSIX only")
POSIX_ONLY(Save, FailedSaveLeavesNoNewFileAndKeepsAnEmptyOne,
           "file size limits (setrlimit) are POSIX only")
POSIX_ONLY(Save, DeletedFileBehindADescriptorIsWrittenInPlace,
           "a file without a name, reached through /dev/fd, is POSIX only")
POSIX_ONLY(SaveInterruptedAtTheEnd, NewDestinationAppearsOnlyWhole,
           "SIGKILL and unnamed temporary files (O_TMPFILE) are Linux only")

std::wstring wide(const std::string& path) { return std::wstring(path.begin(), path.end()); }

RunResult saveTo(const ScratchDir& dir, const std::string& destination) {
  return testsupport::runProgram(NORMWEAVE_BIN, {"normal.png", "bump.png", destination, "2"},
                                 dir.path(), testsupport::RunOptions{});
}

// What a plain write may write is written, whole, and nothing else is left
// in the folder; what it may not is refused with the write error and kept.
TEST(Save, WritesWhereAndOnlyWhereAPlainOpenMay) {
  ScratchDir dir;
  ASSERT_TRUE(
      pngwrite::writeRgb(dir / "normal.png", 24, 16, testsupport::randomBytes(3 * 24 * 16, 1)));
  ASSERT_TRUE(pngwrite::writeGrey(dir / "bump.png", 24, 16, testsupport::randomBytes(24 * 16, 2)));
  ASSERT_EQ(saveTo(dir, "reference.png").exitCode, 0);
  const std::string reference = readFile(dir / "reference.png");
  ASSERT_GT(reference.size(), 100u);

  testsupport::writeFile(dir / "old.png", "old contents");
  testsupport::writeFile(dir / "locked.png", "old contents");
  ASSERT_TRUE(SetFileAttributesW(wide(dir / "locked.png").c_str(), FILE_ATTRIBUTE_READONLY));
  ASSERT_TRUE(CreateDirectoryW(wide(dir / "folder").c_str(), nullptr));
  struct Case {
    const char* destination;
    bool written;
  } cases[] = {{"new.png", true},        {"old.png", true},         {"locked.png", false},
               {"folder", false},        {"missing\\a.png", false}, {"NUL", true},
               {"sub/../new2.png", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.destination);
    std::vector<std::string> entries = dir.entries();
    RunResult r = saveTo(dir, c.destination);
    if (c.written) {
      EXPECT_EQ(r.exitCode, 0) << r.out;
      EXPECT_EQ(r.out, "");
    } else {
      EXPECT_EQ(r.exitCode, 1);
      EXPECT_EQ(r.out, kWriteError);
      EXPECT_EQ(dir.entries(), entries);
    }
  }
  EXPECT_TRUE(readFile(dir / "new.png") == reference);
  EXPECT_TRUE(readFile(dir / "old.png") == reference);
  EXPECT_EQ(readFile(dir / "locked.png"), "old contents");
  EXPECT_FALSE(exists(dir / "missing"));
  EXPECT_EQ(dir.entries(),
            (std::vector<std::string>{"bump.png", "folder", "locked.png", "new.png", "new2.png",
                                      "normal.png", "old.png", "reference.png"}));
}

// A named pipe gets the bytes a file gets (Windows names no file for
// standard output: a pipe of the tool's own stands for it).
TEST(Save, StreamsGetTheSameBytes) {
  ScratchDir dir;
  ASSERT_TRUE(
      pngwrite::writeRgb(dir / "normal.png", 24, 16, testsupport::randomBytes(3 * 24 * 16, 1)));
  ASSERT_TRUE(pngwrite::writeGrey(dir / "bump.png", 24, 16, testsupport::randomBytes(24 * 16, 2)));
  ASSERT_EQ(saveTo(dir, "reference.png").exitCode, 0);
  const std::string reference = readFile(dir / "reference.png");
  const std::string name = "\\\\.\\pipe\\normweave-test-" + std::to_string(GetCurrentProcessId());
  HANDLE pipe = CreateNamedPipeW(wide(name).c_str(), PIPE_ACCESS_INBOUND,
                                 PIPE_TYPE_BYTE | PIPE_WAIT, 1, 0, 1 << 16, 0, nullptr);
  ASSERT_NE(pipe, INVALID_HANDLE_VALUE);
  std::string received;
  std::thread reader([&] {
    if (!ConnectNamedPipe(pipe, nullptr) && GetLastError() != ERROR_PIPE_CONNECTED) return;
    char buffer[4096];
    DWORD n = 0;
    while (ReadFile(pipe, buffer, sizeof buffer, &n, nullptr) && n > 0) received.append(buffer, n);
  });
  RunResult r = saveTo(dir, name);
  reader.join();
  CloseHandle(pipe);
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_TRUE(received == reference) << received.size() << " bytes";
  EXPECT_EQ(dir.entries(), (std::vector<std::string>{"bump.png", "normal.png", "reference.png"}));
}

// Names are UTF-8 on the command line and reach the files as Windows' own
// wide-character names, whatever the ANSI code page.
TEST(Save, NonAsciiNamesWork) {
  ScratchDir dir;
  const std::string normal = "normal-\xc3\xa9t\xc3\xa9.png";      // normal-été.png
  const std::string bump = "\xe9\xab\x98\xe3\x81\x95.png";        // 高さ.png
  const std::string result = "r\xc3\xa9sultat-\xe2\x9c\x93.png";  // résultat-✓.png
  ASSERT_TRUE(
      pngwrite::writeRgb(dir / "normal.png", 24, 16, testsupport::randomBytes(3 * 24 * 16, 1)));
  ASSERT_TRUE(pngwrite::writeGrey(dir / "bump.png", 24, 16, testsupport::randomBytes(24 * 16, 2)));
  ASSERT_EQ(saveTo(dir, "reference.png").exitCode, 0);
  ASSERT_TRUE(testsupport::renameOver(dir / "normal.png", dir / normal));
  ASSERT_TRUE(testsupport::renameOver(dir / "bump.png", dir / bump));
  RunResult r = testsupport::runProgram(NORMWEAVE_BIN, {normal, bump, result, "2"}, dir.path(),
                                        testsupport::RunOptions{});
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_EQ(dir.entries(), (std::vector<std::string>{normal, "reference.png", result, bump}));
  EXPECT_EQ(testsupport::decodedPixels(dir / result),
            testsupport::decodedPixels(dir / "reference.png"));
}

// A console event (Ctrl-Break here: a process group of its own takes no
// Ctrl-C) while the result is being written leaves the folder as it was:
// the old destination intact, no new destination, no temporary file. Runs
// where this process has a console to send the event through.
TEST(SaveInterrupted, LeavesNothingBehind) {
  ScratchDir dir;
  const std::uint32_t side = 3072;
  ASSERT_TRUE(pngwrite::writeRgb(dir / "normal.png", side, side,
                                 std::vector<unsigned char>(3 * std::size_t{side} * side, 128)));
  ASSERT_TRUE(pngwrite::writeGrey(dir / "bump.png", side, side,
                                  testsupport::randomBytes(std::size_t{side} * side, 3)));
  testsupport::writeFile(dir / "old.png", "old contents");
  for (const char* destination : {"old.png", "new.png"}) {
    SCOPED_TRACE(destination);
    const std::vector<std::string> entries = dir.entries();
    bool caught = false;
    DWORD sendError = 0;
    testsupport::RunOptions options;
    options.started = [&](int pid) {
      HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
      if (!process) return;
      // Until a temporary file with data appears, or the run ends.
      while (!caught && WaitForSingleObject(process, 10) == WAIT_TIMEOUT) {
        for (const std::string& name : dir.entries()) {
          WIN32_FILE_ATTRIBUTE_DATA data;
          if (name.rfind(".normweave-", 0) == 0 &&
              GetFileAttributesExW(wide(dir / name).c_str(), GetFileExInfoStandard, &data) &&
              (data.nFileSizeLow > 0 || data.nFileSizeHigh > 0)) {
            caught = true;
          }
        }
      }
      if (caught && !GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, static_cast<DWORD>(pid))) {
        sendError = GetLastError();
      }
      CloseHandle(process);
    };
    RunResult r = testsupport::runProgram(
        NORMWEAVE_BIN, {"normal.png", "bump.png", destination, "2"}, dir.path(), options);
    ASSERT_TRUE(caught) << "the save ended before it could be interrupted; use a larger image";
    if (sendError != 0) {
      GTEST_SKIP() << "no console event can be sent from here (GenerateConsoleCtrlEvent: error "
                   << sendError << "; wine without a console refuses it)";
    }
    EXPECT_EQ(static_cast<unsigned>(r.exitCode), 0xC000013Au) << "STATUS_CONTROL_C_EXIT";
    EXPECT_EQ(dir.entries(), entries);
    EXPECT_EQ(readFile(dir / "old.png"), "old contents");
  }
}

}  // namespace
#else
namespace {

using testsupport::exists;
using testsupport::readFile;
using testsupport::RunOptions;
using testsupport::RunResult;
using testsupport::ScratchDir;
using testsupport::User;

const char kWriteError[] = "Error writing normal map\n";
const unsigned kOtherUser = 4321;  // owns nothing else on the system

struct stat statOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return st;
}

// Inputs and the bytes that normweave writes for them to a new regular file.
class Save : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
    ASSERT_TRUE(
        pngwrite::writeRgb(dir_ / "normal.png", 24, 16, testsupport::randomBytes(3 * 24 * 16, 1)));
    ASSERT_TRUE(
        pngwrite::writeGrey(dir_ / "bump.png", 24, 16, testsupport::randomBytes(24 * 16, 2)));
    ASSERT_EQ(run({"normal.png", "bump.png", "reference.png", "2"}).exitCode, 0);
    reference_ = readFile(dir_ / "reference.png");
    ASSERT_GT(reference_.size(), 100u);
  }

  RunResult run(const std::vector<std::string>& args, const RunOptions& options = {}) {
    return testsupport::runProgram(NORMWEAVE_BIN, args, dir_.path(), options);
  }

  RunResult saveTo(const std::string& destination, const RunOptions& options = {}) {
    return run({"normal.png", "bump.png", destination, "2"}, options);
  }

  ScratchDir dir_;
  std::string reference_;
};

// Whether `user` may open `path` as fopen(path, "wb") does, less the truncation.
bool mayOpenForWriting(const std::string& path, const User& user) {
  pid_t pid = fork();
  if (pid == 0) {
    if (!testsupport::becomeUser(user)) _exit(2);
    _exit(open(path.c_str(), O_WRONLY | O_CREAT, 0666) >= 0 ? 0 : 1);
  }
  int status = 0;
  return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Starts the tool on the directory's normal.png and bump.png at scale 2,
// saving to `destination`, its output thrown away; returns its process id.
pid_t startQuietRun(const ScratchDir& dir, const std::string& destination) {
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    struct rlimit noCore {};  // the signals that dump core dump none here
    setrlimit(RLIMIT_CORE, &noCore);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    execl(NORMWEAVE_BIN, NORMWEAVE_BIN, (dir / "normal.png").c_str(), (dir / "bump.png").c_str(),
          destination.c_str(), "2", nullptr);
    _exit(127);
  }
  return pid;
}

void makeDir(const std::string& path, mode_t mode) {
  ASSERT_EQ(mkdir(path.c_str(), 0700), 0) << path;
  ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
}

void makeFile(const std::string& path, mode_t mode, unsigned uid) {
  testsupport::writeFile(path, "old contents of " + path);
  ASSERT_EQ(chmod(path.c_str(), mode), 0);
  ASSERT_EQ(chown(path.c_str(), uid, static_cast<gid_t>(-1)), 0);
}

void makeLink(const std::string& target, const std::string& path, unsigned uid) {
  ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
  ASSERT_EQ(lchown(path.c_str(), uid, static_cast<gid_t>(-1)), 0);
}

// Every case is built twice: once to ask the kernel whether the user may open
// the destination for writing, once for normweave, which must agree.
TEST_F(Save, WritesWhereAndOnlyWhereAPlainOpenMay) {
  User user;
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run as another user";
  if (!testsupport::nobody(&user)) GTEST_SKIP() << "no user nobody";
  const unsigned n = user.uid;
  struct Case {
    const char* name;
    std::function<void(const std::string&)> build;  // in a fresh directory
    const char* destination;
    const char* written;  // the file that gets the contents
    bool creates;         // the written file is new
    bool inPlace;         // the written file keeps its inode
  } cases[] = {
      {"own 0444 file",
       [&](const std::string& d) {
         makeDir(d, 0777);
         makeFile(d + "/f.png", 0444, n);
       },
       "f.png", "f.png", false, false},
      {"another user's 0644 file in a writable directory",
       [&](const std::string& d) {
         makeDir(d, 0777);
         makeFile(d + "/f.png", 0644, 0);
       },
       "f.png", "f.png", false, false},
      {"another user's 0666 file in a sticky directory",
       [&](const std::string& d) {
         makeDir(d, 01777);
         makeFile(d + "/f.png", 0666, 0);
       },
       "f.png", "f.png", false, true},
      {"another user's link in a sticky directory",
       [&](const std::string& d) {
         makeDir(d, 01777);
         makeDir(d + "/t", 0755);
         makeFile(d + "/t/f.png", 0666, 0);
         makeLink("t/f.png", d + "/link.png", kOtherUser);
       },
       "link.png", "t/f.png", false, true},
      {"0666 file in an unwritable directory",
       [&](const std::string& d) {
         makeDir(d, 0755);
         makeFile(d + "/f.png", 0666, 0);
       },
       "f.png", "f.png", false, true},
      {"new file in an unwritable directory", [&](const std::string& d) { makeDir(d, 0755); },
       "f.png", "f.png", true, false},
      {"symlink chain",
       [&](const std::string& d) {
         makeDir(d, 0777);
         makeFile(d + "/f.png", 0644, n);
         makeLink("b.png", d + "/a.png", n);
         makeLink("f.png", d + "/b.png", n);
       },
       "a.png", "f.png", false, false},
      {"dangling link",
       [&](const std::string& d) {
         makeDir(d, 0777);
         makeLink("f.png", d + "/a.png", n);
       },
       "a.png", "f.png", true, false},
  };
  RunOptions asUser;
  asUser.user = &user;
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string probe = dir_ / ("probe" + std::to_string(index));
    std::string base = dir_ / ("case" + std::to_string(index++));
    c.build(probe);
    c.build(base);
    bool allowed = mayOpenForWriting(probe + "/" + c.destination, user);
    std::string written = base + "/" + c.written;
    std::string before = c.creates ? "" : readFile(written);
    ino_t inode = c.creates ? 0 : statOf(written).st_ino;
    std::vector<std::string> entries = testsupport::listDirectory(base);

    RunResult r = saveTo(base + "/" + c.destination, asUser);
    EXPECT_EQ(r.exitCode, allowed ? 0 : 1);
    EXPECT_EQ(r.out, allowed ? "" : kWriteError);
    if (allowed) {
      EXPECT_TRUE(readFile(written) == reference_) << "the result is written";
      if (c.inPlace) {
        EXPECT_EQ(statOf(written).st_ino, inode);
      }
    } else if (c.creates) {
      EXPECT_FALSE(exists(written));
    } else {
      EXPECT_TRUE(readFile(written) == before) << "the old file is kept";
    }
    std::vector<std::string> after = testsupport::listDirectory(base);
    if (allowed && c.creates && std::string(c.written).find('/') == std::string::npos) {
      entries.push_back(c.written);
      std::sort(entries.begin(), entries.end());
    }
    EXPECT_EQ(after, entries) << "nothing left beside the destination";
  }
}

// The programs that write through the destination layer, and the
// arguments that make each write the same result.
struct Program {
  const char* name;
  const char* binary;
  std::vector<std::string> (*arguments)(const std::string& destination);
};

std::vector<Program> programs() {
  std::vector<Program> all = {
      {"normweave", NORMWEAVE_BIN, [](const std::string& destination) {
         return std::vector<std::string>{"normal.png", "bump.png", destination, "2"};
       }}};
#ifdef NORMWEAVE_BATCH_BIN
  all.push_back(
      {"normweave-batch", NORMWEAVE_BATCH_BIN, [](const std::string& destination) {
         return std::vector<std::string>{"-s", "2", "normal.png", "bump.png", destination};
       }});
#endif
  return all;
}

// Where the new file could not be what the old one was (another user's
// file, which the writer may write but not give away; a file with a second
// name), the result is written over the file itself, as a plain write
// would: same inode, owner, group, mode and names, nothing left beside it.
TEST_F(Save, WritesOverAFileThatANewOneCouldNotStandFor) {
  User user;
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run as another user";
  if (!testsupport::nobody(&user)) GTEST_SKIP() << "no user nobody";
  const unsigned group = kOtherUser;
  user.groups = {user.gid, group};
  struct Case {
    const char* name;
    bool secondName;
  } cases[] = {{"another user's file in a shared setgid folder", false},
               {"a file with a second name", true}};
  RunOptions asUser;
  asUser.user = &user;
  int index = 0;
  for (const Program& program : programs()) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(program.name) + ": " + c.name);
      std::string folder = dir_ / ("shared" + std::to_string(index++));
      makeDir(folder, 02775);
      ASSERT_EQ(chown(folder.c_str(), 0, group), 0);
      std::string path = folder + "/f.png";
      makeFile(path, 0664, c.secondName ? user.uid : kOtherUser + 1);
      ASSERT_EQ(chown(path.c_str(), static_cast<uid_t>(-1), group), 0);
      if (c.secondName) {
        ASSERT_EQ(link(path.c_str(), (folder + "/second.png").c_str()), 0);
      }
      const struct stat before = statOf(path);
      const std::vector<std::string> entries = testsupport::listDirectory(folder);

      RunResult r =
          testsupport::runProgram(program.binary, program.arguments(path), dir_.path(), asUser);
      ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
      struct stat st = statOf(path);
      EXPECT_EQ(st.st_ino, before.st_ino);
      EXPECT_EQ(st.st_uid, before.st_uid);
      EXPECT_EQ(st.st_gid, group);
      EXPECT_EQ(st.st_mode & 07777, 0664u);
      EXPECT_TRUE(readFile(path) == reference_);
      if (c.secondName) {
        EXPECT_TRUE(readFile(folder + "/second.png") == reference_);
      }
      EXPECT_EQ(testsupport::listDirectory(folder), entries);
    }
  }
}

// A folder nested deeper than a path can name (PATH_MAX) beside a short
// path to it through two links: `<base>/half/rest`. Removed again with the
// descriptors it was made through.
class DeepFolder {
 public:
  explicit DeepFolder(const std::string& base) {
    const std::string name(200, 'd');
    std::string firstHalf;
    std::string secondHalf;
    int at = open(base.c_str(), O_RDONLY | O_DIRECTORY);
    levels_.push_back(at);
    for (int level = 0; level < 24 && at >= 0; ++level) {
      std::string here = name + std::to_string(level);
      (level < 12 ? firstHalf : secondHalf) += (level % 12 == 0 ? "" : "/") + here;
      names_.push_back(here);
      at = mkdirat(at, here.c_str(), 0755) == 0 ? openat(at, here.c_str(), O_RDONLY | O_DIRECTORY)
                                                : -1;
      levels_.push_back(at);
      if (level == 11 && at >= 0 && symlinkat(firstHalf.c_str(), levels_[0], "half") != 0) at = -1;
    }
    made_ = at >= 0 && symlinkat(secondHalf.c_str(), levels_[12], "rest") == 0;
    path_ = base + "/half/rest";
  }
  ~DeepFolder() {
    for (const std::string& name : testsupport::listDirectory(path_)) {
      unlinkat(levels_.back(), name.c_str(), 0);
    }
    unlinkat(levels_[12], "rest", 0);
    unlinkat(levels_[0], "half", 0);
    for (std::size_t level = names_.size(); level > 0; --level) {
      unlinkat(levels_[level - 1], names_[level - 1].c_str(), AT_REMOVEDIR);
    }
    for (int fd : levels_) {
      if (fd >= 0) close(fd);
    }
  }
  DeepFolder(const DeepFolder&) = delete;
  DeepFolder& operator=(const DeepFolder&) = delete;

  bool made() const { return made_; }
  const std::string& path() const { return path_; }
  /// The length of its real path.
  std::size_t depth() const {
    std::size_t length = 0;
    for (const std::string& name : names_) length += name.size() + 1;
    return length;
  }

 private:
  std::vector<int> levels_;
  std::vector<std::string> names_;
  std::string path_;
  bool made_ = false;
};

// A file whose real path is longer than PATH_MAX is still replaced whole,
// through its folder, and a new one made there, by either program.
TEST_F(Save, LongRealPathsAreReplacedWhole) {
  DeepFolder deep(dir_.path());
  ASSERT_TRUE(deep.made());
  ASSERT_GT(deep.depth(), static_cast<std::size_t>(PATH_MAX));
  const std::string old = deep.path() + "/old.png";
  const std::string fresh = deep.path() + "/new.png";
  for (const Program& program : programs()) {
    SCOPED_TRACE(program.name);
    testsupport::writeFile(old, "old contents");
    const ino_t inode = statOf(old).st_ino;
    for (const std::string& destination : {old, fresh}) {
      RunResult r = testsupport::runProgram(program.binary, program.arguments(destination),
                                            dir_.path(), RunOptions{});
      ASSERT_EQ(r.exitCode, 0) << destination << ": " << r.out << r.err;
      EXPECT_TRUE(readFile(destination) == reference_) << destination;
    }
    EXPECT_NE(statOf(old).st_ino, inode) << "replaced, not written in place";
    EXPECT_EQ(testsupport::listDirectory(deep.path()),
              (std::vector<std::string>{"new.png", "old.png"}));
    unlink(fresh.c_str());
  }
}

// Starts `program` writing `destination` from `dir`, its output to `log`.
pid_t startRun(const Program& program, const std::string& dir, const std::string& destination,
               const std::string& log) {
  std::vector<std::string> args = program.arguments(destination);
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out < 0 || chdir(dir.c_str()) != 0) _exit(126);
    dup2(out, 1);
    dup2(out, 2);
    std::vector<char*> argv{const_cast<char*>(program.binary)};
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    execv(program.binary, argv.data());
    _exit(127);
  }
  return pid;
}

// Writers of one destination at once, of either program, all succeed, and
// the destination holds one whole result after each round, nothing beside it.
TEST_F(Save, ConcurrentWritersOfOneDestinationAllSucceed) {
  std::vector<Program> writers;
  for (const Program& program : programs()) {
    writers.push_back(program);
    writers.push_back(program);
  }
  if (writers.size() < 3) writers.push_back(writers.front());
  makeDir(dir_ / "logs", 0755);
  testsupport::writeFile(dir_ / "out.png", "old contents");
  const std::vector<std::string> entries = dir_.entries();
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::vector<pid_t> pids;
    for (std::size_t i = 0; i < writers.size(); ++i) {
      pids.push_back(
          startRun(writers[i], dir_.path(), "out.png", dir_ / ("logs/" + std::to_string(i))));
    }
    for (std::size_t i = 0; i < pids.size(); ++i) {
      int status = 0;
      ASSERT_EQ(waitpid(pids[i], &status, 0), pids[i]);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
          << writers[i].name << ": " << readFile(dir_ / ("logs/" + std::to_string(i)));
    }
    EXPECT_TRUE(readFile(dir_ / "out.png") == reference_);
    EXPECT_EQ(dir_.entries(), entries);
    if (testing::Test::HasFailure()) break;
  }
}

// The old file stays as it was when the space for the new contents is not
// there, even where the contents would have been written in place.
TEST_F(Save, LackOfSpaceNeverDamagesTheFileInPlace) {
  User user;
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run as another user";
  if (!testsupport::nobody(&user)) GTEST_SKIP() << "no user nobody";
  makeDir(dir_ / "locked", 0755);
  std::string path = dir_ / "locked/f.png";
  makeFile(path, 0666, 0);
  std::string before = readFile(path);
  RunOptions limited;
  limited.user = &user;
  limited.fileSizeLimit = reference_.size() - 1;
  RunResult r = saveTo(path, limited);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, kWriteError);
  EXPECT_EQ(readFile(path), before);
}

TEST_F(Save, FailedSaveLeavesNoNewFileAndKeepsAnEmptyOne) {
  testsupport::writeFile(dir_ / "empty.png", "");
  RunOptions limited;
  limited.fileSizeLimit = 100;
  for (const char* name : {"new.png", "empty.png"}) {
    SCOPED_TRACE(name);
    bool existed = exists(dir_ / name);
    std::vector<std::string> entries = dir_.entries();
    RunResult r = saveTo(name, limited);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, kWriteError);
    EXPECT_EQ(exists(dir_ / name), existed);
    EXPECT_EQ(dir_.entries(), entries);
  }
  EXPECT_EQ(readFile(dir_ / "empty.png"), "");
}

TEST_F(Save, StreamsGetTheSameBytes) {
  RunOptions piped;
  piped.pipeOutput = true;
  for (const char* destination : {"/dev/stdout", "/dev/fd/1"}) {
    RunResult r = saveTo(destination, piped);
    EXPECT_EQ(r.exitCode, 0) << destination;
    EXPECT_TRUE(r.out == reference_) << destination << ": " << r.out.size() << " bytes";
  }
}

// A file that has no name any more can only be written in place; no file
// named after it appears.
TEST_F(Save, DeletedFileBehindADescriptorIsWrittenInPlace) {
  std::string path = dir_ / "v.bin";
  testsupport::writeFile(path, "old");
  int fd = open(path.c_str(), O_RDWR);  // inherited by the child
  ASSERT_GE(fd, 0);
  ASSERT_EQ(unlink(path.c_str()), 0);
  std::vector<std::string> entries = dir_.entries();
  RunResult r = saveTo("/dev/fd/" + std::to_string(fd));
  EXPECT_EQ(r.exitCode, 0) << r.out;
  std::string contents(reference_.size() + 1, '\0');
  ssize_t n = pread(fd, contents.data(), contents.size(), 0);
  close(fd);
  ASSERT_GE(n, 0);
  contents.resize(static_cast<std::size_t>(n));
  EXPECT_TRUE(contents == reference_) << contents.size() << " bytes";
  EXPECT_EQ(dir_.entries(), entries);
}

// Whether the save puts its contents in unnamed temporary files here, so
// that not even SIGKILL can leave one behind.
bool unnamedTemporaries(const std::string& dir) {
#if NORMWEAVE_UNNAMED_TEMPORARIES
  int fd = open(dir.c_str(), O_TMPFILE | O_RDWR, 0600);
  if (fd < 0) return false;
  close(fd);
  return true;
#else
  (void)dir;
  return false;
#endif
}

// Whether the child `pid` has ended; it is left to be waited for.
bool ended(pid_t pid) {
  siginfo_t info{};
  return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == pid;
}

bool isKnown(const std::vector<std::string>& known, const std::string& name) {
  return std::find(known.begin(), known.end(), name) != known.end();
}

// Size of the file that `pid` has open in `dir` and that is none of the
// files `known` there (the inputs, the destination): the temporary file.
// Found through /proc/PID/fd where the system has it (unnamed temporary
// files too), else among the directory's entries (named ones only). -1
// while there is none.
long long temporaryBeingWritten(pid_t pid, const std::string& dir,
                                const std::vector<std::string>& known) {
  std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  std::vector<std::string> open = testsupport::listDirectory(fds);
  for (const std::string& fd : open) {
    char target[4096];
    ssize_t n = readlink((fds + "/" + fd).c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    std::string path(target, static_cast<std::size_t>(n));
    if (path.rfind(dir + "/", 0) != 0 || isKnown(known, path.substr(dir.size() + 1))) continue;
    struct stat st;
    if (stat((fds + "/" + fd).c_str(), &st) == 0 && S_ISREG(st.st_mode)) return st.st_size;
  }
  if (!open.empty()) return -1;
  for (const std::string& name : testsupport::listDirectory(dir)) {
    struct stat st;
    if (!isKnown(known, name) && lstat((dir + "/" + name).c_str(), &st) == 0 &&
        S_ISREG(st.st_mode)) {
      return st.st_size;
    }
  }
  return -1;
}

// Waits until the run `pid` has written part of its result to a temporary
// file in `dir`: true then, false when the run ends first.
bool waitForTemporaryWithData(pid_t pid, const std::string& dir,
                              const std::vector<std::string>& known) {
  while (!ended(pid)) {
    if (temporaryBeingWritten(pid, dir, known) > 0) return true;
    usleep(100);
  }
  return false;
}

using Interruption = testsupport::NamedSignal;

// The signals that a process may catch, and SIGKILL, which it cannot.
std::vector<Interruption> interruptions() {
  std::vector<Interruption> all = testsupport::catchableFatalSignals();
  all.push_back({SIGKILL, "KILL"});
  return all;
}

class SaveInterrupted : public testing::TestWithParam<Interruption> {};

// A signal at the first write of the result leaves the directory as it was:
// the old destination intact, no new destination, a dangling link's target
// not created, no temporary file; and the process ends as that signal ends
// it.
TEST_P(SaveInterrupted, LeavesNothingBehind) {
  const int signal = GetParam().signal;
  ScratchDir dir;
  if (testsupport::sanitizerTakes(signal)) {
    GTEST_SKIP() << "the sanitizer handles " << strsignal(signal) << " itself";
  }
  if (signal == SIGKILL && !unnamedTemporaries(dir.path())) {
    GTEST_SKIP() << "SIGKILL leaves the named temporary file: no unnamed ones here";
  }
  // Noise in the heights gives a result that compresses badly, so that
  // writing it takes long enough to be caught in the middle.
  const std::uint32_t side = 3072;
  ASSERT_TRUE(pngwrite::writeRgb(dir / "normal.png", side, side,
                                 std::vector<unsigned char>(3 * std::size_t{side} * side, 128)));
  ASSERT_TRUE(pngwrite::writeGrey(dir / "bump.png", side, side,
                                  testsupport::randomBytes(std::size_t{side} * side, 3)));
  testsupport::writeFile(dir / "old.png", "old contents");
  ASSERT_EQ(symlink("target.png", (dir / "link.png").c_str()), 0);

  for (const char* destination : {"old.png", "new.png", "link.png"}) {
    SCOPED_TRACE(destination);
    if (signal == SIGKILL && std::strcmp(destination, "link.png") == 0) {
      // The target is created when the link is opened, before anything is
      // written; nothing can remove it after SIGKILL.
      std::cout << "not tried: SIGKILL through a dangling link leaves its target, empty\n";
      continue;
    }
    std::vector<std::string> entries = dir.entries();
    std::vector<std::string> known = entries;
    known.push_back(destination);
    known.push_back("target.png");
    pid_t pid = startQuietRun(dir, dir / destination);
    ASSERT_GT(pid, 0);
    bool caught = waitForTemporaryWithData(pid, dir.path(), known);
    if (caught) kill(pid, signal);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(caught) << "the save ended before it could be interrupted; use a larger image";
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal) << "status " << status;
    EXPECT_EQ(dir.entries(), entries);
    EXPECT_EQ(readFile(dir / "old.png"), "old contents");
  }
}

INSTANTIATE_TEST_SUITE_P(EverySignal, SaveInterrupted, testing::ValuesIn(interruptions()),
                         [](const testing::TestParamInfo<Interruption>& info) {
                           return std::string(info.param.name);
                         });

// A signal the instant a new destination's name appears, even SIGKILL,
// leaves either nothing new or the complete result: the name appears only
// once the result is whole (an unnamed file linked to it, or a named one
// renamed to it, which takes the temporary name away at the same instant).
TEST(SaveInterruptedAtTheEnd, NewDestinationAppearsOnlyWhole) {
  ScratchDir dir;
  const std::uint32_t side = 512;
  ASSERT_TRUE(pngwrite::writeRgb(dir / "normal.png", side, side,
                                 testsupport::randomBytes(3 * std::size_t{side} * side, 4)));
  ASSERT_TRUE(pngwrite::writeGrey(dir / "bump.png", side, side,
                                  testsupport::randomBytes(std::size_t{side} * side, 3)));
  RunResult whole = testsupport::runProgram(
      NORMWEAVE_BIN, {"normal.png", "bump.png", "expected.png", "2"}, dir.path());
  ASSERT_EQ(whole.exitCode, 0) << whole.out << whole.err;
  const std::string expected = readFile(dir / "expected.png");
  const std::vector<std::string> entries = dir.entries();
  for (int signal : {SIGKILL, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(signal));
    std::string path = dir / "new.png";
    pid_t pid = startQuietRun(dir, path);
    ASSERT_GT(pid, 0);
    bool signalled = false;
    while (!signalled && !ended(pid)) {
      if (access(path.c_str(), F_OK) == 0) {
        kill(pid, signal);
        signalled = true;
      }
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(signalled || testsupport::exists(path)) << "the destination never appeared";
    if (testsupport::exists(path)) {
      EXPECT_TRUE(readFile(path) == expected) << "a partial destination was left";
      unlink(path.c_str());
    }
    EXPECT_EQ(dir.entries(), entries);
  }
}

}  // namespace
#endif
