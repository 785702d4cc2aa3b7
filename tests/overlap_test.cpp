// The overlapped run against the run done in turn: for every case the same
// standard output, standard error (also interleaved with the output), exit
// status and files left behind.
#include <gtest/gtest.h>
#include <zlib.h>
#ifndef _WIN32
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#ifdef __linux__
#include <sys/inotify.h>
#endif
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <future>
#include <iostream>
#include <iterator>
#include <map>
#include <set>
#include <thread>

#include "tests/test_support.h"
#include "tools/png_write.h"

namespace {

using testsupport::be32;
using testsupport::be32At;
using testsupport::readFile;
using testsupport::RunOptions;
using testsupport::RunResult;
using testsupport::ScratchDir;
using testsupport::withChunk;
using testsupport::writeFile;

std::string zlibPacked(const std::string& text) {
  uLongf size = compressBound(text.size());
  std::string packed(size, '\0');
  compress(reinterpret_cast<Bytef*>(packed.data()), &size,
           reinterpret_cast<const Bytef*>(text.data()), text.size());
  packed.resize(size);
  return packed;
}

// An iCCP chunk whose profile libpng rejects with a warning.
std::string badProfile() {
  return std::string("bad\0\0", 5) + zlibPacked("not an ICC profile at all");
}

// The file with one byte of its first IDAT chunk's data flipped.
std::string withBadCrc(const std::string& png) {
  std::string bytes = png;
  std::size_t idat = bytes.find("IDAT");
  bytes[idat + 6] = static_cast<char>(bytes[idat + 6] ^ 0x40);
  return bytes;
}

// Every input the cases use, written into `dir`.
void makeInputs(const ScratchDir& dir) {
  const std::uint32_t w = 40;
  const std::uint32_t h = 30;
  ASSERT_TRUE(pngwrite::writeRgb(dir / "normal.png", w, h, testsupport::randomBytes(3 * w * h, 1)));
  ASSERT_TRUE(pngwrite::writeGrey(dir / "bump.png", w, h, testsupport::randomBytes(w * h, 2)));
  pngwrite::Options interlaced;
  interlaced.interlaced = true;
  ASSERT_TRUE(pngwrite::write(dir / "normal-adam7.png", w, h,
                              testsupport::randomBytes(3 * w * h, 3), interlaced));
  pngwrite::Options rgba;
  rgba.colorType = 6;
  ASSERT_TRUE(
      pngwrite::write(dir / "rgba.png", w, h, std::vector<unsigned char>(4 * w * h, 9), rgba));
  ASSERT_TRUE(pngwrite::writeGrey(dir / "narrow.png", w - 1, h,
                                  std::vector<unsigned char>((w - 1) * h, 7)));
  writeFile(dir / "text.png", "not a png\n");

  std::string normal = readFile(dir / "normal.png");
  std::string bump = readFile(dir / "bump.png");
  writeFile(dir / "normal-cut.png", normal.substr(0, normal.size() / 2));
  writeFile(dir / "bump-cut.png", bump.substr(0, bump.size() / 2));
  writeFile(dir / "normal-crc.png", withBadCrc(normal));
  writeFile(dir / "bump-crc.png", withBadCrc(bump));
  writeFile(dir / "normal-warns.png",
            withChunk(normal, "tEXt", std::string("a\nb\x1b[2J\0text", 10)));
  writeFile(dir / "bump-warns.png", withChunk(bump, "iCCP", badProfile()));
  writeFile(dir / "bump-warns-cut.png",
            withChunk(bump, "iCCP", badProfile()).substr(0, bump.size() / 2 + 40));

  // Noise compresses badly: the result cannot fit under a small file size limit.
  ASSERT_TRUE(
      pngwrite::writeRgb(dir / "big.png", 128, 128, testsupport::randomBytes(3 * 128 * 128, 9)));
  ASSERT_TRUE(
      pngwrite::writeGrey(dir / "big-bump.png", 128, 128, testsupport::randomBytes(128 * 128, 10)));
  // Large enough for the blend to run in several bands.
  const std::uint32_t ww = 2000;
  const std::uint32_t wh = 400;
  ASSERT_TRUE(pngwrite::writeRgb(dir / "wide.png", ww, wh,
                                 testsupport::randomBytes(3 * std::size_t{ww} * wh, 11)));
  ASSERT_TRUE(pngwrite::writeGrey(dir / "wide-bump.png", ww, wh,
                                  testsupport::randomBytes(std::size_t{ww} * wh, 12)));
  pngwrite::Options adam7;
  adam7.interlaced = true;
  ASSERT_TRUE(pngwrite::write(dir / "wide-adam7.png", ww, wh,
                              testsupport::randomBytes(3 * std::size_t{ww} * wh, 13), adam7));
}

// PNG files taken apart into chunks and put together again, to lay out the
// image data in ways an encoder would not.
struct Chunk {
  std::string type;
  std::string data;
};

const std::string kSignature("\x89PNG\r\n\x1a\n", 8);

// The chunks after the signature, up to the first one that does not fit.
std::vector<Chunk> chunksOf(const std::string& png) {
  std::vector<Chunk> chunks;
  std::size_t at = kSignature.size();
  while (at + 12 <= png.size()) {
    std::uint32_t length = be32At(png, at);
    if (length > png.size() - at - 12) break;
    chunks.push_back({png.substr(at + 4, 4), png.substr(at + 8, length)});
    at += 12 + length;
  }
  return chunks;
}

std::string fileOf(const std::vector<Chunk>& chunks) {
  std::string png = kSignature;
  for (const Chunk& c : chunks) png += testsupport::chunk(c.type, c.data);
  return png;
}

// Where the chunk at `index` starts in fileOf(chunks).
std::size_t offsetOf(const std::vector<Chunk>& chunks, std::size_t index) {
  std::size_t at = kSignature.size();
  for (std::size_t i = 0; i < index; ++i) at += 12 + chunks[i].data.size();
  return at;
}

// The file with one bit of the CRC of the chunk at `index` flipped.
std::string withBadCrcAt(const std::vector<Chunk>& chunks, std::size_t index) {
  std::string png = fileOf(chunks);
  std::size_t crc = offsetOf(chunks, index) + 8 + chunks[index].data.size();
  png[crc + 3] = static_cast<char>(png[crc + 3] ^ 0x01);
  return png;
}

std::vector<std::size_t> idatIndices(const std::vector<Chunk>& chunks) {
  std::vector<std::size_t> found;
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    if (chunks[i].type == "IDAT") found.push_back(i);
  }
  return found;
}

// The zlib stream that the IDAT chunks carry.
std::string imageDataOf(const std::vector<Chunk>& chunks) {
  std::string data;
  for (std::size_t i : idatIndices(chunks)) data += chunks[i].data;
  return data;
}

// The chunks with their IDAT chunks replaced by `data` in IDAT chunks of
// `piece` bytes (the last one shorter).
std::vector<Chunk> withImageData(const std::vector<Chunk>& chunks, const std::string& data,
                                 std::size_t piece) {
  std::vector<Chunk> out;
  bool placed = false;
  for (const Chunk& c : chunks) {
    if (c.type != "IDAT") {
      out.push_back(c);
    } else if (!placed) {
      for (std::size_t at = 0; at < data.size(); at += piece) {
        out.push_back({"IDAT", data.substr(at, piece)});
      }
      placed = true;
    }
  }
  return out;
}

// The chunks with `extra` inserted before the chunk at `index`.
std::vector<Chunk> inserted(std::vector<Chunk> chunks, std::size_t index, const Chunk& extra) {
  chunks.insert(chunks.begin() + static_cast<std::ptrdiff_t>(index), extra);
  return chunks;
}

// The rows of an image as they are deflated: each after filter type 0.
std::string scanlines(const std::vector<unsigned char>& pixels, std::size_t stride,
                      std::size_t rows) {
  std::string raw;
  for (std::size_t y = 0; y < rows; ++y) {
    raw += '\0';
    raw.append(reinterpret_cast<const char*>(pixels.data()) + y * stride, stride);
  }
  return raw;
}

