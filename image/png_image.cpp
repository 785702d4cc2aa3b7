#include "png_image.h"

#include <png.h>

#include <csetjmp>

#include "file_replacement.h"

namespace {

// The library reports errors by longjmp back here; this frame and the library's
// own are all it unwinds, so nothing here may need a destructor.
int readWhole(png_structp png, png_infop info, std::FILE* file) {
  if (setjmp(png_jmpbuf(png))) return 1;
  png_init_io(png, file);
  png_set_sig_bytes(png, 8);
  png_read_png(png, info, PNG_TRANSFORM_IDENTITY, nullptr);
  return 0;
}

int writeWhole(png_structp png, png_infop info, std::FILE* file) {
  if (setjmp(png_jmpbuf(png))) return 1;
  png_init_io(png, file);
  png_write_png(png, info, PNG_TRANSFORM_IDENTITY, nullptr);
  return 0;
}

}  // namespace

PngImage::~PngImage() {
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

int PngImage::loadFrom(std::FILE* file) {
  png_byte signature[8];
  if (std::fread(signature, 1, sizeof signature, file) != sizeof signature) return 1;
  if (png_sig_cmp(signature, 0, sizeof signature) != 0) return 1;

  read_ = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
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
  return readWhole(read_, info_, file);
}

int PngImage::save(const char* path) {
  if (!info_ || write_) return 1;
  FileReplacement out;
  std::FILE* file = out.open(path);
  if (!file) return 1;
  write_ = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (!write_) return 1;
  if (writeWhole(write_, info_, file) != 0) return 1;
  return out.commit();
}

std::uint32_t PngImage::width() const { return info_ ? png_get_image_width(read_, info_) : 0; }

std::uint32_t PngImage::height() const { return info_ ? png_get_image_height(read_, info_) : 0; }

int PngImage::channels() const { return info_ ? png_get_channels(read_, info_) : 0; }

int PngImage::bitDepth() const { return info_ ? png_get_bit_depth(read_, info_) : 0; }

unsigned char** PngImage::rows() const { return info_ ? png_get_rows(read_, info_) : nullptr; }
