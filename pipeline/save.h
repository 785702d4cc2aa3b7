// Saving the normal map where the run saves.
#pragma once

#include <cstddef>
#include <cstdio>
#include <optional>

#include "image/png_writer.h"

class PngImage;
struct PngMessageLog;

/// Writes `image`, with its rows as they are now, to `path`, as
/// FileReplacement describes: an existing file is replaced only once the
/// new one is complete. libpng's lines go to `lines` (null: standard
/// error). Returns 0 on success, 1 on failure.
int saveWhole(const PngImage& image, const char* path, PngMessageLog* lines = nullptr,
              IdatCompression compression = IdatCompression::kOwnWhereExact);

/// A save fed row by row: a PNG writer of `header`'s chunks into a stream the
/// caller opened (a FileReplacement's, which the caller commits once
/// finish() succeeds), as the sink of a pipeline.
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

  /// Before start(): the writer's deflate runs on up to `threads` threads,
  /// each started by `start` (unset: a plain std::thread), where the image
  /// has kThreadsFromBytes of data or more; a smaller one is compressed on
  /// the writer's thread alone.
  void compressOn(unsigned threads, ThreadStart start) {
    deflateThreads_ = threads;
    startThread_ = std::move(start);
  }
  /// Makes the writer, into `out`.
  void start(std::FILE* out);
  /// The writer, once started.
  RowSink& sink() { return *writer_; }
  /// After every row was written: 0 once the writer has written the rest of
  /// the file, else 1.
  int finish();

 private:
  const PngImage& header_;
  PngMessageLog* lines_;
  std::optional<PngWriter> writer_;
  unsigned deflateThreads_ = 1;
  ThreadStart startThread_;
};
