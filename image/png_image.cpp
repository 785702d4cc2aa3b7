#include "png_image.h"

#include <png.h>
#include <sys/stat.h>

#include <csetjmp>
#include <cstring>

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

// Deflate cannot expand data by more than about 1032 : 1, so no file can hold
// more decoded bytes than this; the margin keeps every loadable file inside.
constexpr std::uint64_t kMaxExpansion = 2048;
constexpr std::uint64_t kExpansionSlack = 1 << 20;

std::uint32_t bigEndian32(const png_byte* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

// The library allocates every row before it reads any image data, so a tiny
// file whose header claims a huge image would cost seconds and gigabytes
// before failing. Tells, from the header right after the signature, whether
// the file is too small to hold the image it claims. Streams that cannot be
// measured and headers the library will refuse anyway are left to it.
bool claimsMoreThanItCanHold(std::FILE* file) {
  struct stat st;
  if (fstat(fileno(file), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  png_byte header[8 + 13];
  bool read = std::fread(header, 1, sizeof header, file) == sizeof header;
  if (std::fseek(file, 8, SEEK_SET) != 0) return true;  // cannot go back: unreadable
  if (!read || std::memcmp(header + 4, "IHDR", 4) != 0) return false;
  std::uint64_t width = bigEndian32(header + 8);
  std::uint64_t height = bigEndian32(header + 12);
  std::uint64_t bitDepth = header[16];
  std::uint64_t channels = 0;
  switch (header[17]) {
    case PNG_COLOR_TYPE_GRAY:
    case PNG_COLOR_TYPE_PALETTE:
      channels = 1;
      break;
    case PNG_COLOR_TYPE_GRAY_ALPHA:
      channels = 2;
      break;
    case PNG_COLOR_TYPE_RGB:
      channels = 3;
      break;
    case PNG_COLOR_TYPE_RGB_ALPHA:
      channels = 4;
      break;
    default:
      return false;
  }
  if (bitDepth > 16 || width > 0x7fffffff || height > 0x7fffffff) return false;
  std::uint64_t rowBytes = (width * channels * bitDepth + 7) / 8;
  std::uint64_t limit = kMaxExpansion * static_cast<std::uint64_t>(st.st_size) + kExpansionSlack;
  // rowBytes * height > limit, without overflowing.
  return height != 0 && rowBytes > limit / height;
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
  if (claimsMoreThanItCanHold(file)) return 1;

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