// `raw` as a zlib stream; with `open` set, flushed but not finished, so that
// anything appended is read as more of the stream.
std::string deflated(const std::string& raw, bool open = false) {
  z_stream z{};
  EXPECT_EQ(deflateInit(&z, 1), Z_OK);
  std::string out(deflateBound(&z, raw.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(raw.data()));
  z.avail_in = static_cast<uInt>(raw.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, open ? Z_FULL_FLUSH : Z_FINISH), open ? Z_OK : Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// A normal map of many rows (thousands, narrow and of an odd width: cheap
// to encode), made of noise so that its image data fills many IDAT chunks,
// with its bump maps; and the same map failing, warning or laid out in every
// way that shows only once rows have been decoded, some near or after the
// end of the image data.
void makeTallInputs(const ScratchDir& dir) {
  const std::uint32_t w = 67;
  const std::uint32_t h = 2600;
  const std::size_t stride = 3 * std::size_t{w};
  std::vector<unsigned char> pixels = testsupport::randomBytes(stride * (h + 2), 21);
  ASSERT_TRUE(pngwrite::writeRgb(dir / "tall.png", w, h, pixels));
  ASSERT_TRUE(pngwrite::writeGrey(dir / "tall-bump.png", w, h,
                                  testsupport::randomBytes(std::size_t{w} * h, 22)));

  const std::string png = readFile(dir / "tall.png");
  const std::vector<Chunk> chunks = chunksOf(png);
  const std::vector<std::size_t> idats = idatIndices(chunks);
  ASSERT_GT(idats.size(), 50u);
  const std::size_t end = chunks.size() - 1;
  ASSERT_EQ(chunks[end].type, "IEND");
  const std::string data = imageDataOf(chunks);
  auto write = [&](const char* name, const std::string& bytes) { writeFile(dir / name, bytes); };
  auto withData = [&](const std::string& stream) {
    return fileOf(withImageData(chunks, stream, 8192));
  };
  auto afterData = [&](const Chunk& extra) { return fileOf(inserted(chunks, end, extra)); };

  // Failing or warning late.
  write("tall-cut.png", png.substr(0, png.size() / 10 * 9));
  write("tall-no-end.png", png.substr(0, offsetOf(chunks, end)));
  write("tall-crc-last.png", withBadCrcAt(chunks, idats.back()));
  write("tall-crc-middle.png", withBadCrcAt(chunks, idats[idats.size() / 2]));
  write("tall-crc-end.png", withBadCrcAt(chunks, end));
  const std::string raw = scanlines(pixels, stride, h);
  // Rows up to 90%, then a block of the reserved type.
  write("tall-inflate.png", withData(deflated(raw.substr(0, (stride + 1) * (h / 10 * 9)), true) +
                                     "\x07" + std::string(64, '\x55')));
  std::string badFilter = raw;
  badFilter[(stride + 1) * (h - 1)] = 5;
  write("tall-filter.png", withData(deflated(badFilter)));
  std::string badCheck = data;
  badCheck.back() = static_cast<char>(badCheck.back() ^ 0x10);
  write("tall-adler.png", withData(badCheck));
  write("tall-short.png", withData(deflated(scanlines(pixels, stride, h - 1))));
  write("tall-stream-cut.png",
        fileOf(withImageData(chunks, data.substr(0, data.size() - 100), 8192)));
  write("tall-long.png", withData(deflated(scanlines(pixels, stride, h + 2))));
  write("tall-extra-idat.png", afterData({"IDAT", deflated(std::string(500, '\0'))}));
  std::vector<Chunk> endWithData = chunks;
  endWithData[end].data = "oops";
  write("tall-end-data.png", fileOf(endWithData));
  write("tall-critical.png", afterData({"CRIT", "critical and unknown"}));
  // After the image data, chunk headers that lead nowhere: a length past the
  // end of the file, a length PNG does not allow, a type of no letters.
  const std::string beforeEnd = png.substr(0, offsetOf(chunks, end));
  write("tall-long-chunk-after.png", beforeEnd + be32(1 << 20) + "tEXtComment");
  write("tall-bad-length-after.png",
        beforeEnd + be32(0x80000000) + "tEXt" + png.substr(beforeEnd.size()));
  write("tall-bad-type-after.png", beforeEnd + be32(4) + std::string("t\x01X\x7f", 4) + "data" +
                                       be32(0) + png.substr(beforeEnd.size()));
  // A warning before the image data, a failure after it.
  const std::string warns = withChunk(png, "iCCP", badProfile());
  write("tall-warns-no-end.png", warns.substr(0, warns.size() - 12));

  // Chunks after the image data, and layouts of the image data.
  write("tall-text-after.png", afterData({"tEXt", std::string("Comment\0late", 12)}));
  write("tall-ztxt-after.png",
        afterData({"zTXt", std::string("Comment\0\0", 9) + zlibPacked("compressed, late")}));
  write("tall-itxt-after.png",
        afterData({"iTXt", std::string("Comment\0\0\0en\0Kommentar\0", 23) + "international"}));
  write("tall-time-after.png", afterData({"tIME", std::string("\x07\xea\x0c\x16\x09\x1e\x00", 7)}));
  write("tall-private-after.png", afterData({"prVt", "private, late"}));
  write("tall-text-after-warns.png", afterData({"tEXt", std::string("a\nb\x1b[2J\0text", 10)}));
  std::vector<Chunk> late = inserted(chunks, end, {"tEXt", std::string("Comment\0late", 12)});
  write("tall-text-after-crc.png", withBadCrcAt(late, end));
  write("tall-after-end.png",
        png + testsupport::chunk("tEXt", std::string("Comment\0after the end", 21)) + "junk");
  std::vector<Chunk> empties = inserted(chunks, end, {"IDAT", ""});
  empties = inserted(empties, idats[idats.size() / 2], {"IDAT", ""});
  empties = inserted(empties, idats[idats.size() / 2], {"IDAT", ""});
  empties = inserted(empties, idats.front(), {"IDAT", ""});
  write("tall-empty-idats.png", fileOf(empties));
  write("tall-tiny-idats.png", fileOf(withImageData(chunks, data, 61)));
  write("tall-one-idat.png", fileOf(withImageData(chunks, data, data.size())));
  std::vector<Chunk> idatAfterText =
      inserted(chunks, end, {"tEXt", std::string("Comment\0between", 15)});
  write("tall-idat-after-text.png",
        fileOf(inserted(idatAfterText, end + 1, {"IDAT", deflated(std::string(500, '\0'))})));
  write("tall-text-between.png", fileOf(inserted(chunks, idats[idats.size() / 2],
                                                 {"tEXt", std::string("Comment\0in", 10)})));
  std::vector<Chunk> early =
      inserted(chunks, idats.front(), {"tEXt", std::string("Comment\0early", 13)});
  early = inserted(early, idats.front(), {"tIME", std::string("\x07\xea\x0c\x16\x09\x1e\x00", 7)});
  early = inserted(early, idats.front(),
                   {"zTXt", std::string("Title\0\0", 7) + zlibPacked("compressed, early")});
  write("tall-chunks-before.png", fileOf(early));
  // Thousands of chunks, across many of the layout walk's blocks.
  auto withFiller = [](const std::vector<Chunk>& from, std::size_t index, const Chunk& filler,
                       std::size_t count) {
    std::vector<Chunk> out(from.begin(), from.begin() + static_cast<std::ptrdiff_t>(index));
    out.insert(out.end(), count, filler);
    out.insert(out.end(), from.begin() + static_cast<std::ptrdiff_t>(index), from.end());
    return fileOf(out);
  };
  write("tall-many-empty-idats.png", withFiller(chunks, idats.front(), {"IDAT", ""}, 40000));
  write("tall-many-unknown.png", withFiller(chunks, idats.front(), {"prVt", "x"}, 20000));
  write("tall-warns-before.png", withChunk(png, "iCCP", badProfile()));

  // Normal maps that cannot stream.
  pngwrite::Options adam7;
  adam7.interlaced = true;
  ASSERT_TRUE(pngwrite::write(dir / "tall-adam7.png", w, h, pixels, adam7));
  pngwrite::Options rgba;
  rgba.colorType = 6;
  ASSERT_TRUE(pngwrite::write(dir / "tall-rgba.png", w, h,
                              testsupport::randomBytes(4 * std::size_t{w} * h, 23), rgba));
  std::string rgbaPng = readFile(dir / "tall-rgba.png");
  write("tall-rgba-cut.png", rgbaPng.substr(0, rgbaPng.size() / 10 * 9));

  // Bump maps.
  const std::string bump = readFile(dir / "tall-bump.png");
  const std::vector<Chunk> bumpChunks = chunksOf(bump);
  write("tall-bump-cut.png", bump.substr(0, bump.size() / 10 * 9));
  write("tall-bump-many-empty-idats.png",
        withFiller(bumpChunks, idatIndices(bumpChunks).front(), {"IDAT", ""}, 40000));
  write("tall-bump-crc-last.png", withBadCrcAt(bumpChunks, idatIndices(bumpChunks).back()));
  write("tall-bump-warns.png", withChunk(bump, "iCCP", badProfile()));
  // Its warning differs from those of the normal map: their order shows.
  const std::vector<Chunk> bumpLate =
      inserted(bumpChunks, bumpChunks.size() - 1, {"tEXt", std::string("Comment\0late", 12)});
  write("tall-bump-warns-late.png", withBadCrcAt(bumpLate, bumpLate.size() - 2));
  ASSERT_TRUE(pngwrite::writeRgb(dir / "tall-bump-rgb.png", w, h,
                                 testsupport::randomBytes(stride * h, 24)));
  ASSERT_TRUE(pngwrite::writeGrey(dir / "tall-bump-short.png", w, h - 1,
                                  testsupport::randomBytes(std::size_t{w} * (h - 1), 25)));
  ASSERT_TRUE(pngwrite::writeGrey(dir / "tall-bump-narrow.png", w - 1, h,
                                  testsupport::randomBytes(std::size_t{w - 1} * h, 26)));
  // Smooth, so that it fits in a pipe.
  std::vector<unsigned char> smooth(std::size_t{w} * h);
  for (std::size_t i = 0; i < smooth.size(); ++i) smooth[i] = static_cast<unsigned char>(i / w);
  ASSERT_TRUE(pngwrite::writeGrey(dir / "tall-bump-smooth.png", w, h, smooth));
  ASSERT_LT(readFile(dir / "tall-bump-smooth.png").size(), 65536u);
  std::vector<unsigned char> smoothRgb(stride * h);
  for (std::size_t i = 0; i < smoothRgb.size(); ++i) {
    smoothRgb[i] = static_cast<unsigned char>(i / stride + i % 3 * 85);
  }
  ASSERT_TRUE(pngwrite::writeRgb(dir / "tall-smooth.png", w, h, smoothRgb));
  const std::string smoothPng = readFile(dir / "tall-smooth.png");
  ASSERT_LT(smoothPng.size(), 65536u);
  write("tall-smooth-no-end.png", smoothPng.substr(0, smoothPng.size() - 12));
}

// A normal map of many rows that are also wide, so that the blend's bands
// are shorter than a few hundred rows; a few of its late failures.
void makeLargeInputs(const ScratchDir& dir) {
  const std::uint32_t w = 1021;
  const std::uint32_t h = 1100;
  const std::size_t stride = 3 * std::size_t{w};
  std::vector<unsigned char> pixels = testsupport::randomBytes(stride * h, 31);
  ASSERT_TRUE(pngwrite::writeRgb(dir / "large.png", w, h, pixels));
  ASSERT_TRUE(pngwrite::writeGrey(dir / "large-bump.png", w, h,
                                  testsupport::randomBytes(std::size_t{w} * h, 32)));
  const std::string png = readFile(dir / "large.png");
  const std::vector<Chunk> chunks = chunksOf(png);
  const std::size_t end = chunks.size() - 1;
  writeFile(dir / "large-cut.png", png.substr(0, png.size() / 10 * 9));
  writeFile(dir / "large-no-end.png", png.substr(0, offsetOf(chunks, end)));
  writeFile(dir / "large-crc-last.png", withBadCrcAt(chunks, idatIndices(chunks).back()));
  std::string raw = scanlines(pixels, stride, h);
  raw[(stride + 1) * (h - 1)] = 5;
  writeFile(dir / "large-filter.png", fileOf(withImageData(chunks, deflated(raw), 8192)));
}

// A normal map one pixel wide, of many rows, and one of a single row.
void makeThinInputs(const ScratchDir& dir) {
  const std::uint32_t h = 3000;
  ASSERT_TRUE(pngwrite::writeRgb(dir / "thin.png", 1, h, testsupport::randomBytes(3 * h, 41)));
  ASSERT_TRUE(pngwrite::writeGrey(dir / "thin-bump.png", 1, h, testsupport::randomBytes(h, 42)));
  const std::string thin = readFile(dir / "thin.png");
  writeFile(dir / "thin-no-end.png", thin.substr(0, thin.size() - 12));
  const std::uint32_t w = 4001;
  ASSERT_TRUE(pngwrite::writeRgb(dir / "flat.png", w, 1, testsupport::randomBytes(3 * w, 43)));
  ASSERT_TRUE(pngwrite::writeGrey(dir / "flat-bump.png", w, 1, testsupport::randomBytes(w, 44)));
  const std::string flat = readFile(dir / "flat.png");
  writeFile(dir / "flat-no-end.png", flat.substr(0, flat.size() - 12));
}

// Inputs made once, in a directory of their own, and copied into each
// case's directory as it needs them. They stay on disk rather than in
// memory: a larger test process makes every fork slower.
class Inputs {
 public:
  explicit Inputs(std::initializer_list<void (*)(const ScratchDir&)> makers) {
    for (auto make : makers) make(dir_);
    for (const std::string& name : dir_.entries()) names_.insert(name);
  }
  bool has(const std::string& name) const { return names_.count(name) != 0; }
  std::string at(const std::string& name) const {
    EXPECT_TRUE(has(name)) << "no input " << name;
    return readFile(dir_ / name);
  }
  const std::set<std::string>& names() const { return names_; }

 private:
  ScratchDir dir_;
  std::set<std::string> names_;
};

const Inputs& smallInputs() {
  static const Inputs inputs{makeInputs};
  return inputs;
}

// The small inputs and the large ones.
const Inputs& largeInputs() {
  static const Inputs inputs{makeInputs, makeTallInputs, makeLargeInputs, makeThinInputs};
  return inputs;
}

// Every small input, copied into `dir`.
[[maybe_unused]] void writeInputs(const ScratchDir& dir) {  // unused on Windows
  for (const std::string& name : smallInputs().names())
    writeFile(dir / name, smallInputs().at(name));
}

// Symbolic links made beside the inputs, with their targets.
const std::pair<const char*, const char*> kLinks[] = {
    {"link.png", "target.png"},
    {"dangling.png", "created.png"},
    {"tall-link.png", "tall.png"},
    {"failing-link.png", "tall-no-end.png"},
};

// The inputs that `args` name (directly or through one of the links),
// copied into `dir`, with destinations of every kind beside them: a
// directory, symbolic links to files and to nothing yet, a file that exists.
void writeInputsNamed(const ScratchDir& dir, const Inputs& inputs,
                      const std::vector<std::string>& args) {
  std::vector<std::string> names = args;
  for (const auto& [link, target] : kLinks) {
    if (std::find(args.begin(), args.end(), link) != args.end()) names.emplace_back(target);
  }
  for (const std::string& name : names) {
    if (inputs.has(name)) writeFile(dir / name, inputs.at(name));
  }
  ASSERT_TRUE(testsupport::makeDirectory(dir / "adir"));
  writeFile(dir / "target.png", "what the link points to\n");
  writeFile(dir / "old.png", "an old file\n");
#ifndef _WIN32  // symbolic links there need a privilege the tests do not ask for
  for (const auto& [link, target] : kLinks) {
    ASSERT_EQ(symlink(target, (dir / link).c_str()), 0);
  }
#endif
}

using Inodes = std::map<std::string, std::uint64_t>;
using testsupport::FileFacts;

// The inode of everything in `dir`, by name.
Inodes inodes(const std::string& dir) {
  Inodes found;
  for (const std::string& name : testsupport::listDirectory(dir)) {
    FileFacts st;
    std::string path = dir + "/" + name;
    if (!testsupport::lookAt(path, &st)) continue;
    found[name] = st.id;
    if (st.kind == FileFacts::Kind::kDirectory) {
      for (const auto& [inner, inode] : inodes(path)) found[name + "/" + inner] = inode;
    }
  }
  return found;
}

// Everything in `dir` by name: its kind and permission bits, and a file's
// contents, a link's target; "new" where the name is not on the inode it
// was on in `before` (a file created, or replaced by another).
std::map<std::string, std::string> snapshot(const std::string& dir, const Inodes& before,
                                            const std::string& prefix = "") {
  std::map<std::string, std::string> files;
  for (const std::string& name : testsupport::listDirectory(dir)) {
    FileFacts st;
    std::string path = dir + "/" + name;
    std::string key = prefix + name;
    if (!testsupport::lookAt(path, &st)) continue;
    auto old = before.find(key);
    std::string what = old != before.end() && old->second == st.id ? "" : "new ";
    what += std::to_string(st.mode) + " ";
    if (st.kind == FileFacts::Kind::kDirectory) {
      files[key] = what + "<dir>";
      for (const auto& [inner, bytes] : snapshot(path, before, key + "/")) files[inner] = bytes;
    } else if (st.kind == FileFacts::Kind::kLink) {
      files[key] = what + "-> " + testsupport::linkTarget(path);
    } else {
      files[key] =
          what + (st.kind == FileFacts::Kind::kRegular ? "file " : "other ") + readFile(path);
    }
  }
  return files;
}

struct Outcome {
  RunResult separate;
  std::string merged;
  std::map<std::string, std::string> files;
};

using Prepare = std::function<void(const ScratchDir&)>;

// Runs `program` in a fresh directory that `prepare` fills, twice: once with
// the outputs apart, once with standard error merged into standard output.
Outcome runOnFreshInputs(const char* program, const Prepare& prepare,
                         const std::vector<std::string>& args, RunOptions options) {
  Outcome outcome;
  {
    ScratchDir dir;
    prepare(dir);
    Inodes before = inodes(dir.path());
    options.mergeError = false;
    outcome.separate = testsupport::runProgram(program, args, dir.path(), options);
    outcome.files = snapshot(dir.path(), before);
  }
  ScratchDir dir;
  prepare(dir);
  options.mergeError = true;
  outcome.merged = testsupport::runProgram(program, args, dir.path(), options).out;
  return outcome;
}

// Both runs alike; returns the overlapped run's outcome.
Outcome expectAlike(const Prepare& prepare, const std::vector<std::string>& args,
                    const RunOptions& options, const std::string& what) {
  Outcome overlapped = runOnFreshInputs(NORMWEAVE_BIN, prepare, args, options);
  Outcome inTurn = runOnFreshInputs(NORMWEAVE_IN_TURN_BIN, prepare, args, options);
  EXPECT_EQ(overlapped.separate.exitCode, inTurn.separate.exitCode) << what;
  EXPECT_EQ(overlapped.separate.out, inTurn.separate.out) << what;
  EXPECT_EQ(overlapped.separate.err, inTurn.separate.err) << what;
  EXPECT_EQ(overlapped.merged, inTurn.merged) << what;
  EXPECT_TRUE(overlapped.files == inTurn.files) << what << ": the files left differ";
  return overlapped;
}

// Both runs alike on the inputs that `args` name, taken from `inputs`.
void expectAlike(const Inputs& inputs, const std::vector<std::string>& args,
                 const RunOptions& options, const std::string& what) {
  expectAlike([&](const ScratchDir& dir) { writeInputsNamed(dir, inputs, args); }, args, options,
              what);
}

// Checks cases [0, count) a few at a time, each on a thread of its own: a
// case spends its time waiting for its child processes. Cases with pipes are
// kept out (a child would hold another case's pipe open).
void forEachCase(std::size_t count, const std::function<void(std::size_t)>& check) {
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t i = next++; i < count; i = next++) check(i);
  };
  std::vector<std::thread> threads;
  for (int t = 1; t < 4; ++t) threads.emplace_back(work);
  work();
  for (std::thread& thread : threads) thread.join();
}

