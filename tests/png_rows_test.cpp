// The PNG codec row by row: reading row by row gives the rows, the libpng
// lines and the outcome of the whole load, and the writer gives the bytes
// that libpng's own png_write_png gives.
#include <gtest/gtest.h>
#include <png.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <random>

#include "image/png_filters.h"
#include "image/png_idat.h"
#include "image/png_image.h"
#include "image/png_input.h"
#include "image/png_writer.h"
#include "pipeline/save.h"
#include "tests/deflate_streams.h"
#include "tests/test_support.h"
#include "tools/png_write.h"

namespace {

using testsupport::chunk;
using testsupport::readFile;
using testsupport::ScratchDir;

// libpng on its own: png_read_png and png_write_png, untransformed, from
// `in` to `out`, with the rows' bytes replaced by `rows` (`stride` bytes
// each): the library leaves the unused low bits of a row's last byte as it
// found the memory, so two decodings may differ there. Plain locals only:
// the library leaves by longjmp.
int resaveWithLibpng(std::FILE* in, std::FILE* out, unsigned char* const* rows,
                     std::size_t stride) {
  png_structp read = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(read);
  png_structp write = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  int status = 1;
  if (setjmp(png_jmpbuf(read)) == 0) {
    png_init_io(read, in);
    png_read_png(read, info, PNG_TRANSFORM_IDENTITY, nullptr);
    png_bytepp own = png_get_rows(read, info);
    for (png_uint_32 y = 0; y < png_get_image_height(read, info); ++y) {
      std::memcpy(own[y], rows[y], stride);
    }
    if (setjmp(png_jmpbuf(write)) == 0) {
      png_init_io(write, out);
      png_write_png(write, info, PNG_TRANSFORM_IDENTITY, nullptr);
      status = 0;
    }
  }
  png_destroy_write_struct(&write, nullptr);
  png_destroy_read_struct(&read, &info, nullptr);
  return status;
}

std::size_t strideOf(const PngImage& image) { return image.format().rowBytes(); }

std::string libpngResave(const std::string& input, const std::string& output,
                         const PngImage& image) {
  std::FILE* in = std::fopen(input.c_str(), "rb");
  std::FILE* out = std::fopen(output.c_str(), "wb");
  int status = in && out ? resaveWithLibpng(in, out, image.rows(), strideOf(image)) : 1;
  if (in) std::fclose(in);
  if (out) std::fclose(out);
  return status == 0 ? readFile(output) : std::string();
}

// Loads `input` into `image` and has libpng save it (its bytes in
// `*reference`, empty if that failed), libpng's lines kept quiet; false if it
// does not load.
bool loadWithLibpngsSave(const std::string& input, const ScratchDir& dir, PngImage* image,
                         std::string* reference) {
  testing::internal::CaptureStderr();
  bool loaded = image->load(input.c_str()) == 0;
  testing::internal::GetCapturedStderr();
  if (!loaded) return false;
  testing::internal::CaptureStderr();
  *reference = libpngResave(input, dir / "libpng.png", *image);
  testing::internal::GetCapturedStderr();
  return true;
}

// Saves `input` with save(), and with the writer fed copies of the rows, one
// pass after another; compares both with libpng's own. Returns false if the
// input does not load.
bool savesAlike(const std::string& input, const ScratchDir& dir, const std::string& what) {
  PngImage image;
  std::string reference;
  if (!loadWithLibpngsSave(input, dir, &image, &reference)) return false;
  EXPECT_FALSE(reference.empty()) << what;

  EXPECT_EQ(saveWhole(image, (dir / "whole.png").c_str()), 0) << what;
  EXPECT_TRUE(readFile(dir / "whole.png") == reference) << what << ": save() differs";

  // Rows from elsewhere (as from a ring), one copy a row, with a second
  // loading's header: writing marks the description's text chunks written.
  std::vector<std::vector<unsigned char>> copies;
  for (std::uint32_t y = 0; y < image.height(); ++y) {
    copies.emplace_back(image.rows()[y], image.rows()[y] + strideOf(image));
  }
  PngImage again;
  testing::internal::CaptureStderr();
  EXPECT_EQ(again.load(input.c_str()), 0) << what;
  testing::internal::GetCapturedStderr();
  std::FILE* out = std::fopen((dir / "rows.png").c_str(), "wb");
  PngWriter writer(again, out);
  EXPECT_EQ(writer.start(), 0) << what;
  bool interlaced = reference.size() > 28 && reference[28] == 1;
  EXPECT_EQ(writer.passes(), interlaced ? 7 : 1) << what;
  for (int pass = 0; pass < writer.passes(); ++pass) {
    for (const auto& row : copies) EXPECT_EQ(writer.writeRow(row.data()), 0) << what;
  }
  EXPECT_EQ(writer.finish(), 0) << what;
  std::fclose(out);
  EXPECT_TRUE(readFile(dir / "rows.png") == reference) << what << ": the writer differs";
  return true;
}

// Whether two rows hold the same `bits` leading bits; the library leaves the
// unused low bits of a row's last byte as it found the memory.
bool sameBits(const unsigned char* a, const unsigned char* b, std::size_t bits) {
  std::size_t bytes = bits / 8;
  if (std::memcmp(a, b, bytes) != 0) return false;
  if (bits % 8 == 0) return true;
  auto mask = static_cast<unsigned char>(0xff00 >> (bits % 8));
  return ((a[bytes] ^ b[bytes]) & mask) == 0;
}

// Reads `input` row by row where PngInput allows it, and compares status,
// libpng's lines, rows and a save from rows read so with load() and save().
// Returns whether it could be read row by row.
bool readsAlike(const std::string& input, const ScratchDir& dir, const std::string& what) {
  PngImage whole;
  testing::internal::CaptureStderr();
  int wholeStatus = whole.load(input.c_str());
  std::string wholeLines = testing::internal::GetCapturedStderr();

  PngInput file;
  if (file.open(input.c_str()) != 0 || !file.readableRowByRow()) {
    return false;
  }
  PngImage byRows;
  testing::internal::CaptureStderr();
  int status = byRows.startRows(std::move(file));
  std::vector<unsigned char> row(status == 0 ? byRows.rowBytes() : 0);
  bool rowsAlike = true;
  for (std::uint32_t y = 0; status == 0 && y < byRows.height(); ++y) {
    status = byRows.readRow(row.data());
    if (status == 0 && wholeStatus == 0) {
      const PixelFormat format = byRows.format();
      std::size_t bits = std::size_t{format.width} * format.channels * format.bitDepth;
      rowsAlike = rowsAlike && sameBits(row.data(), whole.rows()[y], bits);
    }
  }
  if (status == 0) status = byRows.finishRows();
  std::string lines = testing::internal::GetCapturedStderr();
  EXPECT_EQ(status, wholeStatus) << what;
  EXPECT_EQ(lines, wholeLines) << what;
  EXPECT_TRUE(rowsAlike) << what << ": rows differ";
  if (status != 0 || wholeStatus != 0) return true;

  // Saved row by row from a second reading, as the run does, where no
  // unused bits make the rows' bytes differ.
  const PixelFormat format = whole.format();
  if (std::size_t{format.width} * format.channels * format.bitDepth % 8 != 0) return true;
  EXPECT_EQ(saveWhole(whole, (dir / "whole.png").c_str()), 0) << what;
  PngInput again;
  EXPECT_EQ(again.open(input.c_str()), 0);
  PngImage image;
  EXPECT_EQ(image.startRows(std::move(again)), 0) << what;
  std::FILE* out = std::fopen((dir / "rows.png").c_str(), "wb");
  PngWriter writer(image, out);
  EXPECT_EQ(writer.start(), 0) << what;
  for (std::uint32_t y = 0; y < image.height(); ++y) {
    EXPECT_EQ(image.readRow(row.data()), 0) << what;
    EXPECT_EQ(writer.writeRow(row.data()), 0) << what;
  }
  EXPECT_EQ(image.finishRows(), 0) << what;
  EXPECT_EQ(writer.finish(), 0) << what;
  std::fclose(out);
  EXPECT_TRUE(readFile(dir / "rows.png") == readFile(dir / "whole.png"))
      << what << ": bytes differ";
  return true;
}

// Writes `input` with every row's filter chosen ahead (where the writer
// asks for that: any format but a palette's or of fewer than 8 bits, not
// interlaced) and compares the bytes with libpng's own choice. Returns
// false if it does not load.
bool filtersAlike(const std::string& input, const ScratchDir& dir, const std::string& what) {
  PngImage image;
  std::string reference;
  if (!loadWithLibpngsSave(input, dir, &image, &reference)) return false;
  std::FILE* out = std::fopen((dir / "chosen.png").c_str(), "wb");
  PngWriter writer(image, out);
  EXPECT_EQ(writer.start(), 0) << what;
  for (int pass = 0; pass < writer.passes(); ++pass) {
    for (std::uint32_t y = 0; y < image.height(); ++y) {
      const unsigned char* row = image.rows()[y];
      if (const RowChoice* filters = writer.choiceAhead()) {
        int filter = y == 0 ? 0 : filters->choose(row, image.rows()[y - 1]);
        EXPECT_EQ(writer.writeRow(row, filter), 0) << what;
      } else {
        EXPECT_EQ(writer.writeRow(row), 0) << what;
      }
    }
  }
  EXPECT_EQ(writer.finish(), 0) << what;
  std::fclose(out);
  EXPECT_TRUE(readFile(dir / "chosen.png") == reference) << what << ": not libpng's bytes";
  return true;
}

// Writes `input` as the run does (filters chosen ahead where the writer asks
// for them), checks that the project's deflate compressed the image data,
// and compares the bytes with libpng's own save. False if it does not load.
bool ownDeflateAlike(const std::string& input, const ScratchDir& dir, const std::string& what,
                     unsigned threads = 1) {
  PngImage image;
  std::string reference;
  if (!loadWithLibpngsSave(input, dir, &image, &reference)) return false;
  std::FILE* out = std::fopen((dir / "own.png").c_str(), "wb");
  PngWriter writer(image, out);
  writer.compressOn(threads, {});
  EXPECT_EQ(writer.start(), 0) << what;
  EXPECT_TRUE(writer.compressesItself()) << what;
  for (int pass = 0; pass < writer.passes(); ++pass) {
    for (std::uint32_t y = 0; y < image.height(); ++y) {
      const unsigned char* row = image.rows()[y];
      const RowChoice* filters = writer.choiceAhead();
      int status = filters && y > 0
                       ? writer.writeRow(row, filters->choose(row, image.rows()[y - 1]))
                       : writer.writeRow(row);
      EXPECT_EQ(status, 0) << what;
    }
  }
  EXPECT_EQ(writer.finish(), 0) << what;
  std::fclose(out);
  EXPECT_FALSE(reference.empty()) << what;
  EXPECT_TRUE(readFile(dir / "own.png") == reference) << what << ": not libpng's bytes";
  return true;
}

// Why the project's deflate cannot be compared with libpng's own save here,
// or empty: libpng is not one whose writer it reproduces, or the linked zlib
// is not zlib itself, so libpng's bytes are not zlib's stream.
std::string whyLibpngCompresses() {
  if (!IdatRecompressor::exact())
    return std::string("libpng ") + png_get_libpng_ver(nullptr) +
           " is not the version the project's deflate reproduces: libpng compresses";
  if (!deflatetest::linkedZlibIsZlib())
    return std::string("the linked zlib (") + zlibVersion() +
           ") is not zlib itself: libpng's save is not zlib's stream (the recorded outputs are "
           "checked instead)";
  return {};
}

std::string zlibCompressed(const std::string& text) {
  uLongf size = compressBound(text.size());
  std::string out(size, '\0');
  compress(reinterpret_cast<Bytef*>(&out[0]), &size, reinterpret_cast<const Bytef*>(text.data()),
           text.size());
  out.resize(size);
  return out;
}

// A colour profile libpng accepts for an RGB image: a header, no tags, and
// bytes that do not compress (libpng reads no shorter chunk).
std::string rgbProfile() {
  std::vector<unsigned char> noise = testsupport::randomBytes(400, 3);
  std::string profile(noise.begin(), noise.end());
  profile.replace(0, 132, std::string(132, '\0'));
  profile.replace(0, 4, testsupport::be32(400));
  profile.replace(8, 4, std::string("\x02\x10\0\0", 4));  // version 2.1
  profile.replace(12, 4, "mntr");
  profile.replace(16, 4, "RGB ");
  profile.replace(20, 4, "XYZ ");
  profile.replace(36, 4, "acsp");
  // The D50 illuminant, as s15Fixed16 numbers.
  profile.replace(
      68, 12, testsupport::be32(0xf6d6) + testsupport::be32(0x10000) + testsupport::be32(0xd32d));
  return profile;
}

// The image data compressed by the project's deflate: every format the run
// writes, interlaced or not, sizes from one pixel up (libpng's narrower
// window for small images, its header rewrite, IDAT chunks of its buffer's
// size), noise (stored blocks) and smooth rows, compressed chunks before
// and after the image data.
TEST(PngRows, OwnDeflateGivesLibpngsBytes) {
  std::string whyNot = whyLibpngCompresses();
  if (!whyNot.empty()) GTEST_SKIP() << whyNot;
  ScratchDir dir;
  struct Size {
    std::uint32_t width;
    std::uint32_t height;
  };
  std::vector<Size> sizes = {{1, 1}, {2, 1}, {1, 2}, {3, 2}, {5, 3}, {17, 17}, {300, 200}};
  // Heights of 10-pixel RGB rows (31 bytes) on both sides of every size
  // where libpng halves the window or rewrites the header.
  for (std::uint32_t bytes = 256; bytes <= 16384; bytes *= 2) {
    for (std::uint32_t edge : {bytes, bytes - 262}) {
      if (edge < 62 || edge > bytes) continue;
      for (std::uint32_t h : {edge / 31 - 1, edge / 31, edge / 31 + 1}) sizes.push_back({10, h});
    }
  }
  struct Format {
    int colorType;
    int bitDepth;
  } formats[] = {{2, 8}, {2, 16}, {6, 8}, {6, 16}};
  std::uint32_t index = 0;
  for (const Format& format : formats) {
    for (bool interlaced : {false, true}) {
      for (const Size& size : sizes) {
        if (size.width == 10 && (format.bitDepth != 8 || format.colorType != 2)) continue;
        pngwrite::Options options;
        options.colorType = format.colorType;
        options.bitDepth = format.bitDepth;
        options.interlaced = interlaced;
        std::size_t rowBytes = pngwrite::rowBytes(size.width, options);
        std::vector<unsigned char> pixels = testsupport::randomBytes(rowBytes * size.height, index);
        if (index % 2 == 1) {  // smooth: matches, dynamic blocks
          for (std::size_t i = 0; i < pixels.size(); ++i) {
            pixels[i] = static_cast<unsigned char>(i % rowBytes / 7 + i / rowBytes + pixels[i] % 3);
          }
        }
        std::string what = "colour type " + std::to_string(format.colorType) + ", depth " +
                           std::to_string(format.bitDepth) + (interlaced ? ", interlaced" : "") +
                           ", " + std::to_string(size.width) + "x" + std::to_string(size.height) +
                           (index % 2 == 1 ? ", smooth" : ", noise");
        ASSERT_TRUE(pngwrite::write(dir / "in.png", size.width, size.height, pixels, options))
            << what;
        EXPECT_TRUE(ownDeflateAlike(dir / "in.png", dir, what)) << what << " does not load";
        ++index;
      }
    }
  }

  // Compressed chunks before the image data and after it, and text after
  // it: libpng compresses them with their own settings (and writes them all
  // ahead of the image data, as they are read into one description).
  std::vector<unsigned char> rgb = testsupport::randomBytes(3 * 40 * 30, 5);
  ASSERT_TRUE(pngwrite::writeRgb(dir / "plain.png", 40, 30, rgb));
  std::string bytes = readFile(dir / "plain.png");
  std::string text(3000, 'n');
  for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i * i % 23);
  bytes =
      testsupport::withChunk(bytes, "zTXt", std::string("Before\0\0", 8) + zlibCompressed(text));
  bytes = testsupport::withChunk(bytes, "iCCP",
                                 std::string("rgb\0\0", 5) + zlibCompressed(rgbProfile()));
  std::size_t iend = bytes.size() - 12;
  ASSERT_EQ(bytes.substr(iend + 4, 4), "IEND");
  testsupport::writeFile(dir / "chunks.png",
                         bytes.substr(0, iend) +
                             chunk("zTXt", std::string("After\0\0", 7) + zlibCompressed(text)) +
                             chunk("tEXt", std::string("Late\0after", 10)) + bytes.substr(iend));
  EXPECT_TRUE(ownDeflateAlike(dir / "chunks.png", dir, "chunks around the image data"));
  std::string own = readFile(dir / "own.png");
  for (const char* type : {"iCCP", "zTXtBefore", "zTXtAfter", "tEXtLate"}) {
    EXPECT_NE(own.find(type), std::string::npos) << type << " is kept";
  }
}

