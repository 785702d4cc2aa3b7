// libFuzzer target: the input bytes as a PNG file, read with the own decoder
// and with libpng alone, whole and row by row; any difference in the
// outcome, libpng's lines or the rows aborts. The decoder also inflates the
// image data on threads, in small pieces, against itself on one.
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "image/png_decoder.h"
#include "image/png_image.h"
#include "image/png_input.h"
#include "image/png_messages.h"

namespace {

const std::string& scratch() {
  static const std::string dir = [] {
    char pattern[] = "/tmp/normweave-fuzz-decoder-XXXXXX";
    if (!mkdtemp(pattern)) std::abort();
    return std::string(pattern);
  }();
  return dir;
}

struct Outcome {
  std::string trace;
  std::string lines;
  std::vector<unsigned char> rows;
};

// A row's bytes that the file decides (libpng leaves the unused low bits of
// the last byte as it found them).
void keepRow(const unsigned char* row, const PngImage& image, Outcome* o) {
  const PixelFormat format = image.format();
  std::size_t bits =
      std::size_t{format.width} * static_cast<std::size_t>(format.channels * format.bitDepth);
  std::size_t bytes = (bits + 7) / 8;
  o->rows.insert(o->rows.end(), row, row + bytes);
  if (bits % 8 != 0) o->rows.back() &= static_cast<unsigned char>(0xff00 >> (bits % 8));
}

Outcome readWhole(const char* path, bool own) {
  PngImage::setOwnDecoder(own);
  Outcome o;
  PngMessageLog log;
  PngImage image;
  image.keepMessagesIn(&log);
  int status = image.load(path);
  o.trace = std::to_string(status);
  if (status == 0) {
    for (std::uint32_t y = 0; y < image.height(); ++y) keepRow(image.rows()[y], image, &o);
  }
  o.lines.assign(reinterpret_cast<const char*>(log.lines.data), log.lines.size);
  return o;
}

Outcome readByRows(const char* path, bool own) {
  PngImage::setOwnDecoder(own);
  Outcome o;
  PngInput input;
  if (input.open(path) != 0 || !input.readableRowByRow()) return o;
  PngMessageLog log;
  PngImage image;
  image.keepMessagesIn(&log);
  int status = image.startRows(std::move(input));
  o.trace = std::to_string(status);
  std::vector<unsigned char> row(status == 0 ? image.rowBytes() : 0);
  for (std::uint32_t y = 0; status == 0 && y < image.height(); ++y) {
    status = image.readRow(row.data());
    o.trace += std::to_string(status);
    if (status == 0) keepRow(row.data(), image, &o);
  }
  if (status == 0) o.trace += std::to_string(image.finishRows());
  o.lines.assign(reinterpret_cast<const char*>(log.lines.data), log.lines.size);
  return o;
}

void expectSame(const Outcome& ours, const Outcome& libpng, const char* how) {
  if (ours.trace == libpng.trace && ours.lines == libpng.lines && ours.rows == libpng.rows) return;
  std::fprintf(stderr,
               "%s: the own decoder differs from libpng\n  ours:   %s %s\n  libpng: %s %s\n", how,
               ours.trace.c_str(), ours.lines.c_str(), libpng.trace.c_str(), libpng.lines.c_str());
  std::abort();
}

std::uint32_t be32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

struct Rows {
  std::vector<unsigned char> bytes;
  std::uint32_t count = 0;
};

// The rows the decoder gives, on `threads` threads (0: on this one alone);
// with `lastAlone`, only the last (PngRowDecoder::readLastRow()).
Rows decodeRows(const std::uint8_t* data, std::size_t size, const PngDataLayout& layout,
                std::size_t firstData, std::uint32_t firstLength, unsigned threads,
                bool lastAlone = false) {
  std::size_t position = firstData;
  PngDataSource source;
  source.data = data;
  source.size = size;
  source.position = &position;
  PngDecodeThreads on;
  on.threads = threads;
  on.fromBytes = 0;
  on.pieceBytes = 64;
  on.tailBytes = std::size_t{1} << 20;
  // Some rows undone early: room for three.
  on.lastRowBytes = 3 * (std::size_t{layout.width} * static_cast<std::size_t>(layout.channels) *
                             static_cast<std::size_t>(layout.bitDepth / 8) +
                         1);
  PngRowDecoder decoder;
  decoder.decodeOn(on);
  Rows rows;
  if (!decoder.start(source, layout, firstLength)) return rows;
  std::vector<unsigned char> row(decoder.rowBytes());
  if (lastAlone) {
    if (decoder.readLastRow(row.data())) rows.bytes = row;
    rows.count = decoder.rowsRead();
    return rows;
  }
  while (rows.count < layout.height && decoder.readRow(row.data())) {
    rows.bytes.insert(rows.bytes.end(), row.begin(), row.end());
    ++rows.count;
  }
  return rows;
}

// The layout of a plain image the decoder takes, and where its first IDAT
// chunk's data starts; false for any other file.
bool imageData(const std::uint8_t* data, std::size_t size, PngDataLayout* layout,
               std::size_t* firstData, std::uint32_t* firstLength) {
  static const int kChannels[7] = {1, 0, 3, 1, 2, 0, 4};
  if (size < 33 || std::memcmp(data + 12, "IHDR", 4) != 0 || data[28] != 0 || data[25] > 6) {
    return false;
  }
  layout->width = be32(data + 16);
  layout->height = be32(data + 20);
  layout->bitDepth = data[24];
  layout->channels = kChannels[data[25]];
  for (std::size_t at = 8; at + 8 <= size;) {
    const std::uint32_t length = be32(data + at);
    if (std::memcmp(data + at + 4, "PLTE", 4) == 0)
      layout->paletteSize = static_cast<int>(length / 3);
    if (std::memcmp(data + at + 4, "IDAT", 4) == 0) {
      *firstData = at + 8;
      *firstLength = length;
      const std::uint64_t rowBytes = std::uint64_t{layout->width} *
                                     static_cast<std::uint64_t>(layout->channels) *
                                     (layout->bitDepth / 8);
      return PngRowDecoder::takes(*layout) && rowBytes <= (1u << 20);
    }
    if (size - at < 12 + std::uint64_t{length}) return false;
    at += 12 + std::size_t{length};
  }
  return false;
}

// On threads the decoder gives the serial decoder's rows or fewer (it may
// step aside sooner), and all of them where the serial one does, but for a
// stream whose window is under 32 KiB, which it leaves to one thread.
void compareOnThreads(const std::uint8_t* data, std::size_t size) {
  PngDataLayout layout;
  std::size_t firstData = 0;
  std::uint32_t firstLength = 0;
  if (!imageData(data, size, &layout, &firstData, &firstLength)) return;
  const Rows serial = decodeRows(data, size, layout, firstData, firstLength, 0);
  const Rows ours = decodeRows(data, size, layout, firstData, firstLength, 2);
  bool same = ours.count <= serial.count &&
              std::equal(ours.bytes.begin(), ours.bytes.end(), serial.bytes.begin());
  const bool wholeWindow = firstLength > 0 && firstData < size && (data[firstData] >> 4) == 7;
  if (serial.count == layout.height && wholeWindow) same = same && ours.count == serial.count;
  // The last row alone: the serial decoder's last row, where it gives one.
  const Rows last = decodeRows(data, size, layout, firstData, firstLength, 2, true);
  const std::size_t rowBytes = serial.bytes.size() / std::max<std::uint32_t>(serial.count, 1);
  if (!last.bytes.empty()) {
    same = same && serial.count == layout.height &&
           std::equal(last.bytes.begin(), last.bytes.end(), serial.bytes.end() - rowBytes);
  } else if (serial.count == layout.height && wholeWindow) {
    same = false;
  }
  if (same) return;
  std::fprintf(stderr, "the decoder on threads gave %u rows, on one %u\n", ours.count,
               serial.count);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input = scratch() + "/input.png";
  std::FILE* file = std::fopen(input.c_str(), "wb");
  if (!file) std::abort();
  if (size > 0 && std::fwrite(data, 1, size, file) != size) std::abort();
  std::fclose(file);
  expectSame(readWhole(input.c_str(), true), readWhole(input.c_str(), false), "whole");
  expectSame(readByRows(input.c_str(), true), readByRows(input.c_str(), false), "row by row");
  compareOnThreads(data, size);
  return 0;
}
