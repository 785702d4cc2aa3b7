// Folders and the facts of files, the same on every system: names are UTF-8
// bytes, failures an errno value (ENOENT, EACCES, ENOTDIR...).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace systemcalls {

/// What a name is.
enum class Kind { kFolder, kRegular, kLink, kOther };

/// One entry of a folder; a symbolic link is a link, whatever it leads to.
struct FolderEntry {
  std::string name;
  Kind kind = Kind::kOther;
};

/// The entries of `folder` but "." and "..", sorted bytewise by name: 0, or
/// the reason they cannot be read (ENOENT, EACCES, ENOTDIR...).
int listFolder(const std::string& folder, std::vector<FolderEntry>& entries);

/// Whether a symbolic link at the name is followed to what it names.
enum class Links { kFollow, kKeep };

/// The facts of a file.
struct FileFacts {
  Kind kind = Kind::kOther;
  std::uint64_t size = 0;
  /// The last modification, in seconds since 1970 and the nanoseconds
  /// within that second (on every system, as finely as it keeps them).
  std::int64_t modifiedSeconds = 0;
  std::int32_t modifiedNanoseconds = 0;
  /// Which file it is: the device and inode numbers, or on Windows the
  /// volume's serial number and the file index.
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
};

/// The facts of the file at `path`: 0, or the reason there are none
/// (ENOENT where nothing is there, or a followed link leads nowhere).
int fileFacts(const std::string& path, Links links, FileFacts& facts);

/// Whether `a` was modified after `b`.
inline bool modifiedAfter(const FileFacts& a, const FileFacts& b) {
  if (a.modifiedSeconds != b.modifiedSeconds) return a.modifiedSeconds > b.modifiedSeconds;
  return a.modifiedNanoseconds > b.modifiedNanoseconds;
}

/// Whether the two facts are of one file.
inline bool sameFile(const FileFacts& a, const FileFacts& b) {
  return a.device == b.device && a.inode == b.inode;
}

/// The absolute name that `path` stands for once its folders and the links
/// at its end are followed, whether or not a file is there: a link leading
/// nowhere gives the name it leads to. Two names that give one name write
/// one file. 0, or the reason (ENOENT where a folder on the way is missing,
/// ELOOP, ...). On Windows the final name of the file where it exists (of
/// its folder, and the name, where only that exists), else the full name.
int finalName(const std::string& path, std::string& name);

/// Creates the folder that `path` is in and the folders above it where they
/// are missing (mode 0777 less the umask on POSIX): 0, or the reason one
/// could not be made.
int makeFoldersFor(const std::string& path);

/// Gives the file `from` the name `to`, in place of any file named so: 0, or
/// the reason it could not.
int renameOver(const std::string& from, const std::string& to);

/// Removes the file `path`: 0, or the reason it could not.
int removeFile(const std::string& path);

}  // namespace systemcalls
