#include "image/png_input.h"

#include <png.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <utility>

#include "image/input_file.h"
#include "image/png_crc.h"

namespace {

// Deflate cannot expand data by more than about 1032 : 1, so no file can hold
// more decoded bytes than this; the margin keeps every loadable file inside.
constexpr std::uint64_t kMaxExpansion = 2048;
constexpr std::uint64_t kExpansionSlack = 1 << 20;

std::uint32_t bigEndian32(const unsigned char* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

// Samples per pixel for a colour type and bit depth that libpng accepts
// together, else 0.
int channelsOf(int colorType, int bitDepth) {
  bool anyDepth =
      bitDepth == 1 || bitDepth == 2 || bitDepth == 4 || bitDepth == 8 || bitDepth == 16;
  bool wideDepth = bitDepth == 8 || bitDepth == 16;
  switch (colorType) {
    case PNG_COLOR_TYPE_GRAY:
      return anyDepth ? 1 : 0;
    case PNG_COLOR_TYPE_PALETTE:
      return anyDepth && bitDepth <= 8 ? 1 : 0;
    case PNG_COLOR_TYPE_GRAY_ALPHA:
      return wideDepth ? 2 : 0;
    case PNG_COLOR_TYPE_RGB:
      return wideDepth ? 3 : 0;
    case PNG_COLOR_TYPE_RGB_ALPHA:
      return wideDepth ? 4 : 0;
    default:
      return 0;
  }
}

}  // namespace

bool parsePngHeader(const unsigned char* bytes, std::size_t available, PngHeader* header) {
  if (available < kPngHeaderBytes) return false;
  const unsigned char* chunk = bytes + 8;
  if (bigEndian32(chunk) != 13 || std::memcmp(chunk + 4, "IHDR", 4) != 0) return false;
  const unsigned char* data = chunk + 8;
  if (pngcrc::crc32Update(0, chunk + 4, 4 + 13) != bigEndian32(data + 13)) return false;
  std::uint32_t width = bigEndian32(data);
  std::uint32_t height = bigEndian32(data + 4);
  int channels = channelsOf(data[9], data[8]);
  if (width == 0 || width > PNG_USER_WIDTH_MAX || height == 0 || height > PNG_USER_HEIGHT_MAX ||
      channels == 0 || data[10] != 0 || data[11] != 0 || data[12] > 1) {
    return false;
  }
  header->width = width;
  header->height = height;
  header->bitDepth = data[8];
  header->colorType = data[9];
  header->channels = channels;
  header->interlaced = data[12] == 1;
  return true;
}

bool claimsMoreThanItCanHold(const PngHeader& header, std::uint64_t fileSize) {
  std::uint64_t rowBytes = header.format().rowBytes();
  std::uint64_t limit = kMaxExpansion * fileSize + kExpansionSlack;
  // rowBytes * height > limit, without overflowing.
  return rowBytes > limit / header.height;
}

PixelFormat PngHeader::format() const {
  return PixelFormat{width, channels, bitDepth, (colorType & PNG_COLOR_MASK_ALPHA) != 0,
                     colorType == PNG_COLOR_TYPE_PALETTE};
}

PngInput::~PngInput() { close(); }

PngInput::PngInput(PngInput&& other) noexcept { *this = std::move(other); }

PngInput& PngInput::operator=(PngInput&& other) noexcept {
  if (this == &other) return *this;
  close();
  file_ = other.file_;
  buffer_ = std::move(other.buffer_);
  regular_ = other.regular_;
  size_ = other.size_;
  openError_ = other.openError_;
  look_ = std::move(other.look_);
  looked_ = other.looked_;
  hasHeader_ = other.hasHeader_;
  layout_ = other.layout_;
  iendAt_ = other.iendAt_;
  header_ = other.header_;
  other.file_ = nullptr;
  return *this;
}

void PngInput::close() {
  if (file_) std::fclose(file_);
  file_ = nullptr;
  buffer_.reset();
}

// libpng reads a few KiB at a time; through stdio's default buffer of one
// block, that is a read(2) per 4 KiB of a map of tens of MiB.
void PngInput::readInLargeBlocks() {
  constexpr std::size_t kBufferBytes = std::size_t{128} << 10;
  buffer_.reset(new (std::nothrow) char[kBufferBytes]);
  if (buffer_ && std::setvbuf(file_, buffer_.get(), _IOFBF, kBufferBytes) != 0) buffer_.reset();
}

int PngInput::open(const char* path) {
  close();
  errno = 0;
  file_ = openInputFile(path);
  if (!file_) {
    openError_ = errno;
    return 1;
  }
  openError_ = 0;
  readInLargeBlocks();
  regular_ = lookAt(path);
  return 0;
}

int PngInput::openRegular(const char* path) {
  close();
  file_ = openRegularInputFile(path);
  if (!file_ || !lookAt(path)) {
    close();
    return 1;
  }
  readInLargeBlocks();
  regular_ = true;
  return 0;
}

const PngHeader* PngInput::header() {
  if (!looked_ && file_ && regular_) {
    looked_ = true;
    unsigned char bytes[kPngHeaderBytes];
    hasHeader_ = readInputAt(file_, 0, bytes, sizeof bytes) && png_sig_cmp(bytes, 0, 8) == 0 &&
                 parsePngHeader(bytes, sizeof bytes, &header_);
  }
  return hasHeader_ ? &header_ : nullptr;
}

bool PngInput::readableRowByRow() {
  if (layout_ == Layout::kUnknown) layout_ = walkForRowByRow() ? Layout::kRowByRow : Layout::kOther;
  return layout_ == Layout::kRowByRow;
}

// Records what the opened file is, if it is a regular file.
bool PngInput::lookAt(const char* path) {
  if (!lookAtInputFile(file_, &look_.file)) return false;
  size_ = look_.file.size;
  // A file system stamps a change with its clock's last tick, so a change
  // made in the same tick as the one seen leaves the times as they were. A
  // file changed more than a margin (for coarse clocks and clocks a little
  // apart, as a network file system's) before it was opened is past that.
  constexpr std::int64_t kMargin = 2;
  std::int64_t now = 0;
  look_.recent = !secondsNow(&now) || look_.file.modifiedSeconds >= now - kMargin ||
                 look_.file.changedSeconds >= now - kMargin;
  try {
    look_.path = path;
  } catch (const std::bad_alloc&) {
    look_.path.clear();  // the path's file is then taken to be another
  }
  return true;
}

// Whether `now` (the open file's status) has the size and times it had when
// it was opened, and those prove it unchanged.
bool PngInput::timesAsLooked(const InputFileLook& now) const {
  const InputFileLook& then = look_.file;
  return now.size == then.size && now.modifiedSeconds == then.modifiedSeconds &&
         now.modifiedFraction == then.modifiedFraction &&
         now.changedSeconds == then.changedSeconds && now.changedFraction == then.changedFraction;
}

// Walks the file again: the same size, the layout readable row by row and
// IEND where it was.
bool PngInput::laidOutAsLooked() {
  InputFileLook now;
  if (layout_ != Layout::kRowByRow || !lookAtInputFile(file_, &now)) return false;
  if (now.size != look_.file.size) return false;
  std::uint64_t iend = iendAt_;
  return walkForRowByRow() && iendAt_ == iend;
}

bool PngInput::stillLaidOutAsBefore() {
  if (layout_ != Layout::kRowByRow) return false;
  InputFileLook now;
  if (!lookAtInputFile(file_, &now)) return false;
  if (timesAsLooked(now) && !look_.recent) return true;
  return laidOutAsLooked();
}

bool PngInput::changedSinceOpened() {
  if (!file_ || !regular_) return false;
  InputFileLook atPath;
  InputFileLook now;
  if (look_.path.empty() || !lookAtInputPath(look_.path.c_str(), &atPath) ||
      atPath.device != look_.file.device || atPath.inode != look_.file.inode ||
      !lookAtInputFile(file_, &now) || !timesAsLooked(now)) {
    return true;
  }
  if (!look_.recent) return false;
  return layout_ == Layout::kRowByRow && !laidOutAsLooked();
}

namespace {

// Bytes of a file read at increasing offsets through one block, so that the
// chunk headers inside a block cost no read of their own and a read is made
// only past the block (a seek past a chunk larger than it).
class BlockReader {
 public:
  BlockReader(std::FILE* file, unsigned char* block, std::size_t capacity)
      : file_(file), block_(block), capacity_(capacity) {}

