#include "image/png_decoder.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "image/png_crc.h"
#include "image/png_unfilter.h"

namespace {

// Input is read this much at a time, and kept this much ahead.
constexpr std::size_t kReadBytes = std::size_t{1} << 16;

// libpng warns about a chunk longer than this.
constexpr std::uint64_t kChunkMallocMax = 8000000;
constexpr std::uint64_t kUint31Max = 0x7fffffff;

std::uint32_t bigEndian32(const unsigned char* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

// The longest IDAT chunk libpng reads without warning that its data is too
// large (png_check_chunk_length for a non-interlaced image).
std::uint64_t idatLimitOf(const PngDataLayout& layout) {
  std::uint64_t rowFactor = std::uint64_t{layout.width} *
                                static_cast<std::uint64_t>(layout.channels) *
                                (layout.bitDepth > 8 ? 2 : 1) +
                            1;
  std::uint64_t limit = kUint31Max;
  if (layout.height <= 0xffffffffu / rowFactor) limit = layout.height * rowFactor;
  rowFactor = std::min<std::uint64_t>(rowFactor, 32566);
  limit += 6 + 5 * (limit / rowFactor + 1);
  limit = std::min(limit, kUint31Max);
  return std::max(limit, kChunkMallocMax);
}

}  // namespace

bool PngRowDecoder::takes(const PngDataLayout& layout) {
  if (layout.width == 0 || layout.height == 0) return false;
  if (layout.bitDepth == 8) return layout.channels >= 1 && layout.channels <= 4;
  return layout.bitDepth == 16 && layout.paletteSize == 0 && layout.channels >= 1 &&
         layout.channels <= 4;
}

bool PngRowDecoder::start(const PngDataSource& source, const PngDataLayout& layout,
                          std::uint32_t firstLength) {
  source_ = source;
  layout_ = layout;
  bpp_ = static_cast<std::size_t>(layout.channels) * (layout.bitDepth / 8);
  rowBytes_ = bpp_ * layout.width;
  stride_ = rowBytes_ + 1;
  idatLimit_ = idatLimitOf(layout);
  chunkLeft_ = firstLength;
  crc_ = pngcrc::crc32Update(0, reinterpret_cast<const std::uint8_t*>("IDAT"), 4);
  if (parallelWorthIt()) {
    // On threads rows are unfiltered one at a time over the row above.
    above_.reset(new (std::nothrow) unsigned char[rowBytes_]());
    if (above_ && startParallel()) return true;
    above_.reset();
  }
  if (!group_.start(rowBytes_, bpp_)) return false;
  // The window keeps a group of rows and the one after it begun.
  return inflater_.start(32768 + group_.rowsAtOnce() * stride_ + 2048);
}

bool PngRowDecoder::read(unsigned char* out, std::size_t length) {
  if (source_.stop && source_.stop->load(std::memory_order_relaxed)) return false;
  if (source_.alsoStop && source_.alsoStop->load(std::memory_order_relaxed)) return false;
  if (source_.file) return std::fread(out, 1, length, source_.file) == length;
  if (!source_.position || source_.size - *source_.position < length) return false;
  std::memcpy(out, source_.data + *source_.position, length);
  *source_.position += length;
  return true;
}

// Past the current chunk's CRC (checked) to the next chunk: another IDAT
// within libpng's limit, or IEND as libpng takes it without a word.
bool PngRowDecoder::nextChunk() {
  unsigned char bytes[12];
  if (!read(bytes, 12) || bigEndian32(bytes) != crc_) return false;
  std::uint32_t length = bigEndian32(bytes + 4);
  crc_ = pngcrc::crc32Update(0, bytes + 8, 4);
  if (std::memcmp(bytes + 8, "IDAT", 4) == 0) {
    if (length > kUint31Max || length > idatLimit_) return false;
    chunkLeft_ = length;
    return true;
  }
  if (std::memcmp(bytes + 8, "IEND", 4) != 0 || length != 0) return false;
  if (!read(bytes, 4) || bigEndian32(bytes) != crc_) return false;
  dataEnded_ = true;
  inflater_.endInput();
  return true;
}

// Reads image data until the inflater has a read's worth ahead or the data
// has ended.
bool PngRowDecoder::fill() {
  while (!dataEnded_ && inflater_.unreadInput() < kReadBytes) {
    if (chunkLeft_ == 0) {
      if (!nextChunk()) return false;
      continue;
    }
    std::size_t n = std::min<std::size_t>(chunkLeft_, kReadBytes);
    unsigned char* space = inflater_.inputSpace(n);
    if (!space || !read(space, n)) return false;
    crc_ = pngcrc::crc32Update(crc_, space, n);
    chunkLeft_ -= static_cast<std::uint32_t>(n);
    inflater_.commitInput(n);
  }
  return true;
}

// After the last row: the stream ended with all the image data and nothing
// after it, in the last IDAT chunk before IEND.
bool PngRowDecoder::finishStream() {
  std::uint64_t expected = stride_ * layout_.height;
  if (!inflater_.ended() || inflater_.produced() != expected) return false;
  if (inflater_.unreadInput() != 0) return false;
  if (!fill()) return false;
  return dataEnded_ && inflater_.unreadInput() == 0;
}

// Inflates through the first byte after the next `count` rows (to the end
// of the stream when they end the image) and returns how many of them are
// read past as readRow() hands them out: all of them, or, when the stream
// turns out unusual or its reading fails, those up to where that happened,
// as a row at a time would have found.
std::uint32_t PngRowDecoder::inflateRows(std::uint32_t count) {
  const bool last = row_ + count == layout_.height;
  const std::uint64_t target = (std::uint64_t{row_} + count) * stride_ + 1;
  bool whole = false;
  for (;;) {
    pnginflate::Inflater::Status status = inflater_.inflateTo(target);
    if (status == pnginflate::Inflater::Status::kNeedInput && fill()) continue;
    // Past the end, the stream has too much data; ending before it, too little.
    whole = status == pnginflate::Inflater::Status::kReached ? !last
            : status == pnginflate::Inflater::Status::kEnd   ? last && finishStream()
                                                             : false;
    break;
  }
  if (whole) return count;
  // Rows before the image's last with the first byte after them out.
  const std::uint64_t produced = inflater_.produced();
  const std::uint64_t past =
      std::min<std::uint64_t>(produced > 0 ? (produced - 1) / stride_ : 0, layout_.height - 1);
  if (past <= row_) return 0;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(past - row_, count));
}

