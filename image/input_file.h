// Opening and looking at an input file, one file per system.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

/// Opens `path` (UTF-8) for reading as fopen(path, "rb") does.
std::FILE* openInputFile(const char* path);

/// Opens `path` for reading only if it is a regular file, without waiting
/// for a writer where a FIFO took the name meanwhile; null otherwise.
std::FILE* openRegularInputFile(const char* path);

/// Whether the stream's file is a regular file, and then its size; false
/// when that cannot be told.
bool inputFileStatus(std::FILE* file, bool* regular, std::uint64_t* size);

/// Reads `length` bytes at `offset` of the stream's file, leaving the
/// stream's own position alone; false unless all of them were read.
bool readInputAt(std::FILE* file, std::uint64_t offset, unsigned char* out, std::size_t length);

/// Reads up to `length` bytes at `offset` of the stream's file, leaving the
/// stream's own position alone: the count read, 0 at the end of the file,
/// -1 on an error.
long long readInputSome(std::FILE* file, std::uint64_t offset, unsigned char* out,
                        std::size_t length);

/// One state of a regular file: which file it is (device and file number),
/// its size, and the times of its last modification and change as the
/// system keeps them (seconds and the finer part, in the system's unit).
struct InputFileLook {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t modifiedSeconds = 0;
  std::int64_t modifiedFraction = 0;
  std::int64_t changedSeconds = 0;
  std::int64_t changedFraction = 0;
};

/// The stream's file as it is now; false unless it is a regular file whose
/// state could be read.
bool lookAtInputFile(std::FILE* file, InputFileLook* look);

/// The file at `path` (UTF-8, links followed) as it is now; false as above.
bool lookAtInputPath(const char* path, InputFileLook* look);

/// The system clock's seconds on the scale of the file times above (since
/// 1970, or 1601 on Windows); false where it cannot be read.
bool secondsNow(std::int64_t* seconds);