TEST(Overlap, LooksLikeTheRunInTurn) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::uint64_t fileSizeLimit;
  } cases[] = {
      {"success", {"normal.png", "bump.png", "out.png", "2.5"}, 0},
      {"success, tiled", {"normal.png", "bump.png", "out.png", "-1", "tiled"}, 0},
      {"several bands", {"wide.png", "wide-bump.png", "out.png", "2.5"}, 0},
      {"several bands, tiled, in place", {"wide.png", "wide-bump.png", "wide.png", "-4", "t"}, 0},
      {"several bands, interlaced", {"wide-adam7.png", "wide-bump.png", "out.png", "1", "t"}, 0},
      {"interlaced normal map", {"normal-adam7.png", "bump.png", "out.png", "3"}, 0},
      {"in place", {"normal.png", "bump.png", "normal.png", "2", "tiled"}, 0},
      {"usage", {"normal.png", "bump.png", "out.png"}, 0},
      {"normal map missing", {"missing.png", "bump.png", "out.png", "1"}, 0},
      {"bump map missing", {"normal.png", "missing.png", "out.png", "1"}, 0},
      {"normal map not a PNG", {"text.png", "bump.png", "out.png", "1"}, 0},
      {"bump map not a PNG", {"normal.png", "text.png", "out.png", "1"}, 0},
      {"normal map truncated", {"normal-cut.png", "bump.png", "out.png", "1"}, 0},
      {"bump map truncated", {"normal.png", "bump-cut.png", "out.png", "1"}, 0},
      {"normal map bad CRC", {"normal-crc.png", "bump.png", "out.png", "1"}, 0},
      {"bump map bad CRC", {"normal.png", "bump-crc.png", "out.png", "1"}, 0},
      {"normal map of the wrong format", {"rgba.png", "bump-warns.png", "out.png", "1"}, 0},
      {"bump map of the wrong format", {"normal.png", "normal-warns.png", "out.png", "1"}, 0},
      {"sizes differ", {"normal.png", "narrow.png", "out.png", "1"}, 0},
      {"normal map warns", {"normal-warns.png", "bump.png", "out.png", "1"}, 0},
      {"bump map warns", {"normal.png", "bump-warns.png", "out.png", "1"}, 0},
      {"both warn", {"normal-warns.png", "bump-warns.png", "out.png", "1"}, 0},
      {"both warn, bump map fails", {"normal-warns.png", "bump-warns-cut.png", "out.png", "1"}, 0},
      {"both bad", {"normal-cut.png", "bump-cut.png", "out.png", "1"}, 0},
      {"normal map bad, bump map warns", {"normal-crc.png", "bump-warns.png", "out.png", "1"}, 0},
      {"both warn, destination cannot be opened",
       {"normal-warns.png", "bump-warns.png", "nowhere/out.png", "1"},
       0},
      {"destination cannot be opened", {"normal.png", "bump.png", "nowhere/out.png", "1"}, 0},
      {"destination too large", {"big.png", "big-bump.png", "out.png", "2"}, 16384},
      {"destination too large, in place", {"big.png", "big-bump.png", "big.png", "2"}, 16384},
  };
  const Inputs& inputs = smallInputs();
  forEachCase(std::size(cases), [&](std::size_t i) {
#ifdef _WIN32
    if (cases[i].fileSizeLimit > 0) {
      std::cout << "skipped: " << cases[i].what << " (file size limits are POSIX only)\n";
      return;
    }
#endif
    RunOptions options;
    options.fileSizeLimit = cases[i].fileSizeLimit;
    expectAlike(inputs, cases[i].args, options, cases[i].what);
  });
}