// The next group of rows inflated and unfiltered, those read past and with a
// filter byte that libpng knows.
bool PngRowDecoder::nextGroup() {
  if (groupCut_) return false;
  const auto count = static_cast<std::uint32_t>(
      std::min<std::uint64_t>(group_.rowsAtOnce(), layout_.height - row_));
  const std::uint32_t past = inflateRows(count);
  if (past == 0) return false;
  const unsigned char* filtered = inflater_.outputAt(std::uint64_t{row_} * stride_);
  std::uint32_t usable = 0;
  while (usable < past && filtered[usable * stride_] <= 4) ++usable;
  groupCut_ = usable < count;
  if (usable == 0) return false;
  group_.unfilter(filtered, stride_, usable);
  groupStart_ = row_;
  groupEnd_ = row_ + usable;
  inflater_.keepFrom(std::uint64_t{groupEnd_} * stride_);
  return true;
}

// A row is handed out once the stream is read past it: through the next
// row's first byte, or to its end after the last, so that anything libpng
// would have stopped at while reading this row is found first. The rows are
// inflated and unfiltered a group at a time, and handed out one at a time.
bool PngRowDecoder::readRow(unsigned char* row) {
  if (failed_ || row_ >= layout_.height) return false;
  if (parallel_) {
    failed_ = true;  // until this row is through
    return readRowInParallel(row, row_ + 1 == layout_.height);
  }
  if (row_ == groupEnd_ && !nextGroup()) {
    failed_ = true;
    return false;
  }
  std::memcpy(row, group_.row(row_ - groupStart_), rowBytes_);
  ++row_;
  return true;
}

bool PngRowDecoder::finishRow(const unsigned char* filtered, unsigned char* row) {
  if (filtered[0] > 4) return false;
  unfilterRow(filtered[0], row, filtered + 1, above_.get(), rowBytes_, bpp_);
  std::memcpy(above_.get(), row, rowBytes_);
  ++row_;
  failed_ = false;
  return true;
}

// A large image whose data is compressed: where it is not (a stream of
// stored blocks, say), inflating is copying and one thread keeps up.
bool PngRowDecoder::parallelWorthIt() const {
  const std::uint64_t data = stride_ * layout_.height;
  if (threads_.threads == 0 || data < threads_.fromBytes) return false;
  return threads_.streamBytes == 0 || data >= threads_.streamBytes + threads_.streamBytes / 2;
}

