// Shared helpers for the tests: scratch directories, files and child processes.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace testsupport {

/// What the tool prints on standard output for a wrong number of arguments.
inline constexpr char kUsage[] =
    "Normweave v0.0 by the normweave developers <normweave@users.noreply.github.com>\n"
    "Usage: normweave <normalmap> <bumpmap> <destination> <bumpscale> [tiled]\n";

/// A fresh directory under the system's temporary directory, removed at the end.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }
  /// Names of the entries in the directory, sorted.
  std::vector<std::string> entries() const;

 private:
  std::string path_;
};

/// Names of the entries of a directory, sorted.
std::vector<std::string> listDirectory(const std::string& path);

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& bytes);
bool exists(const std::string& path);
/// What a name is, as lstat(2) tells it (a symbolic link is not followed).
struct FileFacts {
  enum class Kind { kRegular, kDirectory, kLink, kOther };
  Kind kind = Kind::kOther;
  /// Which file it is on its file system (the inode, or Windows' file index).
  std::uint64_t id = 0;
  /// The permission bits; on Windows the read-only attribute as 0444, else 0666.
  unsigned mode = 0;
};
/// False when nothing is at `path` or it cannot be looked at.
bool lookAt(const std::string& path, FileFacts* facts);
/// A symbolic link's target, empty when `path` is none.
std::string linkTarget(const std::string& path);
/// Makes a directory (mode 0755 where there are modes); false on failure.
bool makeDirectory(const std::string& path);

/// Renames `from` to `to`, replacing a file there (as rename(2) does).
bool renameOver(const std::string& from, const std::string& to);

struct RunResult {
  int exitCode = -1;  // -1 when the child did not exit normally
  std::string out;
  std::string err;
};

/// A user to run a child as.
struct User {
  unsigned uid = 0;
  unsigned gid = 0;
  std::vector<unsigned> groups;  // supplementary groups
};

/// The user "nobody" with its group; false when there is none.
bool nobody(User* user);

/// Switches the calling process to `user` for good. Returns false on failure.
bool becomeUser(const User& user);

struct RunOptions {
  /// Above 0: caps the size of any file the child writes, with SIGXFSZ
  /// ignored so that writes past it fail instead of killing the child.
  std::uint64_t fileSizeLimit = 0;
  /// Above 0: caps the child's address space.
  std::uint64_t addressSpaceLimit = 0;
  /// Above 0: caps the child's stack (which also sizes its threads' stacks).
  std::uint64_t stackLimit = 0;
  /// Standard input is a pipe carrying these bytes (at most 64 KiB, what a
  /// pipe holds) when `pipeInput` is set.
  bool pipeInput = false;
  std::string input;
  /// Standard output is a pipe rather than a file.
  bool pipeOutput = false;
  /// Standard error goes where standard output goes (RunResult::out), so
  /// that the order of the lines on both shows.
  bool mergeError = false;
  /// Runs the child as this user when set.
  const User* user = nullptr;
  /// Called on the calling thread with the child's process id (-1 when it
  /// could not be started) as soon as it is started, while it runs.
  std::function<void(int pid)> started;
};

/// Runs `program` with `args` in `dir`, capturing both output streams.
RunResult runProgram(const std::string& program, const std::vector<std::string>& args,
                     const std::string& dir, const RunOptions& options);
RunResult runProgram(const std::string& program, const std::vector<std::string>& args,
                     const std::string& dir, std::uint64_t fileSizeLimit = 0);

/// The processors this process may run on, as the system reports them
/// (sched_getaffinity, or the process's affinity mask on Windows); 0 when
/// it does not say.
unsigned processorsOfThisProcess();

/// This process's peak resident memory so far, in KiB.
long peakMemoryKiB();

/// Pixels of a loaded 8-bit image, rows concatenated; empty when it cannot load.
std::vector<unsigned char> decodedPixels(const std::string& path);

/// Row tables over a bump map and an RGB normal map held in flat buffers,
/// in the form the blend takes them.
struct RowTables {
  RowTables(const std::vector<unsigned char>& bumpPixels, std::vector<unsigned char>& rgbPixels,
            std::uint32_t width, std::uint32_t height);
  std::vector<const unsigned char*> bump;
  std::vector<unsigned char*> normal;
};

/// `v` as four bytes, most significant first, as PNG stores integers.
std::string be32(std::uint32_t v);

/// The four bytes of `bytes` from `at` as an integer, most significant
/// first; throws std::out_of_range (a test failure) past the end.
std::uint32_t be32At(const std::string& bytes, std::size_t at);

/// A whole PNG chunk: length, type, data and CRC.
std::string chunk(const std::string& type, const std::string& data);

/// The bytes of a PNG file with a chunk inserted right after its header.
std::string withChunk(const std::string& png, const std::string& type, const std::string& data);

/// The PngSuite directory to test on: $NORMWEAVE_PNGSUITE when it is set,
/// else the directory CMake was configured with (-DNORMWEAVE_PNGSUITE).
/// Empty when that directory does not hold the suite; `whyNot` then says
/// where the suite was looked for and how to point the tests at one.
std::string pngSuiteDirectory(std::string* whyNot);

/// A signal with its name, without the SIG prefix.
struct NamedSignal {
  int signal;
  const char* name;
};
inline void PrintTo(const NamedSignal& s, std::ostream* out) { *out << "SIG" << s.name; }

/// Every signal whose default action ends the process and that a process
/// may catch (the faults among them, a few real-time ones for all of those).
std::vector<NamedSignal> catchableFatalSignals();

/// Whether a sanitizer built into the programs handles `signal` itself
/// (AddressSanitizer: SIGSEGV, SIGBUS and SIGFPE), so that the save leaves
/// it to the sanitizer, which reports and exits instead.
bool sanitizerTakes(int signal);

/// A reproducible pseudo-random byte sequence.
std::vector<unsigned char> randomBytes(std::size_t count, std::uint32_t seed);

}  // namespace testsupport