#ifdef _WIN32
// Whether a case runs on Windows: no symbolic link among its names (none
// are made there), no /dev path, no file size limit.
bool portable(const std::vector<std::string>& args, std::uint64_t fileSizeLimit) {
  if (fileSizeLimit > 0) return false;
  for (const std::string& arg : args) {
    if (arg.rfind("/dev/", 0) == 0) return false;
    for (const auto& [link, target] : kLinks) {
      if (arg == link) return false;
    }
  }
  return true;
}
#endif

// A normal map of thousands of rows through both runs: late failures and
// warnings of the normal map (near or after the end of its image data),
// every layout of its chunks, with bump maps and destinations of every kind.
// What can stream and what cannot, alike.
TEST(Overlap, LargeNormalMapLooksLikeTheRunInTurn) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::uint64_t fileSizeLimit;
  } cases[] = {
      {"success", {"tall.png", "tall-bump.png", "out.png", "2.5"}, 0},
      {"success, tiled", {"tall.png", "tall-bump.png", "out.png", "-3", "tiled"}, 0},
      {"smooth", {"tall-smooth.png", "tall-bump-smooth.png", "out.png", "4"}, 0},
      {"smooth, ends after its last IDAT",
       {"tall-smooth-no-end.png", "tall-bump-smooth.png", "out.png", "4"},
       0},
      {"normal map through a symbolic link", {"tall-link.png", "tall-bump.png", "out.png", "2"}, 0},
      {"the same file as both maps", {"tall.png", "tall.png", "out.png", "2"}, 0},
      {"success, wide rows, tiled", {"large.png", "large-bump.png", "out.png", "1.5", "t"}, 0},
      // The normal map fails or warns late.
      {"truncated at 90%", {"tall-cut.png", "tall-bump.png", "out.png", "2"}, 0},
      {"ends after its last IDAT", {"tall-no-end.png", "tall-bump.png", "out.png", "2"}, 0},
      {"bad CRC in the last IDAT", {"tall-crc-last.png", "tall-bump.png", "out.png", "2"}, 0},
      {"bad CRC in a middle IDAT", {"tall-crc-middle.png", "tall-bump.png", "out.png", "2"}, 0},
      {"bad CRC in IEND", {"tall-crc-end.png", "tall-bump.png", "out.png", "2"}, 0},
      {"deflate data broken at 90%", {"tall-inflate.png", "tall-bump.png", "out.png", "2"}, 0},
      {"bad filter type in the last row", {"tall-filter.png", "tall-bump.png", "out.png", "2"}, 0},
      {"wrong image data checksum", {"tall-adler.png", "tall-bump.png", "out.png", "2"}, 0},
      {"a row too few", {"tall-short.png", "tall-bump.png", "out.png", "2"}, 0},
      {"image data cut short", {"tall-stream-cut.png", "tall-bump.png", "out.png", "2"}, 0},
      {"two rows too many", {"tall-long.png", "tall-bump.png", "out.png", "2"}, 0},
      {"an IDAT after the end of the image data",
       {"tall-extra-idat.png", "tall-bump.png", "out.png", "2"},
       0},
      {"IEND with data", {"tall-end-data.png", "tall-bump.png", "out.png", "2"}, 0},
      {"unknown critical chunk after the image data",
       {"tall-critical.png", "tall-bump.png", "out.png", "2"},
       0},
      {"a chunk after the image data longer than the file",
       {"tall-long-chunk-after.png", "tall-bump.png", "out.png", "2"},
       0},
      {"a chunk length out of range after the image data",
       {"tall-bad-length-after.png", "tall-bump.png", "out.png", "2"},
       0},
      {"a bad chunk type after the image data",
       {"tall-bad-type-after.png", "tall-bump.png", "out.png", "2"},
       0},
      {"warns early, fails late", {"tall-warns-no-end.png", "tall-bump.png", "out.png", "2"}, 0},
      {"an IDAT after a later chunk",
       {"tall-idat-after-text.png", "tall-bump.png", "out.png", "2"},
       0},
      {"one pixel wide", {"thin.png", "thin-bump.png", "out.png", "2", "t"}, 0},
      {"one pixel wide, ends after its last IDAT",
       {"thin-no-end.png", "thin-bump.png", "out.png", "2"},
       0},
      {"one row", {"flat.png", "flat-bump.png", "out.png", "2", "t"}, 0},
      {"one row, ends after its last IDAT",
       {"flat-no-end.png", "flat-bump.png", "out.png", "2"},
       0},
      {"wide rows, truncated at 90%", {"large-cut.png", "large-bump.png", "out.png", "2"}, 0},
      {"wide rows, ends after its last IDAT",
       {"large-no-end.png", "large-bump.png", "out.png", "2"},
       0},
      {"wide rows, bad CRC in the last IDAT",
       {"large-crc-last.png", "large-bump.png", "out.png", "2"},
       0},
      {"wide rows, bad filter type in the last row",
       {"large-filter.png", "large-bump.png", "out.png", "2", "t"},
       0},
      // Layouts.
      {"tEXt after the image data", {"tall-text-after.png", "tall-bump.png", "out.png", "1"}, 0},
      {"zTXt after the image data", {"tall-ztxt-after.png", "tall-bump.png", "out.png", "1"}, 0},
      {"iTXt after the image data", {"tall-itxt-after.png", "tall-bump.png", "out.png", "1"}, 0},
      {"tIME after the image data", {"tall-time-after.png", "tall-bump.png", "out.png", "1"}, 0},
      {"unknown chunk after the image data",
       {"tall-private-after.png", "tall-bump.png", "out.png", "1"},
       0},
      {"tEXt that warns after the image data",
       {"tall-text-after-warns.png", "tall-bump.png", "out.png", "1"},
       0},
      {"tEXt with a bad CRC after the image data",
       {"tall-text-after-crc.png", "tall-bump.png", "out.png", "1"},
       0},
      {"a chunk and bytes after IEND", {"tall-after-end.png", "tall-bump.png", "out.png", "1"}, 0},
      {"empty IDATs", {"tall-empty-idats.png", "tall-bump.png", "out.png", "1"}, 0},
      {"tiny IDATs", {"tall-tiny-idats.png", "tall-bump.png", "out.png", "1"}, 0},
      {"one IDAT", {"tall-one-idat.png", "tall-bump.png", "out.png", "1"}, 0},
      {"many empty IDATs before the image data",
       {"tall-many-empty-idats.png", "tall-bump.png", "out.png", "1"},
       0},
      {"many unknown chunks before the image data",
       {"tall-many-unknown.png", "tall-bump.png", "out.png", "1"},
       0},
      {"tEXt between IDATs", {"tall-text-between.png", "tall-bump.png", "out.png", "1"}, 0},
      {"chunks before the image data",
       {"tall-chunks-before.png", "tall-bump.png", "out.png", "1"},
       0},
      {"a warning before the image data",
       {"tall-warns-before.png", "tall-bump.png", "out.png", "1"},
       0},
      {"interlaced", {"tall-adam7.png", "tall-bump.png", "out.png", "1"}, 0},
      {"of the wrong format", {"tall-rgba.png", "tall-bump.png", "out.png", "1"}, 0},
      {"of the wrong format, truncated", {"tall-rgba-cut.png", "tall-bump.png", "out.png", "1"}, 0},
      // Bump maps.
      {"bump map truncated", {"tall.png", "tall-bump-cut.png", "out.png", "2"}, 0},
      {"bump map of many empty IDATs",
       {"tall.png", "tall-bump-many-empty-idats.png", "out.png", "2"},
       0},
      {"bump map of many empty IDATs, tiled",
       {"tall.png", "tall-bump-many-empty-idats.png", "out.png", "2", "tiled"},
       0},
      {"bump map with a bad CRC in its last IDAT",
       {"tall.png", "tall-bump-crc-last.png", "out.png", "2"},
       0},
      {"bump map of the wrong format", {"tall.png", "tall-bump-rgb.png", "out.png", "2"}, 0},
      {"bump map a row short", {"tall.png", "tall-bump-short.png", "out.png", "2"}, 0},
      {"bump map a column short", {"tall.png", "tall-bump-narrow.png", "out.png", "2"}, 0},
      {"bump map missing", {"tall.png", "missing.png", "out.png", "2"}, 0},
      {"bump map not a PNG", {"tall.png", "text.png", "out.png", "2"}, 0},
      {"bump map a directory", {"tall.png", "adir", "out.png", "2"}, 0},
      {"bump map warns", {"tall.png", "tall-bump-warns.png", "out.png", "2"}, 0},
      {"bump map warns late", {"tall.png", "tall-bump-warns-late.png", "out.png", "2"}, 0},
      {"both fail late", {"tall-no-end.png", "tall-bump-crc-last.png", "out.png", "2"}, 0},
      // Tiled, the bump map is read twice: first for its last row.
      {"bump map truncated, tiled", {"tall.png", "tall-bump-cut.png", "out.png", "2", "t"}, 0},
      {"bump map with a bad CRC in its last IDAT, tiled",
       {"tall.png", "tall-bump-crc-last.png", "out.png", "2", "t"},
       0},
      {"bump map a row short, tiled", {"tall.png", "tall-bump-short.png", "out.png", "2", "t"}, 0},
      {"bump map warns, tiled", {"tall.png", "tall-bump-warns.png", "out.png", "2", "t"}, 0},
      {"bump map warns late, tiled",
       {"tall.png", "tall-bump-warns-late.png", "out.png", "2", "t"},
       0},
      {"both warn late, tiled",
       {"tall-end-data.png", "tall-bump-warns-late.png", "out.png", "2", "t"},
       0},
      {"normal map fails late, bump map missing",
       {"tall-crc-last.png", "missing.png", "out.png", "2"},
       0},
      {"both warn late", {"tall-end-data.png", "tall-bump-warns-late.png", "out.png", "2"}, 0},
      {"normal map warns late, bump map fails",
       {"tall-end-data.png", "tall-bump-cut.png", "out.png", "2"},
       0},
      // Destinations.
      {"destination cannot be opened", {"tall.png", "tall-bump.png", "nowhere/out.png", "2"}, 0},
      {"destination cannot be opened, normal map fails late",
       {"tall-no-end.png", "tall-bump.png", "nowhere/out.png", "2"},
       0},
      {"destination cannot be opened, bump map fails",
       {"tall.png", "tall-bump-cut.png", "nowhere/out.png", "2"},
       0},
      {"destination a directory", {"tall.png", "tall-bump.png", "adir", "2"}, 0},
      {"destination a directory, normal map fails late",
       {"tall-crc-last.png", "tall-bump.png", "adir", "2"},
       0},
      {"in place", {"tall.png", "tall-bump.png", "tall.png", "2"}, 0},
      {"in place, normal map fails late",
       {"tall-no-end.png", "tall-bump.png", "tall-no-end.png", "2"},
       0},
      {"in place, bump map fails", {"tall.png", "tall-bump-cut.png", "tall.png", "2"}, 0},
      {"in place, bump map fails late", {"tall.png", "tall-bump-crc-last.png", "tall.png", "2"}, 0},
      {"over an existing file, bump map fails late",
       {"tall.png", "tall-bump-crc-last.png", "old.png", "2"},
       0},
      {"over the bump map", {"tall.png", "tall-bump.png", "tall-bump.png", "2"}, 0},
      {"over the bump map, normal map fails late",
       {"tall-filter.png", "tall-bump.png", "tall-bump.png", "2"},
       0},
      {"over an existing file, normal map fails late",
       {"tall-crc-last.png", "tall-bump.png", "old.png", "2"},
       0},
      {"in place through a symbolic link", {"tall.png", "tall-bump.png", "tall-link.png", "2"}, 0},
      {"in place through a symbolic link, normal map fails late",
       {"failing-link.png", "tall-bump.png", "failing-link.png", "2"},
       0},
      {"/dev/null", {"tall.png", "tall-bump.png", "/dev/null", "2"}, 0},
      {"/dev/null, normal map fails late",
       {"tall-no-end.png", "tall-bump.png", "/dev/null", "2"},
       0},
      // A device that takes no byte: the write fails at once.
      {"/dev/full", {"tall.png", "tall-bump.png", "/dev/full", "2"}, 0},
      {"/dev/full, normal map fails late",
       {"tall-no-end.png", "tall-bump.png", "/dev/full", "2"},
       0},
      {"/dev/full, normal map warns late",
       {"tall-end-data.png", "tall-bump.png", "/dev/full", "2"},
       0},
      {"through a symbolic link", {"tall.png", "tall-bump.png", "link.png", "2"}, 0},
      {"through a symbolic link, normal map fails late",
       {"tall-crc-last.png", "tall-bump.png", "link.png", "2"},
       0},
      {"through a symbolic link to nothing", {"tall.png", "tall-bump.png", "dangling.png", "2"}, 0},
      {"through a symbolic link to nothing, normal map fails late",
       {"tall-no-end.png", "tall-bump.png", "dangling.png", "2"},
       0},
      {"through a symbolic link to nothing, bump map fails",
       {"tall.png", "tall-bump-crc-last.png", "dangling.png", "2"},
       0},
      {"destination too large", {"tall.png", "tall-bump.png", "out.png", "2"}, 65536},
      {"destination too large, normal map fails late",
       {"tall-no-end.png", "tall-bump.png", "out.png", "2"},
       65536},
      {"destination too large, in place", {"tall.png", "tall-bump.png", "tall.png", "2"}, 65536},
      {"destination too large, bump map warns late",
       {"tall.png", "tall-bump-warns-late.png", "out.png", "2"},
       65536},
  };
  const Inputs& inputs = largeInputs();
