// The test helpers that differ between systems: Windows.
#include <windows.h>
// psapi.h needs windows.h first.
#include <psapi.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "system/system_path.h"
#include "tests/test_support.h"

namespace testsupport {

namespace {

std::wstring wide(const std::string& path) { return widePath(path.c_str()); }

// One step of a linear congruential generator, seeded once per process from its id and the tick
// count so that test processes running side by side begin at different points. The low eight bits,
// the least random of such a generator, are shifted away, which leaves values below 2^24. Numbers
// can still repeat, so callers must create under the name in a way that fails if it is taken.
unsigned randomNumber() {
  static unsigned state = GetCurrentProcessId() ^ GetTickCount();
  state = state * 1103515245u + 12345u;
  return state >> 8;
}

// Removes `path` and, for a directory, all it holds.
void removeTree(const std::string& path) {
  DWORD attributes = GetFileAttributesW(wide(path).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return;
  // Windows refuses to delete a read-only file, so the attribute is cleared first.
  if (attributes & FILE_ATTRIBUTE_READONLY) {
    SetFileAttributesW(wide(path).c_str(), attributes & ~FILE_ATTRIBUTE_READONLY);
  }
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
    // RemoveDirectoryW takes only an empty directory, so the entries go first, depth first.
    for (const std::string& name : listDirectory(path)) removeTree(path + "/" + name);
    RemoveDirectoryW(wide(path).c_str());
  } else {
    DeleteFileW(wide(path).c_str());
  }
}

// One argument as CommandLineToArgvW reads it back.
std::wstring quoted(const std::wstring& argument) {
  // An empty argument has to be quoted, or it would vanish from the command line.
  if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    return argument;
  }
  std::wstring out = L"\"";
  std::size_t backslashes = 0;
  for (wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    // Backslashes are special only in front of a quote: there they are doubled and one more
    // escapes the quote, so one backslash and a quote become three backslashes and a quote. Before
    // any other character they stay as they are.
    out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    out += c;
  }
  // The closing quote follows these, so they are doubled, or the last one would escape it: a
  // trailing single backslash is written as two.
  out.append(backslashes * 2, L'\\');
  return out + L"\"";
}

// Marks a handle for the child to inherit. Pipe ends made with null attributes are not
// inheritable, so the ends this process keeps stay out of the child as long as they do not pass
// through here.
HANDLE inheritable(HANDLE handle) {
  SetHandleInformation(handle, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
  return handle;
}

// A file for a child's output, removed when closed.
HANDLE outputFile() {
  wchar_t folder[MAX_PATH + 2];
  GetTempPathW(MAX_PATH + 2, folder);
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::wstring name = std::wstring(folder) + L"normweave-out-" + std::to_wstring(randomNumber());
    // CREATE_NEW fails when the name exists, and the loop then tries another number. The file
    // lives only as long as its handles, so its contents must be read through this one before it
    // is closed.
    HANDLE file =
        CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                    FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (file != INVALID_HANDLE_VALUE) return file;
  }
  return INVALID_HANDLE_VALUE;
}

// Serves pipes and files alike: at the end of a file ReadFile succeeds with 0 bytes, and on a pipe
// it fails once the last write end is closed. Until then a read from an empty pipe blocks.
std::string readAll(HANDLE from) {
  std::string bytes;
  char buf[65536];
  DWORD n = 0;
  while (ReadFile(from, buf, sizeof buf, &n, nullptr) && n > 0) bytes.append(buf, n);
  return bytes;
}

// The child writes through an inherited handle that shares its file position with this one, so the
// position stands after the output and must go back to the start.
std::string contentsOf(HANDLE file) {
  LARGE_INTEGER start{};
  SetFilePointerEx(file, start, nullptr, FILE_BEGIN);
  return readAll(file);
}

}  // namespace

