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