#ifdef _WIN32
  const bool haveFull = false;
#else
  const bool haveFull = access("/dev/full", W_OK) == 0;
#endif
  forEachCase(std::size(cases), [&](std::size_t i) {
#ifdef _WIN32
    if (!portable(cases[i].args, cases[i].fileSizeLimit)) {
      std::cout << "skipped: " << cases[i].what
                << " (symbolic links, /dev and file size limits are POSIX only)\n";
      return;
    }
#endif
    if (!haveFull && cases[i].args[2] == "/dev/full") return;
    RunOptions options;
    options.fileSizeLimit = cases[i].fileSizeLimit;
    expectAlike(inputs, cases[i].args, options, cases[i].what);
  });
  // Standard output a pipe rather than a file. (Apart from the cases above:
  // a pipe must not be left open in another case's child.)
  RunOptions pipedOutput;
  pipedOutput.pipeOutput = true;
  for (const char* normal : {"tall.png", "tall-warns-no-end.png", "tall-end-data.png"}) {
    expectAlike(inputs, {normal, "tall-bump-warns.png", "out.png", "2"}, pipedOutput,
                std::string(normal) + " with standard output a pipe");
  }
}

#ifdef _WIN32
#define POSIX_ONLY(suite, name, why) \
  TEST(suite, name) { GTEST_SKIP() << why; }
