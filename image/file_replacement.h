// Writing a file so that a failure never damages what was there before.
#pragma once

#include <cstdio>
#include <string>

/// Opens a stream whose contents replace `destination` only on commit().
///
/// A regular file (or a new one) is written to a temporary file beside it,
/// synced and then renamed over it, so a failed write leaves the old file
/// byte for byte as it was and creates nothing new. Symbolic links are
/// followed: the file they point to is replaced and the link stays. Anything
/// that exists but is not a regular file (a FIFO, a device) is written
/// directly.
class FileReplacement {
 public:
  FileReplacement() = default;
  ~FileReplacement();
  FileReplacement(const FileReplacement&) = delete;
  FileReplacement& operator=(const FileReplacement&) = delete;

  /// Returns the stream to write to, or null when it cannot be opened.
  std::FILE* open(const char* destination);

  /// Flushes, syncs and closes the stream, then puts it in place.
  /// Returns 0 on success, 1 on failure (the destination is then untouched).
  int commit();

 private:
  void abandon();

  std::FILE* file_ = nullptr;
  std::string target_;
  std::string temp_;  // empty when writing directly
};
