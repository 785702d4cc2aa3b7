// The image data of a PNG file compressed by the project's deflate, which
// writes zlib's own stream: libpng writes the file with its image data
// uncompressed (zlib's stored blocks, compression level 0), and the bytes
// pass through here on their way to the file. Every other chunk goes out
// as it comes, but for those that hold a zlib stream (zTXt, iTXt, iCCP),
// whose stream is compressed again as libpng compresses it
// (png_zlib_chunks.h); the filtered rows are taken out of the stored blocks,
// given to the compressor (ZlibDeflater's stream, on layout.threads
// threads) one row a call as libpng gives them to zlib, and
// the stream is framed in IDAT chunks as libpng frames zlib's: chunks of
// libpng's compression buffer, the last one shorter, and the zlib header's
// window size rewritten for small images as libpng rewrites it. A writer
// that filters the rows itself gives them here directly (writeRow), libpng
// then writing no image data at all: nothing is stored, parsed or copied.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "image/write_fault.h"
#include "workers/thread_start.h"

namespace normweave {
class ParallelZlibDeflater;

/// The window bits libpng asks zlib for when it compresses an image of
/// imageBytes filtered bytes, starting from windowBits: fewer for an image
/// of at most 16 KiB, as long as the window still holds it all.
int libpngWindowBits(std::size_t imageBytes, int windowBits = 15);
}  // namespace normweave

class IdatRecompressor {
 public:
  /// The image as libpng writes it.
  struct Layout {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    unsigned pixelBits = 0;  // bits a pixel: channels x bit depth
    bool interlaced = false;
    bool filtered = true;        // rows filtered (zlib's Z_FILTERED), else unfiltered
    std::size_t chunkBytes = 0;  // libpng's compression buffer: an IDAT's data
    unsigned threads = 1;        // the compressor's
    // Starts each of them, false where none can be had; unset: std::thread.
    ThreadStart startThread;
  };

  /// Whether the linked libpng is one whose writer this reproduces (libpng
  /// 1.6): elsewhere libpng compresses. The linked zlib does not matter.
  static bool exact();

  /// Writes to `out`. Throws std::bad_alloc.
  IdatRecompressor(std::FILE* out, const Layout& layout);
  ~IdatRecompressor();
  IdatRecompressor(const IdatRecompressor&) = delete;
  IdatRecompressor& operator=(const IdatRecompressor&) = delete;

  /// The next bytes libpng writes. Returns kNone, or the fault when the
  /// file cannot be written or libpng's stream is not the one expected.
  WriteFault write(const unsigned char* data, std::size_t size) noexcept;
  /// In place of libpng's IDAT chunks, the rows themselves: the next
  /// filtered row (its filter byte, then the pass's row) as libpng would
  /// give it to zlib, given between two of libpng's chunks. The first chunk
  /// libpng writes after the last row ends the stream, as with libpng's own
  /// image data; libpng then writes no IDAT. Returns kNone, or the fault when
  /// the file cannot be written or the row is not the one expected.
  WriteFault writeRow(const unsigned char* row, std::size_t size) noexcept;

 private:
  WriteFault take(const unsigned char* data, std::size_t size);
  WriteFault takeStored(const unsigned char* data, std::size_t size);
  WriteFault takeRowBytes(const unsigned char* data, std::size_t size);
  WriteFault takeRow(const unsigned char* row, std::size_t size);
  WriteFault compressRow(const unsigned char* row, std::size_t size);
  WriteFault endStream();
  WriteFault writeChunks(bool last);
  WriteFault putHeld();
  WriteFault put(const unsigned char* data, std::size_t size);

  std::FILE* out_;
  Layout layout_;
  std::unique_ptr<normweave::ParallelZlibDeflater> deflater_;

  // The file's chunks as libpng writes them.
  enum class Part { kSignature, kHeader, kData, kCrc };
  Part part_ = Part::kSignature;
  unsigned char field_[8] = {};
  std::size_t fieldBytes_ = 0;
  std::uint32_t dataLeft_ = 0;
  bool inIdat_ = false;
  bool sawIdat_ = false;
  bool rowsGiven_ = false;  // rows came through writeRow()
  bool ended_ = false;
  // A chunk with a zlib stream, held until its end to be compressed again.
  bool holding_ = false;
  unsigned char heldHeader_[8] = {};
  std::vector<unsigned char> held_;
  std::vector<unsigned char> recompressed_;

  // libpng's stored stream inside its IDAT chunks.
  enum class Stored { kHeader, kBlock, kLength, kData, kTrailer, kDone };
  Stored stored_ = Stored::kHeader;
  unsigned char storedField_[4] = {};
  std::size_t storedFieldBytes_ = 0;
  std::size_t storedLeft_ = 0;
  bool lastBlock_ = false;
  std::uint32_t libpngAdler_ = 0;

  // The rows, one pass after another: how many of which length.
  std::vector<std::pair<std::size_t, std::size_t>> passes_;
  std::size_t pass_ = 0;
  std::size_t rowsLeft_ = 0;
  std::vector<unsigned char> row_;
  std::size_t imageBytes_ = 0;

  // Compressed bytes not yet in a chunk.
  std::vector<std::uint8_t> pending_;
  std::vector<std::uint8_t> taken_;
  bool firstChunk_ = true;
};