// PngSuite through the project's deflate, in the sink as the run uses it.
// Images of many of the compressor's segments, compressed on threads.
TEST(PngRows, OwnDeflateOnThreadsGivesLibpngsBytes) {
  std::string whyNot = whyLibpngCompresses();
  if (!whyNot.empty()) GTEST_SKIP() << whyNot;
  ScratchDir dir;
  struct Case {
    std::uint32_t width, height;
    int colorType, bitDepth;
    bool interlaced, smooth;
  } cases[] = {{700, 300, 2, 8, false, false},
               {700, 300, 2, 8, false, true},
               {333, 250, 6, 16, true, true},
               {4099, 3, 2, 16, false, true},
               {3, 40000, 2, 8, false, true}};
  std::uint32_t seed = 40;
  for (const Case& c : cases) {
    pngwrite::Options options;
    options.colorType = c.colorType;
    options.bitDepth = c.bitDepth;
    options.interlaced = c.interlaced;
    std::size_t rowBytes = pngwrite::rowBytes(c.width, options);
    std::vector<unsigned char> pixels = testsupport::randomBytes(rowBytes * c.height, ++seed);
    if (c.smooth) {
      for (std::size_t i = 0; i < pixels.size(); ++i)
        pixels[i] = static_cast<unsigned char>(i % rowBytes / 7 + i / rowBytes + pixels[i] % 3);
    }
    std::string what = std::to_string(c.width) + "x" + std::to_string(c.height) + ", colour type " +
                       std::to_string(c.colorType) + ", depth " + std::to_string(c.bitDepth) +
                       (c.interlaced ? ", interlaced" : "") + (c.smooth ? ", smooth" : ", noise");
    ASSERT_TRUE(pngwrite::write(dir / "in.png", c.width, c.height, pixels, options)) << what;
    for (unsigned threads : {2u, 15u})
      EXPECT_TRUE(
          ownDeflateAlike(dir / "in.png", dir, what + ", " + std::to_string(threads), threads))
          << what << " does not load";
  }
}

