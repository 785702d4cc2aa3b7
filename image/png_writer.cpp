#include "image/png_writer.h"

#include <png.h>

#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <new>

#include "image/png_filters.h"
#include "image/png_handlers.h"
#include "image/png_idat.h"
#include "image/png_image.h"
#include "image/write_fault.h"

// Where libpng's bytes go: the file, or the recompressor in front of it.
struct PngOutput {
  std::FILE* file;
  IdatRecompressor* idat;
};

namespace {

// Writes as the library's own file writer does, with the message it gives
// when the stream is one held in memory and memory runs out.
WriteFault writeOut(PngOutput* out, png_bytep data, std::size_t length) {
  if (out->idat) return out->idat->write(data, length);
  errno = 0;
  if (std::fwrite(data, 1, length, out->file) != length) {
    return errno == ENOMEM ? WriteFault::kOutOfMemory : WriteFault::kWriteError;
  }
  return WriteFault::kNone;
}

void writeToStream(png_structp png, png_bytep data, std::size_t length) {
  const WriteFault failure = writeOut(static_cast<PngOutput*>(png_get_io_ptr(png)), data, length);
  if (failure != WriteFault::kNone) png_error(png, libpngWords(failure));
}

void flushStream(png_structp png) {
  std::fflush(static_cast<PngOutput*>(png_get_io_ptr(png))->file);
}

// The library reports errors by longjmp back into these functions; nothing
// in their frames needs a destructor.

// What png_write_png writes before the rows, with no transformation. When
// the image data is compressed on its way out, libpng stores it
// uncompressed; its other compressed chunks keep their own settings.
int writeStart(png_structp png, png_infop info, PngOutput* out, int* passes) {
  if (setjmp(png_jmpbuf(png))) return 1;
  png_set_write_fn(png, out, writeToStream, flushStream);
  png_write_info(png, info);
  if (out->idat) png_set_compression_level(png, 0);
  *passes = png_set_interlace_handling(png);
  return 0;
}

int writeRowTo(png_structp png, png_const_bytep row) {
  if (setjmp(png_jmpbuf(png))) return 1;
  png_write_row(png, row);
  return 0;
}

// One row with the filter given (0 None ... 4 Paeth), as libpng would have
// chosen it. png_set_filter takes the filter as its mask (PNG_FILTER_NONE
// and the next four bits): given as a value, it would keep it as a mask
// that allows no filter at all.
int writeFilteredRow(png_structp png, png_const_bytep row, int filter) {
  if (setjmp(png_jmpbuf(png))) return 1;
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_NONE << filter);
  png_write_row(png, row);
  return 0;
}

// Whether png_write_end, after png_write_info, would write IEND alone: every
// text chunk is written (png_write_info marks each one it writes), there is
// no eXIf (png_write_end writes it a second time) and no unknown chunk placed
// after the image data. tIME, written by png_write_info, is never written
// again.
bool onlyEndLeft(png_structp png, png_infop info) {
#ifdef PNG_INFO_eXIf
  if (png_get_valid(png, info, PNG_INFO_eXIf) != 0) return false;
#endif
#ifdef PNG_TEXT_SUPPORTED
  png_textp texts = nullptr;
  const int textCount = png_get_text(png, info, &texts, nullptr);
  for (int i = 0; i < textCount; ++i) {
    if (texts[i].compression > PNG_TEXT_COMPRESSION_zTXt_WR) return false;
  }
#endif
#ifdef PNG_STORE_UNKNOWN_CHUNKS_SUPPORTED
  png_unknown_chunkp unknowns = nullptr;
  const int unknownCount = png_get_unknown_chunks(png, info, &unknowns);
  for (int i = 0; i < unknownCount; ++i) {
    if ((unknowns[i].location & PNG_AFTER_IDAT) != 0) return false;
  }
#endif
  return true;
}

// A fault of the image data written here, reported as libpng reports one of
// its own writes: its error handler gets libpng's words.
int reportFault(png_structp png, WriteFault fault) {
  if (setjmp(png_jmpbuf(png))) return 1;
  png_error(png, libpngWords(fault));
}

// Whatever the stream still buffers goes out; a write that fails there is
// reported as one that fails while libpng writes.
void flushOrFail(png_structp png) {
  errno = 0;
  if (std::fflush(static_cast<PngOutput*>(png_get_io_ptr(png))->file) != 0) {
    png_error(png,
              libpngWords(errno == ENOMEM ? WriteFault::kOutOfMemory : WriteFault::kWriteError));
  }
}

// The file's end after rows filtered here, which libpng has not seen: IEND,
// with png_write_end's bytes (it would write nothing else), then the flush.
int writeOwnEnd(png_structp png) {
  if (setjmp(png_jmpbuf(png))) return 1;
  static const png_byte kEnd[5] = {'I', 'E', 'N', 'D', '\0'};
  png_write_chunk(png, kEnd, nullptr, 0);
  flushOrFail(png);
  return 0;
}

// The file's end, then whatever the stream still buffers: a write that fails
// there is reported as one that fails while libpng writes.
int writeEnd(png_structp png, png_infop info) {
  if (setjmp(png_jmpbuf(png))) return 1;
  png_set_compression_level(png, PNG_Z_DEFAULT_COMPRESSION);
  png_write_end(png, info);
  flushOrFail(png);
  return 0;
}

}  // namespace

