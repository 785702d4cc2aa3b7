// Chunks with a zlib stream compressed again as libpng with zlib compresses
// them, whatever compressed them before.
#include "image/png_zlib_chunks.h"

#include <gtest/gtest.h>
#include <png.h>
#include <zlib.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/deflate_streams.h"
#include "tests/test_support.h"

namespace {

using Bytes = std::vector<unsigned char>;

// `text` compressed by zlib with other settings than libpng's: the stream
// another zlib, or another writer, may have made.
Bytes foreignStream(const std::string& text, int level, int strategy) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, level, Z_DEFLATED, 15, 9, strategy), Z_OK);
  Bytes out(deflateBound(&z, text.size()) + 16);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

void appendTo(png_structp png, png_bytep data, png_size_t size) {
  static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<char*>(data), size);
}
void flushNothing(png_structp) {}

// A one-pixel PNG with `text` in a compressed text chunk, as libpng writes it.
bool writeWithText(png_structp png, png_infop info, png_textp text, std::string* file) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_write_fn(png, file, appendTo, flushNothing);
  png_set_IHDR(png, info, 1, 1, 8, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_set_text(png, info, text, 1);
  png_write_info(png, info);
  png_byte pixel = 0;
  png_write_row(png, &pixel);
  png_write_end(png, info);
  return true;
}

// The data of the chunk of `type` that libpng (with the linked zlib) writes
// for `text`: the oracle.
Bytes libpngChunk(const char* type, const std::string& text) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  std::string file;
  std::string copy = text;
  png_text entry{};
  entry.compression =
      std::strcmp(type, "iTXt") == 0 ? PNG_ITXT_COMPRESSION_zTXt : PNG_TEXT_COMPRESSION_zTXt;
  entry.key = const_cast<char*>("Comment");
  entry.text = &copy[0];
  entry.text_length = copy.size();
  entry.lang = const_cast<char*>("en");
  entry.lang_key = const_cast<char*>("");
  const bool written = writeWithText(png, info, &entry, &file);
  png_destroy_write_struct(&png, &info);
  EXPECT_TRUE(written);
  const std::size_t at = file.find(type);
  if (at == std::string::npos || at < 4) return {};
  const std::uint32_t length = static_cast<std::uint32_t>(
      static_cast<unsigned char>(file[at - 4]) << 24 |
      static_cast<unsigned char>(file[at - 3]) << 16 |
      static_cast<unsigned char>(file[at - 2]) << 8 | static_cast<unsigned char>(file[at - 1]));
  return Bytes(file.begin() + static_cast<std::ptrdiff_t>(at + 4),
               file.begin() + static_cast<std::ptrdiff_t>(at + 4 + length));
}

std::string textOf(std::size_t size, unsigned seed) {
  std::vector<unsigned char> noise = testsupport::randomBytes(size, seed);
  std::string text(size, 'a');
  // Words from a few letters, so that there are matches near and far.
  for (std::size_t i = 0; i < size; ++i)
    text[i] = static_cast<char>('a' + noise[i] % (seed % 2 ? 4 : 26));
  return text;
}

TEST(ZlibChunks, ForeignStreamsBecomeLibpngsOwn) {
  if (!deflatetest::linkedZlibIsZlib())
    GTEST_SKIP() << "the linked zlib is not zlib itself: no oracle";
  struct Foreign {
    int level, strategy;
  } foreign[] = {{1, Z_DEFAULT_STRATEGY},
                 {9, Z_DEFAULT_STRATEGY},
                 {6, Z_HUFFMAN_ONLY},
                 {0, Z_DEFAULT_STRATEGY}};
  // Lengths on both sides of each window libpng narrows to, and beyond
  // the last one it narrows (an empty text libpng writes uncompressed).
  const std::size_t sizes[] = {1,          2,          250,   251,   767,  1024,
                               4096 - 262, 4096 - 261, 16384, 16385, 70000};
  unsigned seed = 1;
  for (const char* type : {"zTXt", "iTXt"}) {
    for (std::size_t size : sizes) {
      const std::string text = textOf(size, ++seed);
      const Bytes want = libpngChunk(type, text);
      ASSERT_FALSE(want.empty()) << type << " " << size;
      // The chunk's fields before its stream, as libpng wrote them.
      const std::size_t fields = std::strcmp(type, "iTXt") == 0
                                     ? std::strlen("Comment") + 1 + 2 + 3 + 1
                                     : std::strlen("Comment") + 2;
      for (const Foreign& f : foreign) {
        Bytes data(want.begin(), want.begin() + static_cast<std::ptrdiff_t>(fields));
        const Bytes stream = foreignStream(text, f.level, f.strategy);
        data.insert(data.end(), stream.begin(), stream.end());
        Bytes got;
        ASSERT_TRUE(recompressZlibChunk(reinterpret_cast<const unsigned char*>(type), data, got))
            << type << " " << size;
        EXPECT_EQ(got, want) << type << ", " << size << " bytes, level " << f.level << ", strategy "
                             << f.strategy;
      }
    }
  }
}

TEST(ZlibChunks, ChunksWithoutAStreamToCompressAreKept) {
  const std::string stream = [] {
    Bytes s = foreignStream("some text", 6, Z_DEFAULT_STRATEGY);
    return std::string(s.begin(), s.end());
  }();
  struct Case {
    const char* type;
    std::string data;
  } cases[] = {
      {"zTXt", std::string("\0\0", 2) + stream},                         // no keyword
      {"zTXt", std::string(80, 'k') + std::string("\0\0", 2) + stream},  // keyword too long
      {"zTXt", std::string("key\0\1", 5) + stream},                      // another method
      {"zTXt", std::string("key\0\0", 5) + stream.substr(0, stream.size() - 1)},  // cut short
      {"zTXt", std::string("key\0\0", 5) + stream + "x"},  // bytes after the stream
      {"zTXt", std::string("key\0\0", 5) + "not a stream"},
      {"iTXt", std::string("key\0\0\0en\0\0", 10) + "plain text"},  // not compressed
      {"iTXt", std::string("key\0\1\0en", 8)},                      // fields cut short
      {"iCCP", std::string("icc", 3)},                              // no NUL at all
  };
  for (const Case& c : cases) {
    Bytes data(c.data.begin(), c.data.end());
    Bytes out = {42};
    EXPECT_FALSE(recompressZlibChunk(reinterpret_cast<const unsigned char*>(c.type), data, out))
        << c.type << " " << testing::PrintToString(c.data);
    EXPECT_EQ(out, Bytes{42});
  }
  EXPECT_TRUE(holdsZlibStream(reinterpret_cast<const unsigned char*>("iCCP")));
  EXPECT_FALSE(holdsZlibStream(reinterpret_cast<const unsigned char*>("tEXt")));
}

}  // namespace