// In the current directory (a test's own folder in the build), so that
// paths without a drive, as a cross build's compiled-in paths are, resolve
// on the same drive from inside it.
ScratchDir::ScratchDir() {
  wchar_t current[MAX_PATH + 1];
  DWORD length = GetCurrentDirectoryW(MAX_PATH + 1, current);
  // The call returns 0 on failure and the size it needs when the buffer is too small; both fall
  // back to the relative ".".
  std::string base = length > 0 && length <= MAX_PATH ? utf8Of(current) : std::string(".");
  for (int attempt = 0; attempt < 100 && path_.empty(); ++attempt) {
    std::string path = base + "\\normweave-test-" + std::to_string(randomNumber());
    // Set only once the directory has been created here, so the destructor never removes one that
    // was there before.
    if (CreateDirectoryW(wide(path).c_str(), nullptr)) path_ = path;
  }
  if (path_.empty()) ADD_FAILURE() << "cannot create a scratch directory";
}

ScratchDir::~ScratchDir() {
  if (!path_.empty()) removeTree(path_);
}

std::vector<std::string> ScratchDir::entries() const { return listDirectory(path_); }

std::vector<std::string> listDirectory(const std::string& path) {
  std::vector<std::string> names;
  WIN32_FIND_DATAW entry;
  HANDLE find = FindFirstFileW(wide(path + "\\*").c_str(), &entry);
  // A directory that cannot be opened gives the same empty list as one without entries.
  if (find == INVALID_HANDLE_VALUE) return names;
  do {
    std::string name = utf8Of(entry.cFileName);
    if (name != "." && name != "..") names.push_back(name);
  } while (FindNextFileW(find, &entry));
  FindClose(find);
  // The order of the search depends on the file system; sorting makes lists comparable.
  std::sort(names.begin(), names.end());
  return names;
}

