// An input PNG file, opened once, and what its first chunks say.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "image/input_file.h"
#include "rows/pixel_format.h"

/// The IHDR chunk of a file, when it is one that libpng would accept: the
/// right length and type, a correct CRC and fields within libpng's limits.
struct PngHeader {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  int bitDepth = 0;
  int colorType = 0;
  int channels = 0;  // samples per pixel
  bool interlaced = false;

  /// The layout of the rows it announces.
  PixelFormat format() const;
};

/// An opened input: a regular file, read as it is decoded, or a stream (a
/// pipe, a terminal), read whole before it is decoded. Closed on destruction.
class PngInput {
 public:
  PngInput() = default;
  ~PngInput();
  PngInput(const PngInput&) = delete;
  PngInput& operator=(const PngInput&) = delete;
  PngInput(PngInput&& other) noexcept;
  PngInput& operator=(PngInput&& other) noexcept;

  /// Opens `path` for reading as fopen(path, "rb") does. Returns 0 on
  /// success, 1 on failure (openError() then says why).
  int open(const char* path);
  /// After open() failed: the system's error number for it (errno's), 0
  /// where the system gave none.
  int openError() const { return openError_; }

  /// Opens `path` only if it is a regular file. It is looked at before it
  /// is opened, since opening a pipe or a device can have effects of its own
  /// (on a pipe's writer, say), and opened non-blocking, should a pipe have
  /// taken its place meanwhile. Returns 0 when a regular file was opened,
  /// else 1 (and nothing was opened).
  int openRegular(const char* path);

  bool isOpen() const { return file_ != nullptr; }
  bool isRegular() const { return regular_; }
  /// The size of a regular file.
  std::uint64_t size() const { return size_; }
  std::FILE* file() const { return file_; }

  /// The header of a regular file, read once; null when the file does not
  /// start with a signature and a header libpng would accept.
  const PngHeader* header();

  /// Whether a regular file is laid out for reading row by row: a header
  /// that says not interlaced, then chunks, one run of IDAT chunks and,
  /// right after them, IEND. Only the chunks' lengths and types are read;
  /// their contents and CRCs are for libpng to check.
  bool readableRowByRow();

  /// Whether a file that readableRowByRow() accepted still has the layout it
  /// had then (its size, and IEND where it was right after the image data):
  /// false when it was rewritten in place meanwhile. Where the file's size
  /// and times are those it had when it was opened, and that was not within
  /// moments of its last change, that proves it unchanged without a walk.
  bool stillLaidOutAsBefore();

  /// Whether the file at the path opened is no longer what was opened then:
  /// another file (device and inode), another size, modification or change
  /// time, or, where those are the same but could hide a change (a change
  /// within moments of the open), another layout.
  bool changedSinceOpened();

 private:
  /// What a regular file was when it was opened.
  struct Look {
    std::string path;
    InputFileLook file;
    /// Changed within moments of the open: times that may not move at a
    /// further change in the same tick of the file system's clock.
    bool recent = true;
  };

  void close();
  void readInLargeBlocks();
  bool lookAt(const char* path);
  bool timesAsLooked(const InputFileLook& now) const;
  bool laidOutAsLooked();
  bool walkForRowByRow();

  std::FILE* file_ = nullptr;
  int openError_ = 0;
  std::unique_ptr<char[]> buffer_;  // the stream's buffer, freed after it closes
  bool regular_ = false;
  std::uint64_t size_ = 0;
  Look look_;
  bool looked_ = false;
  enum class Layout { kUnknown, kRowByRow, kOther };
  Layout layout_ = Layout::kUnknown;  // readableRowByRow()'s answer once known
  std::uint64_t iendAt_ = 0;          // where the walk found IEND
  bool hasHeader_ = false;
  PngHeader header_;
};

/// The signature and the IHDR chunk (length, type, 13 bytes of data, CRC).
constexpr std::size_t kPngHeaderBytes = 8 + 4 + 4 + 13 + 4;

/// Parses the first `available` bytes of a file; false unless they hold a
/// signature and a header libpng would accept.
bool parsePngHeader(const unsigned char* bytes, std::size_t available, PngHeader* header);

/// Whether a file of `fileSize` bytes is too small to hold the decoded image
/// that `header` claims. libpng allocates every row before it reads any
/// image data, so a tiny file claiming a huge image would cost seconds and
/// gigabytes before failing.
bool claimsMoreThanItCanHold(const PngHeader& header, std::uint64_t fileSize);