int PngFilterChoice::choose(const unsigned char* row, const unsigned char* above) const {
  return chooseRowFilter(row, above, rowBytes_, pixelBytes_);
}

PngWriter::PngWriter(const PngImage& image, std::FILE* out, IdatCompression compression)
    : image_(image), out_(out), compression_(compression), output_(new PngOutput{out, nullptr}) {}

PngWriter::~PngWriter() {
  if (write_) png_destroy_write_struct(&write_, nullptr);
}

int PngWriter::start() {
  if (write_ || !image_.info_ || !out_) return 1;
  write_ =
      png_create_write_struct(PNG_LIBPNG_VER_STRING, messages_, reportPngError, reportPngWarning);
  if (!write_) return 1;
  if (compression_ != IdatCompression::kLibpng && IdatRecompressor::exact()) {
    // The settings libpng gives zlib: rows filtered unless the format or a
    // single pixel leaves no filter but None.
    png_const_infop info = image_.info_;
    IdatRecompressor::Layout layout;
    layout.width = png_get_image_width(write_, info);
    layout.height = png_get_image_height(write_, info);
    layout.pixelBits = png_get_channels(write_, info) * unsigned{png_get_bit_depth(write_, info)};
    layout.interlaced = png_get_interlace_type(write_, info) != PNG_INTERLACE_NONE;
    layout.filtered = png_get_color_type(write_, info) != PNG_COLOR_TYPE_PALETTE &&
                      png_get_bit_depth(write_, info) >= 8 &&
                      (layout.width > 1 || layout.height > 1);
    layout.chunkBytes = png_get_compression_buffer_size(write_);
    layout.threads = deflateThreads_;
    layout.startThread = startThread_;
    try {
      idat_ = std::make_unique<IdatRecompressor>(out_, layout);
    } catch (const std::bad_alloc&) {
      return 1;
    }
    output_->idat = idat_.get();
  }
  if (writeStart(write_, image_.info_, output_.get(), &passes_) != 0) return 1;
  const PixelFormat format = image_.format();
  takesFilters_ = passes_ == 1 && format.bitDepth >= 8 &&
                  png_get_color_type(write_, image_.info_) != PNG_COLOR_TYPE_PALETTE &&
                  format.width >= 2 && image_.height() >= 2;
  filters_ = PngFilterChoice(format.rowBytes(), format.pixelBytes());
  direct_ = idat_ && compression_ == IdatCompression::kOwnWhereExact && takesFilters_ &&
            onlyEndLeft(write_, image_.info_) && startFiltering();
  return 0;
}

// The rows filtered here, as libpng filters them with every filter allowed;
// false (libpng writes them) where there is no memory for that.
bool PngWriter::startFiltering() {
#ifdef PNG_WRITE_FILTER_SUPPORTED
  const std::size_t rowBytes = image_.format().rowBytes();
  try {
    above_.assign(rowBytes + 1, 0);
    filtered_.assign(rowBytes + 1, 0);
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
#else
  return false;
#endif
}

// The row filtered with `filter` (libpng's choice) straight to the
// compressor; then it is the row above the next one. Both buffers hold a
// filter byte and a row, so that a row filtered with None, a copy of the
// row, becomes the row above as it is.
int PngWriter::writeOwnRow(const unsigned char* row, int filter) {
  const std::size_t rowBytes = filtered_.size() - 1;
  filtered_[0] = static_cast<unsigned char>(filter);
  filterRow(filter, filtered_.data() + 1, row, above_.data() + 1, rowBytes, filters_.pixelBytes());
  const WriteFault fault = idat_->writeRow(filtered_.data(), filtered_.size());
  if (fault != WriteFault::kNone) return reportFault(write_, fault);
  if (filter == 0) {
    above_.swap(filtered_);
  } else {
    std::memcpy(above_.data() + 1, row, rowBytes);
  }
  firstRow_ = false;
  return 0;
}

int PngWriter::writeRow(const unsigned char* row) {
  if (!write_) return 1;
  if (direct_) return writeOwnRow(row, filters_.choose(row, above_.data() + 1));
  firstRow_ = false;
  return writeRowTo(write_, row);
}

// The first row's filter is the one libpng chooses below a row of zeros.
int PngWriter::writeRow(const unsigned char* row, int filter) {
  if (!write_ || !takesFilters_ || filter < 0 || filter > 4) return 1;
  if (firstRow_) return writeRow(row);
  if (direct_) return writeOwnRow(row, filter);
  return writeFilteredRow(write_, row, filter);
}

int PngWriter::finish() {
  if (!write_) return 1;
  if (direct_) return writeOwnEnd(write_);
  return writeEnd(write_, image_.info_);
}

int PngWriter::writeAll() {
  unsigned char* const* rows = image_.rows();
  if (!rows || start() != 0) return 1;
  for (int pass = 0; pass < passes_; ++pass) {
    for (std::uint32_t y = 0; y < image_.height(); ++y) {
      if (writeRow(rows[y]) != 0) return 1;
    }
  }
  return finish();
}
