// The per-system calls: folders, the facts of files, final names, folders
// made, requests to stop, standard error as a terminal, the allocator.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#endif
#if __has_include(<malloc.h>)
#include <malloc.h>
#endif

#include "system/files.h"
#include "system/memory_tuning.h"
#include "system/stop_requests.h"
#include "system/system_path.h"
#include "system/terminal.h"
#include "tests/test_support.h"

namespace {

using systemcalls::FileFacts;
using systemcalls::FolderEntry;
using systemcalls::Kind;
using systemcalls::Links;
using systemcalls::StopRequest;
using systemcalls::StopRequests;
using testsupport::ScratchDir;
using testsupport::writeFile;

// Reduces the entries to pairs, which the tests can compare with one ==. The order is kept, so a
// comparison also checks the sorting.
std::vector<std::pair<std::string, Kind>> listed(const std::vector<FolderEntry>& entries) {
  std::vector<std::pair<std::string, Kind>> out;
  for (const FolderEntry& entry : entries) out.emplace_back(entry.name, entry.kind);
  return out;
}

// A symbolic link; false where the system does not let this process make one.
bool makeLink(const std::string& target, const std::string& path, bool folder) {
#ifdef _WIN32
  // The target is kept in the link as text, so its separators are turned into backslashes here.
  // Windows also tells links to folders from links to files, hence `folder`, which the other
  // branch ignores.
  std::wstring from = widePath(target.c_str());
  for (wchar_t& c : from) c = c == L'/' ? L'\\' : c;
  DWORD flags = (folder ? SYMBOLIC_LINK_FLAG_DIRECTORY : 0) | 0x2;  // unprivileged
  // Wine says it made one and makes nothing.
  return CreateSymbolicLinkW(widePath(path.c_str()).c_str(), from.c_str(), flags) != 0 &&
         GetFileAttributesW(widePath(path.c_str()).c_str()) != INVALID_FILE_ATTRIBUTES;
#else
  (void)folder;
  // symlink() stores the target unchecked and unresolved. A relative one is read from the folder
  // that holds the link, and a missing one still makes a link, which the tests of dangling links
  // rely on.
  return symlink(target.c_str(), path.c_str()) == 0;
#endif
}

bool makeHardLink(const std::string& target, const std::string& path) {
#ifdef _WIN32
  // The new name comes first here, while link() below takes the existing file first.
  return CreateHardLinkW(widePath(path.c_str()).c_str(), widePath(target.c_str()).c_str(),
                         nullptr) != 0;
#else
  return link(target.c_str(), path.c_str()) == 0;
#endif
}

// Sets a file's modification time, in seconds and nanoseconds since 1970.
bool setModified(const std::string& path, std::int64_t seconds, long nanoseconds) {
#ifdef _WIN32
  // The right to write attributes is all that SetFileTime needs. OPEN_EXISTING makes a missing
  // file a failure instead of creating it.
  HANDLE file = CreateFileW(widePath(path.c_str()).c_str(), FILE_WRITE_ATTRIBUTES, 0, nullptr,
                            OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  // FILETIME counts steps of 100 ns from 1601, which is 11644473600 seconds before 1970. The shift
  // comes before the cast to unsigned, so times shortly before 1970 stay positive: -2 s and
  // 500000000 ns become 11644473598 * 10000000 + 5000000.
  const std::uint64_t ticks =
      static_cast<std::uint64_t>(seconds + 11644473600LL) * 10000000u + nanoseconds / 100;
  // The low half goes first; the cast to DWORD drops the upper 32 bits.
  FILETIME time{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
  const bool set = SetFileTime(file, nullptr, nullptr, &time) != 0;
  CloseHandle(file);
  return set;
#else
  // The first entry is the access time, the second the modification time. The nanoseconds must lie
  // in 0 to 999999999 even before 1970, so 1.5 s before it is passed as -2 and 500000000.
  const timespec times[2] = {{static_cast<time_t>(seconds), nanoseconds},
                             {static_cast<time_t>(seconds), nanoseconds}};
  return utimensat(AT_FDCWD, path.c_str(), times, 0) == 0;
#endif
}

TEST(ListFolder, GivesTheEntriesSortedBytewiseWithTheirKindsAndLinksNotFollowed) {
  ScratchDir dir;
  writeFile(dir / "b.png", "b");
  writeFile(dir / "C", "c");
  // é, after every ASCII name; made by its UTF-8 name on every system.
  std::FILE* utf8 = openFile((dir / "\xc3\xa9.png").c_str(), "wb");
  ASSERT_NE(utf8, nullptr);
  std::fclose(utf8);
  ASSERT_TRUE(testsupport::makeDirectory(dir / "a"));
  // Must not show up in the listing of `dir`: only the direct entries are given, and this one
  // appears when "a" itself is listed below.
  writeFile(dir / "a/inside", "not listed");
  // Bytewise order puts "C" (0x43) before "a" (0x61), which an order that ignores case would not.
  std::vector<std::pair<std::string, Kind>> expected = {
      {"C", Kind::kRegular}, {"a", Kind::kFolder}, {"b.png", Kind::kRegular}};
  // Added after "b.png" because `expected` must itself be in sorted order. "m" leads nowhere and
  // must be listed all the same, as a link.
  if (makeLink("a", dir / "l", true) && makeLink("missing", dir / "m", false)) {
    expected.insert(expected.end(), {{"l", Kind::kLink}, {"m", Kind::kLink}});
  } else {
    std::fprintf(stderr, "no symbolic links can be made here: listed without them\n");
  }
#ifndef _WIN32
  // A named pipe is neither a file with contents, a folder nor a link, so it stands for the
  // remaining kind.
  ASSERT_EQ(mkfifo((dir / "p").c_str(), 0600), 0);
  expected.push_back({"p", Kind::kOther});
#endif
  // The name starts with byte 0xC3. Compared as unsigned it follows all of ASCII; as a signed char
  // it would be negative and come first.
  expected.push_back({"\xc3\xa9.png", Kind::kRegular});
  std::vector<FolderEntry> entries;
  ASSERT_EQ(systemcalls::listFolder(dir.path(), entries), 0);
  EXPECT_EQ(listed(entries), expected);

  ASSERT_EQ(systemcalls::listFolder(dir / "a", entries), 0);
  EXPECT_EQ(listed(entries),
            (std::vector<std::pair<std::string, Kind>>{{"inside", Kind::kRegular}}));
  ASSERT_TRUE(testsupport::makeDirectory(dir / "empty"));
  // An entry from before the call must be gone after it: the listing replaces what the vector held
  // and does not add to it.
  entries.push_back({"left over", Kind::kOther});
  ASSERT_EQ(systemcalls::listFolder(dir / "empty", entries), 0);
  EXPECT_TRUE(entries.empty());
}

TEST(ListFolder, GivesTheReasonItCannot) {
  ScratchDir dir;
  writeFile(dir / "file", "x");
  struct Case {
    std::string folder;
    int reason;
  };
  // A missing folder further up gives the same reason as a missing last one, while a file in the
  // folder's place has a reason of its own.
  std::vector<Case> cases = {
      {dir / "missing", ENOENT}, {dir / "missing/deeper", ENOENT}, {dir / "file", ENOTDIR}};
#ifndef _WIN32
  // Root reads every folder.
  ASSERT_TRUE(testsupport::makeDirectory(dir / "closed"));
  ASSERT_EQ(chmod((dir / "closed").c_str(), 0), 0);
  if (geteuid() != 0) cases.push_back({dir / "closed", EACCES});
#endif
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    // Starts with an entry in it to check that a failed listing empties the vector too, so a
    // caller that overlooks the reason finds no stale names.
    std::vector<FolderEntry> entries{{"left over", Kind::kOther}};
    EXPECT_EQ(systemcalls::listFolder(c.folder, entries), c.reason) << std::strerror(c.reason);
    EXPECT_TRUE(entries.empty());
  }
#ifndef _WIN32
  // Gives the owner access back before the scratch folder goes out of scope; until then a process
  // other than root can neither read nor enter it.
  chmod((dir / "closed").c_str(), 0700);
#endif
}

TEST(FileFacts, TellKindSizeAndIdentity) {
  ScratchDir dir;
  writeFile(dir / "file", "12345");
  // Same size and contents as "file", so the two can be told apart only by their identity and not
  // by what they hold.
  writeFile(dir / "other", "12345");
  ASSERT_TRUE(testsupport::makeDirectory(dir / "folder"));
  ASSERT_TRUE(makeHardLink(dir / "file", dir / "hard"));
  FileFacts file;
  ASSERT_EQ(systemcalls::fileFacts(dir / "file", Links::kFollow, file), 0);
  EXPECT_EQ(file.kind, Kind::kRegular);
  EXPECT_EQ(file.size, 5u);
  FileFacts facts;
  ASSERT_EQ(systemcalls::fileFacts(dir / "other", Links::kFollow, facts), 0);
  EXPECT_FALSE(systemcalls::sameFile(facts, file));
  // A hard link is a second name of the same file and not a link to follow, so kKeep gives the
  // file's own facts here.
  ASSERT_EQ(systemcalls::fileFacts(dir / "hard", Links::kKeep, facts), 0);
  EXPECT_TRUE(systemcalls::sameFile(facts, file));
  ASSERT_EQ(systemcalls::fileFacts(dir / "folder", Links::kKeep, facts), 0);
  EXPECT_EQ(facts.kind, Kind::kFolder);
  EXPECT_EQ(systemcalls::fileFacts(dir / "missing", Links::kKeep, facts), ENOENT);
  EXPECT_EQ(systemcalls::fileFacts(dir / "missing/file", Links::kFollow, facts), ENOENT);
}

TEST(FileFacts, OfALinkFollowedOrKept) {
  ScratchDir dir;
  writeFile(dir / "file", "12345");
  FileFacts file;
  ASSERT_EQ(systemcalls::fileFacts(dir / "file", Links::kFollow, file), 0);
  FileFacts facts;
  // "dangling" is made successfully although its target does not exist; the checks below need such
  // a link.
  if (!makeLink("file", dir / "link", false) || !makeLink("missing", dir / "dangling", false)) {
    GTEST_SKIP() << "no symbolic links can be made here (Windows without the privilege or "
                    "developer mode; wine makes none)";
  }
  ASSERT_EQ(systemcalls::fileFacts(dir / "link", Links::kFollow, facts), 0);
  EXPECT_EQ(facts.kind, Kind::kRegular);
  EXPECT_EQ(facts.size, 5u);
  EXPECT_TRUE(systemcalls::sameFile(facts, file));
  // Kept, the link is looked at as a thing of its own: its kind is kLink and its identity differs
  // from that of the file it leads to.
  ASSERT_EQ(systemcalls::fileFacts(dir / "link", Links::kKeep, facts), 0);
  EXPECT_EQ(facts.kind, Kind::kLink);
  EXPECT_FALSE(systemcalls::sameFile(facts, file));
  // Following a dangling link fails for want of the target, yet the link itself can still be
  // examined, as the next check shows.
  EXPECT_EQ(systemcalls::fileFacts(dir / "dangling", Links::kFollow, facts), ENOENT);
  ASSERT_EQ(systemcalls::fileFacts(dir / "dangling", Links::kKeep, facts), 0);
  EXPECT_EQ(facts.kind, Kind::kLink);
}

// Seconds since 1970 and the part of a second, on every system.
TEST(FileFacts, GiveTheModificationTimeToTheFractionOfASecond) {
  ScratchDir dir;
  writeFile(dir / "older", "a");
  writeFile(dir / "newer", "b");
  // The two times differ by 100 ns, the smallest step a Windows FILETIME can hold, so losing any
  // of that precision would make them equal.
  ASSERT_TRUE(setModified(dir / "older", 1700000000, 123456700));
  ASSERT_TRUE(setModified(dir / "newer", 1700000000, 123456800));
  FileFacts older;
  FileFacts newer;
  ASSERT_EQ(systemcalls::fileFacts(dir / "older", Links::kFollow, older), 0);
  ASSERT_EQ(systemcalls::fileFacts(dir / "newer", Links::kFollow, newer), 0);
  EXPECT_EQ(older.modifiedSeconds, 1700000000);
  EXPECT_EQ(older.modifiedNanoseconds, 123456700);
  EXPECT_TRUE(systemcalls::modifiedAfter(newer, older));
  EXPECT_FALSE(systemcalls::modifiedAfter(older, newer));
  // The comparison is strict: a file is not newer than one with the same time.
  EXPECT_FALSE(systemcalls::modifiedAfter(older, older));
  // Before 1970: the fraction still counts up from the whole second below.
  ASSERT_TRUE(setModified(dir / "older", -2, 500000000));
  ASSERT_EQ(systemcalls::fileFacts(dir / "older", Links::kFollow, older), 0);
  // The instant is 1.5 s before 1970, that is -2 + 0.5. Rounding toward zero would give -1 and a
  // negative fraction instead.
  EXPECT_EQ(older.modifiedSeconds, -2);
  EXPECT_EQ(older.modifiedNanoseconds, 500000000);
}

// Folds the name and the reason for failing into one string, so that a single comparison covers
// both and a failure shows its number. Two names that fail for the same reason compare equal, so
// the tests also look at how a name begins.
std::string finalName(const std::string& path) {
  std::string name;
  const int reason = systemcalls::finalName(path, name);
  return reason == 0 ? name : "error " + std::to_string(reason);
}

// Names that lead to one file give one name, whether or not it exists yet.
TEST(FinalName, IsOneForEveryNameOfAFile) {
  ScratchDir dir;
  ASSERT_TRUE(testsupport::makeDirectory(dir / "sub"));
  writeFile(dir / "file", "x");
  const std::string file = finalName(dir / "file");
  // This file is never made. Its folder exists, which is enough for a final name.
  const std::string fresh = finalName(dir / "fresh.png");
  EXPECT_EQ(finalName(dir / "sub/../file"), file);
  EXPECT_EQ(finalName(dir / "./sub/../fresh.png"), fresh);
  EXPECT_NE(file, fresh);
  EXPECT_EQ(finalName(dir / "sub"), finalName(dir / "sub/"));
#ifdef _WIN32
  // A drive letter, then a colon and a backslash: the name is absolute and uses the system's own
  // separator.
  EXPECT_EQ(file.substr(1, 2), ":\\") << file;
  EXPECT_EQ(finalName(dir / "sub\\..\\fresh.png"), fresh);
#else
  EXPECT_EQ(file[0], '/') << file;
  // Only the last part of a name may be missing. Here the folder above it is missing too, so there
  // is no final name to give.
  EXPECT_EQ(finalName(dir / "missing/fresh.png"), "error " + std::to_string(ENOENT));
#endif
  EXPECT_EQ(finalName(""), "error " + std::to_string(ENOENT));
}

TEST(FinalName, IsThatOfWhatALinkLeadsTo) {
  ScratchDir dir;
  ASSERT_TRUE(testsupport::makeDirectory(dir / "sub"));
  writeFile(dir / "file", "x");
  const std::string file = finalName(dir / "file");
  if (!makeLink("file", dir / "link", false) || !makeLink("sub", dir / "folder", true)) {
    GTEST_SKIP() << "no symbolic links can be made here (Windows without the privilege or "
                    "developer mode; wine makes none)";
  }
  EXPECT_EQ(finalName(dir / "link"), file);
  // The link stands in the middle of the name and the last part does not exist, so the folder has
  // to be resolved apart from the file's own name.
  EXPECT_EQ(finalName(dir / "folder/fresh.png"), finalName(dir / "sub/fresh.png"));
}

#ifndef _WIN32
// A link at the end of the name is followed to where it leads, through
// further links, to a name where nothing is yet.
TEST(FinalName, FollowsTheLinksAtTheEndEvenWhereTheyLeadNowhere) {
  ScratchDir dir;
  // The scratch folder may itself be reached through a link, as /tmp is on macOS, so the expected
  // names are built on its final name and not on dir.path().
  std::string real;
  ASSERT_EQ(systemcalls::finalName(dir.path(), real), 0);
  ASSERT_TRUE(testsupport::makeDirectory(dir / "sub"));
  // "first" leads to "sub/second", which leads to "../target.png". That is read from "sub", where
  // the second link lies, and so ends at "target.png" in the scratch folder. Read from the folder
  // of "first" it would end one level too high.
  ASSERT_TRUE(makeLink("sub/second", dir / "first", false));
  ASSERT_TRUE(makeLink("../target.png", dir / "sub/second", false));
  ASSERT_TRUE(makeLink(real + "/sub/absolute.png", dir / "absolute", false));
  // The folder "nowhere" does not exist, so following this link ends in ENOENT and not in a name
  // for a new file.
  ASSERT_TRUE(makeLink("nowhere/x.png", dir / "pointless", false));
  // Two links that lead to each other; following them has to stop with ELOOP instead of going
  // round forever.
  ASSERT_TRUE(makeLink("loop2", dir / "loop1", false));
  ASSERT_TRUE(makeLink("loop1", dir / "loop2", false));
  EXPECT_EQ(finalName(dir / "first"), real + "/target.png");
  EXPECT_EQ(finalName(dir / "absolute"), real + "/sub/absolute.png");
  // The name found while nothing was there must stay the same once the file exists.
  writeFile(dir / "target.png", "now there");
  EXPECT_EQ(finalName(dir / "first"), real + "/target.png");
  EXPECT_EQ(finalName(dir / "pointless"), "error " + std::to_string(ENOENT));
  EXPECT_EQ(finalName(dir / "loop1"), "error " + std::to_string(ELOOP));
  // The root has no folder above it and no last part to split off.
  EXPECT_EQ(finalName("/"), "/");
}
#endif

TEST(MakeFoldersFor, MakesTheFoldersAboveAFileAndSaysWhyNot) {
  ScratchDir dir;
  // The doubled slash counts as one. The last part is taken as the file's name and is not made,
  // which is why the listing of "a/b/c" is empty.
  EXPECT_EQ(systemcalls::makeFoldersFor(dir / "a/b//c/file.png"), 0);
  EXPECT_EQ(testsupport::listDirectory(dir / "a/b/c"), std::vector<std::string>{});
  EXPECT_EQ(systemcalls::makeFoldersFor(dir / "a/b/c/file.png"), 0);  // there already
  EXPECT_EQ(systemcalls::makeFoldersFor("file.png"), 0);              // no folder to make
  writeFile(dir / "file", "x");
  // A file stands where a folder is needed. The reason is the same whether it is the last folder
  // of the name or one further up.
  EXPECT_EQ(systemcalls::makeFoldersFor(dir / "file/x.png"), ENOTDIR);
  EXPECT_EQ(systemcalls::makeFoldersFor(dir / "file/deeper/x.png"), ENOTDIR);
#ifdef _WIN32
  EXPECT_EQ(systemcalls::makeFoldersFor(dir / "d\\e\\f.png"), 0);
  EXPECT_EQ(testsupport::listDirectory(dir / "d/e"), std::vector<std::string>{});
#else
  // The mask takes bits away from the mode asked for: 0777 without 027 leaves 0750, the mode
  // checked below. It belongs to the whole process, so it is put back right after the call.
  const mode_t previous = umask(027);
  EXPECT_EQ(systemcalls::makeFoldersFor(dir / "masked/file.png"), 0);
  umask(previous);
  // Named in full because the plain name FileFacts means the one in systemcalls here, and only
  // this one is filled by lookAt() with a mode.
  testsupport::FileFacts facts;
  ASSERT_TRUE(testsupport::lookAt(dir / "masked", &facts));
  EXPECT_EQ(facts.mode, 0750u);
  ASSERT_TRUE(testsupport::makeDirectory(dir / "closed"));
  // Readable and enterable but not writable, so the failure comes from making "new" and not from
  // reaching "closed". Root is not held back by the mode, hence the check of the user.
  ASSERT_EQ(chmod((dir / "closed").c_str(), 0500), 0);
  if (geteuid() != 0) {
    EXPECT_EQ(systemcalls::makeFoldersFor(dir / "closed/new/x.png"), EACCES);
  }
  chmod((dir / "closed").c_str(), 0700);
#endif
}

TEST(RenameOverAndRemoveFile, ReplaceAndRemoveAFileAndSayWhyNot) {
  ScratchDir dir;
  writeFile(dir / "new", "new");
  writeFile(dir / "old", "old");
  EXPECT_EQ(systemcalls::renameOver(dir / "new", dir / "old"), 0);
  EXPECT_EQ(testsupport::readFile(dir / "old"), "new");
  // The old name is gone as well: one file remains, under the target's name.
  EXPECT_EQ(testsupport::listDirectory(dir.path()), std::vector<std::string>{"old"});
  // The target need not exist. The name has a space and a letter beyond ASCII, which must reach
  // the system unchanged.
  EXPECT_EQ(systemcalls::renameOver(dir / "old", dir / "fresh \xc3\xa9"), 0);
  EXPECT_EQ(testsupport::readFile(dir / "fresh \xc3\xa9"), "new");
  EXPECT_EQ(systemcalls::renameOver(dir / "missing", dir / "other"), ENOENT);
  EXPECT_EQ(systemcalls::removeFile(dir / "fresh \xc3\xa9"), 0);
  EXPECT_EQ(testsupport::listDirectory(dir.path()), std::vector<std::string>{});
  EXPECT_EQ(systemcalls::removeFile(dir / "fresh \xc3\xa9"), ENOENT);
}

TEST(StopRequests, NoneWithoutARequest) {
  StopRequests requests;
  // With nothing asked, the wait runs out and gives a request that converts to false. Passing that
  // on to endAsRequested() returns 0, and the process lives on.
  const StopRequest request = requests.wait(1);
  EXPECT_FALSE(request);
  EXPECT_EQ(request.kind, StopRequest::Kind::kNone);
  EXPECT_EQ(requests.endAsRequested(request), 0);
}

#ifdef _WIN32
TEST(StopRequests, EndTheProcessAsAConsoleEventWould) {
  for (DWORD event : {CTRL_C_EVENT, CTRL_BREAK_EVENT, CTRL_CLOSE_EVENT}) {
    SCOPED_TRACE(event);
    // The statement runs in a child process. It reaches exit code 3 only if endAsRequested() comes
    // back, and that code does not match the one expected.
    EXPECT_EXIT(
        {
          StopRequests requests;
          requests.endAsRequested({StopRequest::Kind::kConsoleEvent, static_cast<int>(event)});
          std::exit(3);
        },
        ::testing::ExitedWithCode(static_cast<int>(0xC000013Au)), "");
  }
}

// Ctrl-Break to this process's console: taken by wait(), not ending the
// process. Runs where the process has a console to send it through.
TEST(StopRequests, TakeAConsoleEvent) {
  // Has to exist before the event is sent, since the system's default answer to Ctrl-Break ends
  // the process.
  StopRequests requests;
  if (!GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, 0)) {
    GTEST_SKIP() << "no console event can be sent from here (GenerateConsoleCtrlEvent: error "
                 << GetLastError() << "; wine refuses it, with a console or without)";
  }
  StopRequest request;
  // The system delivers the event on a thread of its own, so it may arrive after several waits
  // have run out. The limit on the ticks keeps a lost event from hanging the test.
  for (int tick = 0; tick < 5000 && !request; ++tick) request = requests.wait(2);
  EXPECT_EQ(request.kind, StopRequest::Kind::kConsoleEvent);
  EXPECT_EQ(request.number, static_cast<int>(CTRL_BREAK_EVENT));
}
#else
// With no new set given, pthread_sigmask() changes nothing and just reports the mask. The mask
// belongs to the calling thread, so this must run on the thread in question.
bool blockedHere(int signal) {
  sigset_t mask;
  pthread_sigmask(SIG_BLOCK, nullptr, &mask);
  return sigismember(&mask, signal) == 1;
}

// A signal sent to the process is left pending by every thread started
// under the requests, and taken by wait(); the mask is as it was after.
TEST(StopRequests, TakeASignalSentToTheProcess) {
  sigset_t before;
  pthread_sigmask(SIG_BLOCK, nullptr, &before);
  {
    StopRequests requests;
    bool blocked = false;
    // A thread inherits the mask of the one that starts it, so the worker has to start after
    // `requests` is made. SIGSEGV must stay unblocked: it is raised by a fault in the thread
    // itself and cannot wait to be taken.
    std::thread worker([&blocked] {
      blocked = blockedHere(SIGTERM) && blockedHere(SIGINT) && blockedHere(SIGHUP) &&
                blockedHere(SIGUSR1) && blockedHere(SIGPIPE) && blockedHere(SIGRTMIN) &&
                !blockedHere(SIGSEGV);
      // Sent to the process and not to this thread, so it stays pending after the worker has ended
      // and the main thread can take it.
      kill(getpid(), SIGUSR1);
    });
    // The join also makes the worker's write to `blocked` visible before it is read.
    worker.join();
    EXPECT_TRUE(blocked);
    StopRequest request;
    for (int tick = 0; tick < 5000 && !request; ++tick) request = requests.wait(2);
    EXPECT_EQ(request.kind, StopRequest::Kind::kSignal);
    EXPECT_EQ(request.number, SIGUSR1);
    // The signal was taken off the pending ones, so it is not reported a second time.
    EXPECT_FALSE(requests.wait(0));
  }
  sigset_t after;
  pthread_sigmask(SIG_BLOCK, nullptr, &after);
  // Compared one by one, as sigset_t has no comparison of its own.
  for (int signal = 1; signal < SIGRTMAX; ++signal) {
    EXPECT_EQ(sigismember(&after, signal), sigismember(&before, signal)) << signal;
  }
}

// A write to a closed pipe or past the size limit fails the write alone:
// its signal is no request, and is dropped at the end instead of ending
// the process once unblocked.
TEST(StopRequests, LeaveTheSignalsOfFailedWritesAndDropThem) {
  {
    StopRequests requests;
    // Raised while blocked, both signals stay pending. With their default action either would end
    // the test here.
    raise(SIGPIPE);
    raise(SIGXFSZ);
    EXPECT_FALSE(requests.wait(5));
  }
  // Read after the requests are gone, so it shows what their destructor left pending.
  sigset_t pending;
  sigpending(&pending);
  EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
  EXPECT_EQ(sigismember(&pending, SIGXFSZ), 0);
}

// Run as the child of a death test. The exit codes tell the failures apart: 3 if wait() did not
// give the signal raised, 4 if endAsRequested() returned. Neither counts as killed by a signal, so
// both fail the test.
void takeAndEnd(int signal) {
  StopRequests requests;
  raise(signal);
  const StopRequest request = requests.wait(5000);
  if (request.number != signal) std::_Exit(3);
  requests.endAsRequested(request);
  std::_Exit(4);
}

// Exit code 5 shows that this handler ran, meaning that the signal was sent again without its
// default action being restored first.
void exitOnSignal(int) { std::_Exit(5); }

// By the signal taken, even where a handler of its own was set before.
TEST(StopRequests, EndTheProcessByTheSignalTaken) {
  for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGUSR2}) {
    SCOPED_TRACE(signal);
    EXPECT_EXIT(takeAndEnd(signal), ::testing::KilledBySignal(signal), "");
  }
  // The handler is set inside the statement, so it exists only in the child and does not affect
  // this process.
  EXPECT_EXIT(
      {
        struct sigaction handled {};
        handled.sa_handler = exitOnSignal;
        sigaction(SIGTERM, &handled, nullptr);
        takeAndEnd(SIGTERM);
      },
      ::testing::KilledBySignal(SIGTERM), "");
}
#endif

