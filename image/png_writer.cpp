#include "png_writer.h"

#include <png.h>

#include <cerrno>
#include <csetjmp>
#include <cstdio>

#include "png_filters.h"
#include "png_handlers.h"
#include "png_image.h"

namespace {

// Writes as the library's own file writer does, with the message it gives
// when the stream is one held in memory and memory runs out.
void writeToStream(png_structp png, png_bytep data, std::size_t length) {
  auto* file = static_cast<std::FILE*>(png_get_io_ptr(png));
  errno = 0;
  if (std::fwrite(data, 1, length, file) != length) {
    png_error(png, errno == ENOMEM ? "Out of memory" : "Write Error");
  }
}

void flushStream(png_structp png) { std::fflush(static_cast<std::FILE*>(png_get_io_ptr(png))); }

// The library reports errors by longjmp back into these functions; nothing
// in their frames needs a destructor.

// What png_write_png writes before the rows, with no transformation.
int writeStart(png_structp png, png_infop info, std::FILE* out, int* passes) {
  if (setjmp(png_jmpbuf(png))) return 1;
  png_set_write_fn(png, out, writeToStream, flushStream);
  png_write_info(png, info);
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

// The file's end, then whatever the stream still buffers: a write that fails
// there is reported as one that fails while libpng writes.
int writeEnd(png_structp png, png_infop info) {
  if (setjmp(png_jmpbuf(png))) return 1;
  png_write_end(png, info);
  errno = 0;
  if (std::fflush(static_cast<std::FILE*>(png_get_io_ptr(png))) != 0) {
    png_error(png, errno == ENOMEM ? "Out of memory" : "Write Error");
  }
  return 0;
}

}  // namespace

int PngFilterChoice::choose(const unsigned char* row, const unsigned char* above) const {
  return chooseRowFilter(row, above, rowBytes_, pixelBytes_);
}

PngWriter::~PngWriter() {
  if (write_) png_destroy_write_struct(&write_, nullptr);
}

int PngWriter::start() {
  if (write_ || !image_.info_ || !out_) return 1;
  write_ =
      png_create_write_struct(PNG_LIBPNG_VER_STRING, messages_, reportPngError, reportPngWarning);
  if (!write_) return 1;
  if (writeStart(write_, image_.info_, out_, &passes_) != 0) return 1;
  const PixelFormat format = image_.format();
  takesFilters_ = passes_ == 1 && format.bitDepth >= 8 &&
                  png_get_color_type(write_, image_.info_) != PNG_COLOR_TYPE_PALETTE &&
                  format.width >= 2 && image_.height() >= 2;
  filters_ = PngFilterChoice(format.rowBytes(), format.pixelBytes());
  return 0;
}

int PngWriter::writeRow(const unsigned char* row) {
  if (!write_) return 1;
  firstRow_ = false;
  return writeRowTo(write_, row);
}

int PngWriter::writeRow(const unsigned char* row, int filter) {
  if (!write_ || !takesFilters_ || filter < 0 || filter > 4) return 1;
  if (firstRow_) return writeRow(row);
  return writeFilteredRow(write_, row, filter);
}

int PngWriter::finish() {
  if (!write_) return 1;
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
