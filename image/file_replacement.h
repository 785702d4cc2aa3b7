// Writing a file as a plain write may, without ever leaving it half written.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdio>
#include <string>

/// Writes new contents to a destination where a plain open for writing is
/// allowed to, replacing a regular file only once the new one is complete.
///
/// The destination is opened for writing without truncating it, so the
/// kernel decides what may be written exactly as for any other write
/// (permissions, protected symbolic links, read-only mounts); a new file is
/// created with mode 0666 less what the umask or a default ACL takes away.
/// Then:
/// - a pipe, terminal or device is written through that descriptor;
/// - a regular file is written to a temporary file in its directory
///   (unnamed where the file system allows, else named and removed if a
///   signal ends the process), which gets the old file's owner, group,
///   extended attributes and permission bits, is synced and renamed over it;
/// - where the directory refuses that (no write permission on it, a sticky
///   directory, a file mounted on its own) or the file has no name, the
///   contents are written over the file itself, and only once they are
///   complete and the space for them is reserved (writeInPlace).
/// After a failure the old file is as it was, and a file that open() created
/// is removed again.
class FileReplacement {
 public:
  /// Where the contents go while they are written. Named serves to test the
  /// fallback for file systems without unnamed temporary files.
  enum class Temporary { kUnnamed, kNamed };

  explicit FileReplacement(Temporary kind = Temporary::kUnnamed) : kind_(kind) {}
  ~FileReplacement();
  FileReplacement(const FileReplacement&) = delete;
  FileReplacement& operator=(const FileReplacement&) = delete;

  /// Opens `destination`. Returns 0 on success, 1 when it may not be written.
  int open(const char* destination);

  /// The stream to write the contents to; null when they must be handed whole
  /// to writeInPlace().
  std::FILE* stream() const { return file_; }

  /// Whether contents written through stream() stay out of sight until
  /// commit() (a temporary file), so that a write may be begun before it is
  /// known to be wanted, and given up.
  bool hidesUntilCommit() const { return mode_ == Mode::kTemporary; }

  /// Writes all of `data` as the contents, whatever the destination: through
  /// stream() and commit(), or in place. Returns 0 on success, 1 on failure.
  int writeWhole(const unsigned char* data, std::size_t size);

  /// Ends a write through stream(): flushes and syncs it and puts it in place.
  /// Returns 0 on success, 1 on failure.
  int commit();

  /// Writes all of `data` over the destination itself, after reserving the
  /// space for it. Returns 0 on success, 1 on failure.
  int writeInPlace(const unsigned char* data, std::size_t size);

 private:
  enum class Mode { kClosed, kDirect, kTemporary, kInPlace };

  int openTemporary();
  int nameTemporary();
  int replaceFromTemporary();
  int fail();
  void close();

  Temporary kind_;
  Mode mode_ = Mode::kClosed;
  int target_ = -1;  // the destination, open for writing
  struct stat targetStat_ {};
  bool created_ = false;  // open() created the destination
  std::string location_;  // the destination's real path
  std::FILE* file_ = nullptr;
  std::string temporary_;  // the temporary file's name, once it has one
};