#ifdef _WIN32
TEST(Terminal, NoneForAFile) {
  ScratchDir dir;
  HANDLE file = CreateFileW(widePath((dir / "err").c_str()).c_str(), GENERIC_WRITE, 0, nullptr,
                            CREATE_NEW, 0, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  // The standard handle is shared by the whole process. It is put back before the file is closed,
  // so it never refers to a closed handle.
  HANDLE previous = GetStdHandle(STD_ERROR_HANDLE);
  SetStdHandle(STD_ERROR_HANDLE, file);
  const systemcalls::Terminal terminal = systemcalls::standardErrorTerminal();
  SetStdHandle(STD_ERROR_HANDLE, previous);
  CloseHandle(file);
  EXPECT_EQ(terminal, systemcalls::Terminal::kNone);
}

// A console's output as standard error: a terminal of either sort. Runs
// where the process has a console.
TEST(Terminal, OneForAConsole) {
  // CONOUT$ opens the console's output even where the standard handles are redirected, so the test
  // does not depend on how it was started.
  HANDLE console =
      CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                  nullptr, OPEN_EXISTING, 0, nullptr);
  if (console == INVALID_HANDLE_VALUE) {
    GTEST_SKIP() << "no console here (CONOUT$: error " << GetLastError()
                 << "; wine gives none to a program without one)";
  }
  HANDLE previous = GetStdHandle(STD_ERROR_HANDLE);
  SetStdHandle(STD_ERROR_HANDLE, console);
  const systemcalls::Terminal terminal = systemcalls::standardErrorTerminal();
  SetStdHandle(STD_ERROR_HANDLE, previous);
  CloseHandle(console);
  // Whether a console takes escapes depends on the system, so either sort is accepted.
  EXPECT_NE(terminal, systemcalls::Terminal::kNone);
}
#else
// Standard error on `fd` for a look at it.
systemcalls::Terminal withStandardErrorOn(int fd) {
  // Keeps the real standard error under a second descriptor. After dup2() puts it back, the copy
  // is closed so that none is left open.
  const int saved = dup(STDERR_FILENO);
  dup2(fd, STDERR_FILENO);
  const systemcalls::Terminal terminal = systemcalls::standardErrorTerminal();
  dup2(saved, STDERR_FILENO);
  close(saved);
  return terminal;
}

