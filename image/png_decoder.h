// The image data of a plain PNG file decoded without libpng: the IDAT
// chunks read and checked, inflated and unfiltered a group of rows at a time
// (many rows of small pixels, else one; see RowGroupUnfilter). It hands
// out a row only when libpng would have given the same row without a word,
// and says so otherwise, for PngImage to read the file with libpng instead.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>

#include "image/png_inflate.h"
#include "image/png_unfilter.h"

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

class PngRowDecoder {
 public:
  /// Whether the decoder takes images of this layout: 8- or 16-bit samples,
  /// not interlaced (the caller's to check), a palette only at 8 bits.
  static bool takes(const PngDataLayout& layout);

  /// Starts on the image data after an IDAT chunk header of
  /// `firstLength`. Returns false when the memory is not to be had.
  bool start(const PngDataSource& source, const PngDataLayout& layout, std::uint32_t firstLength);

  /// Decodes the next row into `row` (rowBytes() bytes). Returns false, and
  /// decodes no more, when the row is not exactly what libpng would give
  /// with nothing to say: a damaged or unusual stream, chunk or checksum,
  /// data that libpng would warn about, a failed read.
  bool readRow(unsigned char* row);

  std::size_t rowBytes() const { return rowBytes_; }
  std::uint32_t rowsRead() const { return row_; }

 private:
  bool nextGroup();
  std::uint32_t inflateRows(std::uint32_t count);
  bool fill();
  bool nextChunk();
  bool read(unsigned char* out, std::size_t length);
  bool finishStream();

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
  pnginflate::Inflater inflater_;
};
