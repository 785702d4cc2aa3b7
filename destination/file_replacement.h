// Writing a file as a plain write may, without ever leaving it half written.
#pragma once

#include <sys/stat.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <string>

#include "destination/save_fault.h"

/// Writes new contents to a destination where a plain open for writing is
/// allowed to, replacing a regular file only once the new one is complete.
///
/// The contract: open(), then write the contents to stream() (valid from a
/// successful open() until the end), then commit() to put them in place; a
/// replacement destroyed without a commit leaves the destination as it was. Whatever a destination
/// needs in between (a temporary file, or the contents held in memory) stays
/// in here.
///
/// The destination is opened for writing without truncating it, so the
/// kernel decides what may be written exactly as for any other write
/// (permissions, protected symbolic links, read-only mounts); a new file is
/// created with mode 0666 less what the umask or a default ACL takes away.
/// Then:
/// - where nothing is at the path (not even a dangling link), the contents go
///   to an unnamed temporary file in its directory, linked to the name at
///   commit() (on systems without unnamed files, a named one renamed to it):
///   nothing appears there before the contents are complete;
/// - a pipe, terminal or device is written through that descriptor (as the
///   contents come, or only at commit() with Reveal::kOnCommit);
/// - a regular file is written to a temporary file in its directory
///   (unnamed where the system and file system allow, else named and
///   removed if a signal ends the process), which gets the old file's owner, group,
///   extended attributes and permission bits, is synced and renamed over it;
/// - where the directory refuses that (no write permission on it, a sticky
///   directory, a file mounted on its own), the file has no name or other
///   names too (hard links), or the new file cannot be given the old one's
///   owner and group, the contents are completed first (in memory, or in the
///   temporary file) and written over the file itself at commit(), in one
///   go, once the space for them is reserved: the file keeps its inode, its
///   names, owner and group, as after a plain write.
/// The folder is found and written relative to an open descriptor of it, so
/// the length of the path does not matter. Where another writer replaces the
/// destination meanwhile, commit() replaces what is there then: the last
/// commit wins.
/// After a failure, or without a commit, the old file is as it was, and a file that
/// open() created is removed again; fault() then says why.
class FileReplacement {
 public:
  /// Where the contents go while they are written. Named serves to test the
  /// fallback for file systems without unnamed temporary files.
  enum class Temporary { kUnnamed, kNamed };

  /// When a destination that cannot hide the contents (a pipe, a device)
  /// sees them: as they are written, as a plain write would show them, or
  /// only at commit(), for contents that may yet be given up.
  enum class Reveal { kAsWritten, kOnCommit };

  /// What a path names now, as far as the choice of how to write it goes.
  enum class Kind { kAbsent, kRegular, kOther };
  static Kind kindOf(const char* destination);

  explicit FileReplacement(Temporary kind = Temporary::kUnnamed) : kind_(kind) {}
  ~FileReplacement();
  FileReplacement(const FileReplacement&) = delete;
  FileReplacement& operator=(const FileReplacement&) = delete;

  /// Opens `destination`. Returns 0 on success, 1 when it may not be written
  /// (fault() says why).
  int open(const char* destination, Reveal reveal = Reveal::kAsWritten);

  /// Where the contents are written; valid from a successful open() until
  /// commit().
  std::FILE* stream() const { return file_; }

  /// Puts the contents written to stream() in place: flushed, synced and
  /// renamed, or written over the destination. Returns 0 on success, 1 on
  /// failure (fault() says why; errno is then errorNumber(), never 0).
  int commit();

  /// Gives the contents up, as destroying the replacement does: the
  /// destination is left as it was. A write to stream() that failed is the
  /// fault then, where there was one.
  void abandon();

  /// Why open() or commit() failed, or why a write to stream() failed
  /// (before any commit); kNone while nothing has.
  Fault fault() const {
    return fault_ != Fault::kNone ? fault_ : streamError_ != 0 ? faultOf(streamError_) : fault_;
  }
  /// The system's error number behind fault(): the one it gave, else one
  /// that stands for the fault (never 0 once something failed).
  int errorNumber() const { return error_ != 0 ? error_ : streamError_; }

 private:
  Fault fault_ = Fault::kNone;
  int error_ = 0;
  int streamError_ = 0;  // the error number of the first write to stream() that failed

#ifdef _WIN32
  enum class Mode { kClosed, kDirect, kHeldForDirect, kTemporary, kInPlace };

  int openHeld();
  int writeHeld();
  int replaceFromTemporary();
  int fail();

  Temporary kind_;
  Mode mode_ = Mode::kClosed;
  std::FILE* file_ = nullptr;
  void* target_ = nullptr;         // the destination, open for writing (a HANDLE)
  bool existed_ = false;           // something was at the destination's name
  unsigned long attributes_ = 0;   // its attributes then
  bool identified_ = false;        // id_ holds which file it was
  unsigned long long id_[2] = {};  // its volume and file index
  std::wstring destination_;       // its name
  std::wstring temporary_;         // the temporary file's name in its folder
#else
  enum class Mode { kClosed, kNew, kDirect, kHeldForDirect, kTemporary, kInPlace };

  bool openNew(const char* destination);
  int commitNew();
  // What replace() does next once the destination's name no longer names
  // the file opened.
  enum class Next { kAgain, kElsewhere, kFree, kFailed };

  int openTarget(const char* destination);
  int openTemporary();
  int openMemory();
  int nameTemporary();
  int replace();
  int replaceTarget();
  Next retarget();
  bool freeName();
  int takeFreeName();
  int replaceFromTemporary();
  int writeInPlace(const unsigned char* data, std::size_t size);
  int writeHeld();
  int fail(int error = errno);
  void discard();
  void close();

  Temporary kind_;
  Mode mode_ = Mode::kClosed;
  int target_ = -1;  // the destination, open for writing
  struct stat targetStat_ {};
  bool created_ = false;  // open() created the destination
  std::string path_;      // the destination as given
  int directory_ = -1;    // the folder of the destination's file, and of the temporary one
  std::string name_;      // the destination's file's name in it
  bool newFile_ = false;  // the temporary file was made as a new destination (kNew)
  std::FILE* file_ = nullptr;
  int fd_ = -1;             // the temporary file under file_ (kNew, kTemporary)
  char* buffer_ = nullptr;  // file_'s buffer there
  std::string temporary_;   // the temporary file's name in directory_, once it has one
  char* held_ = nullptr;    // contents held in memory (kHeldForDirect, kInPlace)
  std::size_t heldSize_ = 0;
#endif
};
