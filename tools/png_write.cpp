/*
 * Turns packed pixel rows in memory into a PNG file through libpng. The shorthands pick the
 * options and hand over to write(), which checks the buffer, points a row table into it, prepares
 * palette and text, and then runs setHeader() before writeRows(). libpng reports errors by
 * longjmp, so these two helpers each set their own jump target and turn an error into a return of
 * 1, which keeps the vectors and strings of write() out of the frames jumped over.
 */
#include "tools/png_write.h"

#include <png.h>

#include <csetjmp>
#include <cstdio>

namespace pngwrite {
namespace {

int channelsOf(int colorType) {
  switch (colorType) {
    case PNG_COLOR_TYPE_RGB:
      return 3;
    case PNG_COLOR_TYPE_GRAY_ALPHA:
      return 2;
    case PNG_COLOR_TYPE_RGBA:
      return 4;
    default:
      return 1;
  }
}

// Plain locals only: the library may longjmp out of here.
int writeRows(png_structp png, png_infop info, std::FILE* file, png_bytepp rows) {
  if (setjmp(png_jmpbuf(png))) return 1;
  png_init_io(png, file);
  png_set_rows(png, info, rows);
  png_write_png(png, info, PNG_TRANSFORM_IDENTITY, nullptr);
  return 0;
}

// What the header is set from.
struct Header {
  std::uint32_t width;
  std::uint32_t height;
  const Options& options;
  png_colorp palette;
  png_textp text;  // null for none
};

int setHeader(png_structp png, png_infop info, const Header& header) {
  if (setjmp(png_jmpbuf(png))) return 1;
  const Options& o = header.options;
  png_colorp palette = header.palette;
  png_textp text = header.text;
  // Must come first: libpng checks the palette against the colour type and bit depth set here.
  png_set_IHDR(png, info, header.width, header.height, o.bitDepth, o.colorType,
               o.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  if (o.colorType == PNG_COLOR_TYPE_PALETTE) png_set_PLTE(png, info, palette, o.paletteSize);
  if (o.gamma != 0) png_set_gAMA(png, info, o.gamma);
  if (text) png_set_text(png, info, text, 1);
  return 0;
}

}  // namespace

std::size_t rowBytes(std::uint32_t width, const Options& options) {
  std::size_t bits = std::size_t{width} * channelsOf(options.colorType) * options.bitDepth;
  // Rounds up to whole bytes: 10 grey pixels of 1 bit are 10 bits and take 2 bytes.
  return (bits + 7) / 8;
}

bool write(const std::string& path, std::uint32_t width, std::uint32_t height,
           const std::vector<unsigned char>& pixels, const Options& options) {
  std::size_t stride = rowBytes(width, options);
  // Checked before the file is opened, so a short buffer leaves an existing file untouched. Extra
  // bytes are ignored.
  if (pixels.size() < stride * height) return false;
  std::vector<png_bytep> rows(height);
  for (std::uint32_t y = 0; y < height; ++y) {
    rows[y] = const_cast<png_bytep>(pixels.data() + stride * y);
  }
  std::vector<png_color> palette(256);
  for (int i = 0; i < 256; ++i) {
    // An even ramp: a size of 4 gives 0, 85, 170 and 255. Sizes 0 and 1 give black. Entries past
    // the size wrap under the mask, but setHeader() passes on only the first paletteSize.
    int level = options.paletteSize > 1 ? i * 255 / (options.paletteSize - 1) : 0;
    palette[i].red = palette[i].green = palette[i].blue = static_cast<png_byte>(level & 255);
  }
  std::string key = "Comment";
  png_text text{};
  text.compression = PNG_TEXT_COMPRESSION_NONE;
  text.key = key.data();
  text.text = const_cast<char*>(options.text.c_str());
  text.text_length = options.text.size();

  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (!file) return false;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  const Header header{width, height, options, palette.data(),
                      options.text.empty() ? nullptr : &text};
  bool ok =
      info && setHeader(png, info, header) == 0 && writeRows(png, info, file, rows.data()) == 0;
  png_destroy_write_struct(&png, &info);
  // fclose() comes first in the condition so that the file is closed even after an error; it also
  // reports buffered bytes that could not be written. A failure here leaves a partial file behind.
  ok = std::fclose(file) == 0 && ok;
  return ok;
}

bool writeRgb(const std::string& path, std::uint32_t width, std::uint32_t height,
              const std::vector<unsigned char>& rgb) {
  return write(path, width, height, rgb, Options{});
}

bool writeGrey(const std::string& path, std::uint32_t width, std::uint32_t height,
               const std::vector<unsigned char>& grey) {
  Options options;
  options.colorType = PNG_COLOR_TYPE_GRAY;
  return write(path, width, height, grey, options);
}

}  // namespace pngwrite
