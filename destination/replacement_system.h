// What FileReplacement needs of the system, where systems differ: the
// Linux calls (file_replacement_linux.cpp) or the portable POSIX ones
// (file_replacement_posix.cpp), one of the two chosen when configuring.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdio>
#include <string>

namespace replacement {

// Shared by both (file_replacement.cpp).

bool sameFile(const struct stat& a, const struct stat& b);
/// Whether `name` in the folder `directory` names `file` now (not following
/// a link).
bool names(int directory, const std::string& name, const struct stat& file);
/// A new name for a temporary file (not yet created), to go in the folder
/// of the file it stands in for.
std::string temporaryName();
/// Makes a rename in `directory` durable; failure here undoes nothing.
void syncDirectory(int directory);
/// Writes as much of `data` as `fd` takes from its offset, going on after
/// signals; returns how much that was (less than `size`, errno set, on failure).
std::size_t writeAsMuch(int fd, const char* data, std::size_t size);
bool writeAll(int fd, const unsigned char* data, std::size_t size, off_t offset);
/// The size of a temporary file's stream buffer: a few hundred KiB in whole
/// blocks, so that the encoder makes a write(2) per 256 KiB rather than per
/// block. The writer flushes it before it finishes, so that a write that
/// fails is still reported while libpng writes.
std::size_t streamBufferBytes(int fd);

/// The folder that `path` names a file in, opened (*directory), and the
/// file's name there (*name), the folders on the way opened one after
/// another so that the path may be of any length. False with errno set
/// where a folder cannot be opened, or the name is none ("", "." or "..").
bool openParent(int at, const std::string& path, int* directory, std::string* name);

/// Where the regular file `fd` (status `file`), just opened through `path`,
/// is found.
enum class Found {
  kThere,    // *directory and *name hold its folder, opened, and its name there
  kNoName,   // it has no name any more (deleted), or it cannot be told
  kReplaced  // the path names another file now: opened as it was replaced
};
/// Follows `path` through every symbolic link, one folder at a time, to
/// the file it names.
Found locate(const struct stat& file, const char* path, int* directory, std::string* name);

// Per system.

/// Opens the folder `name` in the folder `at` for looking up and creating
/// names in it (not for reading it): -1 with errno set on failure.
int openFolder(int at, const char* name);

/// Fills `bytes` with `size` unpredictable bytes, as far as the system can.
void randomBytes(unsigned char* bytes, std::size_t size);

/// An unnamed temporary file in `directory`, open for reading and writing;
/// -1 with errno set where the file system or the system has none.
int openUnnamed(int directory, mode_t mode);

/// Gives the unnamed temporary file `fd` the name `name` in `directory`:
/// 0, or the error number (EEXIST where the name is taken).
int nameUnnamed(int fd, int directory, const char* name);

/// Makes sure that `size` bytes fit in the file without touching its
/// contents, which are `oldSize` bytes: the space is reserved, or the part
/// of `data` beyond the old end is written first. On failure the file keeps
/// its old size.
bool reserveSpace(int fd, off_t oldSize, const unsigned char* data, std::size_t size);

/// Waits until no other process writes the open file `fd` over in place,
/// and keeps the others out until `fd` is closed; as far as the system can.
void lockForOverwrite(int fd);

/// A stream writing to `fd` (which closing it closes) through a buffer of
/// `bytes` that `*buffer` receives (to be freed once the stream is closed);
/// `regular` where `fd` is a regular file, whose writes may be handed to
/// the system's writeback as they go. The error number of the first write
/// that fails is kept in `*error`, where the system lets a stream tell.
/// Null, with `fd` still open, when there is no memory for it.
std::FILE* openStream(int fd, std::size_t bytes, bool regular, char** buffer, int* error);

}  // namespace replacement