POSIX_ONLY(Overlap, PipedBumpMapLooksLikeTheRunInTurn, "FIFOs are POSIX only")
POSIX_ONLY(Overlap, BumpMapPipeIsLeftAloneWhenTheNormalMapFails, "FIFOs are POSIX only")
POSIX_ONLY(Overlap, BumpMapIsReadAfterAPipedNormalMap, "FIFOs, inotify and /proc are Linux only")
POSIX_ONLY(Overlap, DestinationPipeIsLeftAloneWhenAnInputFailsLate, "FIFOs are POSIX only")
POSIX_ONLY(Overlap, InPlaceWriteLooksLikeTheRunInTurn,
           "another user and folder permission bits are POSIX only")
#else
// The bump map from a pipe is read only when it is due: after the normal map
// has been read and checked.
TEST(Overlap, PipedBumpMapLooksLikeTheRunInTurn) {
  const Inputs& inputs = largeInputs();
  std::vector<std::pair<const char*, const char*> > pairs;
  for (const char* normal : {"normal.png", "normal-cut.png", "rgba.png"}) {
    for (const char* bump : {"bump.png", "bump-warns.png", "bump-cut.png"}) {
      pairs.emplace_back(normal, bump);
    }
  }
  for (const char* normal : {"tall.png", "tall-no-end.png", "tall-end-data.png"}) {
    pairs.emplace_back(normal, "tall-bump-smooth.png");
  }
  pairs.emplace_back("tall.png", "bump.png");
  for (const auto& [normal, bump] : pairs) {
    RunOptions piped;
    piped.pipeInput = true;
    piped.input = inputs.at(bump);
    expectAlike(inputs, {normal, "/dev/stdin", "out.png", "2"}, piped,
                std::string(normal) + " with " + bump + " piped");
  }
  // A normal map of many rows from a pipe, whole and failing late.
  for (const char* normal : {"tall-smooth.png", "tall-smooth-no-end.png"}) {
    RunOptions piped;
    piped.pipeInput = true;
    piped.input = inputs.at(normal);
    expectAlike(inputs, {"/dev/stdin", "tall-bump.png", "out.png", "2"}, piped,
                std::string(normal) + " piped");
  }
}