TEST(PngRows, PngSuiteWithOwnDeflateGivesLibpngsBytes) {
  std::string whyNot = whyLibpngCompresses();
  if (!whyNot.empty()) GTEST_SKIP() << whyNot;
  std::string suite = testsupport::pngSuiteDirectory(&whyNot);
  if (suite.empty()) GTEST_SKIP() << whyNot;
  ScratchDir dir;
  int compared = 0;
  for (const std::string& name : testsupport::listDirectory(suite)) {
    if (name.size() < 4 || name.compare(name.size() - 4, 4, ".png") != 0) continue;
    if (ownDeflateAlike(suite + "/" + name, dir, name)) ++compared;
  }
  EXPECT_GT(compared, 140) << "too few PngSuite files loaded";
}

// Real textures: the shipped example pair and the pictures made from it.
TEST(PngRows, ShippedTexturesWithOwnDeflateGiveLibpngsBytes) {
  std::string whyNot = whyLibpngCompresses();
  if (!whyNot.empty()) GTEST_SKIP() << whyNot;
  ScratchDir dir;
  for (const char* name :
       {"examples/normal.png", "examples/height.png", "docs/result.png", "docs/dome16.png"}) {
    EXPECT_TRUE(ownDeflateAlike(std::string(NORMWEAVE_SOURCE_DIR) + "/" + name, dir, name))
        << name << " does not load";
  }
}

