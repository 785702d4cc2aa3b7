// Writing a file as a plain write may, without ever leaving it half written.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdio>
#include <string>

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
///   directory, a file mounted on its own) or the file has no name, the
///   contents are held in memory and written over the file itself at
///   commit(), once the space for them is reserved.
/// After a failure, or without a commit, the old file is as it was, and a file that
/// open() created is removed again.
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

  /// Opens `destination`. Returns 0 on success, 1 when it may not be written.
  int open(const char* destination, Reveal reveal = Reveal::kAsWritten);

  /// Where the contents are written; valid from a successful open() until
  /// commit().
  std::FILE* stream() const { return file_; }

  /// Puts the contents written to stream() in place: flushed, synced and
  /// renamed, or written over the destination. Returns 0 on success, 1 on
  /// failure.
  int commit();

 private:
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
  int openTemporary();
  int openMemory();
  int nameTemporary();
  int replaceFromTemporary();
  int writeInPlace(const unsigned char* data, std::size_t size);
  int writeHeld();
  int fail();
  void close();

  Temporary kind_;
  Mode mode_ = Mode::kClosed;
  int target_ = -1;  // the destination, open for writing
  struct stat targetStat_ {};
  bool created_ = false;  // open() created the destination
  std::string location_;  // the destination's real path
  std::FILE* file_ = nullptr;
  int fd_ = -1;             // the temporary file under file_ (kNew, kTemporary)
  char* buffer_ = nullptr;  // file_'s buffer there
  std::string temporary_;   // the temporary file's name, once it has one
  int directory_ = -1;      // kNew: the destination's directory
  std::string name_;        // kNew: the destination's name in it
  std::string path_;        // kNew: the destination as given
  char* held_ = nullptr;    // contents held in memory (kHeldForDirect, kInPlace)
  std::size_t heldSize_ = 0;
#endif
};
