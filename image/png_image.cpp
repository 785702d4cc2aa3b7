#include "image/png_image.h"

#include <png.h>

#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include "image/byte_buffer.h"
#include "image/png_decoder.h"
#include "image/png_handlers.h"
#include "image/png_messages.h"

namespace {

bool stopped(const std::atomic<bool>* flag) {
  return flag && flag->load(std::memory_order_relaxed);
}

// Reads as the library's own file reader does, failing the same way when the
// data runs out, and also once the read is to stop.
void readFromStoppable(png_structp png, png_bytep out, std::size_t length) {
  auto* reader = static_cast<PngImage::Reader*>(png_get_io_ptr(png));
  if (stopped(reader->stop) || stopped(reader->alsoStop)) png_error(png, "Stopped");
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

// The library reports errors by longjmp back into these functions; their
// frames and the library's own are all it unwinds, so nothing there may need
// a destructor.

// Decodes the whole image after its signature from `io` through `readFn`, or
// through the library's own file reader (`io` a FILE*) when that is null.
int readImage(png_structp png, png_infop info, void* io, png_rw_ptr readFn) {
  if (setjmp(png_jmpbuf(png))) return 1;
  png_set_read_fn(png, io, readFn);
  png_set_sig_bytes(png, 8);
  png_read_png(png, info, PNG_TRANSFORM_IDENTITY, nullptr);
  return 0;
}

// png_read_png's first steps, for an image read row by row or a whole one
// whose image data is decoded apart: the chunks up to the image data, and the
// same row setup. Reads through `readFn`, or the library's own file reader
// (`io` a FILE*) when that is null.
int readInfo(png_structp png, png_infop info, void* io, png_rw_ptr readFn) {
  if (setjmp(png_jmpbuf(png))) return 1;
  if (readFn) {
    png_set_read_fn(png, io, readFn);
  } else {
    png_init_io(png, static_cast<std::FILE*>(io));
  }
  png_set_sig_bytes(png, 8);
  png_read_info(png, info);
  (void)png_set_interlace_handling(png);
  png_read_update_info(png, info);
  return 0;
}

// As png_read_png ends, after readInfo() and setAsideRowsIn(): the rows,
// then the chunks after the image data, into the same info.
int readImageAndEnd(png_structp png, png_infop info) {
  if (setjmp(png_jmpbuf(png))) return 1;
  png_read_image(png, png_get_rows(png, info));
  png_read_end(png, info);
  return 0;
}

// The rows png_read_png sets aside before it decodes, allocated the same
// way: the table of rows first, handed to the info structure to free with
// the rest, then each row.
int setAsideRowsIn(png_structp png, png_infop info) {
  if (setjmp(png_jmpbuf(png))) return 1;
  png_uint_32 height = png_get_image_height(png, info);
  std::size_t rowBytes = png_get_rowbytes(png, info);
  auto rows = static_cast<png_bytepp>(png_calloc(png, height * sizeof(png_bytep)));
  png_set_rows(png, info, rows);
  png_data_freer(png, info, PNG_DESTROY_WILL_FREE_DATA, PNG_FREE_ROWS);
  for (png_uint_32 y = 0; y < height; ++y)
    rows[y] = static_cast<png_bytep>(png_malloc(png, rowBytes));
  return 0;
}

int readRowFrom(png_structp png, png_bytep row) {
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

// The library sets aside a chunk's declared length before reading the chunk,
// so an 80-byte file whose chunk claims 2 GB would cost 2 GB. No chunk can be
// longer than the input, and every other block the library asks for (a row,
// the row pointers, a decompressed text, bounded by its own limit) is far
// below this slack; a larger request is refused and the library reports it
// as it does when memory runs out.
constexpr std::uint64_t kAllocationSlack = std::uint64_t{32} << 20;

png_voidp limitedMalloc(png_structp png, png_alloc_size_t size) {
  auto* allocation = static_cast<PngImage::Allocation*>(png_get_mem_ptr(png));
  if (allocation && size > allocation->limit) return nullptr;
  png_voidp block = std::malloc(size);
  if (!block && allocation) allocation->ranOut = true;
  return block;
}

void plainFree(png_structp, png_voidp block) { std::free(block); }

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

// kNone when the signature is there and the header claims no more than a
// file of `size` bytes could hold; the file is then just after the
// signature.
ReadFault startFault(PngInput& input) {
  png_byte signature[8];
  if (std::fread(signature, 1, 8, input.file()) != 8 || png_sig_cmp(signature, 0, 8) != 0) {
    return ReadFault::kNotPng;
  }
  const PngHeader* header = input.header();
  if (header && claimsMoreThanItCanHold(*header, input.size())) return ReadFault::kTooSmall;
  return ReadFault::kNone;
}

bool says(const PngMessageLog::Message& message, const char* words) {
  return message.size == std::strlen(words) && std::memcmp(message.data, words, message.size) == 0;
}

// The fault libpng's last error names: the words of its file reader's and
// its allocator's failures, and of ours that stop a read, else damage.
ReadFault faultOf(const PngMessageLog::Message& message) {
  if (message.size == 0 || says(message, "Read Error")) return ReadFault::kTruncated;
  if (says(message, "Out of memory") || says(message, "Insufficient memory")) {
    return ReadFault::kOutOfMemory;
  }
  if (says(message, "Stopped")) return ReadFault::kStopped;
  return ReadFault::kDamaged;
}

// -1 until the environment is read.
std::atomic<int> ownDecoderState{-1};

// Reading positions of the image data's source.
long positionOf(const PngDataSource& source) {
  if (source.file) return std::ftell(source.file);
  return source.position ? static_cast<long>(*source.position) : -1;
}

bool moveTo(const PngDataSource& source, long at) {
  if (source.file) {
    std::clearerr(source.file);  // what the decoder met is for libpng to meet again
    return std::fseek(source.file, at, SEEK_SET) == 0;
  }
  if (!source.position || at < 0) return false;
  *source.position = static_cast<std::size_t>(at);
  return true;
}

// The length of the IDAT chunk whose header libpng read last, just before
// `at`; false when that is not what is there.
bool firstDataLength(const PngDataSource& source, long at, std::uint32_t* length) {
  unsigned char header[8];
  if (at < 8) return false;
  if (source.file) {
    if (std::fseek(source.file, at - 8, SEEK_SET) != 0 ||
        std::fread(header, 1, 8, source.file) != 8) {
      return false;
    }
  } else {
    if (!source.data || static_cast<std::size_t>(at) > source.size) return false;
    std::memcpy(header, source.data + at - 8, 8);
  }
  *length = std::uint32_t{header[0]} << 24 | std::uint32_t{header[1]} << 16 |
            std::uint32_t{header[2]} << 8 | header[3];
  return std::memcmp(header + 4, "IDAT", 4) == 0;
}

// Whether the own decoder may take a file with this header at all.
bool decodable(const PngHeader* header) {
  return header && !header->interlaced && (header->bitDepth == 8 || header->bitDepth == 16) &&
         PngImage::ownDecoder();
}

}  // namespace

PngImage::PngImage() { passing_.passing = true; }

int PngImage::fail(ReadFault fault) {
  fault_ = fault;
  return 1;
}

int PngImage::libpngStep(int status) {
  if (status == 0) return 0;
  // Memory that ran out is the fault, whatever words libpng found for it.
  if (allocation_.ranOut) return fail(ReadFault::kOutOfMemory);
  return fail(faultOf((messages_ ? messages_ : &passing_)->lastError));
}

bool PngImage::ownDecoder() {
  int state = ownDecoderState.load(std::memory_order_relaxed);
  if (state < 0) {
    const char* value = std::getenv("NORMWEAVE_PNG_DECODER");
    state = value && std::strcmp(value, "libpng") == 0 ? 0 : 1;
    ownDecoderState.store(state, std::memory_order_relaxed);
  }
  return state == 1;
}

void PngImage::setOwnDecoder(bool on) {
  ownDecoderState.store(on ? 1 : 0, std::memory_order_relaxed);
}

std::unique_ptr<PngRowDecoder> PngImage::startDecoder(const PngDataSource& source) {
  PngDataLayout layout;
  const PixelFormat pixels = format();
  layout.width = pixels.width;
  layout.height = height();
  layout.channels = pixels.channels;
  layout.bitDepth = pixels.bitDepth;
  png_colorp palette = nullptr;
  if (pixels.palette && !png_get_PLTE(read_, info_, &palette, &layout.paletteSize)) {
    return nullptr;
  }
  if (png_get_interlace_type(read_, info_) != PNG_INTERLACE_NONE || !PngRowDecoder::takes(layout)) {
    return nullptr;
  }
  long at = positionOf(source);
  std::uint32_t length = 0;
  std::unique_ptr<PngRowDecoder> decoder(new (std::nothrow) PngRowDecoder);
  if (decoder && decodeThreads_ > 1 && at >= 0) {
    PngDecodeThreads threads;
    threads.threads = decodeThreads_;
    threads.start = decodeStart_;
    threads.streamBytes = sourceBytes_ > static_cast<std::uint64_t>(at) ? sourceBytes_ - at : 0;
    decoder->decodeOn(threads);
  }
  bool started = at >= 0 && firstDataLength(source, at, &length) && decoder &&
                 decoder->start(source, layout, length);
  dataStart_ = at;
  if (!started) {
    (void)moveTo(source, at);
    return nullptr;
  }
  return decoder;
}

// libpng reads the chunks before the image data and sets the rows aside as
// png_read_png would; the decoder fills them, or, at its first doubt,
// libpng reads the image data from its start, and the rest of the file.
int PngImage::loadDecoding(void* io, png_rw_ptr readFn, const PngDataSource& source) {
  if (libpngStep(readInfo(read_, info_, io, readFn)) != 0) return 1;
  if (libpngStep(setAsideRowsIn(read_, info_)) != 0) return 1;
  std::unique_ptr<PngRowDecoder> decoder = startDecoder(source);
  if (decoder) {
    png_bytepp rows = png_get_rows(read_, info_);
    std::uint32_t y = 0;
    while (y < height() && decoder->readRow(rows[y])) ++y;
    ownRows_ = y == height();
    if (ownRows_) return 0;
    if (!moveTo(source, dataStart_)) return fail(ReadFault::kUnreadable);
  }
  return libpngStep(readImageAndEnd(read_, info_));
}

PngImage::~PngImage() {
  if (read_) png_destroy_read_struct(&read_, &info_, nullptr);
}

int PngImage::load(const char* path) {
  PngInput input;
  if (input.open(path) != 0) return fail(ReadFault::kCannotOpen);
  return load(input);
}

// A regular file is read through the library as it goes. Anything else (a
// pipe, a terminal) cannot be measured, so it is read whole into memory first
// and measured by the bytes that came.
int PngImage::load(PngInput& input) {
  if (read_ || !input.isOpen()) return fail(ReadFault::kCannotOpen);
  std::FILE* file = input.file();
  if (input.isRegular()) {
    const ReadFault start = startFault(input);
    if (start != ReadFault::kNone) return fail(start);
    if (createReadStructs(input.size()) != 0) return fail(ReadFault::kOutOfMemory);
    const bool stoppable = reader_.stop || reader_.alsoStop;
    reader_.file = file;
    sourceBytes_ = input.size();
    if (decodable(input.header())) {
      PngDataSource source;
      source.file = file;
      source.stop = reader_.stop;
      source.alsoStop = reader_.alsoStop;
      if (!stoppable) return loadDecoding(file, nullptr, source);
      return loadDecoding(&reader_, readFromStoppable, source);
    }
    if (!stoppable) return libpngStep(readImage(read_, info_, file, nullptr));
    return libpngStep(readImage(read_, info_, &reader_, readFromStoppable));
  }

  png_byte signature[8];
  if (std::fread(signature, 1, 8, file) != 8 || png_sig_cmp(signature, 0, 8) != 0) {
    return fail(ReadFault::kNotPng);
  }
  ByteBuffer bytes;
  if (!bytes.append(signature, 8)) return fail(ReadFault::kOutOfMemory);
  if (!readRest(file, &bytes)) {
    return fail(std::ferror(file) ? ReadFault::kUnreadable : ReadFault::kOutOfMemory);
  }
  PngHeader header;
  if (parsePngHeader(bytes.data, bytes.size, &header) &&
      claimsMoreThanItCanHold(header, bytes.size)) {
    return fail(ReadFault::kTooSmall);
  }
  if (createReadStructs(bytes.size) != 0) return fail(ReadFault::kOutOfMemory);
  MemoryReader reader{bytes.data, bytes.size, 8};
  if (parsePngHeader(bytes.data, bytes.size, &header) && decodable(&header)) {
    PngDataSource source;
    source.data = bytes.data;
    source.size = bytes.size;
    source.position = &reader.position;
    sourceBytes_ = bytes.size;
    return loadDecoding(&reader, readFromMemory, source);
  }
  return libpngStep(readImage(read_, info_, &reader, readFromMemory));
}

int PngImage::startRows(PngInput input) {
  if (read_ || !input.isOpen()) return fail(ReadFault::kCannotOpen);
  if (!input.readableRowByRow()) return fail(ReadFault::kUnreadable);
  rowInput_ = std::move(input);
  const ReadFault start = startFault(rowInput_);
  if (start != ReadFault::kNone) return fail(start);
  if (createReadStructs(rowInput_.size()) != 0) return fail(ReadFault::kOutOfMemory);
  reader_.file = rowInput_.file();
  if (libpngStep(readInfo(read_, info_, &reader_, readFromStoppable)) != 0) return 1;
  if (decodable(rowInput_.header())) {
    PngDataSource source;
    source.file = rowInput_.file();
    source.stop = reader_.stop;
    source.alsoStop = reader_.alsoStop;
    sourceBytes_ = rowInput_.size();
    decoder_ = startDecoder(source);
    ownRows_ = decoder_ != nullptr;
  }
  return 0;
}

int PngImage::handOverToLibpng() {
  std::uint32_t given = decoder_->rowsRead();
  decoder_.reset();
  ownRows_ = false;
  PngDataSource source;
  source.file = rowInput_.file();
  if (!moveTo(source, dataStart_)) return fail(ReadFault::kUnreadable);
  if (given == 0) return 0;
  // The rows given were read without a word from libpng too.
  PngMessageLog quiet;
  png_set_error_fn(read_, &quiet, reportPngError, reportPngWarning);
  std::unique_ptr<unsigned char[]> scratch(new (std::nothrow) unsigned char[rowBytes()]);
  if (!scratch) return fail(ReadFault::kOutOfMemory);
  int status = 0;
  for (std::uint32_t y = 0; y < given && status == 0; ++y) {
    status = readRowFrom(read_, scratch.get());
  }
  png_set_error_fn(read_, messages_ ? messages_ : &passing_, reportPngError, reportPngWarning);
  if (status != 0) return fail(faultOf(quiet.lastError));
  if (quiet.lines.size > 0) {
    if (messages_ && !messages_->passing) {
      (void)messages_->lines.append(quiet.lines.data, quiet.lines.size);
    } else {
      quiet.print();
    }
  }
  return status;
}

int PngImage::setAsideRows() {
  if (!rowInput_.isOpen() || !info_ || rows()) return fail(ReadFault::kUnreadable);
  return libpngStep(setAsideRowsIn(read_, info_));
}

int PngImage::readRow(unsigned char* row) {
  if (!rowInput_.isOpen() || !info_ || readToEnd_) return fail(ReadFault::kUnreadable);
  if (decoder_) {
    if (decoder_->readRow(row)) return 0;
    if (stopped(reader_.stop) || stopped(reader_.alsoStop)) {
      // Stopped: libpng's next read of the file fails as it would have
      // without the decoder, with its own line.
      decoder_.reset();
      ownRows_ = false;
    } else if (handOverToLibpng() != 0) {
      return 1;
    }
  }
  return libpngStep(readRowFrom(read_, row));
}

int PngImage::readLastRow(unsigned char* row) {
  if (!rowInput_.isOpen() || !info_ || readToEnd_) return fail(ReadFault::kUnreadable);
  std::uint32_t from = 0;
  if (decoder_) {
    if (decoder_->readLastRow(row)) return 0;
    from = decoder_->rowsRead();  // readRow() takes it from there, as after any doubt
  }
  for (std::uint32_t y = from; y < height(); ++y) {
    if (readRow(row) != 0) return 1;
  }
  return 0;
}

int PngImage::finishRows() {
  if (!rowInput_.isOpen() || !info_ || readToEnd_) return fail(ReadFault::kUnreadable);
  // The decoder checked the end of the file with the last row.
  if (decoder_ && decoder_->rowsRead() == height()) {
    readToEnd_ = true;
    return 0;
  }
  if (decoder_ && handOverToLibpng() != 0) return 1;
  int status = libpngStep(readEnd(read_, info_));
  readToEnd_ = status == 0;
  return status;
}

// Looked at only when asked: the file stays open until then.
bool PngImage::changedWhileRead() {
  if (rowInput_.isOpen()) {
    changedWhileRead_ =
        readToEnd_ ? !rowInput_.stillLaidOutAsBefore() : rowInput_.changedSinceOpened();
    rowInput_ = PngInput();
  }
  return changedWhileRead_;
}

std::size_t PngImage::rowBytes() const { return info_ ? png_get_rowbytes(read_, info_) : 0; }

int PngImage::createReadStructs(std::uint64_t inputBytes) {
  allocation_.limit = inputBytes + kAllocationSlack;
  read_ = png_create_read_struct_2(PNG_LIBPNG_VER_STRING, messages_ ? messages_ : &passing_,
                                   reportPngError, reportPngWarning, &allocation_, limitedMalloc,
                                   plainFree);
  if (!read_) return 1;
  info_ = png_create_info_struct(read_);
  if (!info_) {
    png_destroy_read_struct(&read_, nullptr, nullptr);
    return 1;
  }
  return 0;
}

std::uint32_t PngImage::height() const { return info_ ? png_get_image_height(read_, info_) : 0; }

namespace {

png_uint_16 toDepth(png_uint_16 v, int bitDepth) {
  if (bitDepth == 16) return static_cast<png_uint_16>(v * 257);
  return static_cast<png_uint_16>((std::uint32_t{v} * 255 + 32767) / 65535);
}

// The header given `bitDepth` and, unless it is -1, `colorType`; returns
// the colour type it had. Called under its caller's setjmp: plain locals only.
int rewriteHeader(png_structp png, png_infop info, int bitDepth, int colorType) {
  png_uint_32 width = 0;
  png_uint_32 height = 0;
  int depth = 0;
  int had = 0;
  int interlace = 0;
  int compression = 0;
  int filter = 0;
  png_get_IHDR(png, info, &width, &height, &depth, &had, &interlace, &compression, &filter);
  png_set_IHDR(png, info, width, height, bitDepth, colorType < 0 ? had : colorType, interlace,
               compression, filter);
  return had;
}

int changeDepthOf(png_structp png, png_infop info, int bitDepth) {
  if (setjmp(png_jmpbuf(png))) return 1;
  (void)rewriteHeader(png, info, bitDepth, -1);
  png_color_8p sbit = nullptr;
  if (png_get_sBIT(png, info, &sbit) && sbit) {
    png_color_8 bits = *sbit;
    for (png_byte* b : {&bits.red, &bits.green, &bits.blue, &bits.gray, &bits.alpha}) {
      if (*b > bitDepth) *b = static_cast<png_byte>(bitDepth);
    }
    png_set_sBIT(png, info, &bits);
  }
  png_color_16p background = nullptr;
  if (png_get_bKGD(png, info, &background) && background) {
    png_color_16 b = *background;
    for (png_uint_16* v : {&b.red, &b.green, &b.blue, &b.gray}) *v = toDepth(*v, bitDepth);
    png_set_bKGD(png, info, &b);
  }
  png_bytep alphas = nullptr;
  int count = 0;
  png_color_16p colour = nullptr;
  if (png_get_tRNS(png, info, &alphas, &count, &colour) && colour) {
    png_color_16 c = *colour;
    for (png_uint_16* v : {&c.red, &c.green, &c.blue, &c.gray}) *v = toDepth(*v, bitDepth);
    png_set_tRNS(png, info, nullptr, 0, &c);
  }
  return 0;
}

int changeToRgbOf(png_structp png, png_infop info, int bitDepth, bool colour) {
  if (setjmp(png_jmpbuf(png))) return 1;
  const int colorType = rewriteHeader(png, info, bitDepth, PNG_COLOR_TYPE_RGB);
  if (!colour) {
    const bool grey = colorType != PNG_COLOR_TYPE_PALETTE;
    png_set_invalid(png, info,
                    PNG_INFO_PLTE | PNG_INFO_tRNS | PNG_INFO_sBIT | PNG_INFO_bKGD | PNG_INFO_hIST |
                        (grey ? PNG_INFO_iCCP : 0));
  }
  return 0;
}

}  // namespace

int PngImage::changeToRgb(int bitDepth) {
  if (!info_ || (bitDepth != 8 && bitDepth != 16)) return 1;
  const PixelFormat now = format();
  if (now.bitDepth != 8 && now.bitDepth != 16 && !now.palette) return 1;
  if (now.colour() && changeDepth(bitDepth) != 0) return 1;
  return changeToRgbOf(read_, info_, bitDepth, now.colour());
}

int PngImage::changeDepth(int bitDepth) {
  if (!info_ || (bitDepth != 8 && bitDepth != 16)) return 1;
  const PixelFormat now = format();
  if (now.bitDepth != 8 && now.bitDepth != 16) return 1;
  if (now.palette) return 1;
  if (bitDepth == now.bitDepth) return 0;
  return changeDepthOf(read_, info_, bitDepth);
}

unsigned char** PngImage::rows() const { return info_ ? png_get_rows(read_, info_) : nullptr; }

PixelFormat PngImage::format() const {
  if (!info_) return PixelFormat{};
  const int type = png_get_color_type(read_, info_);
  return PixelFormat{png_get_image_width(read_, info_), png_get_channels(read_, info_),
                     png_get_bit_depth(read_, info_), (type & PNG_COLOR_MASK_ALPHA) != 0,
                     type == PNG_COLOR_TYPE_PALETTE};
}