TEST(PngRows, RandomImagesOfEveryFormatSaveAlike) {
  ScratchDir dir;
  std::mt19937 generator(13);
  struct Format {
    int colorType;
    int bitDepth;
  } formats[] = {{0, 1}, {0, 2}, {0, 4}, {0, 8}, {0, 16}, {2, 8}, {2, 16},
                 {3, 1}, {3, 4}, {3, 8}, {4, 8}, {4, 16}, {6, 8}, {6, 16}};
  int index = 0;
  for (const Format& format : formats) {
    for (bool interlaced : {false, true}) {
      pngwrite::Options options;
      options.colorType = format.colorType;
      options.bitDepth = format.bitDepth;
      options.interlaced = interlaced;
      options.paletteSize = format.colorType == 3 ? 1 << format.bitDepth : 0;
      options.gamma = index % 3 == 0 ? 0.45455 : 0;
      options.text = index % 2 == 0 ? "row writer" : "";
      std::uint32_t width = 1 + generator() % 70;
      std::uint32_t height = 1 + generator() % 50;
      std::vector<unsigned char> pixels = testsupport::randomBytes(
          pngwrite::rowBytes(width, options) * height, static_cast<std::uint32_t>(index));
      std::string what = "colour type " + std::to_string(format.colorType) + ", depth " +
                         std::to_string(format.bitDepth) + (interlaced ? ", interlaced" : "") +
                         ", " + std::to_string(width) + "x" + std::to_string(height);
      ASSERT_TRUE(pngwrite::write(dir / "in.png", width, height, pixels, options)) << what;
      EXPECT_TRUE(savesAlike(dir / "in.png", dir, what)) << what << " does not load";
      EXPECT_EQ(readsAlike(dir / "in.png", dir, what), !interlaced) << what;
      EXPECT_TRUE(filtersAlike(dir / "in.png", dir, what)) << what;
      ++index;
    }
  }

  // A text chunk after the image data, which the library reads into the same
  // description.
  std::vector<unsigned char> rgb = testsupport::randomBytes(3 * 20 * 10, 77);
  ASSERT_TRUE(pngwrite::writeRgb(dir / "plain.png", 20, 10, rgb));
  std::string bytes = readFile(dir / "plain.png");
  std::size_t iend = bytes.size() - 12;
  ASSERT_EQ(bytes.substr(iend + 4, 4), "IEND");
  testsupport::writeFile(
      dir / "late.png",
      bytes.substr(0, iend) + chunk("tEXt", std::string("Late\0after", 10)) + bytes.substr(iend));
  EXPECT_TRUE(savesAlike(dir / "late.png", dir, "text after IDAT"));
  EXPECT_NE(readFile(dir / "rows.png").find("tEXtLate"), std::string::npos) << "the text is kept";
  // Its place in the saved file comes from having read it first: no reading
  // row by row.
  EXPECT_FALSE(readsAlike(dir / "late.png", dir, "text after IDAT"));
  // Bytes after IEND are never read.
  testsupport::writeFile(dir / "tail.png", bytes + "trailing bytes");
  EXPECT_TRUE(readsAlike(dir / "tail.png", dir, "bytes after IEND"));
  PngInput device;
  ASSERT_EQ(device.open("/dev/null"), 0);
  EXPECT_FALSE(device.readableRowByRow()) << "not a regular file";
  EXPECT_EQ(PngImage().startRows(std::move(device)), 1) << "not a regular file";
}

