#include "image/png_idat.h"

#include <png.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <new>

#include "deflate/deflate.h"
#include "image/png_crc.h"
#include "image/png_zlib_chunks.h"

int normweave::libpngWindowBits(std::size_t imageBytes, int windowBits) {
  if (imageBytes <= 16384) {
    unsigned half = 1U << (windowBits - 1);
    while (imageBytes + 262 <= half) {
      half >>= 1;
      --windowBits;
    }
  }
  return windowBits;
}

namespace {

constexpr WriteFault kWriteError = WriteFault::kWriteError;
constexpr WriteFault kOutOfMemory = WriteFault::kOutOfMemory;
constexpr WriteFault kUnexpected = WriteFault::kUnexpected;
constexpr WriteFault kNone = WriteFault::kNone;

std::uint32_t load32(const unsigned char* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

void store32(unsigned char* p, std::uint32_t value) {
  p[0] = static_cast<unsigned char>(value >> 24);
  p[1] = static_cast<unsigned char>(value >> 16);
  p[2] = static_cast<unsigned char>(value >> 8);
  p[3] = static_cast<unsigned char>(value);
}

bool isIdat(const unsigned char* type) { return std::memcmp(type, "IDAT", 4) == 0; }

// A field of `want` bytes that may come in pieces: takes what it can from
// data and size into field, after the `have` bytes already there. True once
// the field is whole (`have` back at 0).
bool gatherField(unsigned char* field, std::size_t& have, std::size_t want,
                 const unsigned char*& data, std::size_t& size) {
  std::size_t n = want - have < size ? want - have : size;
  std::memcpy(field + have, data, n);
  have += n;
  data += n;
  size -= n;
  if (have < want) return false;
  have = 0;
  return true;
}

}  // namespace

bool IdatRecompressor::exact() {
  // The framing and the settings are those of libpng 1.6's writer. The
  // stream is zlib's algorithm whatever zlib is linked: libpng's stored
  // blocks are read back, whoever wrote them.
  png_uint_32 libpng = png_access_version_number();
  return libpng >= 10600 && libpng < 10700;
}

IdatRecompressor::IdatRecompressor(std::FILE* out, const Layout& layout)
    : out_(out), layout_(layout) {
  // Rows of every pass that has pixels, as libpng compresses them: the
  // filter byte and the pass's row.
  const std::size_t most = std::numeric_limits<std::size_t>::max();
  auto add = [&](std::uint32_t rows, std::uint32_t width) {
    if (rows == 0 || width == 0) return;
    std::size_t length = (std::size_t{width} * layout.pixelBits + 7) / 8 + 1;
    passes_.emplace_back(rows, length);
    imageBytes_ = length > (most - imageBytes_) / rows ? most : imageBytes_ + rows * length;
  };
  if (layout.interlaced) {
    for (int pass = 0; pass < 7; ++pass) {
      add(PNG_PASS_ROWS(layout.height, pass), PNG_PASS_COLS(layout.width, pass));
    }
  } else {
    add(layout.height, layout.width);
  }
  if (!passes_.empty()) rowsLeft_ = passes_[0].first;

  normweave::DeflateSettings settings;
  settings.level = 6;
  settings.memLevel = 8;
  settings.windowBits = normweave::libpngWindowBits(imageBytes_);
  settings.filtered = layout.filtered;
  normweave::ParallelDeflateOptions options;
  options.threads = layout.threads;
  options.startThread = layout.startThread;
  options.inputBytes = imageBytes_;
  deflater_ = std::make_unique<normweave::ParallelZlibDeflater>(settings, options);
}

IdatRecompressor::~IdatRecompressor() = default;

WriteFault IdatRecompressor::write(const unsigned char* data, std::size_t size) noexcept {
  try {
    return take(data, size);
  } catch (const std::bad_alloc&) {
    return kOutOfMemory;
  } catch (...) {
    return kUnexpected;
  }
}

WriteFault IdatRecompressor::writeRow(const unsigned char* row, std::size_t size) noexcept {
  try {
    return takeRow(row, size);
  } catch (const std::bad_alloc&) {
    return kOutOfMemory;
  } catch (...) {
    return kUnexpected;
  }
}

// A row given directly: never inside a chunk, nor once libpng has written
// image data of its own.
WriteFault IdatRecompressor::takeRow(const unsigned char* row, std::size_t size) {
  if (part_ != Part::kHeader || fieldBytes_ != 0 || sawIdat_ || ended_) return kUnexpected;
  if (pass_ >= passes_.size() || size != passes_[pass_].second) return kUnexpected;
  rowsGiven_ = true;
  return compressRow(row, size);
}

// The file's bytes, chunk by chunk: IDAT's data goes to takeStored, its
// header and CRC nowhere; everything else to the file, and the first chunk
// after the image data only once the new IDAT chunks are written.
WriteFault IdatRecompressor::take(const unsigned char* data, std::size_t size) {
  while (size > 0) {
    if (part_ == Part::kData) {
      std::size_t n = dataLeft_ < size ? dataLeft_ : size;
      WriteFault failure = kNone;
      if (inIdat_) {
        failure = takeStored(data, n);
      } else if (holding_) {
        held_.insert(held_.end(), data, data + n);
      } else {
        failure = put(data, n);
      }
      if (failure != kNone) return failure;
      data += n;
      size -= n;
      dataLeft_ -= static_cast<std::uint32_t>(n);
      if (dataLeft_ == 0) part_ = Part::kCrc;
      continue;
    }
    const std::size_t want = part_ == Part::kCrc ? 4 : 8;
    if (!gatherField(field_, fieldBytes_, want, data, size)) break;
    if (part_ == Part::kSignature) {
      if (WriteFault failure = put(field_, 8); failure != kNone) return failure;
      part_ = Part::kHeader;
    } else if (part_ == Part::kHeader) {
      dataLeft_ = load32(field_);
      inIdat_ = isIdat(field_ + 4);
      if (inIdat_) {
        if (ended_ || rowsGiven_) return kUnexpected;
        sawIdat_ = true;
      } else {
        if ((sawIdat_ || rowsGiven_) && !ended_) {
          if (WriteFault failure = endStream(); failure != kNone) return failure;
        }
        holding_ = holdsZlibStream(field_ + 4);
        if (holding_) {
          std::memcpy(heldHeader_, field_, 8);
          held_.clear();
        } else if (WriteFault failure = put(field_, 8); failure != kNone) {
          return failure;
        }
      }
      part_ = dataLeft_ > 0 ? Part::kData : Part::kCrc;
    } else {
      if (holding_) {
        if (WriteFault failure = putHeld(); failure != kNone) return failure;
      } else if (!inIdat_) {
        if (WriteFault failure = put(field_, 4); failure != kNone) return failure;
      }
      part_ = Part::kHeader;
    }
  }
  return kNone;
}

// libpng's zlib stream at level 0: the header, stored blocks (each starting
// on a byte, as zlib writes them), the adler32.
WriteFault IdatRecompressor::takeStored(const unsigned char* data, std::size_t size) {
  while (size > 0) {
    if (stored_ == Stored::kData) {
      std::size_t n = storedLeft_ < size ? storedLeft_ : size;
      if (WriteFault failure = takeRowBytes(data, n); failure != kNone) return failure;
      data += n;
      size -= n;
      storedLeft_ -= n;
      if (storedLeft_ == 0) stored_ = lastBlock_ ? Stored::kTrailer : Stored::kBlock;
      continue;
    }
    if (stored_ == Stored::kDone) return kUnexpected;
    const std::size_t want = stored_ == Stored::kHeader ? 2 : stored_ == Stored::kBlock ? 1 : 4;
    if (!gatherField(storedField_, storedFieldBytes_, want, data, size)) break;
    switch (stored_) {
      case Stored::kHeader:
        if ((storedField_[0] & 0x0f) != 8 || (storedField_[1] & 0x20) != 0) return kUnexpected;
        stored_ = Stored::kBlock;
        break;
      case Stored::kBlock:
        // BFINAL, then BTYPE 00 (stored) and the bits up to the byte's end.
        if ((storedField_[0] & 0xfe) != 0) return kUnexpected;
        lastBlock_ = (storedField_[0] & 1) != 0;
        stored_ = Stored::kLength;
        break;
      case Stored::kLength: {
        unsigned length = storedField_[0] | unsigned{storedField_[1]} << 8;
        unsigned check = storedField_[2] | unsigned{storedField_[3]} << 8;
        if ((length ^ check) != 0xffff) return kUnexpected;
        storedLeft_ = length;
        stored_ = length > 0 ? Stored::kData : lastBlock_ ? Stored::kTrailer : Stored::kBlock;
        break;
      }
      case Stored::kTrailer:
        libpngAdler_ = load32(storedField_);
        stored_ = Stored::kDone;
        break;
      default:
        return kUnexpected;
    }
  }
  return kNone;
}

// Filtered bytes, cut into the rows libpng gave zlib one at a time.
WriteFault IdatRecompressor::takeRowBytes(const unsigned char* data, std::size_t size) {
  while (size > 0) {
    if (pass_ >= passes_.size()) return kUnexpected;
    const std::size_t length = passes_[pass_].second;
    std::size_t n;
    if (row_.empty() && size >= length) {
      n = length;
      if (WriteFault failure = compressRow(data, length); failure != kNone) return failure;
    } else {
      n = length - row_.size() < size ? length - row_.size() : size;
      row_.insert(row_.end(), data, data + n);
      if (row_.size() == length) {
        if (WriteFault failure = compressRow(row_.data(), length); failure != kNone) return failure;
        row_.clear();
      }
    }
    data += n;
    size -= n;
  }
  return kNone;
}

WriteFault IdatRecompressor::compressRow(const unsigned char* row, std::size_t size) {
  deflater_->write(row, size);
  if (--rowsLeft_ == 0 && ++pass_ < passes_.size()) rowsLeft_ = passes_[pass_].first;
  if (pending_.size() + deflater_->output().size() < layout_.chunkBytes) return kNone;
  return writeChunks(false);
}

// At the first chunk after the image data: every row was given, the stream
// ends, and what is left of it goes out, its adler32 (where libpng wrote the
// rows) the one libpng's stream has.
WriteFault IdatRecompressor::endStream() {
  ended_ = true;
  if (pass_ != passes_.size() || !row_.empty()) return kUnexpected;
  if (!rowsGiven_ && stored_ != Stored::kDone) return kUnexpected;
  deflater_->finish();
  return writeChunks(true);
}

// The stream's bytes so far in whole chunks; with `last`, the rest too.
WriteFault IdatRecompressor::writeChunks(bool last) {
  deflater_->takeOutput(taken_);
  pending_.insert(pending_.end(), taken_.begin(), taken_.end());
  if (last && !rowsGiven_) {
    if (pending_.size() < 4 || load32(pending_.data() + pending_.size() - 4) != libpngAdler_) {
      return kUnexpected;
    }
  }
  const std::size_t chunk = layout_.chunkBytes;
  std::size_t done = 0;
  while (pending_.size() - done >= chunk || (last && done < pending_.size())) {
    std::size_t length = pending_.size() - done < chunk ? pending_.size() - done : chunk;
    unsigned char* piece = pending_.data() + done;
    if (firstChunk_) {
#ifdef PNG_WRITE_OPTIMIZE_CMF_SUPPORTED
      if (length < 2) return kUnexpected;
      narrowZlibWindow(piece, imageBytes_);
#endif
      firstChunk_ = false;
    }
    unsigned char header[8] = {0, 0, 0, 0, 'I', 'D', 'A', 'T'};
    store32(header, static_cast<std::uint32_t>(length));
    std::uint32_t crc = pngcrc::crc32Update(0, header + 4, 4);
    crc = pngcrc::crc32Update(crc, piece, length);
    unsigned char end[4];
    store32(end, static_cast<std::uint32_t>(crc));
    if (WriteFault failure = put(header, 8); failure != kNone) return failure;
    if (WriteFault failure = put(piece, length); failure != kNone) return failure;
    if (WriteFault failure = put(end, 4); failure != kNone) return failure;
    done += length;
  }
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(done));
  return kNone;
}