bool exists(const std::string& path) {
  return GetFileAttributesW(wide(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool lookAt(const std::string& path, FileFacts* facts) {
  // Access 0 is enough to query attributes. Backup semantics are needed to open a directory, and
  // the reparse flag opens a link itself instead of its target.
  HANDLE file = CreateFileW(
      wide(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION information;
  bool known = GetFileInformationByHandle(file, &information) != 0;
  bool disk = GetFileType(file) == FILE_TYPE_DISK;
  CloseHandle(file);
  if (!known) return false;
  DWORD attributes = information.dwFileAttributes;
  // The order matters: a link to a directory carries both attributes and must count as a link.
  facts->kind = attributes & FILE_ATTRIBUTE_REPARSE_POINT ? FileFacts::Kind::kLink
                : attributes & FILE_ATTRIBUTE_DIRECTORY   ? FileFacts::Kind::kDirectory
                : disk                                    ? FileFacts::Kind::kRegular
                                                          : FileFacts::Kind::kOther;
  // Widened before the shift, or the high half would be lost: high 1 and low 2 give 4294967298.
  facts->id =
      static_cast<std::uint64_t>(information.nFileIndexHigh) << 32 | information.nFileIndexLow;
  facts->mode = attributes & FILE_ATTRIBUTE_READONLY ? 0444 : 0666;
  return true;
}

// No symbolic links are made by the tests here.
std::string linkTarget(const std::string&) { return std::string(); }

bool makeDirectory(const std::string& path) {
  return CreateDirectoryW(wide(path).c_str(), nullptr) != 0;
}

bool renameOver(const std::string& from, const std::string& to) {
  return MoveFileExW(wide(from).c_str(), wide(to).c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
}

// Windows has no such user to switch to.
bool nobody(User*) { return false; }
bool becomeUser(const User&) { return false; }

RunResult runProgram(const std::string& program, const std::vector<std::string>& args,
                     const std::string& dir, const RunOptions& options) {
  RunResult result;
  if (options.fileSizeLimit || options.addressSpaceLimit || options.stackLimit || options.user) {
    ADD_FAILURE() << "resource limits and other users are POSIX only: the test should skip";
    return result;
  }
  std::wstring commandLine = quoted(wide(program));
  for (const std::string& arg : args) commandLine += L" " + quoted(wide(arg));

  HANDLE out = outputFile();
  // With merged output both streams use one handle and so one file position, which keeps their
  // writes in order instead of overwriting each other.
  HANDLE err = options.mergeError ? out : outputFile();
  HANDLE outRead = nullptr;
  HANDLE outWrite = nullptr;
  HANDLE inRead = nullptr;
  HANDLE inWrite = nullptr;
  if (options.pipeOutput && !CreatePipe(&outRead, &outWrite, nullptr, 0)) {
    ADD_FAILURE() << "no pipe";
  }
  if (options.pipeInput && !CreatePipe(&inRead, &inWrite, nullptr, 1 << 16)) {
    ADD_FAILURE() << "no pipe";
  }
  // The input is written whole before any output is read, so it has to fit in the pipe's buffer
  // requested above.
  if (options.input.size() > 65536) ADD_FAILURE() << "input larger than a pipe holds";
  HANDLE nul = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, 0, nullptr);

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = inheritable(options.pipeInput ? inRead : nul);
  startup.hStdOutput = inheritable(options.pipeOutput ? outWrite : out);
  startup.hStdError = inheritable(options.mergeError && options.pipeOutput ? outWrite : err);
  PROCESS_INFORMATION process{};
  std::fflush(nullptr);
  std::wstring directory = wide(dir);
  bool started =
      CreateProcessW(nullptr, &commandLine[0], nullptr, nullptr, TRUE, CREATE_NEW_PROCESS_GROUP,
                     nullptr, directory.c_str(), &startup, &process) != 0;
  // Called before input is sent or output read, with -1 if the start failed. The child leads its
  // own process group, so the id names that group too.
  if (options.started) options.started(started ? static_cast<int>(process.dwProcessId) : -1);
  // The child has its own copies by now. Were this write end left open, readAll() below would
  // never see the end of the output.
  if (inRead) CloseHandle(inRead);
  if (outWrite) CloseHandle(outWrite);
  if (inWrite) {
    DWORD written = 0;
    if (!options.input.empty()) {
      WriteFile(inWrite, options.input.data(), static_cast<DWORD>(options.input.size()), &written,
                nullptr);
    }
    // Closing the last write end is what gives the child its end of input.
    CloseHandle(inWrite);
  }
  // Drained before the wait: a child blocked on a full pipe would never exit.
  if (outRead) {
    result.out = readAll(outRead);
    CloseHandle(outRead);
  }
  if (started) {
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD code = 0;
    // Exit codes are unsigned 32-bit values, so an access violation, 0xC0000005, shows up as
    // -1073741819.
    if (GetExitCodeProcess(process.hProcess, &code)) result.exitCode = static_cast<int>(code);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
  }
  if (!options.pipeOutput) result.out = contentsOf(out);
  if (!options.mergeError) result.err = contentsOf(err);
  CloseHandle(out);
  // Merged output shares one handle, which must be closed only once.
  if (err != out) CloseHandle(err);
  CloseHandle(nul);
  return result;
}

unsigned processorsOfThisProcess() {
  DWORD_PTR process = 0;
  DWORD_PTR system = 0;
  if (!GetProcessAffinityMask(GetCurrentProcess(), &process, &system)) return 0;
  unsigned count = 0;
  // Each step clears the lowest set bit, so the count is that of allowed processors: 1011 goes to
  // 1010, 1000 and 0, giving 3.
  for (; process != 0; process &= process - 1) ++count;
  return count;
}

long peakMemoryKiB() {
  PROCESS_MEMORY_COUNTERS counters{};
  counters.cb = sizeof counters;
  if (!GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters)) return 0;
  // The peak covers the process's whole life so far and never falls, so a later call includes what
  // earlier work used.
  return static_cast<long>(counters.PeakWorkingSetSize / 1024);
}

}  // namespace testsupport