TEST(Terminal, EscapesOnATerminalNoneOnAFileOrPipe) {
  ScratchDir dir;
  const int file = open((dir / "err").c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(file, 0);
  EXPECT_EQ(withStandardErrorOn(file), systemcalls::Terminal::kNone);
  close(file);
  int pipeEnds[2];
  ASSERT_EQ(pipe(pipeEnds), 0);
  EXPECT_EQ(withStandardErrorOn(pipeEnds[1]), systemcalls::Terminal::kNone);
  close(pipeEnds[0]);
  close(pipeEnds[1]);
  // O_NOCTTY keeps the pseudo-terminal from becoming the controlling terminal of the test's
  // process.
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
    GTEST_SKIP() << "no pseudo-terminal here: " << std::strerror(errno);
  }
  // The other end, which behaves as a program's terminal. It can be opened only after grantpt()
  // and unlockpt(), and the master stays open until the look at it is over.
  const int terminal = open(ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(terminal, 0);
  EXPECT_EQ(withStandardErrorOn(terminal), systemcalls::Terminal::kEscapes);
  close(terminal);
  close(master);
}
#endif

TEST(Terminal, ClearsALineWithEscapesOrSpaces) {
  // The escape erases to the end of the line, so the width of 9 does not show in the result.
  // Without escapes the line is overwritten with as many spaces as its width, between two returns
  // to its start.
  EXPECT_EQ(systemcalls::clearLine(systemcalls::Terminal::kEscapes, 9), "\r\033[K");
  EXPECT_EQ(systemcalls::clearLine(systemcalls::Terminal::kPlain, 3), "\r   \r");
  EXPECT_EQ(systemcalls::clearLine(systemcalls::Terminal::kNone, 3), "");
}

// glibc's own allocator, not a sanitizer's in its place.
#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__)
#if __GLIBC_PREREQ(2, 33)
#define NORMWEAVE_HAVE_MALLINFO2 1
#endif
#endif
#ifdef NORMWEAVE_HAVE_MALLINFO2
// Through a pointer the compiler cannot see through, so that the
// allocations are made.
void* (*volatile allocate)(std::size_t) = std::malloc;

// An image's worth of memory comes from the arena, not a mapping of its
// own, and stays there once freed. A test runs in a process of its own, so
// the first allocation shows glibc's defaults.
TEST(MemoryTuning, KeepsAnImagesMemoryInTheArena) {
  // 8 MiB, far above the 128 KiB from which glibc by default gives a block a mapping of its own.
  constexpr std::size_t kImage = 8u << 20;
  const std::size_t mapped = mallinfo2().hblks;
  // Kept until the end on purpose. Freeing a mapped block makes glibc raise its threshold by
  // itself, and the second allocation would then come from the arena even without
  // keepFreedMemory().
  void* before = allocate(kImage);
  ASSERT_NE(before, nullptr);
  ASSERT_EQ(mallinfo2().hblks, mapped + 1) << "glibc's defaults map a block this large";
  systemcalls::keepFreedMemory();
  void* after = allocate(kImage);
  ASSERT_NE(after, nullptr);
  // Still only the first block is mapped, so the second came from the arena.
  EXPECT_EQ(mallinfo2().hblks, mapped + 1);
  std::free(after);
  // fordblks counts the free bytes held in the arena. At least the whole block must still be
  // there, where the default trimming could have handed it back to the system.
  EXPECT_GE(mallinfo2().fordblks, kImage);
  std::free(before);
}
#else
TEST(MemoryTuning, KeepsAnImagesMemoryInTheArena) {
  // Called here as well, to show that it can be called where there is nothing to tune.
  systemcalls::keepFreedMemory();
  GTEST_SKIP() << "glibc's allocator alone is tuned (and seen through mallinfo2, glibc 2.33 on, "
                  "without a sanitizer's allocator in its place); elsewhere the call does nothing";
}
#endif

}  // namespace