// A run that stops at the normal map must leave a named pipe given as the
// bump map untouched, as the run in turn never opens it: its data stays
// there for the next reader.
TEST(Overlap, BumpMapPipeIsLeftAloneWhenTheNormalMapFails) {
  ScratchDir dir;
  writeInputs(dir);
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
  // Held open for reading and writing, so that opening it never blocks.
  int fd = open((dir / "fifo").c_str(), O_RDWR | O_NONBLOCK);
  ASSERT_GE(fd, 0);
  const std::string data = readFile(dir / "bump.png");
  ASSERT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  for (const char* program : {NORMWEAVE_BIN, NORMWEAVE_IN_TURN_BIN}) {
    for (const char* normal : {"missing.png", "normal-cut.png", "rgba.png"}) {
      RunResult r = testsupport::runProgram(program, {normal, "fifo", "out.png", "1"}, dir.path());
      EXPECT_EQ(r.exitCode, 1) << program << " " << normal;
    }
  }
  std::string left(data.size() + 1, '\0');
  EXPECT_EQ(read(fd, left.data(), left.size()), static_cast<ssize_t>(data.size()))
      << "the pipe's data was read";
  close(fd);
}

#ifdef __linux__
// The names that the inotify descriptor `fd` has had events for so far.
std::vector<std::string> eventNames(int fd) {
  std::vector<std::string> names;
  alignas(inotify_event) char buf[65536];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) {
    for (char* p = buf; p < buf + n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(p);
      if (event->len > 0) names.emplace_back(event->name);
      p += sizeof(inotify_event) + event->len;
    }
  }
  return names;
}

