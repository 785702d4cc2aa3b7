// File names as the tool takes them: UTF-8 bytes on every system.
#pragma once

#include <cstdio>

#ifdef _WIN32
#include <string>
#include <vector>

/// `path`, UTF-8, as Windows' wide-character name.
std::wstring widePath(const char* path);

/// A wide-character string as UTF-8.
std::string utf8Of(const wchar_t* text);

/// The process's arguments, from its wide-character command line, as UTF-8.
std::vector<std::string> utf8Arguments();

/// Calls `run` with the process's arguments as UTF-8 (main's are in the
/// ANSI code page, which cannot name every file) and returns what it does.
/// Standard output and error are binary first: the lines end in "\n" as
/// on every other system, not "\r\n".
int withUtf8Arguments(int (*run)(int argc, const char* const* argv));

/// fopen for a UTF-8 name.
std::FILE* openFile(const char* path, const char* mode);
#else
/// fopen for a UTF-8 name: names are bytes here.
inline std::FILE* openFile(const char* path, const char* mode) { return std::fopen(path, mode); }
#endif
