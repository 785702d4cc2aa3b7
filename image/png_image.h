// Holder of one PNG image's libpng structures and its decoded rows.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>

#include "image/png_input.h"
#include "image/png_messages.h"
#include "image/read_fault.h"
#include "rows/pixel_format.h"
#include "workers/thread_start.h"

struct png_struct_def;
struct png_info_def;
struct PngMessageLog;
struct PngDataSource;
class PngRowDecoder;

/// Decodes a PNG file untransformed, whole or row by row, and keeps its
/// header and ancillary chunks for writing it back (PngWriter). Owns every
/// libpng structure it creates.
class PngImage {
 public:
  PngImage();
  ~PngImage();
  PngImage(const PngImage&) = delete;
  PngImage& operator=(const PngImage&) = delete;

  /// Reads the file at `path` whole. Returns 0 on success, 1 on failure.
  int load(const char* path);

  /// Reads an opened input whole. A stream is read into memory before it is
  /// decoded. Returns 0 on success, 1 on failure.
  int load(PngInput& input);

  /// Reading row by row, with the same rows, libpng lines and outcome as
  /// load(), for a regular file that PngInput::readableRowByRow() accepts
  /// (chunks after the image data would belong in a saved file before it).
  /// startRows() takes the input and reads up to its image data,
  /// readRow() decodes the next row into `row` (rowBytes() bytes), and
  /// finishRows() reads the rest of the file. Each returns 0 or 1.
  int startRows(PngInput input);
  /// After startRows(): sets aside rows() as load() would, one block a row
  /// from the library, freed with the image, for readRow() to decode into.
  /// Returns 0, or 1 when memory runs out (the library says so, as load()'s
  /// would).
  int setAsideRows();
  int readRow(unsigned char* row);
  /// After startRows(), before any readRow(): reads every row as readRow()
  /// would, with the same outcome, and gives the last into `row`; the own
  /// decoder on threads unfilters only the rows the last depends on.
  int readLastRow(unsigned char* row);
  int finishRows();
  std::size_t rowBytes() const;
  /// After reading row by row: whether what was read is not the file as it
  /// now is. After a read that succeeded, the file was rewritten in place
  /// meanwhile (its layout is no longer the one checked at the start); after
  /// one that failed, the path names another file, or one of another size,
  /// times or layout (PngInput::changedSinceOpened).
  bool changedWhileRead();

  /// After a read that failed: why (kNone before any failure). libpng's
  /// message of a kDamaged read is the lastError of the log its lines went
  /// to.
  ReadFault fault() const { return fault_; }
  /// Whether loads decode the image data of the files that allow it with
  /// the project's own decoder (PngRowDecoder), with the same rows, lines and
  /// outcome as libpng; libpng reads the rest, and any file the decoder has
  /// a doubt about, from where its image data starts. On unless the
  /// environment's NORMWEAVE_PNG_DECODER is "libpng"; the setter, for
  /// tests, overrides that for every later load.
  static bool ownDecoder();
  static void setOwnDecoder(bool on);

  /// Later loads inflate the image data of a large image on up to
  /// `threads` threads started by `start` (PngDecodeThreads), with the same
  /// rows and outcome; 0 or 1: on the caller's alone, as by default.
  void decodeOn(unsigned threads, ThreadStart start = {}) {
    decodeThreads_ = threads;
    decodeStart_ = std::move(start);
  }

  /// Whether the rows of the last load, or all the rows read so far row by
  /// row, came from the own decoder.
  bool decodedOwnRows() const { return ownRows_; }

  /// libpng's lines for a later load go to `log` rather than standard error.
  void keepMessagesIn(PngMessageLog* log) { messages_ = log; }

  /// A later read from a regular file, whole or row by row, fails at its
  /// next read once `*stop` (or `*alsoStop`, if given) is true, so that a
  /// read on another thread can be given up.
  void stopWhen(const std::atomic<bool>* stop, const std::atomic<bool>* alsoStop = nullptr) {
    reader_.stop = stop;
    reader_.alsoStop = alsoStop;
  }

  /// The rows' layout, from the header (all zeros before it is read).
  PixelFormat format() const;
  /// Rows in the image (0 before its header is read).
  std::uint32_t height() const;

  /// For an 8- or 16-bit grey, RGB or alpha image: makes the header, and the
  /// chunks whose values follow the depth (sBIT, bKGD, tRNS), say `bitDepth`
  /// (8 or 16), as PngWriter will write them. Values widen by x 257 and
  /// narrow to (v * 255 + 32767) / 65535, significant bits to at most 8; the
  /// rows are left as they are, for the caller to give the writer rows of the
  /// new depth. Returns 0, or 1 for another image or depth.
  int changeDepth(int bitDepth);
  /// For an 8- or 16-bit image read whole or row by row: makes the header
  /// say RGB at `bitDepth` (8 or 16), for an output of normals made from it.
  /// From RGBA the chunks are kept; from grey or palette those that describe
  /// its samples (PLTE, tRNS, sBIT, bKGD, hIST, and iCCP's grey profile) are
  /// left out. Rows are left as they are. Returns 0, or 1 for another image
  /// or depth.
  int changeToRgb(int bitDepth);
  /// One pointer per row, top row first; null unless loaded whole or set
  /// aside.
  unsigned char** rows() const;

  /// A regular file read through the library, and when to stop.
  struct Reader {
    std::FILE* file = nullptr;
    const std::atomic<bool>* stop = nullptr;
    const std::atomic<bool>* alsoStop = nullptr;
  };
  /// What the library may allocate at once, read by its allocator, and
  /// whether memory ran out for one of its allocations.
  struct Allocation {
    std::uint64_t limit = 0;
    bool ranOut = false;
  };

 private:
  friend class PngWriter;

  // `inputBytes`: the size of the file or stream, which bounds what the
  // library may allocate at once.
  int createReadStructs(std::uint64_t inputBytes);
  // Records `fault`; returns 1.
  int fail(ReadFault fault);
  // 0, or the fault of a failed step of the library's (`status` 1).
  int libpngStep(int status);
  // A whole load from just after the signature, through `readFn` (the
  // library's file reader when null) and, for the image data, `source`.
  int loadDecoding(void* io, void (*readFn)(png_struct_def*, unsigned char*, std::size_t),
                   const PngDataSource& source);
  // The own decoder set up on the image data that `source` starts at (just
  // after libpng's reading of the chunks before it), or null.
  std::unique_ptr<PngRowDecoder> startDecoder(const PngDataSource& source);
  // Row by row: libpng takes over from the decoder, reading quietly again
  // the rows the decoder gave.
  int handOverToLibpng();

  PngMessageLog* messages_ = nullptr;
  PngMessageLog passing_;  // where lines pass when no log was given
  ReadFault fault_ = ReadFault::kNone;
  Reader reader_;

  Allocation allocation_;
  png_struct_def* read_ = nullptr;
  png_info_def* info_ = nullptr;
  PngInput rowInput_;       // the file read row by row
  bool readToEnd_ = false;  // finishRows() succeeded
  bool changedWhileRead_ = false;
  std::unique_ptr<PngRowDecoder> decoder_;  // row by row, while it decodes
  long dataStart_ = 0;                      // where libpng's reading of the image data starts
  bool ownRows_ = false;
  unsigned decodeThreads_ = 0;
  ThreadStart decodeStart_;
  std::uint64_t sourceBytes_ = 0;  // the whole file's or stream's, for the decoder's threads
};