// The pieces: one for each thread where the image is not large (fewer
// cost less at the joins and at the search for their starts), of 1 to 8 MiB
// of output as the compression goes, and as many ahead as about 512 MiB of
// output in flight (two bytes a symbol before the window is known, and one
// after) allows.
bool PngRowDecoder::startParallel() {
  pnginflate::ParallelInflateOptions options;
  options.threads = threads_.threads;
  options.start = threads_.start;
  options.expectedOutput = stride_ * layout_.height;
  options.expectedInput = threads_.streamBytes;
  options.pieceBytes = threads_.pieceBytes;
  const std::uint64_t stream =
      threads_.streamBytes ? threads_.streamBytes : options.expectedOutput / 4;
  if (options.pieceBytes == 0) {
    const std::uint64_t output = std::min<std::uint64_t>(
        std::max<std::uint64_t>(options.expectedOutput / threads_.threads, 1 << 20), 1 << 23);
    const std::uint64_t piece =
        output * stream / std::max<std::uint64_t>(options.expectedOutput, 1);
    options.pieceBytes = static_cast<std::size_t>(
        std::min<std::uint64_t>(std::max<std::uint64_t>(piece, 1 << 14), 1 << 22));
  }
  const std::uint64_t pieceOutput =
      options.pieceBytes * options.expectedOutput / std::max<std::uint64_t>(stream, 1);
  options.piecesAhead = static_cast<std::size_t>(std::min<std::uint64_t>(
      threads_.threads + 2,
      std::max<std::uint64_t>(
          2, (std::uint64_t{512} << 20) / std::max<std::uint64_t>(3 * pieceOutput, 1))));
  options.tailBytes = threads_.tailBytes;
  parallel_.reset(new (std::nothrow) pnginflate::ParallelInflater);
  scratch_.reset(new (std::nothrow) unsigned char[stride_ + 1]);
  auto read = [this](unsigned char* out, std::size_t length, std::size_t* got) {
    return readData(out, length, got);
  };
  if (parallel_ && scratch_ && parallel_->start(options, read)) return true;
  parallel_.reset();
  return false;
}

// Image data from the chunks, as fill() reads it: fewer than `length` bytes
// only where the data has ended.
bool PngRowDecoder::readData(unsigned char* out, std::size_t length, std::size_t* got) {
  *got = 0;
  while (*got < length && !dataEnded_) {
    if (chunkLeft_ == 0) {
      if (!nextChunk()) return false;
      continue;
    }
    const std::size_t n = std::min<std::size_t>(chunkLeft_, length - *got);
    if (!read(out + *got, n)) return false;
    crc_ = pngcrc::crc32Update(crc_, out + *got, n);
    chunkLeft_ -= static_cast<std::uint32_t>(n);
    *got += n;
  }
  return true;
}

// As readRow(): a row once the output is known through the next row's
// first byte, the last once the stream has ended right after it.
bool PngRowDecoder::readRowInParallel(unsigned char* row, bool last) {
  const unsigned char* filtered = filteredInParallel(last);
  return filtered && finishRow(filtered, row);
}

// The next row as inflated, with its filter byte, once what libpng would
// have met reading it has been checked; null where the decoder steps aside.
const unsigned char* PngRowDecoder::filteredInParallel(bool last) {
  if (source_.stop && source_.stop->load(std::memory_order_relaxed)) return nullptr;
  if (source_.alsoStop && source_.alsoStop->load(std::memory_order_relaxed)) return nullptr;
  const std::uint64_t at = std::uint64_t{row_} * stride_;
  const unsigned char* filtered = parallel_->outputAt(
      at, static_cast<std::size_t>(last ? stride_ : stride_ + 1), scratch_.get());
  if (!filtered) return nullptr;
  if (last && !(parallel_->finish(stride_ * layout_.height) && dataEnded_)) return nullptr;
  return filtered[0] <= 4 ? filtered : nullptr;
}

// Unfilters `rows` kept filtered rows in turn over the row above, the last
// into `row`.
void PngRowDecoder::undoKept(const unsigned char* kept, std::size_t rows, unsigned char* row) {
  for (std::size_t i = 0; i < rows; ++i) {
    const unsigned char* filtered = kept + i * stride_;
    unfilterRow(filtered[0], row, filtered + 1, above_.get(), rowBytes_, bpp_);
    std::memcpy(above_.get(), row, rowBytes_);
  }
}

// The rows since the last that ignores the one above are kept filtered
// (undone early where they grow past lastRowBytes), and undone at the end.
bool PngRowDecoder::readLastRow(unsigned char* row) {
  if (!parallel_) {
    bool read = row_ < layout_.height;
    while (read && row_ < layout_.height) read = readRow(row);
    return read;
  }
  if (failed_ || row_ >= layout_.height) return false;
  const std::size_t stride = static_cast<std::size_t>(stride_);
  const std::size_t most = std::max<std::size_t>(1, threads_.lastRowBytes / stride);
  const std::size_t room = std::min<std::size_t>(most, layout_.height - row_);
  if (room == 0 || stride < 2) return false;  // neither happens: a row is left, of a byte or more
  std::unique_ptr<unsigned char[]> kept(new (std::nothrow) unsigned char[room * stride]);
  if (!kept) return false;
  std::size_t rows = 0;
  while (row_ < layout_.height) {
    failed_ = true;  // until this row is through
    const unsigned char* filtered = filteredInParallel(row_ + 1 == layout_.height);
    if (!filtered) return false;
    if (filtered[0] <= 1) rows = 0;  // None or Sub: the rows before do not count
    if (rows == room) {
      undoKept(kept.get(), rows, row);
      rows = 0;
    }
    std::memcpy(kept.get() + rows * stride, filtered, stride);
    ++rows;
    ++row_;
    failed_ = false;
  }
  undoKept(kept.get(), rows, row);
  return true;
}
