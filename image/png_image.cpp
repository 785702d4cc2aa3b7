#include "png_image.h"

#include <fcntl.h>
#include <png.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <csetjmp>
#include <cstdlib>
#include <cstring>

#include "byte_buffer.h"
#include "file_replacement.h"
#include "png_messages.h"

namespace {

struct StoppableReader {
  std::FILE* file;
  const std::atomic<bool>* stop;
};

// Reads as the library's own file reader does, failing the same way when the
// data runs out, and also once the load is to stop.
void readFromStoppable(png_structp png, png_bytep out, std::size_t length) {
  auto* reader = static_cast<StoppableReader*>(png_get_io_ptr(png));
  if (reader->stop->load(std::memory_order_relaxed)) png_error(png, "Stopped");
  if (std::fread(out, 1, length, reader->file) != length) png_error(png, "Read Error");
}

struct MemoryReader {
  const unsigned char* data;
  std::size_t size;
  std::size_t position;
};

// Fails as the library's own file reader does when the data runs out.
void readFromMemory(png_structp png, png_bytep out, std::size_t length) {
  auto* reader = static_cast<MemoryReader*>(png_get_io_ptr(png));
  if (reader->size - reader->position < length) png_error(png, "Read Error");
  std::memcpy(out, reader->data + reader->position, length);
  reader->position += length;
}

// The library reports errors by longjmp back into readImage and writeImage;
// their frames and the library's own are all it unwinds, so nothing there may
// need a destructor.

// Decodes the whole image after its signature from `io` through `readFn`, or
// through the library's own file reader (`io` a FILE*) when that is null.
int readImage(png_structp png, png_infop info, void* io, png_rw_ptr readFn) {
  if (setjmp(png_jmpbuf(png))) return 1;
  png_set_read_fn(png, io, readFn);
  png_set_sig_bytes(png, 8);
  png_read_png(png, info, PNG_TRANSFORM_IDENTITY, nullptr);
  return 0;
}

// png_read_png's first steps for an image read row by row: the chunks up to
// the image data, and the same row setup.
int readInfo(png_structp png, png_infop info, std::FILE* file) {
  if (setjmp(png_jmpbuf(png))) return 1;
  png_init_io(png, file);
  png_set_sig_bytes(png, 8);
  png_read_info(png, info);
  (void)png_set_interlace_handling(png);
  png_read_update_info(png, info);
  return 0;
}

int readRow(png_structp png, png_bytep row) {
  if (setjmp(png_jmpbuf(png))) return 1;
  png_read_row(png, row, nullptr);
  return 0;
}

// As png_read_png ends: the chunks after the image data, into the same info.
int readEnd(png_structp png, png_infop info) {
  if (setjmp(png_jmpbuf(png))) return 1;
  png_read_end(png, info);
  return 0;
}

struct RowGate {
  PngImage::RowsReady ready;
  void* context;
};

// What png_write_png does with no transformation, with a wait before each row
// of the first pass (before any row of an interlaced image, whose passes each
// go over the whole image). Its frame is unwound by the library's longjmp.
void writeRowsWhenReady(png_structp png, png_infop info, const RowGate* gate) {
  png_write_info(png, info);
  png_bytepp rows = png_get_rows(png, info);
  std::uint32_t height = png_get_image_height(png, info);
  int passes = png_set_interlace_handling(png);
  if (passes > 1) gate->ready(gate->context, height);
  for (int pass = 0; pass < passes; ++pass) {
    for (std::uint32_t y = 0; y < height; ++y) {
      if (passes == 1) gate->ready(gate->context, y + 1);
      png_write_row(png, rows[y]);
    }
  }
  png_write_end(png, info);
}

void appendToBuffer(png_structp png, png_bytep data, std::size_t length) {
  if (!static_cast<ByteBuffer*>(png_get_io_ptr(png))->append(data, length)) {
    png_error(png, "Out of memory");
  }
}

void flushNothing(png_structp /*png*/) {}

// The encoder's output to a FILE* when `memory` is null, else into `memory`.
void setOutput(png_structp png, std::FILE* file, ByteBuffer* memory) {
  if (memory) {
    png_set_write_fn(png, memory, appendToBuffer, flushNothing);
  } else {
    png_init_io(png, file);
  }
}

// What png_write_png writes before the rows, for an image saved row by row.
int writeStart(png_structp png, png_infop info, std::FILE* file, ByteBuffer* memory) {
  if (setjmp(png_jmpbuf(png))) return 1;
  setOutput(png, file, memory);
  png_write_info(png, info);
  return 0;
}

int writeRow(png_structp png, png_const_bytep row) {
  if (setjmp(png_jmpbuf(png))) return 1;
  png_write_row(png, row);
  return 0;
}

int writeEnd(png_structp png, png_infop info) {
  if (setjmp(png_jmpbuf(png))) return 1;
  png_write_end(png, info);
  return 0;
}

// Encodes the image to a FILE* when `memory` is null, else into `memory`;
// all at once, or row by row as `gate` releases them when there is one.
int writeImage(png_structp png, png_infop info, std::FILE* file, ByteBuffer* memory,
               const RowGate* gate) {
  if (setjmp(png_jmpbuf(png))) return 1;
  setOutput(png, file, memory);
  if (gate) {
    writeRowsWhenReady(png, info, gate);
  } else {
    png_write_png(png, info, PNG_TRANSFORM_IDENTITY, nullptr);
  }
  return 0;
}

// The signature and the IHDR chunk (length, type, 13 bytes of data, CRC).
constexpr std::size_t kHeaderBytes = 8 + 4 + 4 + 13 + 4;

// Deflate cannot expand data by more than about 1032 : 1, so no file can hold
// more decoded bytes than this; the margin keeps every loadable file inside.
constexpr std::uint64_t kMaxExpansion = 2048;
constexpr std::uint64_t kExpansionSlack = 1 << 20;

// The library sets aside a chunk's declared length before reading the chunk,
// so an 80-byte file whose chunk claims 2 GB would cost 2 GB. No chunk can be
// longer than the input, and every other block the library asks for (a row,
// the row pointers, a decompressed text, bounded by its own limit) is far
// below this slack; a larger request is refused and the library reports it
// as it does when memory runs out.
constexpr std::uint64_t kAllocationSlack = std::uint64_t{32} << 20;

png_voidp limitedMalloc(png_structp png, png_alloc_size_t size) {
  const auto* limit = static_cast<const std::uint64_t*>(png_get_mem_ptr(png));
  if (limit && size > *limit) return nullptr;
  return std::malloc(size);
}

void plainFree(png_structp, png_voidp block) { std::free(block); }

std::uint32_t bigEndian32(const png_byte* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

// Samples per pixel for a colour type and bit depth that the library accepts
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

// The library allocates every row before it reads any image data, so a tiny
// file whose header claims a huge image would cost seconds and gigabytes
// before failing. Tells, from the first `available` bytes of a file of
// `fileSize` bytes, whether the file is too small to hold the image its
// header claims. Only a header that the library would accept (correct CRC,
// valid fields, within its size limits) is judged; anything else is left to
// the library, which reports it.
bool claimsMoreThanItCanHold(const png_byte* header, std::size_t available,
                             std::uint64_t fileSize) {
  if (available < kHeaderBytes) return false;
  const png_byte* chunk = header + 8;
  if (bigEndian32(chunk) != 13 || std::memcmp(chunk + 4, "IHDR", 4) != 0) return false;
  const png_byte* data = chunk + 8;
  if (crc32(crc32(0, nullptr, 0), chunk + 4, 4 + 13) != bigEndian32(data + 13)) return false;
  std::uint64_t width = bigEndian32(data);
  std::uint64_t height = bigEndian32(data + 4);
  int bitDepth = data[8];
  int channels = channelsOf(data[9], bitDepth);
  if (width == 0 || width > PNG_USER_WIDTH_MAX || height == 0 || height > PNG_USER_HEIGHT_MAX ||
      channels == 0 || data[10] != 0 || data[11] != 0 || data[12] > 1) {
    return false;
  }
  std::uint64_t rowBytes = (width * static_cast<std::uint64_t>(channels * bitDepth) + 7) / 8;
  std::uint64_t limit = kMaxExpansion * fileSize + kExpansionSlack;
  // rowBytes * height > limit, without overflowing.
  return rowBytes > limit / height;
}

bool readAt(int fd, std::uint64_t offset, png_byte* out, std::size_t length) {
  while (length > 0) {
    ssize_t n = pread(fd, out, length, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    out += n;
    length -= static_cast<std::size_t>(n);
    offset += static_cast<std::uint64_t>(n);
  }
  return true;
}

// Whether the file of `size` bytes open as `fd` is laid out for reading row
// by row: an IHDR chunk that says not interlaced, then chunks, one run of
// IDAT chunks and, right after them, IEND. Only the chunks' lengths and types
// are read; their contents and CRCs are for the library to check.
bool rowByRowLayout(int fd, std::uint64_t size) {
  png_byte head[8 + 13];
  if (!readAt(fd, 8, head, sizeof head) || bigEndian32(head) != 13 ||
      std::memcmp(head + 4, "IHDR", 4) != 0 || head[8 + 12] != 0) {
    return false;
  }
  bool inData = false;
  for (std::uint64_t at = 8 + 12 + 13;;) {
    if (!readAt(fd, at, head, 8)) return false;
    std::uint32_t length = bigEndian32(head);
    if (length > 0x7fffffffu) return false;
    bool isData = std::memcmp(head + 4, "IDAT", 4) == 0;
    if (std::memcmp(head + 4, "IEND", 4) == 0) return inData && at + 12 + length <= size;
    if (inData && !isData) return false;
    inData = isData;
    at += 12 + std::uint64_t{length};
  }
}

// Opens `path` for reading only if it is a regular file, and fills `st`;
// null when it is not one or cannot be opened now. It is looked at before it
// is opened, since opening a pipe or a device can have effects of its own
// (on a pipe's writer, say), and opened non-blocking, should a pipe have
// taken its place meanwhile.
std::FILE* openRegularFile(const char* path, struct stat* st) {
  if (stat(path, st) != 0 || !S_ISREG(st->st_mode)) return nullptr;
  int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return nullptr;
  std::FILE* file = nullptr;
  if (fstat(fd, st) != 0 || !S_ISREG(st->st_mode) || !(file = fdopen(fd, "rb"))) {
    ::close(fd);
    return nullptr;
  }
  return file;
}

// Reads the rest of a stream after its signature, which `bytes` already holds.
bool readRest(std::FILE* file, ByteBuffer* bytes) {
  const std::size_t step = 1 << 16;
  for (;;) {
    if (!bytes->reserve(step)) return false;
    std::size_t got = std::fread(bytes->data + bytes->size, 1, step, file);
    bytes->size += got;
    if (got < step) return !std::ferror(file);
  }
}

}  // namespace

PngImage::PngImage() = default;

PngImage::~PngImage() {
  out_.reset();  // gives up an unfinished save
  if (file_) std::fclose(file_);
  if (write_) png_destroy_write_struct(&write_, nullptr);
  if (read_) png_destroy_read_struct(&read_, &info_, &endInfo_);
}

int PngImage::load(const char* path) {
  if (read_) return 1;
  std::FILE* file = std::fopen(path, "rb");
  if (!file) return 1;
  int status = loadFrom(file);
  std::fclose(file);
  return status;
}

int PngImage::loadRegularFile(const char* path) {
  if (read_) return 1;
  struct stat st;
  std::FILE* file = openRegularFile(path, &st);
  if (!file) return 2;
  int status = loadFrom(file);
  std::fclose(file);
  return status;
}

// A regular file is read through the library as it goes. Anything else (a
// pipe, a terminal) cannot be measured, so it is read whole into memory first
// and measured by the bytes that came.
int PngImage::loadFrom(std::FILE* file) {
  png_byte header[kHeaderBytes];
  if (std::fread(header, 1, 8, file) != 8) return 1;
  if (png_sig_cmp(header, 0, 8) != 0) return 1;

  struct stat st;
  if (fstat(fileno(file), &st) == 0 && S_ISREG(st.st_mode)) {
    if (checkRegularFile(file, static_cast<std::uint64_t>(st.st_size)) != 0) return 1;
    if (createReadStructs(static_cast<std::uint64_t>(st.st_size)) != 0) return 1;
    if (!stop_) return readImage(read_, info_, file, nullptr);
    StoppableReader reader{file, stop_};
    return readImage(read_, info_, &reader, readFromStoppable);
  }

  ByteBuffer bytes;
  if (!bytes.append(header, 8) || !readRest(file, &bytes)) return 1;
  if (claimsMoreThanItCanHold(bytes.data, bytes.size, bytes.size)) return 1;
  if (createReadStructs(bytes.size) != 0) return 1;
  MemoryReader reader{bytes.data, bytes.size, 8};
  return readImage(read_, info_, &reader, readFromMemory);
}

// After the signature: refuses a header that claims more than the file can
// hold, and leaves the file just after the signature.
int PngImage::checkRegularFile(std::FILE* file, std::uint64_t size) {
  png_byte header[kHeaderBytes];
  if (std::fseek(file, 0, SEEK_SET) != 0) return 1;
  std::size_t got = std::fread(header, 1, kHeaderBytes, file);
  if (std::fseek(file, 8, SEEK_SET) != 0) return 1;
  return claimsMoreThanItCanHold(header, got, size) ? 1 : 0;
}

int PngImage::startLoad(const char* path) {
  if (read_ || file_) return 1;
  struct stat st;
  std::FILE* file = openRegularFile(path, &st);
  if (!file) return 2;
  png_byte signature[8];
  auto size = static_cast<std::uint64_t>(st.st_size);
  if (std::fread(signature, 1, 8, file) != 8 || png_sig_cmp(signature, 0, 8) != 0 ||
      checkRegularFile(file, size) != 0) {
    std::fclose(file);
    return 1;
  }
  if (!rowByRowLayout(fileno(file), size)) {
    std::fclose(file);
    return 2;
  }
  file_ = file;
  if (createReadStructs(size) != 0) return 1;
  return readInfo(read_, info_, file_);
}

int PngImage::loadRow(unsigned char* row) {
  if (!file_ || !info_) return 1;
  return readRow(read_, row);
}

int PngImage::finishLoad() {
  if (!file_ || !info_) return 1;
  int status = readEnd(read_, info_);
  std::fclose(file_);
  file_ = nullptr;
  return status;
}

std::size_t PngImage::rowBytes() const { return info_ ? png_get_rowbytes(read_, info_) : 0; }

int PngImage::startSave(const char* path) {
  if (!info_ || write_ || out_) return 1;
  out_ = std::make_unique<FileReplacement>();
  if (out_->open(path) != 0 || createWriteStruct() != 0) return 1;
  if (!out_->hidesUntilCommit()) encoded_ = std::make_unique<ByteBuffer>();
  return writeStart(write_, info_, encoded_ ? nullptr : out_->stream(), encoded_.get());
}

int PngImage::saveRow(const unsigned char* row) {
  if (!out_ || !write_) return 1;
  return writeRow(write_, row);
}

int PngImage::finishSave() {
  if (!out_ || !write_) return 1;
  std::unique_ptr<FileReplacement> out = std::move(out_);
  if (writeEnd(write_, info_) != 0) return 1;
  if (encoded_) return out->writeWhole(encoded_->data, encoded_->size);
  return out->commit();
}

int PngImage::createReadStructs(std::uint64_t inputBytes) {
  allocationLimit_ = inputBytes + kAllocationSlack;
  read_ = png_create_read_struct_2(PNG_LIBPNG_VER_STRING, messages_, reportPngError,
                                   reportPngWarning, &allocationLimit_, limitedMalloc, plainFree);
  if (!read_) return 1;
  info_ = png_create_info_struct(read_);
  if (!info_) {
    png_destroy_read_struct(&read_, nullptr, nullptr);
    return 1;
  }
  endInfo_ = png_create_info_struct(read_);
  if (!endInfo_) {
    png_destroy_read_struct(&read_, &info_, nullptr);
    return 1;
  }
  return 0;
}

int PngImage::save(const char* path) { return saveWith(path, nullptr, nullptr); }

int PngImage::saveAsRowsReady(const char* path, RowsReady ready, void* context) {
  if (!rows()) return 1;
  return saveWith(path, ready, context);
}

// Most destinations are written as the encoder goes; one that must be
// overwritten in place is encoded whole in memory first, so that the file is
// touched only once the complete result is at hand.
int PngImage::saveWith(const char* path, RowsReady ready, void* context) {
  if (!info_ || write_) return 1;
  FileReplacement out;
  if (out.open(path) != 0) return 1;
  if (createWriteStruct() != 0) return 1;
  RowGate gate{ready, context};
  const RowGate* rowGate = ready ? &gate : nullptr;
  if (std::FILE* file = out.stream()) {
    if (writeImage(write_, info_, file, nullptr, rowGate) != 0) return 1;
    return out.commit();
  }
  ByteBuffer encoded;
  if (writeImage(write_, info_, nullptr, &encoded, rowGate) != 0) return 1;
  return out.writeInPlace(encoded.data, encoded.size);
}

int PngImage::createWriteStruct() {
  write_ = png_create_write_struct(PNG_LIBPNG_VER_STRING, saveMessages_, reportPngError,
                                   reportPngWarning);
  return write_ ? 0 : 1;
}

std::uint32_t PngImage::width() const { return info_ ? png_get_image_width(read_, info_) : 0; }

std::uint32_t PngImage::height() const { return info_ ? png_get_image_height(read_, info_) : 0; }

int PngImage::channels() const { return info_ ? png_get_channels(read_, info_) : 0; }

int PngImage::bitDepth() const { return info_ ? png_get_bit_depth(read_, info_) : 0; }

unsigned char** PngImage::rows() const { return info_ ? png_get_rows(read_, info_) : nullptr; }
