#include "png_input.h"

#include <png.h>
#include <zlib.h>

#include <cstring>
#include <new>
#include <utility>

#include "input_file.h"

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
  if (crc32(crc32(0, nullptr, 0), chunk + 4, 4 + 13) != bigEndian32(data + 13)) return false;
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
  return PixelFormat{width, channels, bitDepth, (colorType & PNG_COLOR_MASK_ALPHA) != 0};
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
  file_ = openInputFile(path);
  if (!file_) return 1;
  readInLargeBlocks();
  bool regular = false;
  std::uint64_t size = 0;
  regular_ = inputFileStatus(file_, &regular, &size) && regular;
  size_ = regular_ ? size : 0;
  return 0;
}

int PngInput::openRegular(const char* path) {
  close();
  file_ = openRegularInputFile(path);
  bool regular = false;
  if (!file_ || !inputFileStatus(file_, &regular, &size_) || !regular) {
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

bool PngInput::stillLaidOutAsBefore() {
  if (layout_ != Layout::kRowByRow) return false;
  std::uint64_t size = size_;
  std::uint64_t iend = iendAt_;
  bool regular = false;
  if (!inputFileStatus(file_, &regular, &size_)) return false;
  return size_ == size && walkForRowByRow() && iendAt_ == iend;
}

bool PngInput::walkForRowByRow() {
  const PngHeader* head = header();
  if (!head || head->interlaced) return false;
  bool inData = false;
  for (std::uint64_t at = kPngHeaderBytes;;) {
    unsigned char chunk[8];
    if (!readInputAt(file_, at, chunk, 8)) return false;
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