bool sameFile(const std::string& a, const std::string& b) {
  struct stat sa {};
  struct stat sb {};
  return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

// Waits until process `pid` runs `program`, holds `path` open and sleeps in
// every thread, in two looks in a row with the same counts of context
// switches (which change whenever a thread runs). At a moment between the
// two looks no thread of it was running then, and none wakes again but by
// the test's doing, as the tool never sleeps with a timeout. False when the
// process is gone first.
bool waitUntilStalledOn(int pid, const std::string& program, const std::string& path) {
  const std::string proc = "/proc/" + std::to_string(pid);
  std::map<std::string, std::string> before;
  for (;;) {
    // Until the exec, the child is the test's and holds its descriptors.
    bool stalled = sameFile(proc + "/exe", program);
    bool holds = false;
    for (const std::string& fd : testsupport::listDirectory(proc + "/fd")) {
      holds = holds || sameFile(proc + "/fd/" + fd, path);
    }
    stalled = stalled && holds;
    std::vector<std::string> threads = testsupport::listDirectory(proc + "/task");
    if (threads.empty()) return false;
    std::map<std::string, std::string> now;
    for (const std::string& tid : threads) {
      std::string status = readFile(proc + "/task/" + tid + "/status");
      std::size_t switches = status.find("\nvoluntary_ctxt_switches:");
      if (status.find("\nState:\tS") == std::string::npos || switches == std::string::npos) {
        stalled = false;
      } else {
        now[tid] = status.substr(switches);
      }
    }
    if (stalled && now == before) return true;
    before = stalled ? now : std::map<std::string, std::string>{};
    sched_yield();
  }
}

// A normal map from a pipe can take any time to arrive; a bump map replaced
// meanwhile is read as it is when the normal map is complete, as the run in
// turn reads it. The bump map is replaced once the run has done all it can
// before the normal map's data comes, that is once all its threads sleep
// with the pipe still empty: a read of the bump map before the normal map
// is complete would have happened by then, and an inotify watch has seen it
// open. (A pause in its place would only give such a read time to happen.)
TEST(Overlap, BumpMapIsReadAfterAPipedNormalMap) {
  ScratchDir dir;
  writeInputs(dir);
  ASSERT_TRUE(
      pngwrite::writeGrey(dir / "new-bump.png", 40, 30, testsupport::randomBytes(40 * 30, 77)));
  const std::string normal = readFile(dir / "normal.png");
  const std::string fifo = dir / "fifo";
  std::map<std::string, std::string> results;
  for (const char* program : {NORMWEAVE_BIN, NORMWEAVE_IN_TURN_BIN}) {
    writeFile(dir / "current.png", readFile(dir / "bump.png"));
    unlink(fifo.c_str());
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Held open for reading and writing, so that the run's open of the
    // normal map returns at once and its reads wait for the data.
    int fd = open(fifo.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    int opens = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(opens, 0);
    ASSERT_GE(inotify_add_watch(opens, dir.path().c_str(), IN_OPEN), 0);
    std::promise<int> started;
    RunOptions options;
    options.started = [&](int pid) { started.set_value(pid); };
    RunResult r;
    std::thread run([&] {
      r = testsupport::runProgram(program, {"fifo", "current.png", "out.png", "2"}, dir.path(),
                                  options);
    });
    int pid = started.get_future().get();
    bool stalled = pid > 0 && waitUntilStalledOn(pid, program, fifo);
    std::vector<std::string> opened = eventNames(opens);
    if (stalled) {
      EXPECT_EQ(rename((dir / "new-bump.png").c_str(), (dir / "current.png").c_str()), 0);
      EXPECT_EQ(write(fd, normal.data(), normal.size()), static_cast<ssize_t>(normal.size()));
    }
    close(fd);
    run.join();
    close(opens);
    ASSERT_TRUE(stalled) << program << " ended before it read the normal map: " << r.out << r.err;
    EXPECT_NE(std::count(opened.begin(), opened.end(), "fifo"), 0)
        << "the watch saw no open of the normal map";
    EXPECT_EQ(std::count(opened.begin(), opened.end(), "current.png"), 0)
        << program << " opened the bump map before the normal map was complete";
    EXPECT_EQ(r.exitCode, 0) << program << ": " << r.out << r.err;
    results[program] = readFile(dir / "out.png");
    writeFile(dir / "new-bump.png", readFile(dir / "current.png"));
  }
  EXPECT_FALSE(results[NORMWEAVE_BIN].empty());
  EXPECT_TRUE(results[NORMWEAVE_BIN] == results[NORMWEAVE_IN_TURN_BIN])
      << "the overlapped run read the bump map before it was due";
}
#else
TEST(Overlap, BumpMapIsReadAfterAPipedNormalMap) {
  GTEST_SKIP() << "needs Linux's inotify and /proc to see what the run opens and when it sleeps";
}
#endif

// A destination that is a named pipe is opened only once the inputs are
// read, as in turn: a run whose inputs fail, however late, writes nothing to
// it. (Drained as it goes, so that a run writing to it cannot block.)
// The test holds the pipe open for writing too, so that it never reads as
// ended and the drain sleeps in poll() until data or the stop comes.
TEST(Overlap, DestinationPipeIsLeftAloneWhenAnInputFailsLate) {
  ScratchDir dir;
  for (const char* name : {"tall-no-end.png", "tall-crc-last.png", "tall-filter.png", "tall.png",
                           "tall-bump.png", "tall-bump-crc-last.png"}) {
    writeFile(dir / name, largeInputs().at(name));
  }
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
  int fd = open((dir / "fifo").c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  int stop[2];
  ASSERT_EQ(pipe(stop), 0);
  for (int end : stop) ASSERT_EQ(fcntl(end, F_SETFD, FD_CLOEXEC), 0);
  std::size_t written = 0;
  std::thread drain([&] {
    char buf[65536];
    for (;;) {
      pollfd ready[] = {{fd, POLLIN, 0}, {stop[0], POLLIN, 0}};
      if (poll(ready, 2, -1) < 0 && errno != EINTR) return;
      ssize_t n;
      while ((n = read(fd, buf, sizeof buf)) > 0) written += static_cast<std::size_t>(n);
      if (ready[1].revents != 0) return;  // after reading what is left
    }
  });
  const std::pair<const char*, const char*> inputs[] = {
      {"tall-no-end.png", "tall-bump.png"},
      {"tall-crc-last.png", "tall-bump.png"},
      {"tall-filter.png", "tall-bump.png"},
      {"tall.png", "tall-bump-crc-last.png"},
  };
  for (const char* program : {NORMWEAVE_BIN, NORMWEAVE_IN_TURN_BIN}) {
    for (const auto& [normal, bump] : inputs) {
      RunResult r = testsupport::runProgram(program, {normal, bump, "fifo", "2"}, dir.path());
      EXPECT_EQ(r.exitCode, 1) << program << " " << normal << " " << bump;
      EXPECT_EQ(r.out.rfind("Error loading", 0), 0u) << program << " " << normal << ": " << r.out;
    }
  }
  // The runs are over, so whatever they wrote is in the pipe or read already.
  close(stop[1]);
  drain.join();
  close(stop[0]);
  close(fd);
  EXPECT_EQ(written, 0u) << "a run wrote to the pipe";
}

// Where the directory takes no new file, the result goes over the
// destination in place once it is complete; nothing is written when an
// input fails, however late.
TEST(Overlap, InPlaceWriteLooksLikeTheRunInTurn) {
  testsupport::User user;
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run as another user";
  if (!testsupport::nobody(&user)) GTEST_SKIP() << "no user nobody";
  struct Case {
    const char* what;
    const char* normal;
    const char* bump;
    const char* destination;
    std::uint64_t fileSizeLimit;
  } cases[] = {
      {"small", "normal.png", "bump.png", "ro/normal.png", 0},
      {"large", "tall.png", "tall-bump.png", "ro/normal.png", 0},
      {"wide rows", "large.png", "large-bump.png", "ro/normal.png", 0},
      {"large, over another file", "tall.png", "tall-bump.png", "ro/other.png", 0},
      {"normal map fails late", "tall-no-end.png", "tall-bump.png", "ro/normal.png", 0},
      {"normal map fails late, over another file", "tall-crc-last.png", "tall-bump.png",
       "ro/other.png", 0},
      {"normal map warns late", "tall-end-data.png", "tall-bump.png", "ro/normal.png", 0},
      {"bump map fails late", "tall.png", "tall-bump-crc-last.png", "ro/normal.png", 0},
      {"too large", "tall.png", "tall-bump.png", "ro/normal.png", 65536},
      {"destination not writable", "tall.png", "tall-bump.png", "ro/bump.png", 0},
      {"destination not writable, normal map fails late", "tall-no-end.png", "tall-bump.png",
       "ro/bump.png", 0},
      {"destination cannot be created", "tall.png", "tall-bump.png", "ro/new.png", 0},
      {"destination cannot be created, normal map fails late", "tall-crc-last.png", "tall-bump.png",
       "ro/new.png", 0},
  };
  const Inputs& inputs = largeInputs();
  forEachCase(std::size(cases), [&](std::size_t i) {
    const Case& c = cases[i];
    auto prepare = [&](const ScratchDir& dir) {
      ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
      ASSERT_EQ(mkdir((dir / "ro").c_str(), 0755), 0);
      writeFile(dir / "ro/normal.png", inputs.at(c.normal));
      writeFile(dir / "ro/bump.png", inputs.at(c.bump));
      writeFile(dir / "ro/other.png", "an old file\n");
      ASSERT_EQ(chmod((dir / "ro/normal.png").c_str(), 0666), 0);
      ASSERT_EQ(chmod((dir / "ro/bump.png").c_str(), 0644), 0);
      ASSERT_EQ(chmod((dir / "ro/other.png").c_str(), 0666), 0);
      ASSERT_EQ(chmod((dir / "ro").c_str(), 0555), 0);
    };
    RunOptions asNobody;
    asNobody.user = &user;
    asNobody.fileSizeLimit = c.fileSizeLimit;
    Outcome overlapped = expectAlike(prepare, {"ro/normal.png", "ro/bump.png", c.destination, "2"},
                                     asNobody, c.what);
    EXPECT_EQ(overlapped.files[c.destination].rfind("new ", 0), std::string::npos)
        << c.what << ": the destination was replaced, not written in place";
  });
}

#endif

// Every PngSuite file as the normal map and as the bump map, beside a
// generated partner of its size, through both runs.
TEST(Overlap, PngSuitePairsLookLikeTheRunInTurn) {
  std::string whyNot;
  std::string suite = testsupport::pngSuiteDirectory(&whyNot);
  if (suite.empty()) GTEST_SKIP() << whyNot;
  int compared = 0;
  for (const std::string& name : testsupport::listDirectory(suite)) {
    if (name.size() < 4 || name.compare(name.size() - 4, 4, ".png") != 0) continue;
    std::string path = suite + "/" + name;
    std::string bytes = readFile(path);
    std::uint32_t w = 1;
    std::uint32_t h = 1;
    if (bytes.size() >= 24) {
      std::uint32_t cw = be32At(bytes, 16);
      std::uint32_t ch = be32At(bytes, 20);
      if (cw >= 1 && ch >= 1 && cw <= 1024 && ch <= 1024) {
        w = cw;
        h = ch;
      }
    }
    std::map<std::string, std::string> seen[2];
    for (int which = 0; which < 2; ++which) {
      const char* program = which == 0 ? NORMWEAVE_BIN : NORMWEAVE_IN_TURN_BIN;
      ScratchDir dir;
      ASSERT_TRUE(pngwrite::writeGrey(dir / "bump.png", w, h,
                                      testsupport::randomBytes(std::size_t{w} * h, w * h)));
      ASSERT_TRUE(pngwrite::writeRgb(dir / "normal.png", w, h,
                                     testsupport::randomBytes(3 * std::size_t{w} * h, w + h)));
      Inodes before = inodes(dir.path());
      RunOptions merged;
      merged.mergeError = true;
      RunResult asNormal =
          testsupport::runProgram(program, {path, "bump.png", "n.png", "1"}, dir.path(), merged);
      RunResult asBump = testsupport::runProgram(program, {"normal.png", path, "b.png", "-2", "t"},
                                                 dir.path(), merged);
      seen[which] = snapshot(dir.path(), before);
      seen[which]["normal run"] = std::to_string(asNormal.exitCode) + asNormal.out;
      seen[which]["bump run"] = std::to_string(asBump.exitCode) + asBump.out;
    }
    EXPECT_TRUE(seen[0] == seen[1]) << name << ": the runs differ";
    ++compared;
  }
  EXPECT_GT(compared, 140);
}

}  // namespace
