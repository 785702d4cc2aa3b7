// Saving the normal map where the run saves.
#pragma once

#include <cstddef>
#include <optional>

#include "destination/file_replacement.h"
#include "image/png_writer.h"

class PngImage;
struct PngMessageLog;

/// Writes `image`, with its rows as they are now, to `path`, as
/// FileReplacement describes: an existing file is replaced only once the
/// new one is complete. libpng's lines go to `lines` (null: standard
/// error). Returns 0 on success, 1 on failure.
int saveWhole(const PngImage& image, const char* path, PngMessageLog* lines = nullptr,
              IdatCompression compression = IdatCompression::kOwnWhereExact);

/// A save fed row by row: the destination, opened here, and a PNG writer of
/// `header`'s chunks into it, as the sink of a pipeline.
class PngSave {
 public:
  /// Image data (rows of the file's format, a filter byte each) from which
  /// compressing on threads pays. Below it the whole compression takes a
  /// few tenths of a second on one processor at most, threads would save
  /// little of it, and they cost about half as much processor time again
  /// (each segment's window hashed twice, its join, the workers' waits):
  /// for many small files run side by side, one thread each is faster.
  static constexpr std::size_t kThreadsFromBytes = std::size_t{8} << 20;

  PngSave(const PngImage& header, PngMessageLog* lines) : header_(header), lines_(lines) {}

  /// Before open(): the writer's deflate runs on up to `threads` threads,
  /// each started by `start` (unset: a plain std::thread), where the image
  /// has kThreadsFromBytes of data or more; a smaller one is compressed on
  /// the writer's thread alone.
  void compressOn(unsigned threads, ThreadStart start) {
    deflateThreads_ = threads;
    startThread_ = std::move(start);
  }
  /// Opens the destination: 0, or 1 when it may not be written.
  int open(const char* destination, FileReplacement::Reveal reveal);
  /// The writer, once open() has succeeded.
  RowSink& sink() { return *writer_; }
  /// After every row was written: finishes the file and puts it in place.
  /// 0 on success, 1 on failure (the destination is then as it was).
  int finish();
  /// After open() or finish() failed: why the destination could not be
  /// written (kNone where the encoder failed for a reason of its own), and
  /// the system's error number behind it; faultWords() puts it in words.
  Fault fault() const { return out_.fault(); }
  int errorNumber() const { return out_.errorNumber(); }

 private:
  const PngImage& header_;
  PngMessageLog* lines_;
  FileReplacement out_;
  std::optional<PngWriter> writer_;
  unsigned deflateThreads_ = 1;
  ThreadStart startThread_;
};
