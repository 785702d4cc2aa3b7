// The image data of a plain PNG file decoded without libpng: the IDAT
// chunks read and checked, inflated and unfiltered a group of rows at a time
// (many rows of small pixels, else one; see RowGroupUnfilter), or on threads
// for a large image (ParallelInflater, rows unfiltered one at a time). It
// hands out a row only when libpng would have given the same row without a word,
// and says so otherwise, for PngImage to read the file with libpng instead.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>

#include "image/png_inflate.h"
#include "image/png_parallel_inflate.h"
#include "image/png_unfilter.h"
#include "workers/thread_start.h"

/// Where the image data is read from: a stream at its position, or bytes in
/// memory from `*position` on; either way just after the first IDAT chunk's
/// length and type, which libpng has read.
struct PngDataSource {
  std::FILE* file = nullptr;
  const unsigned char* data = nullptr;
  std::size_t size = 0;
  std::size_t* position = nullptr;
  const std::atomic<bool>* stop = nullptr;  // reading fails once either is true
  const std::atomic<bool>* alsoStop = nullptr;
};

/// What the decoder needs of the header; `paletteSize` is the PLTE's entry
/// count for a palette image, else 0. Indices past the palette are handed
/// out as they are: libpng, asked for no transformation, does not look at
/// them either.
struct PngDataLayout {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  int channels = 0;
  int bitDepth = 0;
  int paletteSize = 0;
};

/// Inflating the image data on several threads (ParallelInflater), for a
/// large image: the same rows and outcome as on one.
struct PngDecodeThreads {
  unsigned threads = 0;  // 0: on the caller's thread alone
  ThreadStart start;
  std::uint64_t fromBytes = std::uint64_t{8} << 20;  // the least image data (filter bytes too)
  // At most the compressed stream's size, where known: one of less than
  // two thirds of the image data is inflated on one thread.
  std::uint64_t streamBytes = 0;
  std::size_t pieceBytes = 0;  // 0 chooses by the two above
  std::size_t tailBytes = std::size_t{1} << 18;
  // readLastRow(): the filtered rows kept at most for undoing at the end.
  std::size_t lastRowBytes = std::size_t{16} << 20;
};

class PngRowDecoder {
 public:
  /// Whether the decoder takes images of this layout: 8- or 16-bit samples,
  /// not interlaced (the caller's to check), a palette only at 8 bits.
  static bool takes(const PngDataLayout& layout);

  /// Starts on the image data after an IDAT chunk header of
  /// `firstLength`. Returns false when the memory is not to be had.
  bool start(const PngDataSource& source, const PngDataLayout& layout, std::uint32_t firstLength);
  /// Before start(): inflating on threads where the image is large enough.
  void decodeOn(const PngDecodeThreads& threads) { threads_ = threads; }
  /// After start(): the threads' account, null when inflating on one.
  const pnginflate::ParallelInflateStats* parallelStats() const {
    return parallel_ ? &parallel_->stats() : nullptr;
  }

  /// Decodes the next row into `row` (rowBytes() bytes). Returns false, and
  /// decodes no more, when the row is not exactly what libpng would give
  /// with nothing to say: a damaged or unusual stream, chunk or checksum,
  /// data that libpng would warn about, a failed read.
  bool readRow(unsigned char* row);

  /// Reads the rows left as readRow() would, with the same checks and
  /// outcome, but gives only the last, into `row`: on threads, only the rows
  /// the last depends on are unfiltered (none before the last row whose
  /// filter, None or Sub, does not look at the row above). On false,
  /// rowsRead() rows have gone by.
  bool readLastRow(unsigned char* row);

  std::size_t rowBytes() const { return rowBytes_; }
  std::uint32_t rowsRead() const { return row_; }

 private:
  bool nextGroup();
  std::uint32_t inflateRows(std::uint32_t count);
  bool fill();
  bool nextChunk();
  bool read(unsigned char* out, std::size_t length);
  bool finishStream();
  bool parallelWorthIt() const;
  bool startParallel();
  bool readData(unsigned char* out, std::size_t length, std::size_t* got);
  bool readRowInParallel(unsigned char* row, bool last);
  const unsigned char* filteredInParallel(bool last);
  void undoKept(const unsigned char* kept, std::size_t rows, unsigned char* row);
  bool finishRow(const unsigned char* filtered, unsigned char* row);

  PngDataSource source_;
  PngDataLayout layout_;
  std::size_t rowBytes_ = 0;
  std::size_t bpp_ = 0;
  std::uint64_t stride_ = 0;  // a row's bytes with its filter byte
  std::uint64_t idatLimit_ = 0;
  std::uint32_t row_ = 0;
  std::uint32_t chunkLeft_ = 0;  // data bytes of the current IDAT not yet read
  std::uint32_t crc_ = 0;        // of the current chunk so far
  bool dataEnded_ = false;       // IEND reached
  bool failed_ = false;
  std::uint32_t groupStart_ = 0;  // rows from groupStart_ to groupEnd_ are in group_
  std::uint32_t groupEnd_ = 0;
  bool groupCut_ = false;  // the rows after groupEnd_ are not to be had
  RowGroupUnfilter group_;
  std::unique_ptr<unsigned char[]> above_;  // on threads, the row above as decoded
  pnginflate::Inflater inflater_;
  PngDecodeThreads threads_;
  std::unique_ptr<pnginflate::ParallelInflater> parallel_;
  std::unique_ptr<unsigned char[]> scratch_;  // a row and a byte, where they are not in one place
};
