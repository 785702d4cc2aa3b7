// Encoding a PNG image row by row into a stream.
#pragma once

#include <cstddef>
#include <cstdio>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "rows/row_sink.h"
#include "workers/thread_start.h"

struct png_struct_def;
struct PngMessageLog;
class PngImage;
class IdatRecompressor;
struct PngOutput;

/// Who compresses the image data. The project's deflate writes zlib's own
/// stream (that of zlib 1.2.13 and the versions around it) whatever zlib is
/// linked, so the bytes are the same on every system with libpng 1.6;
/// libpng with the linked zlib writes them only when that zlib is zlib
/// itself (zlib-ng's compatible build writes others).
///
/// With the project's deflate, the writer filters the rows itself and gives
/// them straight to the compressor where that writes libpng's bytes (8 bits
/// a sample or more, no palette, not interlaced, at least 2 x 2 pixels, and
/// nothing for png_write_end to write but IEND); elsewhere libpng filters
/// and stores them, and the compressor takes them back out of its stream.
enum class IdatCompression {
  kOwnWhereExact,     // the project's deflate, where IdatRecompressor::exact()
  kOwnThroughLibpng,  // the same, the rows always filtered and stored by libpng
  kLibpng,            // libpng with the linked zlib
};

/// libpng's own choice of a row's filter, made ahead of the writer.
class PngFilterChoice : public RowChoice {
 public:
  PngFilterChoice(std::size_t rowBytes, std::size_t pixelBytes)
      : rowBytes_(rowBytes), pixelBytes_(pixelBytes) {}
  int choose(const unsigned char* row, const unsigned char* above) const override;
  std::size_t pixelBytes() const { return pixelBytes_; }

 private:
  std::size_t rowBytes_;
  std::size_t pixelBytes_;
};

/// Writes a loaded PngImage's header and ancillary chunks to a stream with
/// the rows it is given, as a RowSink. The bytes are those libpng's
/// png_write_png writes with no transformation.
class PngWriter : public RowSink {
 public:
  /// For `image`'s header and chunks, written to `out`; `image` must
  /// outlive the writer.
  PngWriter(const PngImage& image, std::FILE* out,
            IdatCompression compression = IdatCompression::kOwnWhereExact);
  ~PngWriter() override;
  PngWriter(const PngWriter&) = delete;
  PngWriter& operator=(const PngWriter&) = delete;

  /// libpng's lines go to `log` rather than standard error.
  void keepMessagesIn(PngMessageLog* log) { messages_ = log; }
  /// Before start(): the project's deflate runs on up to `threads` threads,
  /// each started by `start` (unset: a plain std::thread). The bytes are
  /// the same on any number.
  void compressOn(unsigned threads, ThreadStart start) {
    deflateThreads_ = threads;
    startThread_ = std::move(start);
  }

  int start() override;
  /// 1, or 7 for an interlaced image.
  int passes() const override { return passes_; }
  /// libpng's filter choice, where libpng would try every filter on every
  /// row (no palette, 8 bits a sample or more, not interlaced) and the image
  /// is at least 2 x 2 pixels. The first row's filter is not asked for:
  /// libpng chooses it, or the writer as libpng would, below a row of zeros.
  const RowChoice* choiceAhead() const override { return takesFilters_ ? &filters_ : nullptr; }
  int writeRow(const unsigned char* row) override;
  /// With the row's filter as choiceAhead() chose it: the bytes are those
  /// libpng writes choosing the filter itself; libpng then only filters and
  /// compresses.
  int writeRow(const unsigned char* row, int filter) override;
  int finish() override;

  /// Writes all of the image's rows: start(), every pass, finish().
  int writeAll();

  /// After start(): whether the project's deflate compresses the image data.
  bool compressesItself() const { return idat_ != nullptr; }
  /// After start(): whether the writer filters the rows itself, with no row
  /// through libpng.
  bool filtersItself() const { return direct_; }

 private:
  const PngImage& image_;
  std::FILE* out_;
  IdatCompression compression_;
  std::unique_ptr<IdatRecompressor> idat_;
  std::unique_ptr<PngOutput> output_;
  PngMessageLog* messages_ = nullptr;
  unsigned deflateThreads_ = 1;
  ThreadStart startThread_;
  png_struct_def* write_ = nullptr;
  int passes_ = 1;
  bool takesFilters_ = false;
  PngFilterChoice filters_{0, 1};
  bool firstRow_ = true;
  // The rows filtered here: the row above as given (zeros above the first)
  // after a byte, and the filter byte and filtered row given to the
  // compressor.
  bool direct_ = false;
  std::vector<unsigned char> above_;
  std::vector<unsigned char> filtered_;

  bool startFiltering();
  int writeOwnRow(const unsigned char* row, int filter);
};
