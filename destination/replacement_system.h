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
/// Whether `path` names `file` now.
bool names(const std::string& path, const struct stat& file);
std::string directoryOf(const std::string& path);
/// A new name for a temporary file in `directory` (not yet created).
std::string temporaryName(const std::string& directory);
/// Makes a rename in `directory` durable; failure here undoes nothing.
void syncDirectory(const std::string& directory);
/// Writes as much of `data` as `fd` takes from its offset, going on after
/// signals; returns how much that was (less than `size`, errno set, on failure).
std::size_t writeAsMuch(int fd, const char* data, std::size_t size);
bool writeAll(int fd, const unsigned char* data, std::size_t size, off_t offset);
/// The size of a temporary file's stream buffer: a few hundred KiB in whole
/// blocks, so that the encoder makes a write(2) per 256 KiB rather than per
/// block. The writer flushes it before it finishes, so that a write that
/// fails is still reported while libpng writes.
std::size_t streamBufferBytes(int fd);

// Per system.

/// Where the regular file `fd` (status `file`), just opened through `path`,
/// is: its real path, through links. False when that cannot be told or is no
/// path (a deleted file).
bool locate(int fd, const struct stat& file, const char* path, std::string* location);

/// Fills `bytes` with `size` unpredictable bytes, as far as the system can.
void randomBytes(unsigned char* bytes, std::size_t size);

/// An unnamed temporary file in `directory`, open for reading and writing;
/// -1 with errno set where the file system or the system has none.
int openUnnamed(const std::string& directory, mode_t mode);

/// Makes sure that `size` bytes fit in the file without touching its
/// contents, which are `oldSize` bytes: the space is reserved, or the part
/// of `data` beyond the old end is written first. On failure the file keeps
/// its old size.
bool reserveSpace(int fd, off_t oldSize, const unsigned char* data, std::size_t size);

/// The stream for the temporary file `fd`, which closing it closes, with a
/// buffer that `*buffer` receives (to be freed once the stream is closed);
/// null, with `fd` still open, when there is no memory for it.
std::FILE* openStream(int fd, char** buffer);

}  // namespace replacement