// A chunk held whole (one with a zlib stream) goes out with its stream
// compressed again by the project's deflate, its length and CRC made anew;
// as it came where it holds no stream to compress.
WriteFault IdatRecompressor::putHeld() {
  holding_ = false;
  if (!recompressZlibChunk(heldHeader_ + 4, held_, recompressed_)) {
    if (WriteFault failure = put(heldHeader_, 8); failure != kNone) return failure;
    if (WriteFault failure = put(held_.data(), held_.size()); failure != kNone) return failure;
    return put(field_, 4);
  }
  if (recompressed_.size() > PNG_UINT_31_MAX) return kUnexpected;
  store32(heldHeader_, static_cast<std::uint32_t>(recompressed_.size()));
  std::uint32_t crc = pngcrc::crc32Update(0, heldHeader_ + 4, 4);
  crc = pngcrc::crc32Update(crc, recompressed_.data(), recompressed_.size());
  unsigned char end[4];
  store32(end, static_cast<std::uint32_t>(crc));
  if (WriteFault failure = put(heldHeader_, 8); failure != kNone) return failure;
  if (WriteFault failure = put(recompressed_.data(), recompressed_.size()); failure != kNone) {
    return failure;
  }
  return put(end, 4);
}

// As the library's own file writer writes, with the message it gives when
// the stream is one held in memory and memory runs out.
WriteFault IdatRecompressor::put(const unsigned char* data, std::size_t size) {
  errno = 0;
  if (std::fwrite(data, 1, size, out_) != size) return errno == ENOMEM ? kOutOfMemory : kWriteError;
  return kNone;
}