// The filter chosen ahead gives libpng's bytes: every width from a single
// pixel up, rows on which filters tie, rows of zeros and of 255.
TEST(PngRows, FiltersChosenAheadGiveLibpngsBytes) {
  ScratchDir dir;
  int taken = 0;
  for (std::uint32_t width : {1u, 2u, 3u, 5u, 17u, 4096u}) {
    for (std::uint32_t height : {1u, 2u, 3u, 9u}) {
      std::vector<unsigned char> rgb =
          testsupport::randomBytes(3 * std::size_t{width} * height, width * 7 + height);
      const std::size_t stride = 3 * std::size_t{width};
      for (std::uint32_t y = 0; y < height; ++y) {
        unsigned char* row = rgb.data() + y * stride;
        switch (y % 5) {
          case 1:  // the same as the row above: Up ties with nothing, None may
            std::copy(row - stride, row, row);
            break;
          case 2:  // all zeros: every filter but Sub's neighbours may tie
            std::fill(row, row + stride, 0);
            break;
          case 3:
            std::fill(row, row + stride, 255);
            break;
          case 4:  // a constant colour: Sub, Average and Paeth tie often
            for (std::size_t i = 0; i < stride; ++i)
              row[i] = static_cast<unsigned char>(i % 3 * 40);
            break;
          default:
            break;
        }
      }
      std::string what = std::to_string(width) + "x" + std::to_string(height);
      ASSERT_TRUE(pngwrite::writeRgb(dir / "in.png", width, height, rgb)) << what;
      EXPECT_TRUE(filtersAlike(dir / "in.png", dir, what)) << what;
      if (width >= 2 && height >= 2) ++taken;
    }
  }
  EXPECT_GT(taken, 0);

  // Small images of few distinct values, where sums come close and tie
  // often for every filter, so that any departure from libpng's arithmetic
  // (the rounding of Average, Paeth's order of preference) shows.
  std::mt19937 generator(29);
  for (int image = 0; image < 300; ++image) {
    std::uint32_t width = 2 + generator() % 9;
    std::uint32_t height = 2 + generator() % 3;
    unsigned range = image % 3 == 0 ? 4 : image % 3 == 1 ? 16 : 256;
    std::vector<unsigned char> rgb(3 * std::size_t{width} * height);
    for (unsigned char& byte : rgb) byte = static_cast<unsigned char>(generator() % range);
    std::string what = "small image " + std::to_string(image);
    ASSERT_TRUE(pngwrite::writeRgb(dir / "in.png", width, height, rgb)) << what;
    EXPECT_TRUE(filtersAlike(dir / "in.png", dir, what)) << what;
  }
}