  /// The `length` bytes at `offset` (at most the block's capacity); false
  /// past the end of the file.
  bool read(std::uint64_t offset, unsigned char* out, std::size_t length) {
    if (offset < start_ || offset + length > start_ + filled_) {
      start_ = offset;
      filled_ = 0;
      while (filled_ < capacity_) {
        long long n = readInputSome(file_, offset + filled_, block_ + filled_, capacity_ - filled_);
        if (n <= 0) break;
        filled_ += static_cast<std::size_t>(n);
      }
      if (filled_ < length) return false;
    }
    std::memcpy(out, block_ + (offset - start_), length);
    return true;
  }

 private:
  std::FILE* file_;
  unsigned char* block_;
  std::size_t capacity_;
  std::uint64_t start_ = 0;
  std::size_t filled_ = 0;
};

// The walk's block: large enough that a file of many small chunks costs a
// read per quarter MiB; a small one on the stack when that much memory is
// not to be had.
constexpr std::size_t kWalkBlock = std::size_t{256} << 10;
constexpr std::size_t kSmallWalkBlock = 4096;

}  // namespace

bool PngInput::walkForRowByRow() {
  const PngHeader* head = header();
  if (!head || head->interlaced) return false;
  std::unique_ptr<unsigned char[]> large(new (std::nothrow) unsigned char[kWalkBlock]);
  unsigned char small[kSmallWalkBlock];
  BlockReader reader(file_, large ? large.get() : small, large ? kWalkBlock : kSmallWalkBlock);
  bool inData = false;
  for (std::uint64_t at = kPngHeaderBytes;;) {
    unsigned char chunk[8];
    if (!reader.read(at, chunk, 8)) return false;
    std::uint32_t length = bigEndian32(chunk);
    if (length > 0x7fffffffu) return false;
    bool isData = std::memcmp(chunk + 4, "IDAT", 4) == 0;
    if (std::memcmp(chunk + 4, "IEND", 4) == 0) {
      iendAt_ = at;
      return inData && at + 12 + length <= size_;
    }
    if (inData && !isData) return false;
    inData = isData;
    at += 12 + std::uint64_t{length};
  }
}