// The layout walk reads the file in blocks (of 256 KiB): chunk headers
// anywhere in them, across their ends, and far past the first give the
// answer a chunk-by-chunk look gives.
TEST(PngInput, LayoutAcrossTheWalksBlocks) {
  ScratchDir dir;
  ASSERT_TRUE(pngwrite::writeRgb(dir / "small.png", 4, 4, testsupport::randomBytes(48, 5)));
  const std::string head = readFile(dir / "small.png").substr(0, 33);  // signature and IHDR
  const std::string idat = chunk("IDAT", "data");
  const std::string iend = chunk("IEND", "");
  auto repeated = [](const std::string& piece, int count) {
    std::string out;
    for (int i = 0; i < count; ++i) out += piece;
    return out;
  };
  const std::string empties = repeated(chunk("IDAT", ""), 30000);  // 360,000 bytes
  struct Case {
    std::string what;
    std::string body;  // after the header
    bool rowByRow;
  };
  std::vector<Case> cases = {
      {"an IDAT larger than a block", chunk("IDAT", std::string(600000, 'x')) + iend, true},
      {"empty IDATs across blocks", empties + idat + iend, true},
      {"a chunk after the image data, past the first block", empties + chunk("tEXt", "late") + iend,
       false},
      {"image data after a chunk between IDATs, past the first block",
       empties + chunk("tEXt", "between") + idat + iend, false},
      {"cut inside a chunk header past the first block", empties + iend.substr(0, 5), false},
      {"an IEND longer than the rest of the file", empties + testsupport::be32(100) + "IEND",
       false},
      {"no IDAT before IEND, past the first block", repeated(chunk("prVt", "x"), 30000) + iend,
       false},
  };
  // The next chunk header starting a few bytes before, at and after the end
  // of the first block, so that it is split across it.
  for (int shift = -9; shift <= 9; ++shift) {
    std::size_t length = (std::size_t{256} << 10) + shift - head.size() - 12;
    cases.push_back({"a header " + std::to_string(-shift) + " bytes before the block's end",
                     chunk("prVt", std::string(length, 'p')) + idat + iend, true});
  }
  for (const Case& c : cases) {
    testsupport::writeFile(dir / "layout.png", head + c.body);
    PngInput input;
    ASSERT_EQ(input.open((dir / "layout.png").c_str()), 0) << c.what;
    EXPECT_EQ(input.readableRowByRow(), c.rowByRow) << c.what;
    if (c.rowByRow) {
      EXPECT_TRUE(input.stillLaidOutAsBefore()) << c.what;
    }
  }
}

TEST(PngRows, PngSuiteSavesAlike) {
  std::string whyNot;
  std::string suite = testsupport::pngSuiteDirectory(&whyNot);
  if (suite.empty()) GTEST_SKIP() << whyNot;
  ScratchDir dir;
  int compared = 0;
  int readByRows = 0;
  for (const std::string& name : testsupport::listDirectory(suite)) {
    if (name.size() < 4 || name.compare(name.size() - 4, 4, ".png") != 0) continue;
    if (savesAlike(suite + "/" + name, dir, name)) ++compared;
    if (readsAlike(suite + "/" + name, dir, name)) ++readByRows;
    filtersAlike(suite + "/" + name, dir, name);
  }
  EXPECT_GT(compared, 140) << "too few PngSuite files loaded";
  EXPECT_GT(readByRows, 80) << "too few PngSuite files read row by row";
}

}  // namespace
